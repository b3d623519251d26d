# Window sums against the sums of each window, formed one by one with sum()
# (which is what an NA-, NaN- and Inf-aware window sum must give), and
# against zoo's rolling sums, whose conventions they follow.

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

test_that("window sums reject what they cannot use", {
  expect_error(window_sums(1:5, 6), "`width` must be a single whole number in \\[1, 5\\]; got 6")
  expect_error(window_sums(1:5, 2.5), "`width` must be a single whole number; got 2.5")
  expect_error(window_sums(1:5, NA), "`width` must be a single whole number; got NA")
  expect_error(window_sums(numeric(), 1), "`x` must be a numeric vector of length at least 1")
  expect_error(window_sums("a", 1), "`x` must be a numeric vector; got a character")
  expect_error(window_sums(1:5, 2, align = "middle"), "`align` must be one of")
  expect_error(window_means(1:5, 2, fill = "x"), "`fill` must be a single number or NA")
  expect_error(window_sums(1:5, 2, na.rm = NA), "`na.rm` must be TRUE or FALSE")
})

test_that("an overflowing window does not spoil the later ones", {
  x <- c(1e308, 1e308, 1, 2, -1e308, -1e308, 3)
  expect_identical(window_sums(x, 2, fill = NULL), c(Inf, 1e308, 3, 2 - 1e308, -Inf, 3 - 1e308))
  expect_identical(window_sums(c(x, NA), 2, fill = NULL)[1:6], window_sums(x, 2, fill = NULL))
})
