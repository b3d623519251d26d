test_that("forecasts are predict.Arima's for the same model, with the robust sigma2 in the se", {
  set.seed(21)
  arma <- as.vector(arima.sim(list(ar = 0.6, ma = 0.4), n = 150))
  drift <- ts(cumsum(0.3 + arima.sim(list(ar = 0.5), n = 150)), start = 1900)
  cases <- list(
    list(x = LakeHuron, order = c(2, 0, 0), seasonal = list(order = c(0, 0, 0)), mean = TRUE),
    list(x = arma, order = c(1, 0, 1), seasonal = list(order = c(0, 0, 0)), mean = FALSE),
    list(x = log(AirPassengers), order = c(0, 1, 1), seasonal = list(order = c(0, 1, 1)), mean = FALSE),
    list(x = USAccDeaths, order = c(1, 0, 0), seasonal = list(order = c(1, 0, 0), period = 12), mean = TRUE)
  )
  for (cs in cases) {
    a <- arima(cs$x, cs$order, seasonal = cs$seasonal, include.mean = cs$mean)
    fit <- fit_from(cs$x, cs$order, cs$seasonal, cs$mean, coef(a), a$sigma2,
                    tuning = identity_tuning())
    # arima starts the differenced part from a large finite variance (kappa),
    # the filter from the exact diffuse prior: kappa = 1e10 comes within 1e-10
    ref <- arima(cs$x, cs$order, seasonal = cs$seasonal, include.mean = cs$mean,
                 fixed = coef(a), transform.pars = FALSE, kappa = 1e10)
    ref$sigma2 <- a$sigma2
    want <- predict(ref, n.ahead = 14)
    got <- predict(fit, n.ahead = 14)
    expect_equal(got, want, tolerance = 1e-8, info = deparse(cs$order))
    # the se scale with the innovation sd the fit reports
    fit4 <- fit_from(cs$x, cs$order, cs$seasonal, cs$mean, coef(a), 4 * a$sigma2,
                     tuning = identity_tuning())
    expect_equal(predict(fit4, n.ahead = 14)$se, 2 * want$se, tolerance = 1e-8)
    expect_equal(predict(fit, n.ahead = 3, se.fit = FALSE), predict(ref, 3, se.fit = FALSE),
                 tolerance = 1e-8)
  }
  # the mean of the differences is a drift: arima takes it as a time trend
  a <- arima(drift, c(1, 1, 0), xreg = cbind(drift = 1:150))
  fit <- fit_from(drift, c(1, 1, 0), coef = c(ar1 = coef(a)[["ar1"]], intercept = coef(a)[["drift"]]),
                  sigma2 = a$sigma2, tuning = identity_tuning())
  expect_equal(predict(fit, 6), predict(a, 6, newxreg = cbind(drift = 151:156)), tolerance = 1e-8)
})

test_that("forecasts come from the cleaned series", {
  lake <- planted_lake()
  a <- arima(LakeHuron, c(2, 0, 0))
  y <- lake$y
  y[98] <- y[98] + 8                      # the last value, the one forecasts lean on most
  fit <- fit_from(y, c(2, 0, 0), coef = coef(a), sigma2 = a$sigma2)
  raw <- predict(arima(y, c(2, 0, 0), fixed = coef(a), transform.pars = FALSE), 3)$pred
  clean <- predict(arima(fit$cleaned, c(2, 0, 0), fixed = coef(a), transform.pars = FALSE), 3)$pred
  expect_warning(got <- predict(fit, 3)$pred, "the forecasts start from cleaned values: 1972")
  expect_equal(got, clean, tolerance = 1e-8)
  expect_gt(max(abs(raw - clean)), 3)
  # after differencing too: a random walk's forecast is its last value, cleaned
  set.seed(12)
  rw <- cumsum(rnorm(100))
  rw[100] <- rw[100] + 10
  fit <- fit_from(rw, c(0, 1, 0), include.mean = FALSE, coef = numeric(), sigma2 = 1)
  # nothing after the last value can type it: it is an end value, set aside
  # as it stands far beyond end.cutoff
  expect_identical(fit$outliers$type[fit$outliers$index == 100], "end")
  expect_warning(p <- predict(fit)$pred, "start from cleaned values: 100 at the end")
  expect_equal(as.vector(p), rw[99])
})

test_that("with the psi made the identity, residuals are the model's innovations and nothing is cleaned", {
  set.seed(5)
  ma <- arima.sim(list(ma = c(0.5, -0.3)), n = 300)
  cases <- list(
    list(x = LakeHuron, order = c(2, 0, 0), mean = TRUE, from = 3),
    list(x = ma, order = c(0, 0, 2), mean = FALSE, from = 50),
    list(x = ts(cumsum(ma), frequency = 4), order = c(0, 1, 2), mean = FALSE, from = 50)
  )
  for (cs in cases) {
    a <- arima(cs$x, cs$order, include.mean = cs$mean)
    fit <- fit_from(cs$x, cs$order, include.mean = cs$mean, coef = coef(a),
                    sigma2 = a$sigma2, tuning = identity_tuning())
    n <- length(cs$x)
    keep <- cs$from:n
    # arima's residuals are its Kalman innovations, rescaled by the prediction
    # variance only while it is still shrinking
    expect_equal(as.vector(residuals(fit))[keep], as.vector(residuals(a))[keep],
                 tolerance = 1e-6, info = deparse(cs$order))
    expect_equal(fitted(fit), cs$x - residuals(fit))
    expect_equal(fit$cleaned, cs$x, tolerance = 1e-12)
    expect_equal(nrow(fit$outliers), 0L)
    expect_identical(nobs(fit), as.integer(n - cs$order[2]))
  }
  # the values the differencing consumed have no residual
  expect_true(is.na(residuals(fit)[1]) && !anyNA(residuals(fit)[-1]))
})

test_that("results have the class and times of the series", {
  lake <- planted_lake()$y
  coefs <- c(ar1 = 1.04, ar2 = -0.25, intercept = 579)
  # (zoo is suggested: without it the zoo series is left out)
  has_zoo <- requireNamespace("zoo", quietly = TRUE)
  z <- if (has_zoo) zoo::zoo(as.vector(lake), as.Date("2000-01-01") + 7 * (0:97))
  named <- stats::setNames(as.vector(lake), paste0("y", 1875:1972))
  for (x in Filter(Negate(is.null), list(lake, z, named, as.vector(lake)))) {
    fit <- fit_from(x, c(2, 0, 0), coef = coefs, sigma2 = 0.48)
    for (part in list(residuals(fit), fitted(fit), fit$cleaned)) {
      expect_identical(class(part), class(x))
      if (stats::is.ts(x)) expect_identical(tsp(part), tsp(x))
      if (inherits(x, "zoo")) expect_identical(zoo::index(part), zoo::index(x))
      expect_identical(names(part), names(x))
    }
    expect_identical(fit$outliers$index, c(20L, 55L, 56L, 80L))
    expect_equal(fit$outliers$time, kelvo:::time_at(x, fit$outliers$index))
  }
  # forecasts continue the series' times
  expect_identical(tsp(predict(fit_from(lake, c(2, 0, 0), coef = coefs, sigma2 = 0.48), 4)$se),
                   c(1973, 1976, 1))
  if (has_zoo) {
    p <- predict(fit_from(z, c(2, 0, 0), coef = coefs, sigma2 = 0.48), 2)$pred
    expect_identical(zoo::index(p), as.Date("2000-01-01") + 7 * (98:99))
  }
  expect_identical(tsp(predict(fit_from(as.vector(lake), c(2, 0, 0), coef = coefs, sigma2 = 0.48), 2)$pred),
                   c(99, 100, 1))
  m <- fit_from(window(USAccDeaths, 1973, c(1978, 12)), c(1, 0, 0),
                coef = c(ar1 = 0.6, intercept = 8800), sigma2 = 5e5)
  expect_equal(tsp(predict(m, 3)$pred), c(1979, 1979 + 2 / 12, 12))
})

test_that("the planted LakeHuron outliers are flagged at their years and cleaned", {
  lake <- planted_lake()
  a <- arima(LakeHuron, c(2, 0, 0))
  fit <- fit_from(lake$y, c(2, 0, 0), coef = coef(a), sigma2 = a$sigma2,
                  var.coef = a$var.coef)
  o <- fit$outliers
  expect_identical(o$index, as.integer(lake$at))
  expect_equal(o$time, 1874 + lake$at)
  expect_equal(o$observed, as.vector(lake$y)[lake$at])
  expect_equal(o$cleaned, as.vector(fit$cleaned)[lake$at])
  # residuals standardized by their prediction's sd: the innovation sd, and
  # at 1930, predicted with 1929 set aside, sigma sqrt(1 + ar1^2)
  sd <- sqrt(a$sigma2) * c(1, 1, sqrt(1 + coef(a)[["ar1"]]^2), 1)
  expect_equal(o$std_residual, as.vector(residuals(fit))[lake$at] / sd)
  expect_identical(o$type, rep("AO", 4))
  # the cleaned values are nearer the truth than the observed ones, by far
  err <- function(v) sqrt(mean((as.vector(v) - as.vector(LakeHuron))[lake$at]^2))
  expect_lt(err(fit$cleaned), err(lake$y) / 3)
  expect_output(print(fit), "4 outliers \\(\\|standardized residual\\| > 3\\): AO at 1894, 1929, 1930, 1954")
  expect_output(print(fit), "ar1.*ar2.*intercept")
  expect_output(print(fit), "s\\.e\\.")
  s <- summary(fit)
  expect_identical(s$outliers$time, c("1894", "1929", "1930", "1954"))
  expect_output(print(s), "1954 +AO +5\\.92.* 585\\.96")
  expect_output(print(s), "Pr\\(>\\|z\\|\\)")
})

test_that("additive outliers and level shifts are told apart", {
  set.seed(3)
  x <- arima.sim(list(ar = 0.5), n = 300)
  s <- sd(x)
  x[100] <- x[100] - 6 * s
  x[150:152] <- x[150:152] + 6 * s           # a patch
  x[230:300] <- x[230:300] + 6 * s           # a level shift to the end
  fit <- fit_from(x, c(1, 0, 0), coef = c(ar1 = 0.5, intercept = 0), sigma2 = 1)
  o <- fit$outliers
  type <- stats::setNames(o$type, o$index)
  expect_identical(unname(type[c("100", "150", "151", "152")]), rep("AO", 4))
  # a stationary model never adapts to a shift, so every value after it
  # is flagged: the shift is one event, with no rows for what follows
  expect_identical(unname(type["230"]), "LS")
  expect_lt(abs(o$effect[o$index == 230] - 6 * s), 1)
  expect_false(any(o$index %in% 231:295))
  # the cleaned series keeps the shift, and so do the forecasts
  expect_lt(abs(mean(x[230:300] - fit$cleaned[230:300])), 0.2)
  expect_lt(abs(predict(fit, 30)$pred[30] - 6 * s), 0.5)

  # after differencing a level shift is one outlier, an additive outlier two
  set.seed(2)
  rw <- cumsum(rnorm(200))
  y <- rw
  y[50] <- y[50] - 8
  y[120:200] <- y[120:200] + 8
  fit <- fit_from(y, c(0, 1, 0), include.mean = FALSE, coef = numeric(), sigma2 = 1)
  o <- fit$outliers
  expect_identical(o$index, c(50L, 120L))
  expect_identical(o$type, c("AO", "LS"))
  # the cleaned series rejoins the observations after the additive outlier;
  # a level shift of an integrated series is one large innovation, which the
  # model allows: it stays, and the forecasts start from the new level
  off <- y - as.vector(fit$cleaned)
  expect_identical(off[-50], numeric(199))
  expect_lt(abs(off[50] + 8), 3)
  expect_equal(predict(fit, 2)$pred, ts(rep(y[200], 2), start = 201))

  # a patch of three is three additive outliers in the levels, with no echo
  # where the differences jump back
  z <- rw
  z[80:82] <- z[80:82] + 8
  fit <- fit_from(z, c(0, 1, 0), include.mean = FALSE, coef = numeric(), sigma2 = 1)
  expect_identical(fit$outliers$index, 80:82)
  expect_identical(fit$outliers$type, rep("AO", 3))
  off <- z - as.vector(fit$cleaned)
  expect_identical(off[-(80:82)], numeric(197))
  expect_true(all(abs(off[80:82] - 8) < 3))

  # under a seasonal difference an additive outlier comes back twelve
  # months on; that echo is no outlier of its own
  air <- log(AirPassengers)
  a <- arima(air, c(0, 1, 1), seasonal = list(order = c(0, 1, 1)))
  hit <- air
  hit[60] <- hit[60] + 0.4
  fit <- fit_from(hit, c(0, 1, 1), list(order = c(0, 1, 1)), FALSE, coef(a), a$sigma2)
  o <- fit$outliers
  expect_identical(o$type[o$index == 60], "AO")
  expect_false(any(o$index %in% c(61, 72, 73)))
  expect_lt(abs(fit$cleaned[60] - air[60]), 0.1)
  # the cleaned series differs from the observed one where values were set
  # aside, and only there (the level shifts stay in it)
  expect_identical(which(as.vector(fit$cleaned) != as.vector(hit)), fit$set_aside)
  # a level shift is kept, so the forecasts carry it
  up <- air
  up[110:144] <- up[110:144] + 0.3
  fit <- fit_from(up, c(0, 1, 1), list(order = c(0, 1, 1)), FALSE, coef(a), a$sigma2)
  expect_identical(fit$outliers$type[fit$outliers$index == 110], "LS")
  gap <- predict(fit, 6)$pred - predict(a, 6)$pred
  expect_true(all(abs(gap - 0.3) < 0.06))
})

test_that("a pair of outliers that masks itself is found whole", {
  # each of the pair, tried alone, is measured against an interpolation
  # that leans on the other's displaced value, and falls short of the cutoff
  for (seed in c(5, 13)) {
    set.seed(seed)
    x <- arima.sim(list(ar = 0.5), n = 120)
    x[60:61] <- x[60:61] + 4
    fit <- fit_from(x, c(1, 0, 0), coef = c(ar1 = 0.5, intercept = 0), sigma2 = 1)
    expect_identical(fit$outliers$index, 60:61)
    expect_identical(fit$outliers$type, c("AO", "AO"))
    expect_identical(robust_arima(x, c(1, 0, 0))$set_aside, 60:61)
  }
})

test_that("every model form runs: white noise, pure MA, seasonal, no mean", {
  set.seed(9)
  e <- rnorm(120)
  e[40] <- 9
  wn <- fit_from(e + 10, coef = c(intercept = 10), sigma2 = 1)
  expect_identical(wn$outliers$index, 40L)
  expect_equal(as.vector(residuals(wn))[-40], e[-40] , tolerance = 1e-12)
  expect_equal(predict(wn, 2)$pred, ts(c(10, 10), start = 121))
  expect_equal(predict(wn, 2)$se, ts(c(1, 1), start = 121))

  ma <- fit_from(arima.sim(list(ma = 0.7), n = 100), c(0, 0, 1), include.mean = FALSE,
                 coef = c(ma1 = 0.7), sigma2 = 1)
  expect_identical(ma$filter_model$ma, 0.7)
  expect_identical(ma$filter_model$center, 0)

  air <- fit_from(log(AirPassengers), c(0, 1, 1), list(order = c(0, 1, 1)), FALSE)
  expect_identical(air$seasonal, list(order = c(0L, 1L, 1L), period = 12L))
  th <- coef(air)
  expect_equal(air$filter_model$ma, c(th[["ma1"]], rep(0, 10), th[["sma1"]], th[["ma1"]] * th[["sma1"]]))
  # the values used: those after the differencing's start, less those set aside
  expect_identical(nobs(air), 131L - length(air$set_aside))
  expect_output(print(air), "ARIMA\\(0,1,1\\)\\(0,1,1\\)\\[12\\]")
})

test_that("vcov says why it has nothing; arguments are checked", {
  fit <- fit_from(LakeHuron, c(1, 0, 0), coef = c(ar1 = 0.8, intercept = 579), sigma2 = 0.5)
  expect_error(vcov(fit), "vcov\\(\\) is not available for this fit: the fit gave no covariance")
  noted <- fit_from(LakeHuron, c(1, 0, 0), coef = c(ar1 = 0.8, intercept = 579), sigma2 = 0.5,
                    extras = list(vcov_note = "the tau criterion is not smooth here"))
  expect_error(vcov(noted), "the tau criterion is not smooth here")
  v <- diag(2) * 0.01
  with_v <- fit_from(LakeHuron, c(1, 0, 0), coef = c(0.8, 579), sigma2 = 0.5,
                     var.coef = v)
  expect_identical(vcov(with_v), v)
  expect_identical(names(coef(with_v)), c("ar1", "intercept"))
  # named coefficients are taken by name, whatever their order
  swapped <- fit_from(LakeHuron, c(1, 0, 0), coef = c(intercept = 579, ar1 = 0.8), sigma2 = 0.5)
  expect_identical(coef(swapped), coef(fit))
  stuck <- fit_from(LakeHuron, c(1, 0, 0), coef = c(ar1 = 0.8, intercept = 579), sigma2 = 0.5,
                    extras = list(converged = FALSE, message = "iteration limit reached"))
  expect_output(print(stuck), "the robust search did not converge")
  expect_output(print(summary(stuck)), "did NOT converge \\(iteration limit reached\\)")
  expect_error(predict(fit, n.ahead = 0), "`n.ahead` must be a single whole number in \\[1, 1e\\+07\\]; got 0")
  expect_error(predict(fit, n.ahead = 1.5), "`n.ahead` must be a single whole number")
  expect_error(predict(fit, se.fit = NA), "`se.fit` must be TRUE or FALSE")
  expect_error(plot(fit, which = "qq"), "`which` must be one or more of \"series\", \"residuals\"")
})

test_that("plots take the usual graphics arguments over their defaults", {
  fit <- fit_from(planted_lake()$y, c(2, 0, 0), coef = c(ar1 = 1.04, ar2 = -0.25, intercept = 579),
                  sigma2 = 0.48)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(fit))
  expect_invisible(plot(fit, main = "mine", ylim = c(570, 590), col = "black", lwd = 2, xlab = "year"))
  expect_invisible(plot(fit, which = "residuals", main = "residuals"))
  # the margins are given back
  mar <- par("mar")
  plot(fit)
  expect_identical(par("mar"), mar)
})
