# Split statistics: the library's counts, corrected for ties, against brute
# force over all pairs.

# D(j) by brute force: earlier-greater minus earlier-smaller pairs across j.
balance_by_pairs <- function(x) {
  n <- length(x)
  vapply(seq_len(n - 1L), function(j) {
    sum(sign(outer(x[1:j], x[(j + 1):n], "-")))
  }, 0)
}

test_that("wilcoxon_splits counts a tie as half, without ties it is the entry point", {
  cases <- list(
    distinct = c(5, 6, 5.5, 1, 2, 1.5),
    counts = c(2, 0, 3, 2, 2, 1, 0, 0, 1, 4, 2, 2),
    rounded = round(c(0.3, 1.2, 0.8, -0.4, 2.2, 1.9, 2.4, 1.1, 2.0, 2.6), 0),
    zeros = c(0, -0, 1, 0, -0, 1, 1)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    n <- length(x)
    j <- seq_len(n - 1L)
    expect_equal(unname(wilcoxon_splits(x)$statistic),
                 balance_by_pairs(x) * sqrt(j * (n - j)) / n^2.5, info = nm)
  }
  x <- cases$distinct
  expect_bits(unname(wilcoxon_splits(x)$statistic), kcall("wilcoxsukz", x)[1:5])
  expect_identical(wilcoxon_splits(x)$split, 3L)
  expect_identical(wilcoxon_splits(1:4)$statistic, wilcoxon_splits(c(1, 2, 3, 4))$statistic)
})

test_that("a constant series shows no change, and Poisson noise no strong one", {
  w <- wilcoxon_splits(rep(1, 10))
  expect_identical(unname(w$statistic), rep(0, 9))
  expect_output(print(w), "no change")
  # long tied series: the recovered counts stay exact integers
  set.seed(11)
  x <- as.double(rpois(3000, 2))
  d <- kelvo:::split_balance(x)
  expect_identical(d, round(d))
  for (j in c(1, 1500, 2999)) {
    expect_identical(d[j], sum(sign(outer(x[1:j], x[(j + 1):3000], "-"))), info = j)
  }
})

test_that("hl_splits: direct medians, the weighted location resists an end outlier", {
  x <- c(5, 6, 5, 1, 2, 1)
  h <- hl_splits(x)
  for (t in 1:5) {
    expect_equal(h$statistic[[t]], median(outer(x[(t + 1):6], x[1:t], "-")), info = t)
  }
  expect_identical(h$split, 3L)
  expect_equal(h$shift, median(outer(x[4:6], x[1:3], "-")))
  # a 6-sigma first value before a 1-sigma shift at 50, and one of any
  # size, at either end, which moves the split's shift but not its score
  hits <- vapply(1:40, function(seed) {
    set.seed(seed)
    y <- c(rnorm(50), rnorm(50, 1))
    y[1] <- 6
    hl_splits(y)$split
  }, 0L)
  expect_gt(mean(abs(hits - 50) <= 10), 0.8)
  set.seed(5)
  y <- c(rnorm(100), rnorm(100, 1))
  for (at in c(1, 200)) {
    w <- y
    w[at] <- 1e6 * (if (at == 1) 1 else -1)
    expect_lte(abs(hl_splits(w)$split - 100), 10)
  }
  expect_error(hl_splits(numeric(3001)), "at most 3000 values.*got 3001 values")
})

test_that("split statistics are free of the unit of the data, the shifts scaled by it", {
  set.seed(15)
  x <- c(rnorm(40), rnorm(35, 1.5))
  w <- wilcoxon_splits(x)
  h <- hl_splits(x)
  for (a in c(1e-250, 1e-100, 1, 1e100, 1e250, 1e307, -1e100)) {
    b <- 3.7 * min(abs(a), 1e300)
    info <- paste(a)
    wa <- wilcoxon_splits(a * x + b)
    ha <- hl_splits(a * x + b)
    # a negative unit reverses the order: the balance changes sign
    expect_equal(as.vector(wa$statistic), sign(a) * as.vector(w$statistic), tolerance = 1e-8, info = info)
    expect_identical(wa$split, w$split, info = info)
    expect_equal(as.vector(ha$statistic) / a, as.vector(h$statistic), tolerance = 1e-8, info = info)
    expect_identical(ha$split, h$split, info = info)
    expect_equal(ha$shift / a, h$shift, tolerance = 1e-8, info = info)
  }
})

test_that("split results keep the series' times and take graphics arguments", {
  w <- wilcoxon_splits(Nile)
  h <- hl_splits(Nile)
  expect_identical(w$time, 1898)
  expect_true(abs(h$time - 1898) <= 2)
  expect_identical(tsp(w$statistic), c(1871, 1969, 1))
  expect_output(print(w), "largest after 1898")
  expect_output(print(h), "level shift")
  expect_output(print(summary(w)), "1898")
  expect_identical(summary(h)$top$position[1], h$split)
  if (requireNamespace("zoo", quietly = TRUE)) {
    z <- zoo::zoo(as.vector(Nile), as.Date(sprintf("%d-07-01", 1871:1970)))
    expect_identical(wilcoxon_splits(z)$time, as.Date("1898-07-01"))
    expect_identical(zoo::index(wilcoxon_splits(z)$statistic), zoo::index(z)[-100])
  }
  expect_identical(as.vector(w$statistic), as.vector(wilcoxon_splits(as.vector(Nile))$statistic))
  expect_identical(wilcoxon_splits(c(a = 1, b = 3, c = 2))$split, 1L)
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(w, xlab = "year", main = "Nile", col = "blue"))
  expect_invisible(plot(wilcoxon_splits(rep(2, 5))))
  set.seed(2)
  expect_invisible(plot(wilcoxon_splits(c(rnorm(20), -Inf, rnorm(20)))))
})

test_that("the split functions reject what they cannot use", {
  expect_error(wilcoxon_splits(1), "`x` must be a numeric vector of length at least 2")
  expect_error(wilcoxon_splits(c(1, NA, 3)), "`x` must be a numeric vector without NA")
  expect_error(hl_splits(c(1, Inf, 3)), "`x` must be a numeric vector of finite values")
})

test_that("wilcoxon_splits locates where change_test does", {
  set.seed(12)
  for (i in 1:5) {
    x <- c(rnorm(30), rnorm(50, 0.7), rnorm(20, 0.2))
    expect_identical(wilcoxon_splits(x)$split, unname(change_test(x)$parameter))
    expect_identical(wilcoxon_splits(round(x))$split, unname(change_test(round(x))$parameter))
  }
})
