# The model methods of robust ARIMA fits: logLik, AIC and BIC against
# stats::arima where the refined fit is the classical one and against the
# likelihood written out, update() on positional calls, plots with several
# panels, tsdiag's Ljung-Box tests, and simulate() against the model's own
# autocovariances.

# The concentrated Gaussian log-likelihood of the observed values of a
# stationary ARMA series with mean mu, from their covariance matrix (the
# model's autocorrelations), the innovation variance at its maximum:
# -m/2 log(2 pi s2) - 1/2 log det(R) - m/2, with s2 = z' R^-1 z / m and R
# the covariance in units of the innovation variance.
dense_loglik <- function(x, ar, ma, mu) {
  n <- length(x)
  g0 <- sum(c(1, ARMAtoMA(ar, ma, 5000))^2)
  R <- toeplitz(g0 * ARMAacf(ar, ma, lag.max = n - 1))
  keep <- !is.na(x)
  R <- R[keep, keep]
  z <- x[keep] - mu
  m <- sum(keep)
  s2 <- drop(crossprod(z, solve(R, z))) / m
  -m / 2 * log(2 * pi * s2) - as.numeric(determinant(R)$modulus) / 2 - m / 2
}

count_panels <- function(expr) {
  n <- 0L
  setHook("plot.new", function() n <<- n + 1L)
  on.exit(setHook("plot.new", NULL, "replace"))
  force(expr)
  n
}

test_that("on clean series the likelihood, AIC and BIC are those of stats::arima", {
  ma <- kelvo:::expand_arima(c(ma1 = -0.4, sma1 = -0.6), c(0L, 0L, 1L),
                             list(order = c(0L, 0L, 1L), period = 12L))$ma
  cases <- list(
    arma = function() {
      x <- arima.sim(list(ar = 0.6, ma = 0.3), n = 150) + 5
      list(x = x, order = c(1, 0, 1), seasonal = c(0, 0, 0), xreg = NULL, mean = TRUE)
    },
    drift = function() {
      x <- arima.sim(list(order = c(0, 1, 1), ma = -0.4), n = 150) + 0.3 * (0:150)
      list(x = x, order = c(0, 1, 1), seasonal = c(0, 0, 0), xreg = seq_along(x), mean = TRUE)
    },
    airline = function() {
      x <- ts(diffinv(diffinv(arima.sim(list(ma = ma), n = 155), 12), 1), frequency = 12)
      list(x = x, order = c(0, 1, 1), seasonal = c(0, 1, 1), xreg = NULL, mean = FALSE)
    })
  for (nm in names(cases)) {
    set.seed(1)
    cs <- cases[[nm]]()
    fit <- robust_arima(cs$x, cs$order, seasonal = cs$seasonal, include.mean = cs$mean)
    # the refinement is arima's maximum likelihood fit of the values kept
    # (at a cutoff of 3 a clean series of 150 may have one set aside)
    expect_lte(length(fit$set_aside), 1)
    expect_identical(fit$refinement, "likelihood", info = nm)
    kept <- cs$x
    kept[fit$set_aside] <- NA
    a <- arima(kept, cs$order, seasonal = cs$seasonal, xreg = cs$xreg, method = "ML",
               include.mean = cs$mean && is.null(cs$xreg), kappa = 1e10)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(a)), tolerance = 1e-7, info = nm)
    expect_identical(attr(logLik(fit), "df"), attr(logLik(a), "df"), info = nm)
    expect_identical(attr(logLik(fit), "nobs"), nobs(a), info = nm)
    expect_equal(AIC(fit), AIC(a), tolerance = 1e-7, info = nm)
    expect_equal(BIC(fit), BIC(a), tolerance = 1e-7, info = nm)
    expect_equal(fit$loglik, a$loglik, tolerance = 1e-7, info = nm)
  }
})

test_that("the likelihood is the exact Gaussian one of the observations kept", {
  # Burg's AR(1) on a clean series: the likelihood at its estimate, written
  # out (the first value from the stationary distribution, then the
  # one-step predictions)
  set.seed(1)
  x <- arima.sim(list(ar = 0.6), n = 120) + 5
  fit <- robust_arima(x, c(1, 0, 0))
  expect_identical(fit$refinement, "likelihood")
  expect_length(fit$set_aside, 0)
  phi <- coef(fit)[["ar1"]]
  z <- as.vector(x) - coef(fit)[["intercept"]]
  n <- length(z)
  s2 <- ((1 - phi^2) * z[1]^2 + sum((z[-1] - phi * z[-n])^2)) / n
  expect_equal(as.numeric(logLik(fit)), -n / 2 * log(2 * pi * s2) + log(1 - phi^2) / 2 - n / 2,
               tolerance = 1e-10)

  # an ARMA(1,1) with outliers: the outliers set aside are missing from it
  set.seed(2)
  x <- arima.sim(list(ar = 0.5, ma = 0.4), n = 80) + 2
  x[c(15, 40, 41, 66)] <- x[c(15, 40, 41, 66)] + c(8, -7, -7, 9)
  fit <- robust_arima(x, c(1, 0, 1))
  expect_true(all(c(15, 40, 41, 66) %in% fit$set_aside))
  kept <- as.vector(x)
  kept[fit$set_aside] <- NA
  cf <- coef(fit)
  expect_equal(as.numeric(logLik(fit)), dense_loglik(kept, cf[["ar1"]], cf[["ma1"]], cf[["intercept"]]),
               tolerance = 1e-8)
  expect_identical(attr(logLik(fit), "nobs"), 80L - length(fit$set_aside))
  expect_identical(attr(logLik(fit), "df"), 4)
  expect_equal(BIC(fit), -2 * as.numeric(logLik(fit)) + log(80 - length(fit$set_aside)) * 4)
})

test_that("a fit without a likelihood says why, in the user's call", {
  y <- planted_lake()$y
  tau <- robust_arima(y, c(2, 0, 0), refine = FALSE)
  refined <- robust_arima(y, c(2, 0, 0))
  for (cs in list(list(quote(logLik(tau)), "logLik"), list(quote(AIC(tau)), "AIC"),
                  list(quote(BIC(refined, tau)), "BIC"))) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, "simpleError")
    expect_identical(conditionCall(e), cs[[1]])
    expect_match(conditionMessage(e), paste0("^", cs[[2]], "\\(\\) is not defined for this fit: .*filtered tau estimate.*maximises no likelihood.*refine = TRUE"))
  }
  # several fits compare as AIC() compares arima fits
  both <- AIC(refined, update(refined, order = c(1, 0, 0)))
  expect_identical(dim(both), c(2L, 2L))
  expect_identical(both$df, c(4, 3))
})

test_that("update() changes arguments of a call written with positional arguments", {
  y <- planted_lake()$y
  fit <- robust_arima(y, c(2, 0, 0))
  expect_identical(fit$call, quote(robust_arima(x = y, order = c(2, 0, 0))))
  one <- update(fit, order = c(1, 0, 0))
  expect_identical(one$order, c(1L, 0L, 0L))
  expect_identical(coef(one), coef(robust_arima(y, c(1, 0, 0))))
  expect_identical(update(fit, k2 = 4)$tuning$k2, 4)
  ar <- robust_ar(y, 3)
  expect_identical(update(ar, order.max = 1)$order.max, 1)
  # a list of fits keeps each series' call, which update() runs again
  fits <- robust_arima(cbind(a = y, b = LakeHuron), c(1, 0, 0))
  expect_identical(coef(update(fits$b, order = c(2, 0, 0))), coef(robust_arima(LakeHuron, c(2, 0, 0))))
})

test_that("plot() draws a panel for each part asked for, and tsdiag() three", {
  fit <- robust_arima(planted_lake()$y, c(2, 0, 0))
  pdf(NULL)
  on.exit(dev.off())
  mfrow <- par("mfrow")
  expect_identical(count_panels(plot(fit, which = c("series", "residuals"), xlab = "year")), 2L)
  expect_identical(count_panels(plot(fit, which = c("res", "ser", "res"))), 2L)
  expect_identical(count_panels(plot(fit)), 1L)
  expect_identical(par("mfrow"), mfrow)
  expect_error(plot(fit, which = c("series", "qq")),
               "`which` must be one or more of \"series\", \"residuals\"; got \"qq\"")
  expect_error(plot(fit, which = character()), "`which` must be one or more of")
  expect_identical(count_panels(lb <- tsdiag(fit, gof.lag = 12)), 3L)
  expect_identical(par("mfrow"), mfrow)
  # Ljung-Box with the two AR coefficients off the degrees of freedom,
  # written out: n (n + 2) sum r_k^2 / (n - k)
  e <- as.vector(residuals(fit))
  n <- length(e)
  r <- acf(e, lag.max = 12, plot = FALSE)$acf[-1]
  q <- n * (n + 2) * cumsum(r^2 / (n - 1:12))
  expect_equal(lb$statistic[3:12], q[3:12])
  expect_equal(lb$p.value[3:12], pchisq(q[3:12], 1:10, lower.tail = FALSE))
  expect_true(all(is.na(lb[1:2, c("statistic", "df", "p.value")])))
  expect_error(tsdiag(fit, gof.lag = 0), "`gof.lag` must be a single whole number in \\[1, Inf\\]")
})

test_that("simulated series have the fitted model's distribution from their first value", {
  # a short series, so that many paths show the start: the covariances of
  # the first values and of later ones are the model's
  ar <- 0.7; ma <- 0.4
  x <- ts(3 + sin(1:8), start = 2001)
  fit <- fit_from(x, c(1, 0, 1), coef = c(ar1 = ar, ma1 = ma, intercept = 3), sigma2 = 2)
  sims <- simulate(fit, nsim = 20000, seed = 11)
  expect_s3_class(sims, "ts")
  expect_identical(tsp(sims), tsp(x))
  expect_identical(colnames(sims)[1:2], c("sim_1", "sim_2"))
  gamma <- 2 * sum(c(1, ARMAtoMA(ar, ma, 500))^2) * ARMAacf(ar, ma, lag.max = 3)
  C <- cov(t(unclass(sims)))
  # the sampling error of a covariance from 20000 paths is about 1 percent
  expect_equal(C[1, 1:4], unname(gamma), tolerance = 0.04)
  expect_equal(C[6, 6:8], unname(gamma[1:3]), tolerance = 0.04)
  expect_equal(mean(sims), 3, tolerance = 0.01)
})

test_that("simulate() is reproducible, keeps the generator's state, and adds the outliers when asked", {
  lake <- planted_lake()
  fit <- robust_arima(lake$y, c(2, 0, 0))
  set.seed(5)
  before <- runif(1)
  set.seed(5)
  one <- simulate(fit, seed = 1)
  expect_identical(runif(1), before)
  expect_identical(simulate(fit, seed = 1), one)
  expect_identical(as.vector(attr(one, "seed")), 1)
  expect_identical(tsp(one), tsp(lake$y))
  with <- simulate(fit, seed = 1, outliers = TRUE)
  # the effects are the table's, at its times alone
  expect_equal(fit$outliers$index, lake$at)
  effects <- numeric(length(lake$y))
  effects[lake$at] <- fit$outliers$effect
  expect_true(all(abs(effects[lake$at]) > 2))
  expect_equal(as.vector(with) - as.vector(one), effects)

  # a seasonal differenced model starts from the first values of the
  # cleaned series; a zoo comes back as a zoo on its index
  skip_if_not_installed("zoo")
  air <- log(AirPassengers)
  z <- zoo::zoo(as.vector(air), zoo::as.yearmon(time(air)))
  zf <- robust_arima(z, c(0, 1, 1), seasonal = c(0, 1, 1))
  sz <- simulate(zf, nsim = 2, seed = 3)
  expect_s3_class(sz, "zoo")
  expect_identical(zoo::index(sz), zoo::index(z))
  expect_equal(as.vector(sz[1:13, 2]), as.vector(zf$cleaned[1:13]))
  expect_false(isTRUE(all.equal(as.vector(sz[14:20, 1]), as.vector(sz[14:20, 2]))))
  expect_error(simulate(zf, nsim = 0), "`nsim` must be a single whole number in \\[1, Inf\\]")
  expect_error(simulate(zf, outliers = "yes"), "`outliers` must be TRUE or FALSE")
})

test_that("a drift is simulated as the fitted trend", {
  set.seed(4)
  x <- arima.sim(list(order = c(0, 1, 1), ma = -0.4), n = 60) + 0.5 * (0:60)
  fit <- fit_from(x, c(0, 1, 1), coef = c(ma1 = -0.4, intercept = 0.5), sigma2 = 1)
  sims <- simulate(fit, nsim = 4000, seed = 2)
  steps <- diff(unclass(sims))
  expect_equal(mean(steps), 0.5, tolerance = 0.02)
  # the differences are the MA(1): variance 1 + 0.4^2
  expect_equal(mean(apply(steps, 2, var)), 1.16, tolerance = 0.03)
  expect_identical(unclass(sims)[1, ], setNames(rep(as.vector(x)[1], 4000), paste0("sim_", 1:4000)))
})
