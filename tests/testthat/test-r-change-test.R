# change_test: the statistic against brute-force pair counts, the exact
# permutation p-value against enumeration, the shift against the median of
# all differences, and the behaviour users rely on.

test_that("the statistic is the pair balance over sqrt(n) times the rank sd", {
  x <- c(3.1, 0.4, 2.2, 2.2, 5.0, 4.1, 6.3, 4.1, 7.7, 5.5)
  n <- length(x)
  r <- rank(x)
  # later greater minus later smaller, halved, for every split, by pairs
  s <- vapply(1:(n - 1), function(j) sum(sign(outer(x[(j + 1):n], x[1:j], "-"))) / 2, 0)
  ct <- change_test(x, dependence = "none")
  expect_equal(unname(ct$statistic), max(abs(s)) / sqrt(n * var(r)))
  expect_identical(unname(ct$parameter), which.max(abs(s)))
  expect_equal(ct$p.value, 1 - pkolmogorov_limit(unname(ct$statistic), 1e-10))
  expect_s3_class(ct, "htest")
  # the shift: the median of every later-minus-earlier difference across it
  k <- ct$parameter
  expect_equal(unname(ct$estimate), median(outer(x[(k + 1):n], x[1:k], "-")))
})

test_that("the shift and its interval are order statistics of all differences", {
  set.seed(4)
  cases <- list(c(rnorm(60), rnorm(41, 2)), c(round(rnorm(70)), round(rnorm(90, 1))),
                c(rnorm(150, 0, 3), rnorm(20)))
  for (x in cases) {
    ct <- change_test(x, dependence = "none", conf.level = 0.9)
    k <- ct$parameter
    d <- sort(outer(x[-(1:k)], x[1:k], "-"))
    N <- length(d)
    c_lo <- floor(N / 2 - qnorm(0.95) * sqrt(N * (length(x) + 1) / 12))
    expect_identical(unname(ct$estimate), median(d))
    expect_identical(as.vector(ct$conf.int), d[c(c_lo, N + 1 - c_lo)])
  }
  # the selection itself, at every rank of a small tied case
  a <- sort(c(1, 1, 2, 5, 5, 5, 9))
  b <- sort(c(0, 2, 2, 3, 7, 7))
  d <- sort(outer(b, a, "-"))
  expect_identical(vapply(seq_along(d), function(k) kelvo:::difference_order_stat(a, b, k), 0), d)
  # samples large enough for the pivoting rounds, with and without ties,
  # the shorter one on either side
  set.seed(6)
  for (sizes in list(c(600, 700), c(900, 400))) for (digits in c(1, 8)) {
    a <- sort(round(rnorm(sizes[1]), digits))
    b <- sort(round(rnorm(sizes[2], 0.5), digits))
    d <- sort(outer(b, a, "-"))
    for (k in c(1, 1000, length(d) / 2, length(d) - 7)) {
      expect_identical(kelvo:::difference_order_stat(a, b, k, and_next = TRUE), d[k + 0:1],
                       info = paste(sizes, digits, k))
    }
  }
  # and beyond 10^7 differences, where a grid of them brackets the first round
  a <- sort(round(rnorm(3500), 2))
  b <- sort(round(rexp(2900), 2))
  d <- sort(outer(b, a, "-"))
  for (k in c(3, 250000, length(d) / 2, length(d) - 250000)) {
    expect_identical(kelvo:::difference_order_stat(a, b, k, and_next = TRUE), d[k + 0:1], info = k)
  }
})

test_that("the exact p-value is the share of all orderings, the random one close", {
  x <- c(0.3, 1.9, -0.4, 2.8, 3.3, 2.1, 4.0)
  n <- length(x)
  stat <- function(r) max(abs(cumsum(r - (n + 1) / 2)[-n]))
  # all 5040 orderings by brute force, independent of the package's generator
  perms <- as.matrix(expand.grid(rep(list(1:n), n)))
  perms <- perms[apply(perms, 1, function(p) length(unique(p)) == n), ]
  all_stats <- apply(perms, 1, function(p) stat(rank(x)[p]))
  expected <- mean(all_stats >= stat(rank(x)) - 1e-9)
  expect_equal(change_test(x, exact = TRUE)$p.value, expected)
  set.seed(9)
  y <- c(rnorm(15), rnorm(15, 1))
  p_exact <- change_test(y, exact = TRUE, B = 20000)$p.value
  expect_lt(abs(p_exact - change_test(y, dependence = "none")$p.value), 0.05)
})

test_that("Nile: one change after 1898, significant under every option", {
  for (dep in c("auto", "none", "hac")) for (m in c("wilcoxon", "hodges-lehmann")) {
    ct <- change_test(Nile, method = m, dependence = dep)
    expect_identical(ct$time, 1898, info = paste(m, dep))
    expect_lt(ct$p.value, 0.01)
    expect_true(ct$conf.int[1] < ct$estimate && ct$estimate < ct$conf.int[2])
  }
  expect_output(print(change_test(Nile)), "change after 1898")
  expect_match(change_test(Nile)$method, "chosen by \"auto\"")
})

test_that("dependence: auto takes the long-run variance for an AR(1) series", {
  set.seed(2)
  x <- arima.sim(list(ar = 0.7), 300)
  a <- change_test(x)
  expect_identical(a$dependence$type, "hac")
  expect_match(a$method, "Bartlett")
  expect_gt(a$p.value, change_test(x, dependence = "none")$p.value)
  expect_equal(a$p.value, change_test(x, dependence = "hac")$p.value)
  # a bandwidth of 1 keeps lag 0 only: the variance of the ranks about their mean
  b1 <- change_test(x, dependence = "hac", bandwidth = 1)
  n <- length(x)
  expect_equal(unname(b1$statistic),
               unname(change_test(x, dependence = "none")$statistic) * sqrt(n / (n - 1)))
})

test_that("robust: an outlier at the start, constant and tied series", {
  hits <- vapply(1:40, function(seed) {
    set.seed(seed)
    y <- c(rnorm(50), rnorm(50, 1))
    y[1] <- 6
    c(w = change_test(y)$parameter, h = change_test(y, method = "hodges-lehmann")$parameter)
  }, c(0, 0))
  expect_true(all(rowMeans(abs(hits - 50) <= 10) > 0.8))
  # a clean step: found by both methods (every difference within the
  # segments is 0, so the density estimate is infinite)
  step <- c(rep(0, 30), rep(2, 20))
  for (m in c("wilcoxon", "hodges-lehmann")) {
    ct <- change_test(step, method = m)
    expect_identical(unname(ct$parameter), 30L, info = m)
    expect_lt(ct$p.value, 1e-6)
    expect_identical(unname(ct$estimate), 2)
  }
  const <- change_test(rep(3, 12))
  expect_identical(const$p.value, 1)
  expect_identical(unname(const$estimate), 0)
  set.seed(5)
  expect_gt(change_test(rpois(200, 1))$p.value, 0.01)
  expect_identical(change_test(c(a = 1, b = 2, c = 8, d = 9, e = 8))$time.label, "b")
  if (requireNamespace("zoo", quietly = TRUE)) {
    z <- zoo::zoo(as.vector(Nile), as.Date(sprintf("%d-01-01", 1871:1970)))
    expect_identical(change_test(z)$time, as.Date("1898-01-01"))
  }
})

test_that("change_test rejects what it cannot use", {
  expect_error(change_test(1:3), "`x` must be a numeric vector of length at least 4")
  expect_error(change_test(c(1, NA, 3, 4)), "`x` must be a numeric vector without NA")
  expect_error(change_test(c(1, Inf, 3, 4), method = "hodges-lehmann"), "finite")
  expect_error(change_test(Nile, dependence = "ar"), "`dependence` must be one of")
  expect_error(change_test(Nile, exact = TRUE, dependence = "hac"), "`dependence` must be")
  expect_error(change_test(Nile, conf.level = 1), "`conf.level` must be")
  expect_error(change_test(Nile, bandwidth = 0.5), "`bandwidth` must be")
  expect_error(change_test(numeric(3001), method = "hodges-lehmann"), "at most 3000 values")
  f <- function() change_test("a")
  e <- tryCatch(f(), error = identity)
  expect_identical(conditionCall(e)[[1]], quote(change_test))
})
