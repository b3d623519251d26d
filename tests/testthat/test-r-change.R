test_that("wilcoxon_splits and hl_splits return what the entry points compute", {
  x <- c(5, 6, 5, 1, 2, 1)
  w <- wilcoxon_splits(x)
  expect_bits(unname(w$statistic), kcall("wilcoxsukz", x)[1:5])
  expect_identical(w$split, 3L)
  # the Hodges-Lehmann shifts against a direct median of the straddling pairs
  h <- hl_splits(x)
  for (t in 1:5) {
    d <- as.vector(outer(x[(t + 1):6], x[1:t], "-"))
    expect_equal(h$statistic[[t]], median(d), info = t)
  }
  expect_identical(h$split, 3L)
  expect_equal(h$shift, median(as.vector(outer(x[4:6], x[1:3], "-"))))
  expect_identical(wilcoxon_splits(1:4)$statistic, wilcoxon_splits(c(1, 2, 3, 4))$statistic)
})

test_that("both split statistics find the Nile's change around 1898", {
  w <- wilcoxon_splits(Nile)
  h <- hl_splits(Nile)
  expect_true(abs(w$time - 1898) <= 2)
  expect_true(abs(h$time - 1898) <= 2)
  expect_true(h$shift < -150)
  expect_output(print(w), "change after position")
  expect_output(print(h), "level shift")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(w))
})

test_that("window_sums returns all n - w + 1 sums and keeps time", {
  expect_identical(window_sums(c(1, 2, 3, 4, 5), 2), c(3, 5, 7, 9))
  expect_identical(window_sums(1:5, 5), 15)
  x <- ts(1:10, start = 2001)
  s <- window_sums(x, 3)
  expect_identical(tsp(s), c(2001, 2008, 1))
  expect_identical(as.vector(s), as.double(kcall("runmean", as.double(1:10), 3L)[1:8]))
  expect_identical(names(window_sums(c(a = 1, b = 2, c = 3), 2)), c("a", "b"))
})

test_that("the change wrappers reject what they cannot use", {
  expect_error(wilcoxon_splits(1), "`x` must be a numeric vector of length at least 2")
  expect_error(wilcoxon_splits(c(1, NA, 3)), "`x` must be a numeric vector without NA")
  expect_error(hl_splits(c(1, Inf, 3)), "`x` must be a numeric vector of finite values")
  expect_error(window_sums(1:5, 6), "`width` must be a single whole number in \\[1, 5\\]; got 6")
  expect_error(window_sums(1:5, 2.5), "`width` must be a single whole number; got 2.5")
  expect_error(window_sums(1:5, NA), "`width` must be a single whole number; got NA")
  expect_error(window_sums(numeric(), 1), "`x` must be a numeric vector of length at least 1")
  expect_error(window_sums("a", 1), "`x` must be a numeric vector; got a character")
})
