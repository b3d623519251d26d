# change_points: known steps are found where they are, no change where
# there is none, and the result reads in the series' own times.

test_that("steps are found at their positions, with the segment medians", {
  set.seed(3)
  steps <- c(rep(0, 40), rep(4, 30), rep(1, 50), rep(6, 25))
  x <- ts(steps + rt(length(steps), 3) * 0.5, start = c(1990, 1), frequency = 12)
  cp <- change_points(x)
  expect_identical(cp$changes$after, c(40L, 70L, 120L))
  expect_identical(cp$changes$label, c("1993 Apr", "1995 Oct", "1999 Dec"))
  expect_equal(cp$segments$level,
               c(median(x[1:40]), median(x[41:70]), median(x[71:120]), median(x[121:145])))
  expect_equal(cp$changes$shift, diff(cp$segments$level))
  expect_true(all(cp$changes$p.value < 0.05))
  expect_identical(tsp(cp$fitted), tsp(x))
  expect_identical(as.vector(cp$fitted), rep(cp$segments$level, c(40, 30, 50, 25)))
  expect_identical(change_points(x, max_changes = 2)$changes$after %in% c(40L, 70L, 120L),
                   c(TRUE, TRUE))
  expect_identical(nrow(change_points(x, max_changes = 0)$changes), 0L)
  expect_output(print(cp), "3 changes in level.*1993 Apr")
  sm <- summary(cp)
  expect_equal(sm$segments$spread[2], mad(x[41:70]))
  expect_output(print(sm), "1995 Oct")
})

test_that("no change in noise, one in the Nile after 1898, segments obey min_length", {
  set.seed(8)
  expect_identical(nrow(change_points(rnorm(300))$changes), 0L)
  # dependent noise: "auto" sees it within the segments and takes it into account
  ar <- change_points(arima.sim(list(ar = 0.6), 400))
  expect_identical(ar$decision$type, "hac")
  expect_identical(nrow(ar$changes), 0L)
  expect_output(print(change_points(rnorm(50))), "0 changes")
  nile <- change_points(Nile)
  expect_identical(nile$changes$label, "1898")
  expect_identical(nile$changes$time, 1898)
  short <- change_points(c(rep(0, 6), rep(10, 30)) + sin(1:36) / 10, min_length = 8)
  expect_true(all(short$segments$length >= 8))
  expect_identical(nrow(change_points(rep(1, 40))$changes), 0L)
  if (requireNamespace("zoo", quietly = TRUE)) {
    z <- zoo::zoo(as.vector(Nile), as.Date(sprintf("%d-01-01", 1871:1970)))
    expect_s3_class(change_points(z)$fitted, "zoo")
  }
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(nile, main = "Nile", ylab = "flow", col = "black"))
})

test_that("change_points rejects what it cannot use", {
  expect_error(change_points(c(1, 2, NA, 4, 5)), "`x` must be a numeric vector without NA")
  expect_error(change_points(Nile, level = 0), "`level` must be a single number in \\(0, 1\\)")
  expect_error(change_points(Nile, min_length = 1), "`min_length` must be")
  expect_error(change_points(Nile, max_changes = -1), "`max_changes` must be")
  expect_error(change_points(Nile, dependence = "x"), "`dependence` must be one of")
})
