# The Kolmogorov-Smirnov distributions: pKolmogorov2x (exact one-sample),
# pSmirnov2x (exact two-sample) and pKS2 (the limit).
#
# Oracles, all from the mathematics:
# - P(D_n < d) for n = 1, 2, 3 in closed form, and exact rationals for n up
#   to 10 from oracles/kolmogorov_exact.py (exact integration of the uniform
#   order statistics over their box, in rational arithmetic);
# - for pSmirnov2x, every ordering of two small samples enumerated, exact
#   integer path counts, and for equal sizes the reflection formula
#   P(D_{n,n} >= k/n) = 2 sum_j (-1)^(j+1) C(2n, n - jk) / C(2n, n);
# - for pKS2, both series of K(x) summed to many terms in R;
# - bit for bit, a literal C transcription of the documented recursions
#   (literal/ks_literal.c: textbook matrix product, full lattice) and a plain
#   R transcription of the limiting series.

pkolm <- function(d, n) kcall("pKolmogorov2x", d, n)
psmir <- function(d, m, n) kcall("pSmirnov2x", d, m, n)
pks <- function(x, tol) kcall("pKS2", x, tol)

literal <- function(name, ...) {
  c_call(test_path("literal", "ks_literal.c"), name, ...)
}

ratio <- function(s) vapply(s, function(x) eval(parse(text = x)), 0)

# ---------------------------------------------------------------------------
# pKolmogorov2x

test_that("pKolmogorov2x: worked values", {
  expect_equal(pkolm(0.75, 1L), 0.5, tolerance = 1e-15)
  expect_equal(pkolm(0.9, 1L), 0.8, tolerance = 1e-14)
  expect_equal(pkolm(0.75, 2L), 0.875, tolerance = 1e-15)
  expect_equal(pkolm(0.5, 3L), 2 / 3, tolerance = 1e-15)
  expect_equal(round(pkolm(0.274, 10L), 13), 0.6284796154565)
  # goes through both rescalings (exponent 140 in the power, back in the
  # factor loop)
  expect_equal(round(pkolm(0.03, 500L), 10), 0.2526833778)
})

test_that("pKolmogorov2x: closed forms for n = 1, 2, 3", {
  set.seed(61)
  d <- c(runif(40, 0.5, 1), 0.5, 0.75, 0.999)
  expect_equal(pkolm_v <- vapply(d, pkolm, 0, n = 1L), 2 * d - 1,
               tolerance = 1e-13)
  # n = 2: 2 (2d - 1/2)^2 on [1/4, 1/2], 2 d^2 - (2d - 1)^2 on [1/2, 1]
  d <- c(runif(30, 0.25, 1), 0.3, 0.5, 0.6)
  p2 <- ifelse(d <= 0.5, 2 * (2 * d - 0.5)^2, 2 * d^2 - (2 * d - 1)^2)
  expect_equal(vapply(d, pkolm, 0, n = 2L), p2, tolerance = 1e-13)
  # n = 3, piece by piece (oracles/kolmogorov_exact.py)
  d <- c(runif(40, 1 / 6, 1), 0.2, 0.4, 0.5, 0.6, 0.8)
  p3 <- ifelse(d <= 1 / 3, 48 * (d - 1 / 6)^3,
        ifelse(d <= 1 / 2, -8 / 3 * d + 14 * d^2 - 12 * d^3,
        ifelse(d <= 2 / 3, -1 + 10 / 3 * d + 2 * d^2 - 4 * d^3,
                           -1 + 6 * d - 6 * d^2 + 2 * d^3)))
  expect_equal(vapply(d, pkolm, 0, n = 3L), p3, tolerance = 1e-13)
})

test_that("pKolmogorov2x: exact rational values up to n = 10", {
  # printed by oracles/kolmogorov_exact.py
  kolmogorov_exact <- data.frame(
    n = c(3, 3, 3, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8, 10, 10),
    d = c("1/5", "1/4", "2/5", "1/2", "3/5", "3/4", "1/5", "3/10", "1/2", "1/4", "7/20", "1/5", "3/10", "2/7", "3/7", "1/4", "137/500", "1/3"),
    p = c("2/1125", "1/36", "152/375", "2/3", "107/125", "31/32", "243/20000", "573/2500", "13/16", "777/5000", "2121/4000", "17156/253125", "1802189/4050000", "55820/117649", "104634/117649", "202685/524288", "599364867645744586275603/953674316406250000000000", "8152521277033/9841500000000"))
  got <- mapply(pkolm, ratio(kolmogorov_exact$d), as.integer(kolmogorov_exact$n))
  expect_equal(unname(got), unname(ratio(kolmogorov_exact$p)), tolerance = 1e-13)
})

test_that("pKolmogorov2x: large n agrees with Kolmogorov's limit", {
  # P(sqrt(n) D_n < x) -> K(x), and the first correction is close to a
  # shift of x by 1/(6 sqrt(n)) (Stephens): a check of the scale, at n = 2000
  K <- function(x) { k <- 1:100; 1 - 2 * sum((-1)^(k - 1) * exp(-2 * k^2 * x^2)) }
  n <- 2000
  for (x in c(0.8, 1, 1.36)) {
    p <- pkolm(x / sqrt(n), as.integer(n))
    expect_lt(abs(p - K(x + 1 / (6 * sqrt(n)))), 1e-3)
    expect_gt(abs(p - K(x)), 1e-3)  # the correction is really there
  }
})

test_that("pKolmogorov2x: bit for bit the literal recursion, both kernels", {
  set.seed(62)
  cases <- data.frame(n = c(10, 500, 1, 2, 3, 7, 64, 100, 1000, 2047, 4096),
                      d = c(0.274, 0.03, 0.7, 0.3, 0.4, 0.5, 0.2, 0.15, 0.01, 0.002, 0.004))
  n <- sample(1:400, 40, replace = TRUE)
  cases <- rbind(cases, data.frame(n = n, d = runif(40, 0.5 / n, pmin(1, 45 / n))))
  # d just above 1/(2n), on lattice points k/n, and m = 5, 7, ..., 19 so that
  # every kernel edge (rows and columns outside whole blocks) is met
  cases <- rbind(cases, data.frame(n = c(50, 50, 80, 30, 40, 60, 90, 90),
                                   d = c(0.5 / 50 + 1e-9, 2 / 50, 3 / 80, 4 / 30,
                                         5 / 40, 7 / 60, 8 / 90, 9 / 90)))
  expected <- mapply(function(d, n) literal("lit_pKolmogorov2x", d, as.integer(n)),
                     cases$d, cases$n)
  # (the sanitizer build compiles the portable kernel only, so between
  # make test and make sanitize both kernels meet this check)
  got <- mapply(pkolm, cases$d, as.integer(cases$n))
  expect_bits(got, expected)
})

test_that("pKolmogorov2x: edges are settled without a matrix", {
  # NaN statistic, and sizes below 1 or NA
  expect_true(is.nan(pkolm(NaN, 5L)))
  expect_true(is.na(pkolm(NA_real_, 5L)))
  for (n in list(0L, -3L, NA_integer_, NA_real_)) expect_true(is.nan(pkolm(0.5, n)))
  expect_true(is.nan(suppressWarnings(pkolm(0.5, 1e10))))  # NA after coercion
  # d <= 1/(2n) gives exactly 0, d >= 1 exactly 1
  for (n in c(1L, 2L, 10L, 1000L, 20000000L)) {
    for (d in c(-Inf, -1, -0, 0, 0.25 / n, 0.5 / n)) expect_identical(pkolm(d, n), 0)
    for (d in c(1, 1.5, 3, Inf)) expect_identical(pkolm(d, n), 1)
  }
  # the first argument counts through its first element; integers coerce
  expect_identical(pkolm(c(0.274, 99), c(10, 3)), pkolm(0.274, 10L))
  expect_identical(pkolm(1L, 3L), 1)
})

test_that("pKolmogorov2x: sizes beyond the exact method", {
  # trunc(d n) > 23169: 1 where the DKW-Massart bound puts it within
  # rounding of 1, otherwise a clear error
  expect_identical(pkolm(0.9, 30000L), 1)
  expect_identical(pkolm(0.01, 10000000L), 1)
  expect_error(pkolm(3e-4, 100000000L), "exact computation is too large")
  # a large n with a small matrix: the 64-bit exponent does not overflow
  p <- pkolm(3 / 20000000, 20000000L)
  expect_true(is.finite(p) && p >= 0 && p <= 1)
  # n = 2^31 - 1 with the smallest matrix above the zero region
  p <- pkolm(0.75 / .Machine$integer.max, .Machine$integer.max)
  expect_true(is.finite(p) && p >= 0 && p <= 1)
})

test_that("pKolmogorov2x: a long matrix power can be interrupted", {
  started <- proc.time()[["elapsed"]]
  res <- tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    pkolm(0.5, 3000L)  # order 3001: minutes of products
  }, error = function(e) conditionMessage(e))
  setTimeLimit()
  expect_match(res, "time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 60)
  expect_equal(round(pkolm(0.274, 10L), 13), 0.6284796154565)
})

# ---------------------------------------------------------------------------
# pSmirnov2x

# The integer statistic max |i n - j m| over the path of every ordering.
enumerate_statistic <- function(m, n) {
  orders <- combn(m + n, m)
  apply(orders, 2, function(pos) {
    step <- integer(m + n)
    step[pos] <- 1L
    i <- cumsum(step)
    j <- cumsum(1L - step)
    max(abs(i * n - j * m))
  })
}

# Exact integer count of the paths with |i n - j m| <= r at every point
# (doubles hold these integers exactly while C(m+n, m) < 2^53).
count_paths <- function(m, n, r) {
  N <- matrix(0, m + 1, n + 1)
  for (i in 0:m) for (j in 0:n) {
    if (abs(i * n - j * m) > r) next
    if (i == 0 && j == 0) { N[1, 1] <- 1; next }
    N[i + 1, j + 1] <- (if (i > 0) N[i, j + 1] else 0) + (if (j > 0) N[i + 1, j] else 0)
  }
  N[m + 1, n + 1]
}

test_that("pSmirnov2x: worked values", {
  expect_identical(psmir(1, 1L, 1L), 0)
  expect_identical(psmir(1.0000002, 1L, 1L), 1)
  expect_identical(psmir(0.5, 2L, 2L), 0)
  for (d in c(0.5000001, 0.51, 1)) expect_equal(psmir(d, 2L, 2L), 2 / 3, tolerance = 1e-15)
  expect_identical(psmir(2, 2L, 2L), 1)
  expect_equal(psmir(0.5, 3L, 5L), 15 / 28, tolerance = 1e-15)
  expect_identical(psmir(0.5, 5L, 3L), psmir(0.5, 3L, 5L))
  expect_equal(psmir(1 / 3, 3L, 6L), 1 / 84, tolerance = 1e-14)
  expect_identical(psmir(0, 3L, 5L), 0)
  expect_identical(psmir(Inf, 3L, 5L), 0.9999999999999998)
  expect_identical(psmir(-Inf, 3L, 5L), 0)
})

test_that("pSmirnov2x: every ordering enumerated, on and between lattice values", {
  for (sz in list(c(1, 4), c(2, 3), c(3, 3), c(3, 5), c(4, 6), c(5, 5), c(2, 9), c(6, 7))) {
    m <- sz[1]; n <- sz[2]
    S <- enumerate_statistic(m, n)
    for (r in sort(unique(c(S, max(S) + 1)))) {
      expected <- mean(S < r)  # P(D < r / (m n)), exact rational
      for (args in list(c(m, n), c(n, m))) {
        on <- psmir(r / (m * n), args[1], args[2])
        between <- psmir((r - 0.5) / (m * n), args[1], args[2])
        expect_equal(on, expected, tolerance = 1e-14, info = paste(m, n, r))
        expect_equal(between, expected, tolerance = 1e-14, info = paste(m, n, r))
      }
    }
  }
})

test_that("pSmirnov2x: exact integer path counts up to m + n = 50", {
  for (sz in list(c(10, 40), c(20, 30), c(25, 25), c(7, 43), c(13, 37))) {
    m <- sz[1]; n <- sz[2]
    for (r in unique(round(m * n * c(0.05, 0.1, 0.2, 0.3, 0.5)))) {
      expected <- count_paths(m, n, r - 1) / choose(m + n, m)
      expect_equal(psmir(r / (m * n), m, n), expected, tolerance = 1e-13)
      expect_equal(psmir(r / (m * n), n, m), expected, tolerance = 1e-13)
    }
  }
})

test_that("pSmirnov2x: bit for bit the full-lattice recursion where it stays normal", {
  set.seed(63)
  checked <- 0
  for (it in 1:150) {
    m <- sample(1:600, 1); n <- sample(1:600, 1)
    d <- switch(it %% 3 + 1, runif(1), sample(0:(m * n), 1) / (m * n), 1.5 * runif(1))
    ref <- literal("lit_pSmirnov2x", d, m, n)
    if (ref[2] == 1) next  # the recursion underflowed: another test's business
    checked <- checked + 1
    expect_bits(psmir(d, m, n), ref[1])
  }
  expect_gt(checked, 100)
})

test_that("pSmirnov2x: large samples, where the scaled counts underflow", {
  reflection <- function(n, k) {  # P(D_{n,n} < k/n)
    s <- 0
    for (j in 1:floor(n / k))
      s <- s + 2 * (-1)^(j + 1) * exp(lchoose(2 * n, n - j * k) - lchoose(2 * n, n))
    1 - s
  }
  for (n in c(1000L, 2400L, 2500L, 3000L, 6000L)) {
    k <- ceiling(1.36 * sqrt(2 * n))
    expect_equal(psmir(k / n, n, n), reflection(n, k), tolerance = 1e-11, info = n)
    expect_equal(psmir((k - 0.5) / n, n, n), reflection(n, k), tolerance = 1e-11)
    expect_equal(psmir(1.5, n, n), 1, tolerance = 1e-12, info = n)
  }
  # unequal sizes: exact path counts with Python's integers, printed by
  # oracles/smirnov_exact.py M N D (the documented recursion gives 0 for the
  # first two)
  exact <- data.frame(m = c(3000L, 3000L, 2000L), n = c(4500L, 4500L, 3000L),
                      d = c(0.035, 0.04, 0.06),
                      p = c(0.9760929561529286, 0.9938196744150194, 0.9996572424760286))
  for (r in seq_len(nrow(exact))) {
    expect_equal(psmir(exact$d[r], exact$m[r], exact$n[r]), exact$p[r], tolerance = 1e-13)
    expect_equal(psmir(exact$d[r], exact$n[r], exact$m[r]), exact$p[r], tolerance = 1e-13)
  }
})

test_that("pSmirnov2x: NaN statistic and sizes below 1 give NaN", {
  expect_true(is.nan(psmir(NaN, 3L, 5L)))
  expect_true(is.na(psmir(NA_real_, 3L, 5L)))
  for (sz in list(c(0, 5), c(5, 0), c(-1, 3), c(NA, 3), c(3, NA), c(0, 0))) {
    expect_true(is.nan(psmir(0.5, as.integer(sz[1]), as.integer(sz[2]))))
  }
  expect_identical(psmir(c(0.5, 9), c(3, 1), c(5, 1)), psmir(0.5, 3L, 5L))
})

# ---------------------------------------------------------------------------
# pKS2

# Plain transcription of the two series, with their term counts.
pks_reference <- function(x, tol) {
  kmax <- if (tol == 0) 27 else suppressWarnings(trunc(sqrt(2 - log(tol))))
  if (is.nan(kmax)) kmax <- 0
  out <- numeric(length(x))
  for (i in seq_along(x)) {
    v <- x[i]
    if (!is.na(v) && v < 1) {
      z <- -1.2337005501361697 / (v * v)
      w <- suppressWarnings(log(v))  # negative v: NaN, as in the library
      if (kmax <= 1) { out[i] <- 0; next }
      s <- 0
      k <- 1
      while (k < kmax) { s <- s + exp(k * k * z - w); k <- k + 2 }
      out[i] <- s / 0.3989422804014327
    } else if (is.na(v)) {
      out[i] <- v
    } else if (tol >= 1) {
      out[i] <- 1
    } else {
      z <- (-2 * v) * v; s <- -1; k <- 1; p <- 1
      repeat {
        nxt <- exp((z * k) * k) * (s + s) + p
        s <- -s; k <- k + 1
        if (abs(p - nxt) > tol) p <- nxt else break
      }
      out[i] <- nxt
    }
  }
  out
}

test_that("pKS2: worked values", {
  expect_equal(round(pks(c(0.5, 0.8, 1, 1.36, 2), 1e-6), 10),
               c(0.0360547563, 0.4558574969, 0.7300003283, 0.9505141232, 0.9993290747))
  expect_equal(round(pks(0.8, 1e-10), 10), 0.4558575884)
  expect_identical(pks(0.9, 0.5), 0)
  expect_equal(pks(1, 0.5), 1 - 2 * exp(-2), tolerance = 1e-15)
  expect_equal(round(pks(1.5, 0.5), 10), 0.9777820069)
  expect_identical(pks(c(0.3, 0.99, 1, 7), 1), c(0, 0, 1, 1))
  expect_identical(pks(numeric(0), 1e-6), numeric(0))
  expect_identical(pks(c(Inf, 0.5), 1e-6)[1], 1)
})

# Same bits, except that a NaN made by the arithmetic may differ in sign
# (R's own log gives a positive NaN for negative arguments, x86 a negative).
expect_bits_nan <- function(object, expected) {
  expect_identical(is.nan(object), is.nan(expected))
  expect_identical(is.na(object), is.na(expected))
  keep <- !is.nan(expected)
  expect_bits(object[keep], expected[keep])
}

test_that("pKS2: bit for bit the plain transcription", {
  set.seed(64)
  x <- c(rexp(200), runif(50, 0.05, 1), 1, 1 - 2^-53, 0.999, 1e-3, 0.2, 5, 40, Inf,
         -Inf, 0, -0.5)
  for (tol in c(1e-6, 1e-10, 1e-20, 0.5, 0.2, 1, 2, 10, 5e-324, 1e-300, 0, Inf)) {
    expect_bits_nan(pks(x, tol), pks_reference(x, tol))
  }
})

test_that("pKS2: agrees with long sums of both series", {
  K_alt <- function(x) { k <- 1:200; 1 - 2 * sum((-1)^(k - 1) * exp(-2 * k^2 * x^2)) }
  K_small <- function(x) { k <- seq(1, 201, 2); sqrt(2 * pi) / x * sum(exp(-k^2 * pi^2 / (8 * x^2))) }
  x <- c(0.3, 0.5, 0.7, 0.9, 0.99, 1, 1.2, 1.5, 2, 3)
  truth <- ifelse(x < 1, vapply(x, K_small, 0), vapply(x, K_alt, 0))
  expect_equal(vapply(x[x >= 0.7], K_small, 0), vapply(x[x >= 0.7], K_alt, 0),
               tolerance = 1e-14)  # the two series agree: the oracle is sound
  expect_equal(pks(x, 0), truth, tolerance = 1e-14)
  expect_equal(pks(x, 1e-10), truth, tolerance = 1e-9)
  expect_equal(pks(x, 1e-6), truth, tolerance = 2e-5)  # x = 0.8 loses k = 3
})

test_that("pKS2: NaN elements, NaN and negative tolerances", {
  x <- c(0.5, NA, 1.5, NaN, 2)
  got <- pks(x, 1e-6)
  expect_true(is.na(got[2]) && !is.nan(got[2]))  # NA stays NA
  expect_true(is.nan(got[4]))
  expect_identical(pks(c(NaN, NA), 2), c(NaN, NA))  # also where tau >= 1
  expect_true(all(is.nan(pks(x, NaN))))
  expect_true(all(is.na(pks(x, NA_real_))))
  expect_true(all(is.nan(pks(x, -1e-6))))
  expect_true(all(is.nan(pks(x, -Inf))))
})

test_that("pKS2: argument untouched", {
  x <- c(0.5, 1, 2)
  copy <- x + 0
  out <- pks(x, 1e-6)
  expect_identical(x, copy)
  expect_false(identical(out, x))
  expect_identical(pks(x, c(1e-6, 1)), out)
})
