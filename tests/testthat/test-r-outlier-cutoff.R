# The outlier model's default cutoff grows with the length of the series:
# on a long clean series a fixed cutoff of 3 reports an event for every few
# hundred values (2 pnorm(-3) of them pass it by chance), the default only a
# handful, and a real outlier is still found. Series of up to 2000 values
# keep k2, and a cutoff the user gives is used as given.

test_that("a long clean series gets a handful of events, and a planted outlier is found", {
  set.seed(20261226)
  n <- 20000L
  x <- as.vector(stats::arima.sim(list(ar = 0.5), n = n))
  fit <- robust_arima(x, c(1, 0, 0))
  expect_lte(nrow(fit$outliers), 12L)
  expect_gt(fit$control$cutoff, 3)

  # 2 pnorm(-3) of 20000 is 54 chance exceedances: the fixed cutoff shows
  # the fault the default removes, and is taken as given
  fixed <- robust_arima(x, c(1, 0, 0), outliers = outlier_control(cutoff = 3))
  expect_identical(fixed$control$cutoff, 3)
  expect_gte(nrow(fixed$outliers), 30L)

  y <- x
  y[10000] <- y[10000] + 6 * sd(x) * sqrt(1 - 0.5^2)  # 6 innovation sd
  o <- robust_arima(y, c(1, 0, 0))$outliers
  expect_true(10000L %in% o$index[o$type == "AO"])
  expect_lte(nrow(o), 13L)
})

test_that("series of up to 2000 values keep the cutoff at k2, for every fitting function", {
  set.seed(3)
  x <- as.vector(stats::arima.sim(list(ar = 0.5), n = 200))
  cases <- list(
    list(fit = robust_arima(x, c(1, 0, 0)), cutoff = 3),
    list(fit = robust_arima(x, c(1, 0, 0), k2 = 2.5), cutoff = 2.5),
    list(fit = robust_ar(x, order.max = 2), cutoff = 3),
    list(fit = robust_arima(x, c(1, 0, 0), outliers = outlier_control(cutoff = 5)), cutoff = 5))
  for (i in seq_along(cases)) {
    expect_identical(cases[[i]]$fit$control$cutoff, cases[[i]]$cutoff, info = i)
  }
})

test_that("on a long series the candidates' clusters that can pay are still tested", {
  # past 2000 values only clusters whose residuals reach the cutoff over 1.6
  # are tested (here 4.5 / 1.6): the second of a pair, which the filter half
  # lets through, must be tested with the first, and a level shift of an
  # integrated series at the one large innovation that starts it
  set.seed(7)
  n <- 2500L
  x <- cumsum(as.vector(stats::arima.sim(list(ma = -0.4), n = n)))
  x[600:601] <- x[600:601] + c(7, 7)
  x[1200] <- x[1200] - 6
  x[1800:n] <- x[1800:n] + 6
  o <- robust_arima(x, c(0, 1, 1), outliers = outlier_control(cutoff = 4.5))$outliers
  found <- paste(o$type, o$index)
  expect_true(all(c("AO 600", "AO 601", "AO 1200", "LS 1800") %in% found), info = toString(found))
  expect_lte(nrow(o), 6L)
})
