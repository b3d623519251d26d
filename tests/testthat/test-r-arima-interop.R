# Robust fits in the forecast package and in broom, against the objects and
# columns those packages give for the classical fit: with the psi made the
# identity and arima's coefficients, a robust fit is arima's fit, so its
# forecast object and its tidy rows must be forecast(Arima)'s and broom's.

# The fit of a classical fit's coefficients and innovation variance with
# nothing cleaned, and that classical fit (arima's, or forecast's Arima,
# whose sigma2 has a degrees-of-freedom correction).
classical_pair <- function(x, order, fitter = arima) {
  a <- fitter(x, order)
  list(fit = fit_from(x, order, coef = coef(a), sigma2 = a$sigma2, var.coef = a$var.coef,
                      tuning = identity_tuning()),
       arima = a)
}

test_that("forecast() gives forecast(Arima)'s object: components, classes, times and values", {
  skip_if_not_installed("forecast")
  train <- window(LakeHuron, end = 1962)
  test <- window(LakeHuron, start = 1963)
  pair <- classical_pair(train, c(2, 0, 0), forecast::Arima)
  theirs <- forecast::forecast(pair$arima, h = 10)
  ours <- forecast::forecast(pair$fit, h = 10)
  expect_s3_class(ours, "forecast")
  expect_setequal(names(ours), names(theirs))
  for (part in setdiff(names(theirs), c("model", "method"))) {
    expect_identical(class(ours[[part]]), class(theirs[[part]]), info = part)
    if (stats::is.ts(theirs[[part]])) expect_identical(tsp(ours[[part]]), tsp(theirs[[part]]), info = part)
  }
  expect_identical(colnames(ours$lower), colnames(theirs$lower))
  expect_identical(ours$method, "Robust ARIMA(2,0,0) with non-zero mean")
  expect_identical(forecast::forecast(robust_arima(train, c(2, 0, 0)))$series, "train")
  for (part in c("mean", "lower", "upper", "x")) {
    expect_equal(ours[[part]], theirs[[part]], tolerance = 1e-6, info = part)
  }
  # arima rescales its first residuals while the prediction variance shrinks
  expect_equal(ours$fitted[-(1:2)], theirs$fitted[-(1:2)], tolerance = 1e-6)
  expect_equal(forecast::accuracy(ours, test)["Test set", ],
               forecast::accuracy(theirs, test)["Test set", ], tolerance = 1e-6)
  # levels as forecast(Arima) reads them
  expect_identical(forecast::forecast(pair$fit, level = 0.9)$level, 90)
  expect_identical(forecast::forecast(pair$fit, fan = TRUE)$level,
                   forecast::forecast(forecast::Arima(train, c(2, 0, 0)), fan = TRUE)$level)
  # the default horizon: two seasons, or 10 steps
  expect_length(forecast::forecast(pair$fit)$mean, 10)
  air <- robust_arima(log(AirPassengers), c(0, 1, 1), seasonal = c(0, 1, 1))
  fa <- forecast::forecast(air)
  expect_length(fa$mean, 24)
  expect_identical(fa$method, "Robust ARIMA(0,1,1)(0,1,1)[12]")
  expect_identical(forecast::forecast(robust_arima(LakeHuron, c(1, 1, 0), include.mean = TRUE), h = 2)$method,
                   "Robust ARIMA(1,1,0) with drift")
})

test_that("autoplot, accuracy and checkresiduals take a robust fit of a contaminated series", {
  skip_if_not_installed("forecast")
  lake <- planted_lake()
  fit <- robust_arima(lake$y, c(2, 0, 0))
  fc <- forecast::forecast(fit, h = 8)
  # the forecasts are those of predict(): the cleaned series' future
  p <- predict(fit, n.ahead = 8)
  expect_equal(fc$mean, p$pred)
  expect_equal(fc$upper[, "95%"], p$pred + qnorm(0.975) * p$se)
  expect_equal(fc$x, lake$y)
  pdf(NULL)
  on.exit(dev.off())
  plot_ <- forecast::autoplot(fc)
  expect_s3_class(plot_, "ggplot")
  expect_silent(print(plot_))
  acc <- forecast::accuracy(fc)
  expect_equal(acc[, "RMSE"], sqrt(mean(residuals(fit)^2)))
  # the Ljung-Box test with the two AR coefficients off its degrees of
  # freedom, from the fit and from its forecasts alike
  for (obj in list(fit, fc)) {
    expect_output(lb <- forecast::checkresiduals(obj, plot = FALSE), "Model df: 2")
    bt <- Box.test(residuals(fit), lag = 10, type = "Ljung-Box", fitdf = 2)
    expect_equal(unname(lb$statistic), unname(bt$statistic))
    expect_equal(unname(lb$parameter), 8)
  }
  expect_output(forecast::checkresiduals(fit), "Ljung-Box")
})

test_that("forecast() refuses what it cannot do, in the user's call", {
  skip_if_not_installed("forecast")
  fit <- robust_arima(LakeHuron, c(1, 0, 0))
  cases <- list(
    list(quote(forecast::forecast(fit, level = 120)), "`level` must be levels in percent, each above 0 and below 100"),
    list(quote(forecast::forecast(fit, level = "95%")), "`level` must be levels in percent.*got a character vector"),
    list(quote(forecast::forecast(fit, h = 0)), "`h` must be a single whole number in \\[1, Inf\\]; got 0"),
    list(quote(forecast::forecast(fit, fan = NA)), "`fan` must be TRUE or FALSE"),
    list(quote(forecast::forecast(fit, lambda = 0)), "does not take `lambda`: .*Box-Cox"),
    list(quote(forecast::forecast(fit, bootstrap = TRUE)), "does not take `bootstrap`: the intervals are normal"),
    list(quote(forecast::forecast(fit, xreg = 1:10)), "`xreg` must be NULL for a model without regressors"),
    list(quote(forecast::forecast(fit, 5, 80, FALSE, NULL, "extra")), "does not take an unnamed argument"))
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_match(conditionMessage(e), cs[[2]])
    expect_identical(conditionCall(e)[[1]], as.name("forecast"))
  }
  # forecast(Arima)'s defaults pass
  expect_s3_class(forecast::forecast(fit, h = 2, lambda = NULL, biasadj = FALSE, bootstrap = FALSE), "forecast")
})

test_that("fits of many series forecast as an mforecast, and other series classes as ts", {
  skip_if_not_installed("forecast")
  x <- window(log(EuStockMarkets), end = c(1992, 1))
  fits <- suppressWarnings(robust_arima(list(DAX = x[, "DAX"], short = 1:5, FTSE = x[, "FTSE"]), c(0, 1, 1)))
  expect_warning(m <- forecast::forecast(fits, h = 3), "leaves out the series that failed to fit: short")
  expect_s3_class(m, "mforecast")
  expect_identical(names(m$forecast), c("DAX", "FTSE"))
  expect_equal(m$forecast$FTSE$mean, forecast::forecast(fits$FTSE, h = 3)$mean)
  expect_identical(unname(m$method), rep("Robust ARIMA(0,1,1)", 2))
  pdf(NULL)
  on.exit(dev.off())
  expect_s3_class(forecast::autoplot(m), "ggplot")
  expect_error(forecast::forecast(fits["short"]), "every series failed to fit")

  skip_if_not_installed("zoo")
  air <- log(AirPassengers)
  z <- zoo::zoo(as.vector(air), zoo::as.yearmon(time(air)))
  fz <- forecast::forecast(robust_arima(z, c(0, 1, 1), seasonal = c(0, 1, 1)), h = 3)
  expect_equal(tsp(fz$x), tsp(air))
  expect_equal(tsp(fz$mean), c(1961, 1961 + 2 / 12, 12))
  irregular <- zoo::zoo(as.vector(LakeHuron)[1:40], as.Date("2020-01-01") + cumsum(c(0, rep(c(1, 3), 19), 1)))
  fi <- forecast::forecast(robust_arima(irregular, c(1, 0, 0)), h = 2)
  expect_identical(tsp(fi$x), c(1, 40, 1))
  expect_identical(tsp(fi$mean), c(41, 42, 1))
})

test_that("checkresiduals finds the degrees of freedom whichever package is loaded first", {
  skip_if_not_installed("forecast")
  code <- sprintf(paste(
    ".libPaths(%s); loadNamespace('forecast'); library(kelvo)",
    "r <- forecast::checkresiduals(robust_arima(LakeHuron, c(2, 0, 1)), plot = FALSE)",
    "cat('df', r$parameter)", sep = "; "), deparse1(.libPaths()))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE)
  expect_true(any(grepl("Model df: 3", out)), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("^df 7$", out)), info = paste(out, collapse = "\n"))
})

test_that("tidy() and glance() give broom's Arima columns and values, and the robust fit's own", {
  skip_if_not_installed("broom")
  pair <- classical_pair(LakeHuron, c(2, 0, 0))
  for (ci in c(FALSE, TRUE)) {
    expect_equal(as.data.frame(generics::tidy(pair$fit, conf.int = ci, conf.level = 0.9)),
                 as.data.frame(broom::tidy(pair$arima, conf.int = ci, conf.level = 0.9)))
  }
  expect_s3_class(generics::tidy(pair$fit), "tbl_df")
  # a clean series that the refinement leaves whole: its likelihood is arima's
  set.seed(1)
  x <- arima.sim(list(ar = 0.6, ma = 0.3), n = 150) + 5
  fit <- robust_arima(x, c(1, 0, 1))
  expect_length(fit$set_aside, 0)
  ours <- generics::glance(fit)
  theirs <- broom::glance(arima(x, c(1, 0, 1), method = "ML"))
  expect_identical(names(ours), c(names(theirs), "scale", "outliers"))
  expect_equal(as.data.frame(ours)[c("logLik", "AIC", "BIC", "nobs")],
               as.data.frame(theirs)[c("logLik", "AIC", "BIC", "nobs")], tolerance = 1e-7)
  expect_identical(vapply(ours, class, ""), c(vapply(theirs, class, ""), scale = "numeric", outliers = "integer"))
  expect_equal(ours$sigma, sqrt(fit$sigma2))
  expect_equal(ours$scale, fit$scale)

  # the filtered tau estimate has neither a likelihood nor standard errors
  lake <- planted_lake()
  tau <- robust_arima(lake$y, c(2, 0, 0), refine = FALSE)
  g <- generics::glance(tau)
  expect_true(is.na(g$logLik) && is.na(g$AIC) && is.na(g$BIC))
  expect_identical(g$outliers, nrow(tau$outliers))
  expect_true(all(is.na(generics::tidy(tau, conf.int = TRUE)[c("std.error", "conf.low", "conf.high")])))

  # the outlier table, as the fit holds it
  refined <- robust_arima(lake$y, c(2, 0, 0))
  out <- generics::tidy(refined, component = "outliers")
  expect_equal(as.data.frame(out), refined$outliers)
  expect_equal(out$index, lake$at)
  expect_error(generics::tidy(refined, component = "events"),
               "`component` must be one of \"coefficients\", \"outliers\"")
  expect_error(generics::tidy(refined, conf.level = 95), "`conf.level` must be a single number in \\(0, 1\\)")
})

test_that("augment() gives one row per observation at the series' times", {
  skip_if_not_installed("broom")
  lake <- planted_lake()
  fit <- robust_arima(lake$y, c(2, 0, 0))
  a <- generics::augment(fit)
  expect_identical(names(a), c("index", "value", ".fitted", ".resid", ".std.resid", ".cleaned", ".outlier"))
  expect_equal(a$index, as.vector(time(lake$y)))
  expect_equal(a$value, as.vector(lake$y))
  expect_equal(a$.fitted + a$.resid, a$value)
  expect_equal(a$.std.resid, a$.resid / sqrt(fit$sigma2))
  expect_equal(which(a$.outlier), lake$at)
  expect_equal(a$.cleaned, as.vector(fit$cleaned))
  skip_if_not_installed("zoo")
  days <- as.Date("2021-03-01") + 0:97
  fz <- robust_arima(zoo::zoo(as.vector(lake$y), days), c(2, 0, 0))
  az <- generics::augment(fz)
  expect_identical(az$index, days)
  expect_equal(az[-1], a[-1])
})

test_that("fits of many series stack their rows under the series' names", {
  skip_if_not_installed("broom")
  y <- planted_lake()$y
  fits <- suppressWarnings(robust_arima(list(lake = y, short = 1:5, clean = LakeHuron), c(1, 0, 0)))
  expect_warning(td <- generics::tidy(fits), "leaves out the series that failed to fit: short")
  expect_identical(td$series, rep(c("lake", "clean"), each = 2))
  expect_equal(as.data.frame(td[3:4, -1]), as.data.frame(generics::tidy(fits$clean)))
  gl <- generics::glance(fits)
  expect_identical(gl$series, c("lake", "short", "clean"))
  expect_true(all(is.na(gl[2, -1])))
  expect_equal(as.data.frame(gl[3, -1]), as.data.frame(generics::glance(fits$clean)))
  outliers <- suppressWarnings(generics::tidy(fits, component = "outliers"))
  expect_identical(outliers$series, rep(c("lake", "clean"), c(nrow(fits$lake$outliers), nrow(fits$clean$outliers))))
  expect_equal(outliers$index, c(fits$lake$outliers$index, fits$clean$outliers$index))
})
