# Robust ARIMA fits: known-truth simulations with outliers, the classical
# limit on clean data, the conventions of stats::arima, and the errors.

contaminate <- function(x, at, size) {
  x[at] <- x[at] + size
  x
}

test_that("with additive outliers the robust AR fit stays near the truth while arima does not", {
  set.seed(101)
  x <- arima.sim(list(ar = 0.7), n = 300) + 10
  at <- c(30, 31, 32, 90, 150, 151, 152, 220, 260, 280)
  y <- contaminate(x, at, 6 * sd(x) * rep(c(1, -1), 5))
  fit <- robust_arima(y, c(1, 0, 0))
  classical <- arima(y, c(1, 0, 0))
  expect_gt(abs(coef(classical)[["ar1"]] - 0.7), 0.2)
  expect_lt(abs(fit$coef[["ar1"]] - 0.7), 0.1)
  expect_lt(abs(fit$robust_coef[["ar1"]] - 0.7), 0.1)
  expect_lt(abs(fit$coef[["intercept"]] - 10), 0.5)
  # the innovation variance is that of the clean series, not inflated
  expect_lt(abs(fit$sigma2 - 1), 0.25)
  expect_gt(classical$sigma2, 2)
  expect_true(all(at %in% fit$set_aside))
  # the cleaned series: the outliers gone, the rest hardly moved
  expect_lt(max(abs(fit$cleaned - x)[at]), 3)
  expect_lt(median(abs(fit$cleaned - x)), 1e-6)
})

test_that("robust AR(2) and ARMA(1,1) recover the coefficients that outliers ruin for arima", {
  set.seed(7)
  cases <- list(
    list(order = c(2, 0, 0), model = list(ar = c(1, -0.5)), tol = 0.12),
    list(order = c(1, 0, 1), model = list(ar = 0.5, ma = 0.4), tol = 0.15))
  for (cs in cases) {
    x <- arima.sim(cs$model, n = 400)
    at <- sample(400, 30)
    y <- contaminate(x, at, 6 * sd(x) * sample(c(-1, 1), 30, TRUE))
    truth <- unlist(cs$model, use.names = FALSE)
    fit <- robust_arima(y, cs$order, include.mean = FALSE)
    err <- max(abs(fit$coef - truth))
    err_classical <- max(abs(coef(arima(y, cs$order, include.mean = FALSE)) - truth))
    expect_lt(err, cs$tol)
    expect_gt(err_classical, 2 * err)
  }
})

test_that("on clean data the refined fit is close to arima's, with names and signs as arima's", {
  set.seed(3)
  cases <- list(
    list(order = c(1, 0, 0), model = list(ar = 0.6), seasonal = NULL),
    list(order = c(2, 0, 0), model = list(ar = c(1, -0.5)), seasonal = NULL),
    list(order = c(0, 0, 1), model = list(ma = -0.5), seasonal = NULL),
    list(order = c(1, 0, 1), model = list(ar = 0.5, ma = 0.4), seasonal = NULL),
    list(order = c(0, 0, 1), model = list(ma = 0.5), seasonal = list(order = c(0, 0, 1), period = 4)))
  for (cs in cases) {
    x <- arima.sim(cs$model, n = 500)
    # (1 + 0.5 B)(1 + 0.6 B^4) multiplied out
    if (!is.null(cs$seasonal)) x <- ts(arima.sim(list(ma = c(0.5, 0, 0, 0.6, 0.3)), n = 500), frequency = 4)
    sea <- if (is.null(cs$seasonal)) list(order = c(0, 0, 0), period = NA) else cs$seasonal
    fit <- robust_arima(x, cs$order, seasonal = sea)
    ref <- arima(x, cs$order, seasonal = sea)
    expect_identical(names(fit$coef), names(coef(ref)))
    expect_lt(max(abs(fit$coef - coef(ref))), 0.05)
    se <- sqrt(diag(ref$var.coef))
    expect_lt(max(abs(sqrt(diag(fit$var.coef)) / se - 1)), 0.2)
    expect_identical(dimnames(fit$var.coef), list(names(fit$coef), names(fit$coef)))
    expect_lt(abs(fit$sigma2 / ref$sigma2 - 1), 0.15)
  }
})

test_that("the mean and the drift are estimated, and the cleaned series is on the original scale", {
  set.seed(5)
  e <- arima.sim(list(ar = 0.5), n = 300)
  walk <- ts(100 + cumsum(0.3 + e), start = 1900)
  y <- walk
  y[c(100, 200)] <- y[c(100, 200)] + c(15, -15)
  fit <- robust_arima(y, c(1, 1, 0), include.mean = TRUE)
  expect_identical(names(fit$coef), c("ar1", "intercept"))
  expect_lt(abs(fit$coef[["intercept"]] - 0.3), 0.2)
  expect_lt(abs(fit$coef[["ar1"]] - 0.5), 0.12)
  expect_true(is.ts(fit$cleaned))
  expect_equal(tsp(fit$cleaned), tsp(y))
  # a differenced fit without drift has no intercept, as arima
  expect_identical(names(robust_arima(y, c(1, 1, 0))$coef), "ar1")
  # a far-off mean is found, never assumed zero
  z <- arima.sim(list(ar = 0.8), n = 200) - 500
  expect_lt(abs(robust_arima(z, c(1, 0, 0))$coef[["intercept"]] + 500), 1.5)
})

test_that("a seasonal model on AirPassengers comes close to arima's fit", {
  x <- log(AirPassengers)
  sea <- list(order = c(0, 1, 1), period = 12)
  fit <- robust_arima(x, c(0, 1, 1), seasonal = sea)
  ref <- arima(x, c(0, 1, 1), seasonal = sea)
  expect_identical(names(fit$coef), c("ma1", "sma1"))
  expect_lt(max(abs(fit$coef - coef(ref))), 0.15)
  # the period defaults to the frequency; the orders alone are accepted
  expect_equal(robust_arima(x, c(0, 1, 1), seasonal = c(0, 1, 1))$coef, fit$coef)
  # planted additive outliers are set aside where they are, not also where
  # the differences they moved end (one, 12 and 13 months later): what the
  # fit of the series as it is sets aside, and the two
  y <- x
  y[c(30, 80)] <- y[c(30, 80)] + c(0.3, -0.3)
  dirty <- robust_arima(y, c(0, 1, 1), seasonal = sea)
  expect_identical(dirty$set_aside, sort(c(fit$set_aside, 30L, 80L)))
  expect_identical(dirty$outliers$type[dirty$outliers$index %in% c(30, 80)], c("AO", "AO"))
  expect_lt(max(abs(dirty$coef - fit$coef)), 0.05)
})

test_that("outliers set aside are interpolated by their Gaussian conditional mean", {
  # the oracle: the conditional mean from the exact autocovariance matrix;
  # isolated values, a run, and the last two values
  phi <- c(1, -0.5)
  n <- 40
  S <- toeplitz(ARMAacf(phi, lag.max = n - 1))
  set.seed(1)
  y <- as.vector(arima.sim(list(ar = phi), n))
  gone <- seq_len(n) %in% c(5, 12, 13, 14, 20, 27, 33, 39, 40)
  exact <- as.vector(S[gone, !gone] %*% solve(S[!gone, !gone], y[!gone]))
  expect_equal(kelvo:::interpolate_ar(y, gone, phi), exact, tolerance = 1e-10)
})

test_that("the refinement's Burg recursion agrees with stats::ar.burg", {
  set.seed(2)
  y <- as.vector(arima.sim(list(ar = c(0.5, 0.2, -0.1)), 300))
  y <- y - mean(y)
  for (p in 1:3) {
    expect_equal(kelvo:::burg_ar(y, p),
                 as.vector(ar.burg(y, aic = FALSE, order.max = p, demean = FALSE)$ar),
                 tolerance = 1e-10)
  }
})

test_that("fits are affine equivariant, whatever the units of the series", {
  # the fit must carry the units over (arima itself fails in units of 1e12,
  # with a singular Hessian, which the refinement must not inherit)
  set.seed(1)
  x <- as.vector(arima.sim(list(ar = 0.5, ma = 0.4), 150)) + 3
  x[c(20, 90)] <- x[c(20, 90)] + 9
  for (order in list(c(1, 0, 0), c(1, 0, 1))) {
    a <- robust_arima(x, order)
    b <- robust_arima(x * 1e12 - 5e12, order)
    k <- length(a$coef)
    expect_equal(b$coef, a$coef * c(rep(1, k - 1), 1e12) - c(rep(0, k - 1), 5e12),
                 tolerance = 1e-6)
    expect_equal(b$sigma2, a$sigma2 * 1e24, tolerance = 1e-6)
    expect_equal(b$set_aside, a$set_aside)
    expect_identical(b$refinement, a$refinement)
  }
  # a value no double arithmetic can weigh is an additive outlier: the fit
  # is the one with it missing
  huge <- robust_arima(replace(x, 50, 1e300), c(1, 0, 0))
  gap <- robust_arima(replace(x, 50, NA), c(1, 0, 0))
  expect_true(50L %in% huge$set_aside)
  expect_identical(huge$outliers$type[huge$outliers$index == 50], "AO")
  expect_equal(huge$outliers$effect[huge$outliers$index == 50], 1e300)
  expect_equal(huge$coef, gap$coef, tolerance = 1e-3)
  expect_equal(huge$cleaned[-50], gap$cleaned[-50], tolerance = 1e-3)
})

test_that("coefficients and flags do not depend on the units, to the ends of the doubles", {
  set.seed(3)
  x <- as.vector(arima.sim(list(ar = 0.6, ma = 0.3), 120)) + 2
  x[c(30, 31, 80)] <- x[c(30, 31, 80)] + c(6, 6, -7)
  set.seed(4)
  w <- as.vector(arima.sim(list(order = c(0, 1, 1), ma = -0.4), 150))
  w[c(40, 100)] <- w[c(40, 100)] + c(6, -6)
  fitters <- list(arma = function(y) robust_arima(y, c(1, 0, 1)),
                  ar = function(y) robust_ar(y, order.max = 3),
                  ima = function(y) robust_arima(y, c(0, 1, 1)))
  series <- list(arma = x, ar = x, ima = w)
  for (nm in names(fitters)) {
    ref <- fitters[[nm]](series[[nm]])
    expect_gt(length(ref$set_aside), 1)
    for (a in c(1e-250, 1e-100, 1e100, 1e250)) {
      # (sigma2 is the square of a scale of 1e250 there, beyond the doubles)
      fit <- suppressWarnings(fitters[[nm]](a * series[[nm]] + 5 * a))
      want <- ref$coef
      if ("intercept" %in% names(want)) want[["intercept"]] <- a * want[["intercept"]] + 5 * a
      info <- paste(nm, a)
      expect_equal(fit$coef, want, tolerance = 1e-8, info = info)
      expect_identical(fit$set_aside, ref$set_aside, info = info)
      expect_identical(fit$outliers$type, ref$outliers$type, info = info)
      expect_equal(fit$scale, a * ref$scale, tolerance = 1e-8, info = info)
      expect_equal(as.vector(fit$cleaned), a * as.vector(ref$cleaned) + 5 * a,
                   tolerance = 1e-8, info = info)
    }
  }
})

test_that("refine = FALSE gives the filtered tau estimate itself, without vcov", {
  set.seed(9)
  x <- arima.sim(list(ar = 0.5), n = 300)
  fit <- robust_arima(x, c(1, 0, 0), refine = FALSE)
  expect_null(fit$var.coef)
  expect_identical(fit$coef, fit$robust_coef)
  expect_lt(abs(fit$coef[["ar1"]] - 0.5), 0.15)
  expect_identical(fit$refinement, "none")
})

test_that("refine = FALSE: the mean is the robust start's, which the tau criterion cannot see", {
  # the tau scale centres the residuals on their own location, so a search
  # over the intercept wandered off (14.97 here, the median being 2.11)
  set.seed(5)
  x <- arima.sim(list(ar = 0.6, ma = 0.4), 200) + 2
  for (order in list(c(0, 0, 0), c(1, 0, 1))) {
    fit <- robust_arima(x, order, refine = FALSE)
    expect_lt(abs(fit$coef[["intercept"]] - median(x)), 0.3)
  }
  d <- robust_arima(cumsum(x), c(0, 1, 0), include.mean = TRUE, refine = FALSE)
  expect_lt(abs(d$coef[[length(d$coef)]] - median(x)), 0.3)
})

test_that("white noise with a mean: a robust location", {
  set.seed(2)
  x <- rnorm(200, 4)
  y <- contaminate(x, 1:10, 50)
  fit <- robust_arima(y)
  expect_identical(names(fit$coef), "intercept")
  expect_lt(abs(fit$coef[["intercept"]] - 4), 0.25)
  expect_lt(abs(fit$sigma2 - 1), 0.3)
})

test_that("robust_ar picks the order despite outliers and reports the criterion like ar()", {
  set.seed(12)
  x <- arima.sim(list(ar = c(1, -0.5)), n = 300)
  y <- contaminate(x, c(50, 51, 52, 140, 230), 8)
  fit <- robust_ar(y)
  expect_identical(fit$order, c(2L, 0L, 0L))
  expect_identical(fit$order.select, "BIC")
  expect_named(fit$aic, as.character(0:10))
  expect_named(fit$bic, as.character(0:10))
  expect_identical(min(fit$aic), 0)
  expect_identical(fit$bic[["2"]], 0)
  # the two criteria differ by their penalties only
  expect_equal(unname(diff(fit$aic - fit$bic)), rep(2 - log(300), 10))
  expect_identical(robust_ar(y, criterion = "AIC")$order[1],
                   as.integer(which.min(fit$aic)) - 1L)
  expect_error(robust_ar(y, criterion = "HQ"), "`criterion` must be one of")
  expect_lt(max(abs(fit$coef[c("ar1", "ar2")] - c(1, -0.5))), 0.12)
  expect_length(fit$partialacf, 10)
  # an order beyond the series is refused; a short series caps the default
  expect_error(robust_ar(rnorm(30), order.max = 20), "`order.max` must be at most 9")
  expect_named(robust_ar(rnorm(30))$aic, as.character(0:9))
  expect_named(robust_ar(rnorm(30), include.mean = FALSE)$aic, as.character(0:9))
})

test_that("numeric, ts and zoo series keep their class and times", {
  skip_if_not_installed("zoo")
  set.seed(4)
  v <- as.vector(arima.sim(list(ar = 0.6), n = 120))
  z <- zoo::zoo(v, as.Date("2020-01-01") + 0:119)
  t <- ts(v, start = c(2000, 1), frequency = 12)
  fits <- list(robust_arima(v, c(1, 0, 0)), robust_arima(z, c(1, 0, 0)),
               robust_arima(t, c(1, 0, 0)))
  expect_equal(fits[[2]]$coef, fits[[1]]$coef)
  expect_equal(fits[[3]]$coef, fits[[1]]$coef)
  expect_s3_class(fits[[2]]$cleaned, "zoo")
  expect_true(is.ts(fits[[3]]$cleaned))
  # a one-column matrix is its column
  expect_equal(robust_arima(cbind(v), c(1, 0, 0))$coef, fits[[1]]$coef)
})

test_that("NA are filtered where they are; na.action drops only the ends", {
  x <- LakeHuron
  x[c(5, 40)] <- NA
  # the exact likelihood skips missing values, as arima's does: with nothing
  # set aside the refined fit is arima's
  fit <- robust_arima(x, c(1, 0, 0))
  a <- arima(x, c(1, 0, 0), method = "ML")
  expect_length(fit$set_aside, 0)
  expect_equal(fit$coef, coef(a), tolerance = 1e-4)
  expect_equal(fit$nobs, 96L)
  expect_true(is.ts(fit$cleaned) && !anyNA(fit$cleaned))
  expect_identical(tsp(fit$cleaned), tsp(x))
  # the missing values are interpolated: at 40 between its neighbours' pull
  expect_lt(abs(fit$cleaned[40] - mean(LakeHuron[c(39, 41)])), 1)
  expect_equal(robust_arima(x, c(1, 0, 0), na.action = na.omit)$coef, fit$coef)
  # at the ends, na.omit drops and na.exclude pads residuals back
  y <- c(NA, NA, as.vector(LakeHuron), NA)
  om <- robust_arima(y, c(1, 0, 0), na.action = na.omit)
  ex <- robust_arima(y, c(1, 0, 0), na.action = na.exclude)
  expect_equal(om$coef, robust_arima(as.vector(LakeHuron), c(1, 0, 0))$coef)
  expect_length(residuals(om), 98)
  expect_length(residuals(ex), 101)
  expect_true(all(is.na(residuals(ex)[c(1, 2, 101)])))
  expect_error(robust_arima(x, c(1, 0, 0), na.action = na.fail), "`x` must be a series without NA")
  expect_error(robust_arima(x, c(1, 0, 0), na.action = 3), "`na.action` must be a function")
  expect_error(robust_arima(rep(NA_real_, 30), c(1, 0, 0)), "`x` must be a series with observed values")
})

test_that("bad arguments are clear errors naming the argument", {
  x <- as.vector(LakeHuron)
  cases <- list(
    list(quote(robust_arima(x, c(1.5, 0, 0))), "`order` must be three whole numbers"),
    list(quote(robust_arima(x, c(1, 0))), "`order` must be three whole numbers"),
    list(quote(robust_arima(x, c(-1, 0, 0))), "`order` must be three whole numbers"),
    list(quote(robust_arima(x, "ar")), "`order` must be three whole numbers"),
    list(quote(robust_arima(x, seasonal = list(order = c(1, 0, 0)))), "`seasonal\\$period` must be given for a seasonal model of a series without a frequency"),
    list(quote(robust_arima(x, seasonal = list(order = c(1, 0.5, 0), period = 4))), "`seasonal\\$order` must be three whole numbers"),
    list(quote(robust_arima(x, seasonal = list(ordr = c(1, 0, 0)))), "`seasonal` must be a list with an element `order`"),
    list(quote(robust_arima(x, seasonal = list(order = c(1, 0, 0), period = 2.5))), "`seasonal\\$period` must be a single whole number"),
    list(quote(robust_arima(x[1:12], c(3, 0, 1))), "`x` must be a series long enough for an ARIMA\\(3,0,1\\) model: at least 14 observed values; got 12 values"),
    list(quote(robust_arima(rep(2, 50), c(1, 0, 0))), "`x` must be a series that varies.*all equal to 2"),
    list(quote(robust_arima(c(rep(0, 30), rnorm(10)), c(1, 0, 0))), "`x` must be a series that varies.*most of them equal"),
    list(quote(robust_arima(1:50 + 0, c(1, 1, 0))), "`x` must be a series that varies"),
    list(quote(robust_arima(x, c(1, 0, 0), init = c(1.2, 579))), "`init` must be starting values of a stationary model.*ar = 1.2"),
    list(quote(robust_arima(x, c(0, 0, 1), init = c(-1, 579))), "`init` must be starting values of a invertible model|`init` must be starting values of an invertible model"),
    list(quote(robust_arima(x, c(1, 0, 0), init = 0.5)), "`init` must be a numeric vector of 2 starting values \\(ar1, intercept\\)"),
    list(quote(robust_arima(x, c(1, 0, 0), k1 = 3, k2 = 2)), "`k2` must be greater than k1"),
    list(quote(robust_arima(x, c(1, 0, 0), include.mean = NA)), "`include.mean` must be TRUE or FALSE"),
    list(quote(robust_arima(x, c(1, 0, 0), refine = "yes")), "`refine` must be TRUE or FALSE"),
    list(quote(robust_arima(as.character(x), c(1, 0, 0))), "`x` must be a numeric vector"),
    list(quote(robust_arima(c(x, Inf), c(1, 0, 0))), "`x` must be a numeric vector of finite values"),
    list(quote(robust_ar(x, order.max = 2.5)), "`order.max` must be a single whole number"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})

test_that("init starts the search and NA in it keeps the default start", {
  set.seed(21)
  x <- arima.sim(list(ar = 0.5, ma = 0.4), n = 300)
  a <- robust_arima(x, c(1, 0, 1), init = c(0.5, 0.4, NA))
  b <- robust_arima(x, c(1, 0, 1))
  expect_lt(max(abs(a$coef - b$coef)), 0.02)
})

test_that("an optimiser that stops early warns with what it reached", {
  set.seed(6)
  x <- arima.sim(list(ar = 0.5, ma = 0.4), n = 200)
  # the robust search says where it stopped; the likelihood search,
  # stopped as early, is finished by its Newton steps at the maximum, and
  # says nothing
  expect_warning(fit <- robust_arima(x, c(1, 0, 1), optim.control = list(maxit = 5)),
                 "stopped after [0-9]+ filter passes without converging.*ar1 = .*ma1 = ")
  expect_lt(abs(fit$loglik - robust_arima(x, c(1, 0, 1))$loglik), 0.01)
  expect_error(robust_arima(x, c(1, 0, 1), optim.control = 5), "`optim.control` must be a named list")
})

test_that("many series are fitted one by one, as when fitted alone", {
  set.seed(13)
  m <- cbind(a = arima.sim(list(ar = 0.5), n = 150), b = arima.sim(list(ar = -0.3), n = 150))
  fits <- robust_arima(m, c(1, 0, 0))
  expect_length(fits, 2)
  expect_equal(fits[[2]]$coef, robust_arima(m[, 2], c(1, 0, 0))$coef)
  ars <- robust_ar(list(m[, 1], m[, 2]), order.max = 3)
  expect_equal(ars[[1]]$coef, robust_ar(m[, 1], order.max = 3)$coef)
})

test_that("a likelihood search that runs to the edge of the region stays inside it", {
  # the refinement of this fit went to partial autocorrelations at +-1,
  # where the step-up's rounding left the region
  fit <- robust_arima(window(sunspot.year, end = 1978), c(3, 0, 1))
  expect_true(all(is.finite(fit$coef)))
  expect_false(is.null(kelvo:::coef_to_pacf(fit$coef[c("ar1", "ar2", "ar3")])))
  expect_true(all(is.finite(predict(fit, 10)$pred)))
})

test_that("a likelihood search on a flat ridge ends at the maximum without a warning", {
  # the seasonal MA of this fit creeps towards the unit circle, and BFGS
  # reached its iteration limit gaining thousandths of -2 log-likelihood
  x <- window(UKDriverDeaths, end = c(1982, 12))
  fit <- expect_no_warning(robust_arima(x, c(0, 0, 2), seasonal = c(0, 1, 2)))
  # a search given ten times the iterations ends no higher
  long <- suppressWarnings(robust_arima(x, c(0, 0, 2), seasonal = c(0, 1, 2),
                                        optim.control = list(maxit = 1000)))
  expect_equal(fit$set_aside, long$set_aside)
  expect_lt(abs(fit$loglik - long$loglik), 0.01)
})

test_that("a seasonal model of long memory explains its clusters on long windows", {
  # the windows around each cluster reach over hundreds of values here
  skip_if_not_installed("forecast")
  x <- log(forecast::gas)
  x <- ts(x[1:452], start = start(x), frequency = 12)
  fit <- robust_arima(x, c(0, 1, 1), seasonal = c(0, 1, 1))
  expect_gt(nrow(fit$outliers), 0)
  expect_true(all(fit$outliers$type %in% c("AO", "LS", "TC", "end")))
})

test_that("a coefficient held fixed in a polynomial leaves the others searched in its region", {
  # an AR polynomial with one coefficient fixed is searched in the other's
  # own units, whose stationary range no start knows
  set.seed(11)
  y <- as.numeric(arima.sim(list(ar = c(0.5, 0.2)), n = 400))
  cases <- list(list(fixed = c(NA, 0.2, NA), mean = TRUE),
                list(fixed = c(0.5, NA, NA), mean = TRUE),
                list(fixed = c(0.5, NA), mean = FALSE))
  for (cs in cases) {
    fit <- robust_arima(y, c(2, 0, 0), fixed = cs$fixed, include.mean = cs$mean)
    held <- !is.na(cs$fixed)
    expect_equal(unname(coef(fit)[held]), cs$fixed[held])
    # with no events the refined fit is the likelihood's with the values
    # set aside missing
    expect_true(all(fit$outliers$type == "AO"))
    miss <- y
    miss[fit$set_aside] <- NA
    ref <- arima(miss, c(2, 0, 0), fixed = cs$fixed, include.mean = cs$mean,
                 transform.pars = FALSE, method = "ML")
    expect_equal(coef(fit), coef(ref), tolerance = 1e-4)
  }
  # a fixed coefficient that no value of the other makes stationary
  expect_error(robust_arima(y, c(2, 0, 0), fixed = c(NA, 1.5, NA)),
               "`fixed` must be .*stationary.*got 1.5")
})
