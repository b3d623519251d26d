# The results of many fits: one object for all the series, whose methods
# list every series, failed ones included, and whose forecasts line up.

# Three quarterly AR(1) series with planted outliers, as columns of one ts.
quarterly_columns <- function() {
  set.seed(41)
  m <- sapply(1:3, function(i) {
    x <- as.vector(arima.sim(list(ar = 0.4 + 0.1 * i), n = 80)) + 10 * i
    x[c(15, 50) + i] <- x[c(15, 50) + i] + c(6, -6)
    x
  })
  colnames(m) <- c("north", "south", "west")
  ts(m, start = c(1990, 1), frequency = 4)
}

# The same columns as a list with one series too short to fit, fitted with a
# fitter that warns about the last one.
with_failure <- function() {
  x <- quarterly_columns()
  bag <- list(north = x[, "north"], short = ts(c(1, 4, 2, 5), start = 1990, frequency = 4),
              west = x[, "west"])
  fitter <- function(s) {
    if (mean(s) > 25) warning("a note about this series")
    robust_arima(s, c(1, 0, 0))
  }
  suppressWarnings(fit_many(bag, fitter))
}

test_that("summary, as.data.frame and coef give one row per series, failures and warnings included", {
  fits <- with_failure()
  one <- fits$north
  tab <- summary(fits)$table
  expect_identical(rownames(tab), c("north", "short", "west"))
  expect_identical(tab$model, c("ARIMA(1,0,0)", "failed", "ARIMA(1,0,0)"))
  expect_identical(tab$status, c("ok", "failed", "ok"))
  expect_identical(tab$warnings, c(0L, 0L, 1L))
  expect_identical(tab$outliers, c(nrow(one$outliers), NA, nrow(fits$west$outliers)))
  expect_identical(tab[["ar1"]], unname(coef(fits)[, "ar1"]))
  out <- capture.output(print(summary(fits)))
  expect_true(any(grepl("^Warnings:", out)) && any(grepl("^  west: a note about this series$", out)))
  expect_true(any(grepl("^  short: `x` must be a series long enough", out)))

  df <- as.data.frame(fits)
  expect_identical(names(df), c("series", "p", "d", "q", "P", "D", "Q", "period", "ar1", "intercept",
                                "sigma2", "scale", "nobs", "outliers", "converged", "warnings", "error"))
  expect_identical(df$series, names(fits))
  expect_identical(unlist(df[1, c("p", "d", "q", "period")], use.names = FALSE), c(1L, 0L, 0L, 4L))
  expect_identical(c(df$sigma2[1], df$scale[1], df$intercept[1]),
                   c(one$sigma2, one$scale, coef(one)[["intercept"]]))
  expect_identical(df$warnings, c(NA, NA, "a note about this series"))
  expect_true(is.na(df$error[1]) && grepl("long enough", df$error[2]))
  expect_true(all(is.na(df[2, c("p", "ar1", "sigma2", "nobs", "outliers", "converged")])))
  expect_true(all(is.na(coef(fits)["short", ])))

  # a subset keeps the class and the warnings of the series it keeps
  part <- fits[c("west", "short")]
  expect_s3_class(part, "kelvo_arima_list")
  expect_identical(summary(part)$warnings, list(west = "a note about this series"))
  expect_identical(coef(fits[-2]), coef(fits)[-2, ])
  expect_error(fits["east"], "`i` must be positions, names or a logical vector of the fitted series")
})

test_that("print lists every failed series, wherever it is", {
  set.seed(7)
  many <- replicate(25, rnorm(60), simplify = FALSE)
  names(many) <- sprintf("s%02d", 1:25)
  many$s23 <- c(1, 2, 3)
  fits <- suppressWarnings(robust_arima(many, c(1, 0, 0)))
  out <- capture.output(print(fits))
  expect_identical(out[1], "25 robust ARIMA fits (1 failed)")
  expect_true(any(grepl("^s20 ", out)) && !any(grepl("^s21 ", out)))
  expect_true(any(grepl("^s23 +failed ", out)))
  expect_true(any(grepl("^  s23: `x` must be a series long enough", out)))
  expect_true(any(out == "... and 4 more series"))
})

test_that("predict gives every series' forecasts, as columns on shared times or one by one", {
  x <- quarterly_columns()
  fits <- robust_arima(x, c(1, 0, 0))
  p <- predict(fits, n.ahead = 4)
  expect_identical(tsp(p$pred), tsp(predict(fits$north, 4)$pred))
  expect_identical(colnames(p$se), colnames(x))
  for (s in colnames(x)) {
    own <- predict(fits[[s]], 4)
    expect_identical(as.vector(p$pred[, s]), as.vector(own$pred))
    expect_identical(as.vector(p$se[, s]), as.vector(own$se))
  }
  expect_identical(predict(fits, 4, se.fit = FALSE), p$pred)

  # a failed series is a column of NA; series that end at different times
  # give a plain matrix numbered by step
  failing <- with_failure()
  q <- predict(failing, 2)
  expect_true(stats::is.ts(q$pred) && all(is.na(q$pred[, "short"])))
  uneven <- robust_arima(list(a = x[, 1], b = window(x[, 2], end = c(2008, 2))), c(1, 0, 0))
  r <- predict(uneven, 2)$pred
  expect_false(stats::is.ts(r))
  expect_identical(dimnames(r), list(c("1", "2"), c("a", "b")))
  each <- predict(failing, 2, simplify = FALSE)
  expect_identical(each$west, predict(failing$west, 2))
  expect_s3_class(each$short, "error")
  expect_identical(predict(failing, 2, se.fit = FALSE, simplify = FALSE)$north,
                   predict(failing$north, 2)$pred)

  skip_if_not_installed("xts")
  X <- xts::xts(unclass(x), as.Date("2001-01-01") + 0:79)
  px <- predict(robust_arima(X, c(1, 0, 0)), 3)$pred
  expect_s3_class(px, "xts")
  expect_identical(format(zoo::index(px)), format(as.Date("2001-01-01") + 80:82))
  expect_identical(colnames(px), colnames(x))
  expect_equal(as.vector(px[, "south"]), as.vector(p$pred[1:3, "south"]), tolerance = 1e-12)
})

test_that("plots draw small multiples with the usual graphics arguments", {
  fits <- with_failure()
  pages <- tempfile()
  dir.create(pages)
  grDevices::pdf(file.path(pages, "page%03d.pdf"), onefile = FALSE)
  expect_invisible(plot(fits, main = "Three sites", col = "black", ylim = c(0, 45)))
  plot(fits, which = "residuals", series = c("west", "short"), per.page = 1, ask = FALSE)
  plot(fits, series = 3)
  grDevices::dev.off()
  expect_length(list.files(pages), 4L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  e <- tryCatch(plot(fits, series = "east"), error = identity)
  expect_match(conditionMessage(e), "`series` must be positions or names of the fitted series; got \"east\"")
  expect_identical(conditionCall(e)[[1]], as.name("plot"))
  expect_error(plot(fits, which = "acf"), "`which` must be one of \"series\", \"residuals\"")
})

test_that("each fit of many series keeps the user's call on its own series", {
  prices <- log(EuStockMarkets[1:300, 1:2])
  fits <- robust_arima(prices, order = c(0, 1, 1), parallel = "no")
  expect_identical(fits$SMI$call,
                   quote(robust_arima(x = prices[, "SMI"], order = c(0, 1, 1))))
  expect_identical(coef(eval(fits$SMI$call)), coef(fits$SMI))
  listed <- list(prices[, 1], prices[, 2])
  ars <- robust_ar(listed, order.max = 2)
  expect_identical(ars[[2]]$call, quote(robust_ar(x = listed[[2L]], order.max = 2)))
  expect_identical(coef(eval(ars[[2]]$call)), coef(ars[[2]]))
})

test_that("bad many-series input is refused, naming the user's call", {
  v <- as.vector(LakeHuron)
  m <- cbind(v, rev(v))
  nested <- list(a = v, b = list(v, v))
  twice <- cbind(a = v, a = rev(v))
  cases <- list(
    list(quote(robust_arima(list(a = v, a = v), c(1, 0, 0))), "robust_arima",
         "`x` must be series with distinct names \\(the names identify the fits\\); got the name \"a\" 2 times"),
    list(quote(fit_many(twice, function(s) robust_arima(s, c(1, 0, 0)))), "fit_many",
         "`x` must be series with distinct names"),
    list(quote(robust_ar(nested)), "robust_ar",
         "`x` must be a list of single series .*; got a list as series \"b\""),
    list(quote(robust_arima(list(a = v, b = m), c(1, 0, 0))), "robust_arima",
         "`x` must be a list of single series .*; got a double matrix as series \"b\""),
    list(quote(fit_many(list(a = v), function(s) coef(robust_arima(s, c(1, 0, 0))))), "fit_many",
         "`fitter` must be a function that returns a kelvo_arima fit .*; got a double vector of length 2 for series \"a\""),
    list(quote(robust_arima(v, c(1, 0, 0), parallel = TRUE)), "robust_arima",
         "`parallel` must be one of \"no\", \"future\" or \"multicore\" \\(a flag does not say which way to spread the work\\); got TRUE"),
    list(quote(robust_ar(m, parallel = "yes")), "robust_ar",
         "`parallel` must be one of \"no\", \"future\", \"multicore\"; got \"yes\""),
    list(quote(fit_many(m, identity, parallel = FALSE)), "fit_many", "got FALSE"),
    list(quote(predict(robust_arima(m, c(1, 0, 0)), n.ahead = 0)), "predict",
         "`n.ahead` must be a single whole number in \\[1, Inf\\]; got 0"),
    list(quote(predict(robust_arima(v, c(1, 0, 0)), n.ahead = -1)), "predict",
         "`n.ahead` must be a single whole number"))
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), cs[[3]], info = deparse(cs[[1]]))
    expect_identical(conditionCall(e)[[1]], as.name(cs[[2]]), info = deparse(cs[[1]]))
  }
})

test_that("a time limit stops a run of many fits instead of failing a series", {
  slow <- function(s) { repeat s <- sort(s) }
  on.exit(setTimeLimit(), add = TRUE)
  e <- tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    fit_many(list(a = rnorm(1e4), b = rnorm(1e4)), slow)
  }, error = identity)
  setTimeLimit()
  expect_match(conditionMessage(e), "time limit")
})
