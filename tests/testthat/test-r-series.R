# Series classes in and out: every function that returns a series gives it
# back in the class and with the times of the series it was given, and
# forecasts continue those times.

# 60 values of an AR(1) with two planted outliers, the same numbers under
# every class, so that every fit must give the plain vector's coefficients.
series_values <- function() {
  set.seed(31)
  v <- as.vector(arima.sim(list(ar = 0.6), n = 60)) + 5
  v[c(15, 40)] <- v[c(15, 40)] + c(6, -6)
  v
}

# The series classes users bring, each holding series_values().
series_classes <- function() {
  v <- series_values()
  out <- list(
    `monthly ts` = ts(v, start = c(2000, 1), frequency = 12),
    `ts of frequency 0.5` = ts(v, start = 10, frequency = 0.5),
    `weekly ts` = ts(v, start = c(2019, 1), frequency = 52.18))
  if (requireNamespace("zoo", quietly = TRUE)) {
    out <- c(out, list(
      `yearmon zoo` = zoo::zoo(v, zoo::as.yearmon(2000 + (0:59) / 12)),
      `yearqtr zooreg` = zoo::zooreg(v, start = zoo::as.yearqtr(2005), frequency = 4),
      `Date zoo` = zoo::zoo(v, as.Date("2021-01-01") + 0:59),
      `POSIXct zoo` = zoo::zoo(v, as.POSIXct("2021-06-01 09:00", tz = "Europe/Paris") + 3600 * (0:59)),
      `irregular zoo` = zoo::zoo(v, cumsum(c(1, 0.5, 2, rep(c(0.25, 1.5), 28), 0.7))),
      `one-column zoo` = zoo::zoo(cbind(v), as.Date("2021-01-01") + 0:59)))
  }
  if (requireNamespace("xts", quietly = TRUE)) {
    d <- xts::xts(cbind(level = v), as.Date("2021-01-01") + 0:59)
    p <- xts::xts(v, as.POSIXct("2021-06-01 09:00", tz = "Asia/Tokyo") + 600 * (0:59))
    out <- c(out, list(`Date xts` = d, `POSIXct xts` = p))
  }
  out
}

# Class and times of a series: what must come back.
times_of <- function(x) {
  if (is.ts(x)) return(list(class = class(x), tsp = tsp(x)))
  if (inherits(x, "xts")) {
    return(list(class = class(x), index = zoo::index(x), tzone = xts::tzone(x),
                colnames = colnames(x)))
  }
  if (inherits(x, "zoo")) {
    return(list(class = class(x), index = zoo::index(x),
                frequency = attr(x, "frequency")))
  }
  list(class = class(x), names = names(x))
}

test_that("fits, filters and window sums give back the class and times of every series class", {
  v <- series_values()
  plain <- robust_arima(v, c(1, 0, 0))
  classes <- series_classes()
  for (nm in names(classes)) {
    x <- classes[[nm]]
    # a one-column zoo is the univariate zoo of its column
    like <- if (inherits(x, "zoo") && !inherits(x, "xts") && length(dim(x))) x[, 1] else x
    want <- times_of(like)
    fit <- robust_arima(x, c(1, 0, 0))
    expect_equal(coef(fit), coef(plain), tolerance = 1e-12, info = nm)
    expect_identical(fit$outliers$index, plain$outliers$index, info = nm)
    for (part in list(fit$x, fit$cleaned, fitted(fit), residuals(fit))) {
      expect_identical(times_of(part), want, info = nm)
    }
    expect_identical(as.vector(fit$cleaned), as.vector(plain$cleaned), info = nm)
    f <- robust_filter(x, ar = 0.6, sigma2 = 1)
    expect_identical(times_of(f$filtered), want, info = nm)
    expect_identical(times_of(fitted(f)), want, info = nm)
    expect_identical(times_of(window_means(x, 5)), want, info = nm)
    expect_identical(as.vector(window_means(x, 5)), as.vector(window_means(v, 5)), info = nm)
    # (a matrix, one-column xts included, gets a scale per named column)
    expect_identical(unname(tau_scale(x)), tau_scale(v), info = nm)
    # (the season is the series' frequency by default; a plain vector has none)
    expect_identical(change_test(x, season = 1)$p.value, change_test(v)$p.value, info = nm)
  }
})

test_that("forecasts continue the series' own times", {
  skip_if_not_installed("zoo")
  v <- series_values()
  ny <- "America/New_York"
  first_of_month <- seq(as.Date("2015-01-01"), by = "month", length.out = 60)
  month_ends <- seq(as.Date("2015-02-01"), by = "month", length.out = 60) - 1
  weekdays_only <- Filter(function(d) !(format(d, "%u") %in% c("6", "7")),
                          as.list(as.Date("2023-01-02") + 0:83))
  weekdays_only <- do.call(c, weekdays_only)[1:60]    # ends on a Friday
  daily_930 <- as.POSIXct(paste(as.Date("2021-01-11") + 0:59, "09:30"), tz = ny)
  cases <- list(
    list(ts(v, start = c(2000, 1), frequency = 12),
         function(p) expect_equal(tsp(p), c(2005, 2005 + 2 / 12, 12))),
    list(ts(v, start = 10, frequency = 0.5),
         function(p) expect_equal(tsp(p), c(130, 134, 0.5))),
    list(zoo::zoo(v, zoo::as.yearmon(2000 + (0:59) / 12)),
         function(p) expect_identical(zoo::index(p), zoo::as.yearmon(2005 + (0:2) / 12))),
    list(zoo::zooreg(v, start = zoo::as.yearqtr(2005), frequency = 4),
         function(p) {
           expect_s3_class(p, "zooreg")
           expect_identical(format(zoo::index(p)), c("2020 Q1", "2020 Q2", "2020 Q3"))
         }),
    list(zoo::zoo(v, as.Date("2021-01-01") + 7 * (0:59)),
         function(p) expect_identical(zoo::index(p), as.Date("2021-01-01") + 7 * (60:62))),
    list(zoo::zoo(v, first_of_month),
         function(p) expect_identical(zoo::index(p), as.Date(c("2020-01-01", "2020-02-01", "2020-03-01")))),
    list(zoo::zoo(v, month_ends),
         function(p) expect_identical(zoo::index(p), as.Date(c("2020-01-31", "2020-02-29", "2020-03-31")))),
    list(zoo::zoo(v, weekdays_only),
         function(p) expect_identical(format(zoo::index(p), "%a %d"), format(as.Date(c("2023-03-27", "2023-03-28", "2023-03-29")), "%a %d"))),
    # daily at 09:30 local time, before the change to summer time that the
    # forecasts cross (2021-03-14 in New York): still 09:30
    list(zoo::zoo(v, daily_930),
         function(p) expect_identical(format(zoo::index(p), "%Y-%m-%d %H:%M %Z"),
                                      c("2021-03-12 09:30 EST", "2021-03-13 09:30 EST", "2021-03-14 09:30 EDT"))),
    list(zoo::zoo(v, as.POSIXct("2021-06-01 09:00", tz = "Europe/Paris") + 3600 * (0:59)),
         function(p) expect_identical(zoo::index(p), as.POSIXct("2021-06-03 21:00", tz = "Europe/Paris") + 3600 * (0:2))),
    # irregular: at the median spacing after the last time (1 here, where
    # the mean is 1.625; 2 days for the dates)
    list(zoo::zoo(v, cumsum(rep(c(0.5, 1, 1, 4), 15))),
         function(p) expect_equal(zoo::index(p), 97.5 + 1:3)),
    list(zoo::zoo(v, as.Date("2021-01-01") + cumsum(rep(c(1L, 2L, 4L), 20))),
         function(p) expect_identical(zoo::index(p), as.Date("2021-05-21") + 2 * (1:3))),
    list(stats::setNames(v, paste0("d", 1:60)),
         function(p) expect_equal(tsp(p), c(61, 63, 1))))
  if (requireNamespace("xts", quietly = TRUE)) {
    cases <- c(cases, list(
      list(xts::xts(v, as.POSIXct("2021-06-01 09:00", tz = "Asia/Tokyo") + 600 * (0:59)),
           function(p) {
             expect_s3_class(p, "xts")
             expect_identical(xts::tzone(p), "Asia/Tokyo")
             expect_identical(format(zoo::index(p)), c("2021-06-01 19:00:00", "2021-06-01 19:10:00", "2021-06-01 19:20:00"))
           })))
  }
  for (cs in cases) {
    fit <- robust_arima(cs[[1]], c(1, 0, 0))
    p <- predict(fit, n.ahead = 3)
    label <- paste(class(cs[[1]])[1], class(time(cs[[1]]))[1])
    cs[[2]](p$pred)
    # the standard errors fall at the same times, and forecasts are those
    # of the plain series whatever the class
    expect_identical(attributes(p$se), attributes(p$pred), info = label)
    expect_equal(as.vector(p$pred), as.vector(predict(robust_arima(v, c(1, 0, 0)), 3)$pred),
                 tolerance = 1e-12, info = label)
  }
})

test_that("a seasonal period is needed only for a seasonal part, and is the frequency by default", {
  set.seed(2)
  x <- rnorm(100)
  expect_identical(coef(robust_arima(ts(x, frequency = 0.5), c(1, 0, 0))),
                   coef(robust_arima(x, c(1, 0, 0))))
  skip_if_not_installed("zoo")
  irregular <- zoo::zoo(x, cumsum(runif(100)))
  expect_identical(coef(robust_arima(irregular, c(1, 0, 0))), coef(robust_arima(x, c(1, 0, 0))))
  expect_error(robust_arima(ts(x, frequency = 0.5), c(1, 0, 0), seasonal = c(1, 0, 0)),
               "`seasonal\\$period` must be given for a seasonal model of a series whose frequency is not a whole number; got no period, and frequency 0.5")
  expect_error(robust_arima(irregular, c(1, 0, 0), seasonal = c(1, 0, 0)),
               "`seasonal\\$period` must be given for a seasonal model of a series without a frequency")
  monthly <- zoo::zoo(log(as.vector(AirPassengers)), zoo::as.yearmon(time(AirPassengers)))
  fit <- robust_arima(monthly, c(0, 1, 1), seasonal = c(0, 1, 1))
  expect_identical(fit$seasonal$period, 12L)
  expect_identical(zoo::index(predict(fit, 2)$pred), zoo::as.yearmon(c(1961, 1961 + 1 / 12)))
})
