# robust_filter() against oracles that share nothing with it: stats::KalmanRun
# for the classical limit, Gaussian conditioning on the model's
# autocovariance matrix for the prediction scale, and simple worked cases.

huge <- list(k1 = 1e10, k2 = 2e10)   # the psi is the identity

# Conditional standard deviation of x[i] given x[j] under autocovariances g.
conditional_sd <- function(g, i, j) {
  G <- toeplitz(g)
  sqrt(drop(G[i, i] - G[i, j, drop = FALSE] %*% solve(G[j, j], G[j, i])))
}

test_that("with the identity psi the residuals are the Kalman innovations of the model", {
  models <- list(
    list(ar = 0.5, ma = 0.4),
    list(ar = numeric(), ma = c(0.6, -0.2)),
    list(ar = c(1, -0.5), ma = numeric()),
    list(ar = c(0.3, 0.2, -0.1), ma = numeric()),
    list(ar = 0.3, ma = c(0.5, 0, 0, 0.4)),   # slow decay: a long AR stand-in
    list(ar = -0.7, ma = -0.5)
  )
  set.seed(2)
  for (m in models) {
    x <- as.vector(arima.sim(list(ar = m$ar, ma = m$ma), n = 300, sd = sqrt(2)))
    f <- robust_filter(x, m$ar, m$ma, sigma2 = 2, center = 0, k1 = huge$k1, k2 = huge$k2)
    kr <- KalmanRun(x, makeARIMA(m$ar, m$ma, numeric()))
    info <- deparse(m)
    # KalmanRun standardizes each innovation by its prediction sd in units
    # of sigma; the filter's own prediction scale does the same
    expect_equal(f$std_residuals * sqrt(2), kr$resid, tolerance = 1e-8, info = info)
    if (sum(abs(m$ma)) < 1.2) {   # prediction variances settled by step 50
      expect_equal(f$residuals[-(1:50)], kr$resid[-(1:50)], tolerance = 1e-6, info = info)
    }
    expect_equal(f$filtered, x, tolerance = 1e-13)   # nothing moved
    expect_false(any(f$changed))
  }
  # and the innovations are those of arima() with the model fixed
  x <- as.vector(arima.sim(list(ar = 0.5, ma = 0.4), n = 200))
  a <- arima(x, c(1, 0, 1), include.mean = FALSE, fixed = c(0.5, 0.4),
             transform.pars = FALSE)
  f <- robust_filter(x, 0.5, 0.4, sigma2 = 1, center = 0, k1 = huge$k1, k2 = huge$k2)
  expect_equal(f$residuals[-(1:50)], as.vector(residuals(a))[-(1:50)], tolerance = 1e-6)
})

test_that("a rejected outlier is replaced by the model's prediction, and the scale widens after it", {
  set.seed(4)
  x <- as.vector(arima.sim(list(ar = 0.5, ma = 0.4), n = 200))
  y <- replace(x, 150, 1000)
  # k1, k2 large enough that only the planted value leaves the identity zone
  f <- robust_filter(y, 0.5, 0.4, sigma2 = 1, center = 0, k1 = 50, k2 = 60)
  expect_identical(which(f$outliers), 150L)
  expect_identical(which(f$changed), 150L)
  # the prediction from the clean past, and afterwards Kalman with x[150] missing
  clean <- KalmanRun(x, makeARIMA(0.5, 0.4, numeric()))
  gap <- KalmanRun(replace(x, 150, NA), makeARIMA(0.5, 0.4, numeric()))
  expect_equal(f$filtered[150], x[150] - clean$resid[150], tolerance = 1e-9)
  expect_equal(f$std_residuals[151:200], gap$resid[151:200], tolerance = 1e-8)
  g <- kelvo:::arma_autocovariances(0.5, 0.4, 1, 152)
  expect_equal(f$prediction_scale[c(1, 150, 151, 152)],
               c(sqrt(g[1]), conditional_sd(g, 150, 1:149), conditional_sd(g, 151, 1:149),
                 conditional_sd(g, 152, c(1:149, 151))), tolerance = 1e-9)
  # two rejections close together: the scales are those of the values given
  # the observed past (each a cluster path of the recursion: ARMA, AR(1))
  y2 <- replace(x, c(150, 152), 1000)
  f3 <- robust_filter(y2, 0.5, 0.4, sigma2 = 1, center = 0, k1 = 50, k2 = 60)
  g4 <- kelvo:::arma_autocovariances(0.5, 0.4, 1, 160)
  seen <- c(1:149, 151)
  expect_equal(f3$prediction_scale[c(151, 152, 153, 155)],
               c(conditional_sd(g4, 151, 1:149), conditional_sd(g4, 152, seen),
                 conditional_sd(g4, 153, seen), conditional_sd(g4, 155, c(seen, 153:154))),
               tolerance = 1e-9)
  a1 <- as.vector(arima.sim(list(ar = 0.8), n = 100))
  a1[c(60, 61)] <- 300
  h1 <- robust_filter(a1, 0.8, sigma2 = 1, center = 0, k1 = 40, k2 = 50)
  expect_equal(h1$prediction_scale[61:63], sqrt(c(1 + 0.64, 1 + 0.64 + 0.64^2, 1)))
  # the moving-average part is used: another ma, another prediction
  f2 <- robust_filter(y, 0.5, -0.4, sigma2 = 1, center = 0, k1 = 50, k2 = 60)
  other <- KalmanRun(x, makeARIMA(0.5, -0.4, numeric()))
  expect_equal(f2$filtered[150], x[150] - other$resid[150], tolerance = 1e-9)
  expect_gt(abs(f2$filtered[150] - f$filtered[150]), 1e-3)
  # AR(2), outliers at both ends of a cluster and alone: the scale after a
  # rejection is that of x[t] given the rest of the observed past
  z <- as.vector(arima.sim(list(ar = c(0.6, 0.2)), n = 120))
  z[c(40, 41, 90)] <- 500
  h <- robust_filter(z, c(0.6, 0.2), sigma2 = 1, center = 0, k1 = 40, k2 = 50)
  expect_identical(which(h$outliers), c(40L, 41L, 90L))
  g2 <- kelvo:::arma_autocovariances(c(0.6, 0.2), numeric(), 1, 95)
  expect_equal(h$prediction_scale[c(41, 42, 43, 44, 91, 92, 93)],
               c(conditional_sd(g2, 41, 1:39), conditional_sd(g2, 42, 1:39),
                 conditional_sd(g2, 43, c(1:39, 42)), 1,
                 conditional_sd(g2, 91, c(1:39, 42:89)),
                 conditional_sd(g2, 92, c(1:39, 42:89, 91)), 1), tolerance = 1e-9)
})

test_that("for autoregressions the default robust filter is the AR entry points' filter", {
  set.seed(5)
  x <- as.vector(arima.sim(list(ar = 0.6), n = 60))
  x[20] <- 6
  a <- psi_coefficients(2, 3)
  cons <- tau_consistency(3)
  f <- robust_filter(x, ar = 0.6, sigma2 = 1, center = 0)
  raw <- kcall("filterinit2", c(x, numeric(61)), 0.6, a[[1]], a[[2]], a[[3]], a[[4]],
               2, 3, 4.5, 3, cons, 1 / (1 - 0.36))
  # the same filter in another basis of the state: equal up to rounding
  expect_equal(f$filtered, raw[1:60], tolerance = 1e-13)
  expect_equal(f$scale, raw[61], tolerance = 1e-13)
  expect_equal(f$residuals, raw[62:121], tolerance = 1e-13)
  # a user's start variance equal to the model's gives the same filter by
  # the state recursion; a larger one changes only the start
  g <- robust_filter(x, ar = 0.6, sigma2 = 1, center = 0, gamma = 1 / (1 - 0.36))
  expect_equal(g$filtered, f$filtered, tolerance = 1e-12)
  wide <- robust_filter(x, ar = 0.6, sigma2 = 1, center = 0, gamma = 100)
  expect_equal(wide$prediction_scale[1], sqrt(0.36 * 100 + 1))
  # an AR(2) from a user's start: the entry point's Toeplitz start of the
  # last two values
  y <- as.vector(arima.sim(list(ar = c(0.5, 0.3)), n = 80))
  y[c(10, 50)] <- y[c(10, 50)] + c(7, -6)
  h <- robust_filter(y, ar = c(0.5, 0.3), sigma2 = 1, center = 0, gamma = c(3, 1))
  raw <- kcall("filter2", c(y, numeric(81)), 0.3, sqrt(1 / (1 - 0.09)), 0.5 / 0.7,
               a[[1]], a[[2]], a[[3]], a[[4]], 2, 3, 4.5, 3, cons, c(3, 1))
  expect_equal(h$filtered, raw[1:80], tolerance = 1e-12)
  expect_equal(h$residuals, raw[82:161], tolerance = 1e-12)
})

test_that("the centre is robust by default and added back", {
  set.seed(6)
  e <- as.vector(arima.sim(list(ar = 0.7), n = 150))
  e[c(30, 31, 100)] <- e[c(30, 31, 100)] + c(15, 15, -12)
  f0 <- robust_filter(e, ar = 0.7, sigma2 = 1)
  f <- robust_filter(e + 1000, ar = 0.7, sigma2 = 1)
  expect_equal(f$center, f0$center + 1000, tolerance = 1e-12)
  expect_equal(f$filtered, f0$filtered + 1000, tolerance = 1e-10)
  expect_lt(abs(f0$center - median(e)), 0.5)   # the mean is pulled by the outliers
  expect_identical(robust_filter(e, ar = 0.7, sigma2 = 1, center = 0)$center, 0)
  # a given centre is the level the filter returns to
  g <- robust_filter(e + 5, ar = 0.7, sigma2 = 1, center = 5)
  expect_equal(g$filtered - 5, robust_filter(e, ar = 0.7, sigma2 = 1, center = 0)$filtered,
               tolerance = 1e-12)
  # more than half the values equal: the median
  expect_equal(robust_filter(c(3, 3, 3, 3, 9, 1), ar = 0.2, sigma2 = 1)$center, 3)
})

test_that("outliers are the standardized residuals beyond the cut-off; changed also holds the moved ones", {
  set.seed(11)
  x <- arima.sim(list(ar = 0.7), n = 300)
  x[c(60, 200)] <- x[c(60, 200)] + c(12, -12)
  f <- robust_filter(x, ar = 0.7, sigma2 = 1)
  expect_true(all(c(60, 200) %in% which(f$outliers)))
  expect_true(all(f$changed[f$outliers]))
  expect_gt(sum(f$changed), sum(f$outliers))
  expect_identical(f$outliers, abs(as.vector(f$std_residuals)) > 3)
  expect_identical(f$changed, abs(as.vector(f$std_residuals)) >= 2)
  # an observation rejected by the psi is replaced by its prediction
  expect_equal(f$filtered[60], f$x[60] - f$residuals[60], tolerance = 1e-12)
  # AR(1) worked case: after a rejection the prediction variance is
  # sigma2 (1 + phi^2)
  expect_equal(f$prediction_scale[61], sqrt(1 + 0.7^2))
  expect_identical(which(robust_filter(x, ar = 0.7, sigma2 = 1, cutoff = 6)$outliers),
                   c(60L, 200L))
  # a sigma2 that floods the flags is the caller's mistake, and said so
  expect_warning(robust_filter(x, ar = 0.7, sigma2 = 1e-4),
                 "sigma2 = 1e-04 flags 2[0-9]{2} of 300 values as outliers")
  expect_no_warning(robust_filter(x, ar = 0.7, sigma2 = 1))
})

test_that("fitted models stand in for ar, ma and sigma2", {
  set.seed(12)
  x <- 20 + arima.sim(list(ar = 0.6, ma = 0.3), n = 200)
  x[c(50, 51, 140)] <- x[c(50, 51, 140)] + 8
  a <- arima(x, order = c(1, 0, 1))
  f <- robust_filter(x, a)
  g <- robust_filter(x, ar = a$model$phi, ma = a$model$theta, sigma2 = a$sigma2,
                     center = unname(coef(a)["intercept"]))
  expect_identical(f$filtered, g$filtered)
  expect_identical(f$center, unname(coef(a)["intercept"]))
  expect_identical(robust_filter(x, a, center = 19)$center, 19)
  # seasonal models come expanded
  s <- arima(x, order = c(1, 0, 0), seasonal = list(order = c(1, 0, 0), period = 4))
  expect_length(robust_filter(x, s)$ar, 5L)
  # stats::ar
  r <- ar(x, order.max = 2, aic = FALSE)
  expect_equal(robust_filter(x, r)$filtered,
               robust_filter(x, ar = r$ar, sigma2 = r$var.pred, center = r$x.mean)$filtered)
  # a robust fit: its filter model and tuning
  fit <- structure(list(filter_model = list(ar = 0.6, ma = 0.3, sigma2 = 1.1, center = 20),
                        order = c(1, 0, 1), seasonal = list(order = c(0, 0, 0), period = NA),
                        tuning = kelvo:::filter_tuning(2.5, 3.5)),
                   class = "kelvo_arima")
  h <- robust_filter(x, fit)
  expect_identical(c(h$k1, h$k2, h$center), c(2.5, 3.5, 20))
  expect_identical(h$filtered, robust_filter(x, 0.6, 0.3, sigma2 = 1.1, center = 20,
                                             k1 = 2.5, k2 = 3.5)$filtered)
  expect_identical(robust_filter(x, fit, k2 = 5)$k2, 5)
  # without a stored filter model, the same from the coefficients
  bare <- structure(list(coef = c(ar1 = 0.6, ma1 = 0.3, intercept = 20), sigma2 = 1.1,
                         order = c(1, 0, 1), seasonal = list(order = c(0, 0, 0), period = NA)),
                    class = "kelvo_arima")
  expect_identical(robust_filter(x, bare, k1 = 2.5, k2 = 3.5)$filtered, h$filtered)
  # with differences: filtered in levels, so a cleaned value never shifts
  # the later ones
  set.seed(13)
  w0 <- cumsum(as.vector(arima.sim(list(ar = 0.5), n = 400))) + 3
  w <- w0
  planted <- c(60, 200, 201, 330)
  w[planted] <- w[planted] + 10
  d <- arima(w0, order = c(1, 1, 0))
  fd <- robust_filter(w, d)
  expect_true(all(fd$outliers[planted]))
  expect_lt(max(abs(fd$filtered - w0)[planted]), 4)
  kept <- !fd$changed
  expect_equal(as.vector(fd$filtered)[kept], w[kept], tolerance = 1e-12)
  expect_identical(fd$residuals[1], NA_real_)
  # with the identity psi, the residuals are the innovations of the ARIMA
  # model's Kalman filter (diffuse start), once that has started
  id <- robust_filter(w0, d, k1 = huge$k1, k2 = huge$k2)
  kr <- KalmanRun(w0, makeARIMA(d$model$phi, numeric(), Delta = 1, kappa = 1e7))
  expect_equal(id$residuals[-(1:10)], kr$resid[-(1:10)], tolerance = 1e-10)
  expect_equal(as.vector(id$filtered), w0, tolerance = 1e-12)
  s4 <- as.vector(arima.sim(list(ar = 0.6, ma = 0.3), n = 300))
  v <- s4
  for (t in 5:300) v[t] <- v[t - 4] + s4[t]
  sfit <- arima(v, c(1, 0, 1), seasonal = list(order = c(0, 1, 0), period = 4))
  sid <- robust_filter(v, sfit, k1 = huge$k1, k2 = huge$k2)
  skr <- KalmanRun(v, makeARIMA(sfit$model$phi, sfit$model$theta, Delta = c(0, 0, 0, 1),
                                kappa = 1e7))
  expect_equal(sid$residuals[-(1:60)], skr$resid[-(1:60)], tolerance = 1e-8)
  # a seasonal model with a drift: the level follows the data to the end
  air <- log(AirPassengers)
  air[50] <- air[50] + 0.4
  sfit <- arima(log(AirPassengers), c(1, 1, 0), seasonal = list(order = c(0, 1, 0), period = 12))
  fs <- robust_filter(air, sfit)
  expect_true(fs$outliers[50])
  expect_lt(abs(fs$filtered[50] - log(AirPassengers)[50]), 0.1)
  expect_equal(fs$filtered[121:144], air[121:144], tolerance = 0.05)
  expect_equal(tsp(fs$filtered), tsp(air))
  expect_output(print(fd), "ARIMA\\(1, 1, 0\\)")
})

test_that("differenced models are filtered in the levels, from an exact start", {
  # arima's fits of random walks with an outlier: each filters, flags the
  # outlier and keeps the value after it
  for (seed in 1:10) {
    set.seed(seed)
    x <- cumsum(rnorm(100))
    x[50] <- x[50] + 6
    f <- robust_filter(x, ar = arima(x, order = c(1, 1, 0)))
    expect_true(f$outliers[50], info = seed)
    expect_identical(f$diffuse, c(TRUE, logical(99)), info = seed)
    expect_identical(f$filtered[51], x[51], info = seed)
  }
  # the airline model on three years: with the identity psi, after the
  # diffuse start, the Kalman innovations of the differences
  fit <- arima(log(AirPassengers), c(0, 1, 1), seasonal = c(0, 1, 1))
  y <- window(log(AirPassengers), end = c(1951, 12))
  f <- robust_filter(y, fit, k1 = huge$k1, k2 = huge$k2)
  kr <- KalmanRun(as.vector(diff(diff(y, 12))), makeARIMA(numeric(), fit$model$theta, numeric()))
  expect_equal(as.vector(f$std_residuals)[-(1:13)] * sqrt(fit$sigma2), kr$resid, tolerance = 1e-8)
  expect_identical(as.vector(f$filtered), as.vector(y))
  expect_true(all(is.na(f$residuals[1:13])))
})

test_that("missing values are predicted, not updated", {
  set.seed(21)
  x <- as.vector(arima.sim(list(ar = 0.7), n = 120))
  x[c(30, 31, 80)] <- NA
  f <- robust_filter(x, ar = 0.7, sigma2 = 1, center = 0, k1 = huge$k1, k2 = huge$k2)
  kr <- KalmanRun(x, makeARIMA(0.7, numeric(), numeric()))
  expect_equal(as.vector(f$std_residuals), kr$resid, tolerance = 1e-10)
  expect_identical(which(is.na(f$residuals)), c(30L, 31L, 80L))
  # the gap is filled by the predictions from the last value, whose
  # variances add up along it
  expect_equal(f$filtered[c(30, 31)], x[29] * c(0.7, 0.49))
  expect_equal(f$prediction_scale[30:32], sqrt(c(1, 1 + 0.49, 1 + 0.49 + 0.7^4)))
  # the default psi, a centre estimated without the gaps, no flag at them
  y <- replace(x, 60, 9)
  g <- robust_filter(y, ar = 0.7, sigma2 = 1)
  expect_identical(which(g$outliers), 60L)
  expect_identical(g$center, robust_filter(y[!is.na(y)], ar = 0.7, sigma2 = 1)$center)
  expect_output(print(g), "of 120 values \\(3 missing, predicted\\)")
})

test_that("results do not depend on the unit of the series", {
  set.seed(22)
  x <- as.vector(arima.sim(list(ar = 0.7), n = 150))
  x[c(40, 90, 91)] <- x[c(40, 90, 91)] + c(7, -6, -6)
  x[60] <- NA
  same <- function(f, g, a, b, info) {
    expect_identical(f$outliers, g$outliers, info = info)
    expect_identical(f$changed, g$changed, info = info)
    expect_equal(f$std_residuals, g$std_residuals, tolerance = 1e-8, info = info)
    expect_equal(f$filtered, a * g$filtered + b, tolerance = 1e-8, info = info)
    expect_equal(f$residuals, a * g$residuals, tolerance = 1e-8, info = info)
    expect_equal(f$scale, a * g$scale, tolerance = 1e-8, info = info)
  }
  # sigma2 estimated: any unit
  base <- robust_filter(x, ar = 0.7)
  expect_equal(base$sigma2, 1, tolerance = 0.25)
  for (a in c(1e-250, 1e-100, 1, 1e100, 1e250)) {
    # (the variance itself of 1e-250 x is no double: the result says so)
    if (a %in% c(1e-250, 1e250)) {
      expect_warning(f <- robust_filter(a * x + 3 * a, ar = 0.7), "beyond what a double holds")
    } else f <- robust_filter(a * x + 3 * a, ar = 0.7)
    same(f, base, a, 3 * a, info = a)
  }
  # sigma2 given: any unit whose variance is a double; a differenced model
  # with a drift
  fit_in <- function(a) {
    structure(list(filter_model = list(ar = 0.5, ma = numeric(), sigma2 = a^2, center = 0.1 * a),
                   order = c(1, 1, 0), seasonal = list(order = c(0, 0, 0), period = NA)),
              class = "kelvo_arima")
  }
  y <- cumsum(x[-60] + 0.1)
  base <- robust_filter(y, fit_in(1))
  expect_true(all(base$outliers[c(40, 89)]))
  for (a in c(1e-150, 1e-100, 1e100, 1e150)) {
    same(robust_filter(a * y - a, fit_in(a)), base, a, -a, info = a)
  }
  # a series that hardly varies has residual scale 0, as tau_scale says
  expect_identical(robust_filter(c(rep(5, 30), 6, 4, 5.5), ar = 0.5, sigma2 = 1)$scale, 0)
})

test_that("robust_filter of a fit's own series reads the fit's table", {
  skip_if_not(exists("robust_arima", asNamespace("kelvo")), "no robust_arima on this branch")
  y <- LakeHuron
  y[c(20, 55, 56, 80)] <- y[c(20, 55, 56, 80)] + c(4, -5, -5, 6)
  fit <- kelvo::robust_arima(y, order = c(2, 0, 0))
  f <- robust_filter(y, fit)
  # the same values flagged; the others kept as they are; at the flagged
  # ones the one-step prediction from the cleaned past, where the fit's
  # cleaned series has the interpolation from both sides
  flagged <- fit$outliers$index[fit$outliers$type %in% c("AO", "end")]
  expect_identical(which(as.vector(f$outliers)), flagged)
  expect_identical(as.vector(f$filtered)[-flagged], as.vector(y)[-flagged])
  expect_identical(as.vector(fit$cleaned)[-flagged], as.vector(y)[-flagged])
  cf <- coef(fit)
  pred <- cf[["intercept"]] + cf[["ar1"]] * (f$filtered[19] - cf[["intercept"]]) +
    cf[["ar2"]] * (f$filtered[18] - cf[["intercept"]])
  expect_equal(as.vector(f$filtered)[20], pred, tolerance = 1e-10)
})

test_that("a series comes back as it went in, and its times are the ones shown", {
  x <- Nile
  x[c(10, 60)] <- c(2500, 300)
  f <- robust_filter(x, ar = 0.5, sigma2 = 1.5e4)
  for (part in c("filtered", "residuals", "std_residuals", "prediction_scale")) {
    expect_identical(tsp(f[[part]]), tsp(Nile), info = part)
  }
  expect_output(print(f), "outliers .*: 4 at 1878, 1879, 1880, 1930")
  expect_identical(residuals(f), f$residuals)
  expect_equal(fitted(f) + residuals(f), x)
  expect_output(print(summary(f)), "1880 +2500")
  skip_if_not_installed("zoo")
  z <- zoo::zoo(as.vector(x), as.Date("2000-01-01") + 0:99)
  fz <- robust_filter(z, ar = 0.5, sigma2 = 1.5e4)
  expect_s3_class(fz$filtered, "zoo")
  expect_identical(zoo::index(fz$filtered), zoo::index(z))
  expect_output(print(fz), "2000-01-09, 2000-01-10, 2000-02-29")
  v <- setNames(as.vector(x)[1:30], paste0("d", 1:30))
  fv <- robust_filter(v, ar = 0.5, sigma2 = 1.5e4)
  expect_identical(names(fv$filtered), names(v))
  expect_identical(names(fv$outliers), names(v))
  expect_output(print(fv), "at d10")
})

test_that("the plot takes the usual graphics arguments and keeps its legend off the data", {
  f <- robust_filter(replace(Nile, 10, 2500), ar = 0.5, sigma2 = 1.5e4)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(f))
  expect_silent(plot(f, main = "Nile", xlab = "year", ylab = "flow", ylim = c(100, 3000),
                     col = "black", lwd = 2, log = "y"))
  plot(f, xlim = c(1880, 1900))
  usr <- par("usr")
  box <- kelvo:::legend_above("observed")$rect
  expect_gte(box$top - box$h, usr[4])
  expect_equal(par("usr"), usr)
})

test_that("robust_filter rejects what it cannot use, naming the argument", {
  ar_fit <- arima(LakeHuron, order = c(1, 0, 0))
  xr <- arima(LakeHuron, order = c(1, 0, 0), xreg = seq_along(LakeHuron))
  cases <- list(
    list(quote(robust_filter(c(1, Inf, 2), ar = 0.5, sigma2 = 1)), "`x` must be a numeric vector of finite values.*Inf at position 2"),
    list(quote(robust_filter(c(1.7e308, 0, 1), ar = 0.5, sigma2 = 1, center = -1e308)), "`x` must be a series whose filtered values and residuals are finite doubles; got values so large"),
    list(quote(robust_filter(c(1e300, 1, 2, 1e300, 3), ar = 0.9, sigma2 = 1e-300, center = 0)), "`x` must be a series whose filtered values and residuals are finite"),
    list(quote(robust_filter(rep(2, 10), ar = 0.5)), "`sigma2` must be given: the series' robust scale is zero"),
    list(quote(robust_filter(c(NA, 1), arima(1:10, c(0, 1, 0)))), "`x` must be a series with more observed values than the differencing consumes \\(1 values\\)"),
    list(quote(robust_filter(1:5, ar = 1.2, sigma2 = 1)), "`ar` must be the coefficients of a stationary model.*got 1.2\\."),
    list(quote(robust_filter(1:5, ar = 0.5, ma = c(0.5, 1.2), sigma2 = 1)), "`ma` must be the coefficients of an invertible model.*got c\\(0.5, 1.2\\)\\."),
    list(quote(robust_filter(1:5, ma = -1 - 1e-9, sigma2 = 1)), "`ma` must be .*invertible.*got -1.000000001\\."),
    list(quote(robust_filter(1:5, ar = 0.5, sigma2 = -1)), "`sigma2` must be a single number in \\(0, Inf\\)"),
    list(quote(robust_filter(1:5, sigma2 = 1)), "`ar` must be at least one coefficient"),
    list(quote(robust_filter(1:5, ar = c(0.2, 0.1), sigma2 = 1, gamma = 1)), "`gamma` must be a numeric vector of 2 finite"),
    list(quote(robust_filter(1:5, ar = c(0.2, 0.1), sigma2 = 1, gamma = c(-1, 0))), "`gamma` must be autocovariances with a positive variance.*got c\\(-1, 0\\)"),
    list(quote(robust_filter(1:5, ar = c(0.2, 0.1), sigma2 = 1, gamma = c(1, 1.5))), "`gamma` must be the autocovariances of a stationary process.*positive definite.*got c\\(1, 1.5\\)"),
    list(quote(robust_filter(1:5, ar = 0.2, ma = 0.3, sigma2 = 1, gamma = c(1, 0.5))), "`gamma` must be NULL for a model with a moving-average part"),
    list(quote(robust_filter(1:5, ar = 0.5, sigma2 = 1, center = NA)), "`center` must be a single number"),
    list(quote(robust_filter(1:5, ar = 0.5, sigma2 = 1, cutoff = 0)), "`cutoff` must be a single number in \\(0, Inf\\]"),
    list(quote(robust_filter(1:5, ar_fit, ma = 0.2)), "`ma` must be left out when `ar` is a fitted model"),
    list(quote(robust_filter(1:5, ar_fit, sigma2 = 2)), "`sigma2` must be left out when `ar` is a fitted model"),
    list(quote(robust_filter(1:5, xr)), "`ar` must be a fit of stats::arima without regressors.*got a fit with seq_along\\(LakeHuron\\)"),
    list(quote(robust_filter(1, arima(1:10, c(0, 1, 0)))), "`x` must be a series with more observed values than the differencing consumes \\(1 values\\); got a double vector of length 1 with 1 observed")
  )
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case[[2]], info = deparse(case[[1]]))
    expect_identical(conditionCall(e)[[1]], as.name("robust_filter"), info = deparse(case[[1]]))
  }
})
