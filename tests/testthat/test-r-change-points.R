# change_points: known steps are found where they are, with intervals that
# hold them and the test's shift; no change where there is none; seasonal
# series; the result reads in the series' own times.

test_that("steps are found at their positions, with their intervals and shifts", {
  set.seed(3)
  steps <- c(rep(0, 40), rep(4, 30), rep(1, 50), rep(6, 25))
  x <- ts(steps + rt(length(steps), 3) * 0.5, start = c(1990, 1), frequency = 12)
  cp <- change_points(x, season = 1)
  ch <- cp$changes
  expect_identical(ch$after, c(40L, 70L, 120L))
  expect_identical(ch$label, c("1993 Apr", "1995 Oct", "1999 Dec"))
  expect_true(all(ch$lower <= ch$after & ch$after <= ch$upper))
  expect_equal(ch$time.lower, as.vector(time(x))[ch$lower])
  expect_equal(cp$segments$level,
               c(median(x[1:40]), median(x[41:70]), median(x[71:120]), median(x[121:145])))
  # the shift of each change: the median of every difference across it,
  # between its neighbouring changes
  bounds <- c(0, ch$after, 145)
  for (i in 1:3) {
    before <- x[(bounds[i] + 1):bounds[i + 1]]
    after <- x[(bounds[i + 1] + 1):bounds[i + 2]]
    expect_identical(ch$shift[i], median(outer(after, before, "-")), info = i)
  }
  expect_true(all(ch$p.value < 0.05))
  expect_identical(tsp(cp$fitted), tsp(x))
  expect_identical(as.vector(cp$fitted), rep(cp$segments$level, c(40, 30, 50, 25)))
  expect_identical(nrow(change_points(x, max_changes = 0, season = 1)$changes), 0L)
  expect_output(print(cp), "3 changes in level.*95% interval.*1993 Apr")
  sm <- summary(cp)
  expect_equal(sm$segments$spread[2], mad(x[41:70]))
  expect_output(print(sm), "1995 Oct")
})

test_that("the unit of the data moves the levels and shifts with it, and nothing else", {
  set.seed(14)
  x <- c(rnorm(70), rnorm(60, 2), rnorm(50, -1)) + rep(c(0.4, -0.4, 0, 0), 45)
  ref <- change_points(x, season = 4)
  expect_gte(nrow(ref$changes), 2L)
  for (a in c(1e-250, 1e-100, 1, 1e100, 1e250, -1e100)) {
    b <- 3.7 * abs(a)
    cp <- change_points(a * x + b, season = 4)
    info <- paste(a)
    for (col in c("after", "lower", "upper")) {
      expect_identical(cp$changes[[col]], ref$changes[[col]], info = paste(info, col))
    }
    expect_equal(cp$changes$p.value, ref$changes$p.value, tolerance = 1e-8, info = info)
    expect_equal(cp$changes$statistic, ref$changes$statistic, tolerance = 1e-8, info = info)
    # the shift is a median of differences, the level a median of values:
    # scaled, and shifted by b for the levels
    expect_equal(cp$changes$shift / a, ref$changes$shift, tolerance = 1e-8, info = info)
    expect_equal((cp$segments$level - b) / a, ref$segments$level, tolerance = 1e-8, info = info)
    expect_equal((as.vector(cp$fitted) - b) / a, as.vector(ref$fitted), tolerance = 1e-8, info = info)
  }
  # values at the largest doubles, whose differences overflow: shifts
  # scaled by the unit, not infinite
  top <- change_points(x * 1e307, season = 4)
  expect_identical(top$changes$after, ref$changes$after)
  expect_equal(top$changes$shift / 1e307, ref$changes$shift, tolerance = 1e-8)
})

test_that("the strongest change comes first, by its statistic", {
  set.seed(21)
  # a large step and a small one: with max_changes = 1 the large one stays
  x <- c(rnorm(100), rnorm(100, 0.8), rnorm(100, 5))
  one <- change_points(x, max_changes = 1)
  expect_lte(abs(one$changes$after - 200L), 5L)
  # two changes whose p-values are both 0 in double still rank by statistic
  y <- c(rnorm(3000), rnorm(3000, 20), rnorm(3000, 21))
  expect_identical(change_points(y, max_changes = 1)$changes$after, 3000L)
})

test_that("one change: the shift and the interval are change_test's", {
  for (dep in c("ar1", "none")) {
    cp <- change_points(Nile, dependence = dep)
    ct <- change_test(Nile, dependence = dep)
    expect_identical(cp$changes$label, "1898")
    expect_identical(cp$changes$time, 1898)
    expect_identical(cp$changes$shift, unname(ct$estimate))
    expect_identical(c(cp$changes$lower, cp$changes$upper), ct$split.int)
    expect_equal(cp$changes$p.value, ct$p.value)
  }
})

test_that("no change in noise, independent or dependent; segments obey min_length", {
  set.seed(8)
  expect_identical(nrow(change_points(rnorm(300))$changes), 0L)
  expect_identical(nrow(change_points(arima.sim(list(ar = 0.8), 400))$changes), 0L)
  expect_output(print(change_points(rnorm(50))), "0 changes")
  short <- change_points(c(rep(0, 6), rep(10, 30)) + sin(1:36) / 10, min_length = 8)
  expect_true(all(short$segments$length >= 8))
  expect_identical(nrow(change_points(rep(1, 40))$changes), 0L)
})

test_that("seasonal series: both changes of the Seatbelts drivers, the months removed", {
  drivers <- log(Seatbelts[, "drivers"])
  cp <- change_points(drivers)
  expect_identical(length(cp$season), 12L)
  expect_identical(nrow(cp$changes), 2L)
  # the oil crisis of late 1973-74 and the seat-belt law of 31 January 1983
  expect_true(cp$changes$time.lower[1] <= 1974 + 11 / 12 && 1973 + 11 / 12 <= cp$changes$time.upper[1])
  expect_true(cp$changes$time.lower[2] <= 1983 && 1983 <= cp$changes$time.upper[2] + 1 / 12)
  expect_true(all(cp$changes$shift < 0))
  # the fitted values carry the profile back
  expect_equal(as.vector(cp$fitted)[1:12] - cp$segments$level[1], cp$season)
  expect_output(print(cp), "seasonal medians removed \\(season 12\\)")
  # without the seasonal profile the months themselves look like changes
  expect_false(identical(change_points(drivers, season = 1)$changes$after, cp$changes$after))
})

test_that("results keep the series' times; plots take dates and graphics arguments", {
  skip_if_not_installed("zoo")
  z <- zoo::zoo(as.vector(Nile), as.Date(sprintf("%d-01-01", 1871:1970)))
  cz <- change_points(z)
  expect_s3_class(cz$fitted, "zoo")
  expect_s3_class(cz$changes$time.lower, "Date")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(cz))
  expect_invisible(plot(change_points(Nile), main = "Nile", ylab = "flow", col = "black"))
})

test_that("change_points rejects what it cannot use", {
  bad <- list(
    list(quote(change_points(c(1, 2, NA, 4, 5))), "`x` must be a numeric vector without NA"),
    list(quote(change_points(Nile, level = 0)), "`level` must be a single number in \\(0, 1\\)"),
    list(quote(change_points(Nile, min_length = 1)), "`min_length` must be"),
    list(quote(change_points(Nile, max_changes = -1)), "`max_changes` must be"),
    list(quote(change_points(Nile, dependence = "x")), "`dependence` must be one of"),
    list(quote(change_points(Nile, bandwidth = 3)), "`bandwidth` must be NULL unless"),
    list(quote(change_points(Nile, season = 51)), "`season` must be"),
    list(quote(change_points(Nile, conf.level = 2)), "`conf.level` must be"))
  for (b in bad) {
    e <- tryCatch(eval(b[[1]]), error = identity)
    expect_match(conditionMessage(e), b[[2]], info = deparse(b[[1]]))
    expect_identical(conditionCall(e), b[[1]], info = deparse(b[[1]]))
  }
})
