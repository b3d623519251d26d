# A plain transcription of the estimator, step by step with explicit loops in
# index order (no sum(), which accumulates in long double), and medians of
# fully sorted copies.
tau_reference <- function(x, c1, c2, cons) {
  n <- length(x)
  if (n == 0) return(NaN)
  med_sorted <- function(a) {
    a <- sort(a)
    m <- length(a)
    if (m %% 2 == 1) a[(m + 1) / 2] else 0.5 * (a[m / 2] + a[m / 2 + 1])
  }
  med <- med_sorted(x)
  D <- abs(x - med)
  s0 <- med_sorted(D)
  k <- c1 * s0
  W <- numeric(n)
  num <- 0
  for (i in seq_len(n)) {
    u <- D[i] / k
    t <- 1 - u * u
    h <- (abs(t) + t) * 0.5
    W[i] <- h * h
    num <- num + W[i] * x[i]
  }
  wsum <- 0
  for (i in seq_len(n)) wsum <- wsum + W[i]
  mu <- num / wsum
  c2sq <- c2 * c2
  total <- 0
  for (i in seq_len(n)) {
    d <- x[i] - mu
    r <- ((d / s0) * d) / s0
    total <- total + (if (isTRUE(c2sq < r)) c2sq else r)
  }
  s0 * sqrt(total / n / cons)
}

tau <- function(x, c1 = 4.5, c2 = 3, cons = 1) kcall("scaleTau2", x, c1, c2, cons)

test_that("worked values", {
  expect_identical(tau(c(0, 2)), 1)
  expect_identical(sprintf("%.16g", tau(c(1, 2, 3, 4, 100))), "1.677161062655945")
  # n = 2: |a - b| / 2 * sqrt(min(c2^2, 1) / cons) when c1 > 1
  expect_equal(tau(c(3, 10), c1 = 2, c2 = 0.5, cons = 2), 3.5 * sqrt(0.25 / 2))
  expect_equal(tau(c(-1, 5), c1 = 1.5, c2 = 3, cons = 0.8), 3 * sqrt(1 / 0.8))
})

test_that("degenerate data give NaN", {
  cases <- list(
    empty = numeric(0), one = 7, two_equal = c(2, 2),
    mad_zero = c(1, 1, 1, 5),
    all_weights_zero = c(0, 1)  # with c1 <= 1 below
  )
  for (nm in names(cases)) {
    c1 <- if (nm == "all_weights_zero") 1 else 4.5
    expect_true(is.nan(tau(cases[[nm]], c1 = c1)), info = nm)
  }
})

test_that("a NaN or infinite value gives NaN; NA comes back as NA", {
  expect_true(is.nan(tau(c(1, 2, Inf, 4))))
  expect_true(is.nan(tau(c(-Inf, 2, 3))))
  expect_true(is.nan(tau(c(1, NaN, 3, 4))))
  r <- tau(c(NA, 2, 3, 4))
  expect_true(is.na(r) && !is.nan(r))
  r <- tau(c(1, 2, NaN, NA))  # the first missing value decides
  expect_true(is.nan(r))
})

test_that("the argument is left unchanged bit for bit", {
  x <- c(5, NA, -0, 3, NaN, 0, Inf, -2, 1e300)
  before <- bits(x)
  tau(x)
  expect_identical(bits(x), before)
  y <- c(9, -0, 0, 3, 3, -7, 2.5)
  before <- bits(y)
  tau(y)
  expect_identical(bits(y), before)
})

test_that("scaleTau2 equals a plain transcription on random vectors", {
  set.seed(20261222)
  for (rep in 1:300) {
    n <- sample(c(2:12, 50, 201, 1000), 1)
    x <- switch(sample(4, 1),
      rnorm(n),
      round(rnorm(n, sd = 3)),                       # many ties
      sample(c(-0, 0, 1, -1, 2.5), n, replace = TRUE), # signed zeros, ties
      c(rnorm(n - 1), 1e6)                           # a gross outlier
    )
    c1 <- sample(c(4.5, 1.5, 0.5, 10), 1)
    c2 <- sample(c(3, 0.5, 1e-3), 1)
    cons <- sample(c(1, 0.9, 2.3), 1)
    got <- tau(x, c1, c2, cons)
    want <- tau_reference(x, c1, c2, cons)
    if (is.nan(want)) {
      expect_true(is.nan(got), info = paste(rep, n))
    } else {
      expect_bits(got, want)
    }
  }
})

test_that("the plain C routine scaleTau agrees and leaves its array alone", {
  x <- c(3, 1, 4, 1, 5, 9, 2, 6, -0)
  before <- bits(x)
  expect_bits(ccall("cabi_scaleTau", length(x), x, 4.5, 3, 1), tau(x))
  expect_identical(bits(x), before)
  # a count below the vector's length uses only the first n values
  expect_bits(ccall("cabi_scaleTau", 5L, x, 4.5, 3, 1), tau(x[1:5]))
  expect_true(is.nan(ccall("cabi_scaleTau", 0L, x, 4.5, 3, 1)))
  expect_true(is.nan(ccall("cabi_scaleTau", -3L, x, 4.5, 3, 1)))
})

test_that("NaN tuning constants follow the arithmetic", {
  x <- c(1, 2, 3, 4, 100)
  expect_true(is.na(tau(x, c1 = NA)))
  expect_true(is.na(tau(x, cons = NA)))
  # a NaN bound fails every comparison, so nothing is clipped
  expect_bits(tau(x, c2 = NaN), tau(x, c2 = Inf))
  expect_bits(tau(x, c2 = NaN), tau_reference(x, 4.5, NaN, 1))
})

test_that("long vectors agree with the transcription, also where sampling fails", {
  set.seed(99)
  n <- 6001
  cases <- list(
    normal_odd = rnorm(n),
    normal_even = rnorm(n + 1),
    sorted = sort(rnorm(n)),
    narrow = 1 + 1e-13 * rnorm(n),                      # one exponent
    heavy_ties = sample(c(-2, -0, 0, 1, 3), n + 1, replace = TRUE),
    periodic = rep(c(5, 1, 4, 1, 5, 9, 2, 6), length.out = 8 * 800),
    mostly_equal = c(rep(3, 3000), rnorm(3002))         # median in a tie block
  )
  for (nm in names(cases)) {
    x <- cases[[nm]]
    want <- tau_reference(x, 4.5, 3, 1)
    got <- tau(x)
    if (is.nan(want)) expect_true(is.nan(got), info = nm)
    else expect_bits(got, want)
  }
})

test_that("long vectors: a non-finite value anywhere gives NaN, NA gives NA", {
  set.seed(7)
  x <- rnorm(6001)  # odd: the last value is read on its own
  for (at in c(1, 2, 3000, 6000, 6001)) {
    for (bad in list(NaN, Inf, -Inf)) {
      y <- x
      y[at] <- bad
      expect_true(is.nan(tau(y)), info = paste(at, bad))
    }
    y <- x
    y[at] <- NA
    expect_true(is.na(tau(y)) && !is.nan(tau(y)), info = at)
  }
})
