# Window sums against the sums of each window, formed one by one with sum()
# (which is what an NA-, NaN- and Inf-aware window sum must give), against
# zoo's rolling sums, whose conventions they follow, and against exact
# rational sums of adversarial series (oracles/window_sums.py).

by_window <- function(x, w, align, f = sum, ...) {
  n <- length(x)
  before <- switch(align, left = 0L, right = w - 1L, center = (w - 1L) %/% 2L)
  vapply(seq_len(n), function(i) {
    s <- i - before
    if (s < 1 || s + w - 1 > n) NA_real_ else f(x[s:(s + w - 1)], ...)
  }, 0)
}

test_that("window sums and means equal sum() and mean() of every window", {
  x <- c(1, NA, 3, Inf, 5, -Inf, NaN, 8, 9, 2, 4, NA, NA, 6)
  for (align in c("left", "right", "center")) for (w in c(1L, 2L, 3L, 4L)) {
    for (na.rm in c(FALSE, TRUE)) {
      info <- paste(align, w, na.rm)
      expect_identical(window_sums(x, w, align = align, na.rm = na.rm),
                       by_window(x, w, align, sum, na.rm = na.rm), info = info)
      expect_identical(window_means(x, w, align = align, na.rm = na.rm),
                       by_window(x, w, align, mean, na.rm = na.rm), info = info)
    }
  }
  # integers: exact sums, and an NA spoils only its own windows
  y <- c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L)
  expect_identical(window_sums(y, 3, align = "right"), by_window(as.double(y), 3L, "right"))
  y[4] <- NA
  expect_identical(sum(is.na(window_sums(y, 3, fill = NULL))), 3L)
})

test_that("window sums follow zoo's conventions for align, fill and series", {
  skip_if_not_installed("zoo")
  x <- ts(c(2, 7, 1, 8, 2, 8, 1, 8, 2, 8), start = c(2001, 3), frequency = 4)
  for (align in c("left", "right", "center")) for (w in c(2L, 3L, 4L)) {
    info <- paste(align, w)
    expect_equal(window_sums(x, w, align = align, fill = NULL),
                 zoo::rollsum(x, w, align = align), info = info)
    expect_equal(window_sums(x, w, align = align, fill = 0),
                 zoo::rollsum(x, w, align = align, fill = 0), info = info)
    z <- zoo::zoo(as.vector(x), as.Date("2020-01-01") + 0:9)
    expect_equal(window_means(z, w, align = align, fill = NA),
                 zoo::rollmean(z, w, align = align, fill = NA), info = info)
  }
  expect_identical(tsp(window_sums(x, 3)), tsp(x))
  expect_identical(names(window_sums(c(a = 1, b = 2, c = 3), 2, align = "right")),
                   c("a", "b", "c"))
  expect_identical(names(window_sums(c(a = 1, b = 2, c = 3), 2, fill = NULL)), c("a", "b"))
})

test_that("the default call keeps the old sums and pads to the series' length", {
  expect_identical(window_sums(c(1, 2, 3, 4, 5), 2), c(3, 5, 7, 9, NA))
  expect_identical(window_sums(1:5, 2, fill = NULL),
                   as.double(kcall("runmean", as.double(1:5), 2L)[1:4]))
  expect_identical(window_sums(1:5, 5), c(15, NA, NA, NA, NA))
  # one NA in a long monthly series spoils only the windows that hold it
  s <- sunspot.month
  s[100] <- NA
  expect_identical(sum(is.na(window_sums(s, 12, fill = NULL))), 12L)
})

test_that("window sums reject what they cannot use, in the user's call", {
  cases <- list(
    list(quote(window_sums(1:5, 6)), "`width` must be a single whole number in \\[1, 5\\]; got 6"),
    list(quote(window_sums(1:5, 2.5)), "`width` must be a single whole number; got 2.5"),
    list(quote(window_sums(1:5, NA)), "`width` must be a single whole number; got NA"),
    list(quote(window_means(1:5, as.Date("2020-01-03"))), "`width` must be a single whole number; got a Date vector of length 1"),
    list(quote(window_sums(numeric(), 1)), "`x` must be a numeric vector of length at least 1"),
    list(quote(window_sums("a", 1)), "`x` must be a numeric vector; got a character"),
    list(quote(window_means(as.Date("2020-01-01") + 0:9, 3)), "`x` must be a numeric vector; got a Date vector of length 10"),
    list(quote(window_sums(Sys.time() + 1:4, 2)), "`x` must be a numeric vector; got a POSIXct vector of length 4"),
    list(quote(window_sums(as.difftime(1:4, units = "days"), 2)), "`x` must be a numeric vector; got a difftime vector of length 4"),
    list(quote(window_sums(1:5, 2, align = "middle")), "`align` must be one of"),
    list(quote(window_means(1:5, 2, fill = "x")), "`fill` must be a single number or NA"),
    list(quote(window_sums(1:5, 2, na.rm = NA)), "`na.rm` must be TRUE or FALSE")
  )
  expect_refusals(cases)
})

test_that("an overflowing window does not spoil the later ones", {
  x <- c(1e308, 1e308, 1, 2, -1e308, -1e308, 3)
  expect_identical(window_sums(x, 2, fill = NULL), c(Inf, 1e308, 3, 2 - 1e308, -Inf, 3 - 1e308))
  expect_identical(window_sums(c(x, NA), 2, fill = NULL)[1:6], window_sums(x, 2, fill = NULL))
  # partial sums beyond the largest double, window sums within it
  big <- .Machine$double.xmax
  expect_identical(window_sums(c(big, big, -big, 1, 2, 3), 3, fill = NULL), c(big, 1, 3 - big, 6))
  # a sum beyond the largest double is infinite; the mean is not
  expect_identical(window_sums(c(big, big, -big, -big), 2, fill = NULL), c(Inf, 0, -Inf))
  expect_identical(window_means(c(big, big, -big, -big), 2, fill = NULL), c(big, 0, -big))
})

ulp <- function(v) 2^pmax(floor(log2(v)) - 52, -1074)

test_that("a huge value leaves no trace in the windows after it", {
  expect_identical(window_sums(c(1e16, rep(1, 9)), 3), c(1e16 + 2, rep(3, 7), NA, NA))
  expect_identical(window_means(c(1, 2, 1e17, 3, 4, 5, 6), 2, align = "right"),
                   c(NA, 1.5, 5e16, 5e16, 3.5, 4.5, 5.5))
  expect_identical(window_sums(c(1, 1e100, 1, -1e100, 1, 1), 2, fill = NULL),
                   c(1e100, 1e100, -1e100, -1e100, 2))
})

test_that("every window of an adversarial series is within two units in the last place of its absolute values' sum", {
  values <- utils::read.csv(test_path("fixtures", "window-series.csv"), colClasses = "character")
  sums <- utils::read.csv(test_path("fixtures", "window-sums.csv"), colClasses = "character")
  for (case in unique(values$case)) {
    x <- from_bits(values$value[values$case == case])
    want <- sums[sums$case == case, ]
    for (w in unique(as.integer(want$width))) {
      rows <- want[as.integer(want$width) == w, ]
      got <- window_sums(x, w, fill = NULL)
      hi <- from_bits(rows$hi)
      info <- paste0(case, ", width ", w)
      special <- !is.finite(hi)
      expect_identical(got[special], hi[special], info = info)
      err <- abs((got[!special] - hi[!special]) - from_bits(rows$lo)[!special])
      expect_true(all(err <= 2 * ulp(from_bits(rows$abs)[!special])), info = info)
      # means: the sums divided by w, but where the sum of finite values is
      # beyond the largest double (abs is NaN where a value is not finite)
      means <- window_means(x, w, fill = NULL)
      over <- is.infinite(hi) & !is.nan(from_bits(rows$abs))
      expect_identical(means[!over], got[!over] / w, info = info)
      err <- abs(means[over] - from_bits(rows$mean)[over])
      expect_true(all(err <= 3 * ulp(from_bits(rows$abs_mean)[over])), info = info)
    }
  }
})

test_that("block boundaries and the lanes that sum blocks side by side lose no window", {
  set.seed(7)
  for (w in c(1L, 5L, 6L, 7L, 13L)) for (n in c(w, 2L * w, 4L * w - 1L, 4L * w + 6L, 9L * w + 3L)) {
    x <- rnorm(n) * 10^runif(n, -3, 3)
    x[sample(n, min(n, 2))] <- c(NA, Inf)[seq_len(min(n, 2))]
    for (na.rm in c(FALSE, TRUE)) {
      got <- window_sums(x, w, fill = NULL, na.rm = na.rm)
      want <- by_window(x, w, "left", sum, na.rm = na.rm)[seq_along(got)]
      scale <- by_window(abs(x), w, "left", sum, na.rm = TRUE)[seq_along(got)]
      info <- sprintf("w = %d, n = %d, na.rm = %s", w, n, na.rm)
      expect_identical(is.na(got), is.na(want), info = info)
      ok <- !is.na(want)
      expect_true(all(got[ok] == want[ok] | abs(got[ok] - want[ok]) <= 2 * ulp(scale[ok])),
                  info = info)
    }
  }
})

test_that("window sums and means are equivariant from the smallest scales to the largest", {
  set.seed(8)
  x <- rnorm(200)
  w <- 7L
  s <- window_sums(x, w, fill = NULL)
  m <- window_means(x, w, fill = NULL)
  scale <- by_window(abs(x), w, "left", sum)[seq_along(s)]
  for (a in c(1e-250, 1e-100, 1, 1e100, 1e250)) for (b in c(0, 3.7 * a)) {
    info <- paste(a, b)
    expect_true(all(abs(window_sums(a * x + b, w, fill = NULL) - (a * s + w * b)) <=
                      1e-8 * (a * scale + w * b)), info = info)
    expect_true(all(abs(window_means(a * x + b, w, fill = NULL) - (a * m + b)) <=
                      1e-8 * (a * scale / w + b)), info = info)
  }
  # at the largest doubles the means stay finite where the sums cannot
  big <- .Machine$double.xmax / 4
  expect_equal(window_means(x * big, w, fill = NULL), m * big, tolerance = 1e-12)
  expect_equal(window_means(x * big, w, fill = NULL, na.rm = TRUE), m * big, tolerance = 1e-12)
  top <- .Machine$double.xmax
  expect_identical(window_means(c(top, top, top / 2, -top, 3), 2, fill = NULL),
                   c(top, 0.75 * top, -top / 4, (3 - top) / 2))
})
