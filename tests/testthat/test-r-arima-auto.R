# Automatic robust orders: the differencing and orders found on series of
# known structure, with and without outliers; the search's path against
# fits made one by one; the exhaustive search against the stepwise one; the
# arguments refused; the methods of a fit working on the result.

path_keys <- function(path) sprintf("%d%d%d%d%d%d%s", path$p, path$d, path$q, path$P,
                                    path$D, path$Q, path$constant)
chosen_orders <- function(fit) c(fit$order, fit$seasonal$order)

test_that("known structure is found, and outliers do not change the choice", {
  set.seed(11)
  ar1 <- arima.sim(list(ar = 0.7), n = 250) + 10
  set.seed(12)
  walk <- cumsum(rnorm(250))
  set.seed(13)
  noise <- rnorm(250, mean = 3)
  spoil <- function(x, at) replace(x, at, x[at] + c(8, -9, 10) * sd(diff(x)))
  cases <- list(
    list(x = ar1, orders = c(1, 0, 0, 0, 0, 0), constant = TRUE),
    list(x = walk, d = 1),
    list(x = noise, orders = c(0, 0, 0, 0, 0, 0), constant = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    for (x in list(cs$x, spoil(cs$x, c(40, 120, 200)))) {
      fit <- suppressWarnings(robust_auto_arima(x, max.p = 3, max.q = 3))
      expect_s3_class(fit, c("kelvo_auto_arima", "kelvo_arima"))
      if (!is.null(cs$orders)) {
        expect_identical(chosen_orders(fit), as.integer(cs$orders), info = i)
        expect_identical(fit$include.mean, cs$constant, info = i)
      }
      if (!is.null(cs$d)) expect_identical(fit$order[2], as.integer(cs$d), info = i)
    }
  }
  # a strongly seasonal monthly series is differenced at its period, with
  # or without a few gross outliers
  x <- log(AirPassengers)
  clean <- robust_auto_arima(x, max.p = 2, max.q = 2)
  dirty <- robust_auto_arima(replace(x, c(30, 80, 111), x[c(30, 80, 111)] + c(0.4, -0.4, 0.5)),
                             max.p = 2, max.q = 2)
  expect_identical(clean$seasonal$order[2], 1L)
  expect_identical(c(dirty$order[2], dirty$seasonal$order[2]), c(clean$order[2], 1L))
  expect_identical(clean$differencing$test[1], "seasonal strength")
  expect_gt(clean$differencing$statistic[1], 0.9)
})

test_that("the rank KPSS statistic depends on the ranks alone", {
  set.seed(3)
  x <- arima.sim(list(ar = 0.5), n = 150)
  stat <- function(v) robust_auto_arima(v, max.p = 0, max.q = 0)$differencing$statistic
  # any increasing transform, and an outlier that keeps its rank, leave it alone
  base <- stat(x)
  expect_identical(stat(exp(x)), base)
  top <- which.max(x)
  expect_identical(stat(replace(x, top, 1e6)), base)
  # a seasonal series is tested for D first, a plain vector is not
  expect_identical(robust_auto_arima(ts(x, frequency = 4), max.p = 0, max.q = 0,
                                     max.P = 0, max.Q = 0)$differencing$test[1],
                   "seasonal strength")
  # a series alternating between two values looks anti-persistent to the
  # test, but its differences hardly vary: it is not differenced
  flip <- robust_auto_arima(rep(c(-1, 1), 40), max.p = 1, max.q = 1)
  expect_identical(flip$order[2], 0L)
  expect_gt(flip$differencing$statistic[1], flip$differencing$threshold[1])
  # with d and D given there is nothing to test
  fixed <- robust_auto_arima(x, d = 1, max.p = 1, max.q = 1)
  expect_identical(nrow(fixed$differencing), 0L)
  expect_identical(fixed$order[2], 1L)
})

test_that("the path holds every model tried; two models are compared on the values both kept", {
  set.seed(5)
  x <- arima.sim(list(ar = 0.6, ma = 0.4), n = 200) + 2
  x[c(50, 120)] <- x[c(50, 120)] + c(6, -6)
  fit <- robust_auto_arima(x, max.p = 3, max.q = 3)
  path <- fit$search
  expect_identical(fit$ic, "bic")
  expect_identical(anyDuplicated(path_keys(path)), 0L)
  # Hyndman and Khandakar's start models come first
  expect_identical(path_keys(path)[1:4],
                   c("202000TRUE", "000000TRUE", "100000TRUE", "001000TRUE"))
  chosen <- path[path$status == "chosen", ]
  expect_identical(nrow(chosen), 1L)
  expect_identical(c(chosen$p, chosen$d, chosen$q), fit$order)
  # the fit returned is robust_arima's fit of the chosen model, with the
  # settings given (the defaults here)
  expect_identical(coef(fit), coef(robust_arima(x, fit$order, include.mean = fit$include.mean)))
  # The fourth start model was compared with the first: each criterion is
  # the exact Gaussian -2 log-likelihood (stats::arima's, at the robust
  # fit's estimates) of the values that neither fit set aside, plus log(m)
  # per coefficient and for the variance. The search's fits flag values
  # beyond the Bonferroni bound, so the two set aside different values.
  bound <- qnorm(1 - 0.05 / 200)
  one <- function(i) robust_arima(x, c(path$p[i], 0, path$q[i]), include.mean = path$constant[i],
                                  outliers = outlier_control(cutoff = bound))
  first <- one(1)
  fourth <- one(4)
  expect_false(setequal(first$set_aside, fourth$set_aside))
  expect_false(any(c(first$outliers$type, fourth$outliers$type) %in% c("LS", "TC")))
  y <- replace(x, union(first$set_aside, fourth$set_aside), NA)
  exact_bic <- function(f) {
    a <- arima(y, f$order, include.mean = TRUE, fixed = coef(f), transform.pars = FALSE,
               method = "ML")
    -2 * a$loglik + (length(coef(f)) + 1) * log(200)
  }
  # (the search's fits stop at the quasi-Newton maximum, within about 1e-3
  # of -2 log-likelihood of the full fits)
  expect_equal(c(path$bic[4], path$current[4]), c(exact_bic(fourth), exact_bic(first)),
               tolerance = 2e-6)
  # the first model stands alone, on the values it kept
  expect_equal(path$bic[1], -2 * first$loglik + 6 * log(200), tolerance = 2e-6)
  expect_true(is.na(path$current[1]))
  # unrefined fits have no likelihood: the tau scale about zero of the
  # residuals (that of the residuals reflected about it) takes its place
  rough <- robust_auto_arima(x, max.p = 1, max.q = 1, refine = FALSE)
  one <- robust_arima(x, c(rough$search$p[1], 0, rough$search$q[1]),
                      include.mean = rough$search$constant[1], refine = FALSE,
                      outliers = outlier_control(cutoff = bound))
  res <- na.omit(as.vector(residuals(one)))
  k <- length(coef(one)) + 1 + 2 * sum(one$outliers$type %in% c("LS", "TC"))
  expect_equal(rough$search$bic[1],
               length(res) * log(tau_scale(c(res, -res))^2) + k * log(length(res)),
               tolerance = 1e-10)
  # every model of the bounds, one after the other, ends where the stepwise
  # search does on this series
  all_models <- robust_auto_arima(x, max.p = 2, max.q = 2, stepwise = FALSE)
  stepwise <- robust_auto_arima(x, max.p = 2, max.q = 2)
  expect_identical(nrow(all_models$search), 18L)
  expect_identical(c(all_models$order, all_models$include.mean),
                   c(stepwise$order, stepwise$include.mean))
  # trace prints one line per model
  lines <- capture.output(robust_auto_arima(x, max.p = 1, max.q = 1, trace = TRUE))
  expect_true(any(grepl("^ ARIMA\\(1,0,1\\)", lines)))
  # print and summary show the search after the fit
  expect_output(print(fit), "Search \\(robust BIC")
  expect_output(print(summary(fit)), "Differencing tests")
})

test_that("chance exceedances of the outlier cutoff do not decide between models", {
  # A clean ARIMA(0,1,1) with ma1 = -0.4 on which, at the fit's default
  # cutoff, ARIMA(1,1,0) flagged three values and the true model none, and
  # the likelihood of the values each kept then preferred ARIMA(1,1,0)
  # although the likelihood of all values prefers the truth
  set.seed(1787174395)
  y <- ts(utils::tail(as.vector(diffinv(arima.sim(list(ma = -0.4), n = 300))), 200))
  fit <- robust_auto_arima(y)
  expect_identical(fit$order, c(0L, 1L, 1L))
  classical <- sapply(list(c(0, 1, 1), c(1, 1, 0)), function(o) arima(y, o, method = "ML")$loglik)
  expect_gt(classical[1], classical[2])
  # with the cutoff given, the search's fits use it, and so does the result
  given <- robust_auto_arima(y, outliers = outlier_control(cutoff = 3))
  first <- robust_arima(y, c(2, 1, 2), include.mean = TRUE, outliers = outlier_control(cutoff = 3))
  k <- length(coef(first)) + 1 + 2 * sum(first$outliers$type %in% c("LS", "TC"))
  expect_equal(given$search$bic[1], -2 * first$loglik + k * log(199), tolerance = 2e-6)
  expect_identical(c(given$control$cutoff, fit$control$cutoff), c(3, 3))
})

test_that("a model that cannot be fitted stays in the path with its reason", {
  set.seed(8)
  x <- ts(arima.sim(list(ar = 0.5), n = 40), frequency = 12)
  fit <- robust_auto_arima(x, D = 0, d = 0)
  failed <- grepl("^failed: ", fit$search$status)
  expect_true(any(failed))
  expect_true(all(is.na(fit$search$bic[failed])))
  expect_true(any(fit$search$status == "chosen"))
})

test_that("d, D, stationary and seasonal restrict the search", {
  x <- log(AirPassengers)
  fit <- robust_auto_arima(x, stationary = TRUE, max.p = 2, max.q = 1, max.P = 1, max.Q = 0)
  expect_true(all(fit$search$d == 0L & fit$search$D == 0L))
  fit <- robust_auto_arima(x, seasonal = FALSE, max.p = 2, max.q = 1)
  expect_true(all(fit$search$P == 0L & fit$search$Q == 0L & fit$search$D == 0L))
  fit <- robust_auto_arima(x, d = 1, D = 1, max.p = 1, max.q = 1, max.P = 1, max.Q = 1)
  expect_true(all(fit$search$d == 1L & fit$search$D == 1L & !fit$search$constant))
  fit <- robust_auto_arima(x, d = 0, D = 1, allowdrift = FALSE, max.p = 1, max.q = 1,
                           max.P = 1, max.Q = 1)
  expect_false(any(fit$search$constant))
})

test_that("bad arguments are refused, naming the argument", {
  x <- as.vector(log(AirPassengers))
  refused <- list(
    list(quote(robust_auto_arima(x, d = 3)), "`d`"),
    list(quote(robust_auto_arima(x, D = 1)), "`D` must be 0 or NA for a series without a seasonal period"),
    list(quote(robust_auto_arima(x, ic = "hqc")), "`ic` must be one of"),
    list(quote(robust_auto_arima(x, alpha = 0.2)), "`alpha` must be one of 0.01"),
    list(quote(robust_auto_arima(x, max.p = -1)), "`max.p`"),
    list(quote(robust_auto_arima(x, max.D = 2)), "`max.D` must be a single whole number in [0, 1]"),
    list(quote(robust_auto_arima(x, stepwise = NA)), "`stepwise` must be TRUE or FALSE"),
    list(quote(robust_auto_arima(x, order = c(1, 0, 0))), "`order` must be left to the search"),
    list(quote(robust_auto_arima(x, include.mean = TRUE)), "`include.mean` must be left to the search"),
    list(quote(robust_auto_arima(x, k3 = 2)), "`...` must be arguments of robust_arima()"),
    list(quote(robust_auto_arima("a")), "`x` must be a numeric vector"),
    list(quote(robust_auto_arima(x, k1 = -1)), "no model could be fitted"))
  for (r in refused) {
    err <- tryCatch(eval(r[[1]]), error = function(e) e)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), r[[2]], fixed = TRUE, info = deparse(r[[1]]))
    expect_identical(conditionCall(err)[[1]], quote(robust_auto_arima), info = deparse(r[[1]]))
  }
  if (!"xreg" %in% names(formals(robust_arima))) {
    expect_error(robust_auto_arima(x, xreg = seq_along(x)), "`xreg` must be NULL")
  }
})

test_that("the result has the methods of a fit, and update() searches again", {
  x <- window(log(AirPassengers), end = c(1958, 12))
  x[40] <- x[40] + 0.5
  fit <- robust_auto_arima(x, max.p = 2, max.q = 2, max.P = 1, max.Q = 1)
  p <- predict(fit, n.ahead = 24)
  expect_equal(tsp(p$pred), c(1959, 1960 + 11 / 12, 12))
  expect_true(all(is.finite(p$se)) && all(diff(p$se) >= 0))
  expect_equal(as.numeric(logLik(fit)), fit$loglik)
  expect_equal(tsp(fitted(fit)), tsp(x))
  again <- update(fit, max.P = 0, max.Q = 0, D = 0)
  expect_s3_class(again, "kelvo_auto_arima")
  expect_identical(again$seasonal$order, c(0L, 0L, 0L))
  expect_identical(again$call$max.P, 0)
  if (requireNamespace("forecast", quietly = TRUE)) {
    fc <- forecast::forecast(fit, h = 12)
    expect_s3_class(fc, "forecast")
    expect_equal(as.vector(fc$mean), as.vector(p$pred[1:12]))
  }
  if (requireNamespace("generics", quietly = TRUE)) {
    td <- generics::tidy(fit)
    expect_identical(td$term, names(coef(fit)))
  }
})

test_that("the search takes regressors, named as the user wrote them", {
  set.seed(2)
  z <- rnorm(150)
  x <- 1 + 2 * z + arima.sim(list(ar = 0.6), n = 150)
  x[c(30, 90)] <- x[c(30, 90)] + c(8, -8)
  fit <- robust_auto_arima(x, xreg = z, max.p = 2, max.q = 2)
  expect_identical(fit$order, c(1L, 0L, 0L))
  expect_identical(coef(fit), coef(robust_arima(x, c(1, 0, 0), xreg = z)))
  expect_equal(coef(fit)[["z"]], 2, tolerance = 0.1)
})

test_that("the model chosen is the full fit of its orders, whatever settings the search shares", {
  # the candidates' refinement stops short of the Newton steps and the
  # covariance; with the user's own cutoff the search's settings are the
  # user's, and the chosen model must still be refitted in full
  set.seed(8)
  x <- arima.sim(list(ma = -0.5), n = 160)
  x[c(50, 110)] <- x[c(50, 110)] + c(6, -6)
  for (outliers in list(outlier_control(), list(cutoff = 3.2))) {
    fit <- robust_auto_arima(x, max.p = 2, max.q = 2, outliers = outliers)
    one <- robust_arima(x, fit$order, include.mean = fit$include.mean, outliers = outliers)
    expect_identical(coef(fit), coef(one))
    expect_identical(vcov(fit), vcov(one))
    expect_identical(fit$loglik, one$loglik)
    expect_true(all(is.finite(diag(vcov(fit)))))
  }
})

test_that("a model tried near the unit circle is judged at its maximum, as its own fit is", {
  # the likelihood is a flat ridge towards a seasonal MA root on the
  # circle, which BFGS leaves early (sma1 -0.985 here) and the fit follows
  # to -0.996: the search must follow it too, or the model passes for one
  # inside the region, with a criterion 30 lower than its fit's
  y <- window(nottem, end = c(1937, 12))
  at <- c(13, 32, 57, 76, 86, 134, 140, 169, 172, 194, 199)
  y[at] <- y[at] + 10.7 * c(-1, 1, -1, -1, -1, 1, 1, -1, 1, 1, -1)
  fit <- suppressWarnings(robust_auto_arima(y, max.p = 1, max.q = 1, max.P = 1, max.Q = 1))
  row <- fit$search[fit$search$model == "ARIMA(0,0,1)(0,1,1)[12]" & fit$search$constant, ]
  one <- robust_arima(y, c(0, 0, 1), seasonal = c(0, 1, 1), include.mean = TRUE,
                      outliers = outlier_control(cutoff = qnorm(1 - 0.05 / length(y))))
  expect_lt(coef(one)[["sma1"]], -0.99)
  expect_identical(row$status, "near unit root")
  m <- sum(is.finite(residuals(one)))
  k <- length(coef(one)) + 1 + 2 * sum(one$outliers$type %in% c("LS", "TC"))
  expect_equal(row$bic, -2 * one$loglik + k * log(m), tolerance = 2e-6)
})

test_that("many series are searched one by one, each keeping its own path", {
  set.seed(21)
  m <- cbind(a = arima.sim(list(ar = 0.7), n = 150), b = cumsum(rnorm(150)))
  fits <- robust_auto_arima(m, max.p = 2, max.q = 2)
  expect_s3_class(fits, "kelvo_arima_list")
  expect_identical(names(fits), c("a", "b"))
  for (nm in names(fits)) {
    one <- robust_auto_arima(m[, nm], max.p = 2, max.q = 2)
    expect_identical(fits[[nm]]$search, one$search, info = nm)
    expect_identical(coef(fits[[nm]]), coef(one), info = nm)
  }
  expect_identical(fits$b$order[2], 1L)
})
