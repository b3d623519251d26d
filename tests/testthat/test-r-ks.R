# The R functions for the Kolmogorov-Smirnov distributions and tests.
#
# Oracles: exact rational tails printed by the generator scripts under
# oracles/ and stored in fixtures/ (two samples: integer path counts; one
# sample: Steck's determinant in integer arithmetic; the limit: the other
# series of K at high precision with mpmath); brute-force enumeration of all
# label orders of small tied samples; and closed forms for worked cases.

fixture <- function(name) {
  utils::read.csv(test_path("fixtures", name), colClasses = "character")
}
ratio <- function(s) vapply(s, function(x) eval(parse(text = x)), 0, USE.NAMES = FALSE)

# Relative error, with 0 against 0 as exact.
rel_err <- function(got, want) ifelse(got == want, 0, abs(got / want - 1))

test_that("the distribution wrappers return what the entry points compute", {
  q <- c(a = 0.1, b = 0.274, c = NA, d = 0.5)
  p <- pkolmogorov_exact(q, 10)
  expect_identical(names(p), names(q))
  expect_true(is.na(p[["c"]]))
  expect_bits(p[["b"]], kcall("pKolmogorov2x", 0.274, 10L))
  expect_bits(psmirnov_exact(0.5, 4, 6), kcall("pSmirnov2x", 0.5, 4L, 6L))
  expect_bits(pkolmogorov_limit(c(0.8, 1.2)), kcall("pKS2", c(0.8, 1.2), 1e-6))
  expect_identical(dim(pkolmogorov_limit(matrix(c(0.5, 1, 1.5, 2), 2))), c(2L, 2L))
  expect_identical(dim(pkolmogorov_limit(matrix(c(0.5, 1, 1.5, 2), 2), lower.tail = FALSE)),
                   c(2L, 2L))
  expect_equal(pkolmogorov_exact(0.75, 1L), 0.5)
  up <- psmirnov_exact(c(x = 0.3, y = NA), 4, 6, lower.tail = FALSE)
  expect_identical(names(up), c("x", "y"))
  expect_true(is.na(up[["y"]]))
})

test_that("two-sample tails equal exact path counts, both tails, every side", {
  f <- fixture("smirnov-tails.csv")
  f <- f[!nzchar(f$runs), ]
  m <- as.numeric(f$m); n <- as.numeric(f$n); r <- as.numeric(f$r)
  q <- (r + 1) / (m * n)  # P(D >= q) is the mass that leaves
  up <- mapply(psmirnov_exact, q, m, n, f$side, MoreArgs = list(lower.tail = FALSE))
  low <- mapply(psmirnov_exact, q, m, n, f$side, MoreArgs = list(lower.tail = TRUE))
  # (measured: below 4e-15; the tolerance leaves room for other libms)
  expect_lt(max(rel_err(up, as.numeric(f$leave))), 2e-14)
  expect_lt(max(rel_err(low, as.numeric(f$stay))), 2e-14)
  # the documented examples are among them
  expect_equal(psmirnov_exact(1, 100, 100, lower.tail = FALSE), 2 / choose(200, 100),
               tolerance = 1e-13)
  expect_equal(psmirnov_exact(1, 25, 25, lower.tail = FALSE), 2 / choose(50, 25),
               tolerance = 1e-13)
  expect_equal(ks_exact_test(1:100, 101:200)$p.value, 2 / choose(200, 100), tolerance = 1e-13)
  expect_equal(ks_exact_test(1:25, 26:50)$p.value, 2 / choose(50, 25), tolerance = 1e-13)
})

test_that("a statistic just above a lattice point counts that point", {
  # D_{4,6} takes the values k / 24; 10 / 24 plus a rounding error is 10 / 24
  at <- psmirnov_exact(10 / 24, 4, 6, lower.tail = FALSE)
  expect_identical(psmirnov_exact(10 / 24 + 0.5e-7 / 24, 4, 6, lower.tail = FALSE), at)
  expect_lt(psmirnov_exact(10 / 24 + 2e-7 / 24, 4, 6, lower.tail = FALSE), at)
  expect_identical(psmirnov_exact(10 / 24 + 0.5e-7 / 24, 4, 6, "greater", lower.tail = FALSE),
                   psmirnov_exact(10 / 24, 4, 6, "greater", lower.tail = FALSE))
})

test_that("tied samples: the p-value is exact given the tie pattern", {
  # every order of the labels over the same sorted values, enumerated
  brute <- function(x, y, side) {
    z <- sort(c(x, y)); m <- length(x); N <- length(z)
    stat <- function(is_x) {
      ends <- c(z[-1] != z[-N], TRUE)
      w <- cumsum(ifelse(is_x, length(y), -m))[ends]
      switch(side, two.sided = max(abs(w)), greater = max(0, w), less = max(0, -w))
    }
    obs <- stat(order(c(x, y)) <= m)
    all <- apply(utils::combn(N, m), 2, function(ix) stat(seq_len(N) %in% ix))
    mean(all >= obs)
  }
  cases <- list(
    list(c(1, 2, 2, 3, 3, 3), c(3, 4, 4, 5)),
    list(c(1, 1, 2, 5, 5), c(2, 2, 3, 4, 5, 6, 6)),
    list(c(0, 0, 1, 1, 2), c(0, 1, 2, 2, 2, 3)))
  for (cs in cases) for (side in c("two.sided", "greater", "less")) {
    t <- ks_exact_test(cs[[1]], cs[[2]], alternative = side)
    expect_equal(t$p.value, brute(cs[[1]], cs[[2]], side), tolerance = 1e-13,
                 label = paste(side, deparse(cs)))
    expect_match(t$method, "ties handled")
  }
})

test_that("tied tails of larger samples equal exact path counts", {
  f <- fixture("smirnov-tails.csv")
  f <- f[nzchar(f$runs), ]
  for (k in seq_len(nrow(f))) {
    m <- as.numeric(f$m[k]); n <- as.numeric(f$n[k])
    ends <- seq_len(m + n) %in% cumsum(as.integer(strsplit(f$runs[k], " ")[[1]]))
    got <- kelvo:::smirnov_tails(as.numeric(f$r[k]), m, n, f$side[k], ends)
    expect_lt(rel_err(got[["leave"]], as.numeric(f$leave[k])), 2e-14)
    expect_lt(rel_err(got[["stay"]], as.numeric(f$stay[k])), 2e-14)
  }
})

test_that("one-sample tails equal exact rational values, both tails, every side", {
  f <- fixture("kolmogorov-tails.csv")
  d <- ratio(f$d); n <- as.numeric(f$n)
  for (alt in c("greater", "less", "two.sided")) {
    rows <- if (alt == "two.sided") f$side == "two.sided" else f$side == "one.sided"
    up <- mapply(pkolmogorov_exact, d[rows], n[rows], alt, MoreArgs = list(lower.tail = FALSE))
    low <- mapply(pkolmogorov_exact, d[rows], n[rows], alt, MoreArgs = list(lower.tail = TRUE))
    want_up <- as.numeric(f$upper[rows])
    # relative accuracy down to 1e-300; below that the value is as small
    tiny <- want_up < 1e-300
    # (measured: below 1e-14, and 2e-14 for the lower tails of the matrix
    # method and of one-sided statistics near 0)
    expect_lt(max(rel_err(up[!tiny], want_up[!tiny])), 3e-14, label = alt)
    expect_true(all(up[tiny] < 1e-300))
    expect_lt(max(rel_err(low, as.numeric(f$lower[rows]))), 5e-14, label = alt)
  }
  # n = 200 at D = 0.43: far below the Massart bound 2 exp(-2 n d^2)
  p <- pkolmogorov_exact(0.43, 200, lower.tail = FALSE)
  expect_equal(p, as.numeric(f$upper[f$n == "200" & f$d == "43/100" & f$side == "two.sided"]),
               tolerance = 1e-13)
  expect_lt(p, 2 * exp(-2 * 200 * 0.43^2) / 30)
})

test_that("the upper tail of the limit equals the other series at high precision", {
  f <- fixture("limit-tail.csv")
  x <- as.numeric(f$x)
  got <- pkolmogorov_limit(x, lower.tail = FALSE)
  expect_lt(max(rel_err(got, as.numeric(f$upper))), 1e-13)
  expect_identical(pkolmogorov_limit(c(-1, 0, Inf, NA, 40), lower.tail = FALSE),
                   c(1, 1, 0, NA, 0))
})

test_that("the support's edges are exact in both tails", {
  for (alt in c("two.sided", "greater")) {
    expect_identical(pkolmogorov_exact(c(-1, 0, 1, 2), 5, alt, lower.tail = FALSE),
                     c(1, 1, 0, 0))
    expect_identical(psmirnov_exact(c(-1, 0, 1.5), 3, 4, alt, lower.tail = FALSE), c(1, 1, 0))
  }
  expect_identical(pkolmogorov_exact(0.1, 5, lower.tail = FALSE), 1)  # below 1/(2n)
})

test_that("the exact tests: statistics, alternatives and worked p-values", {
  # one sample of size 1 at u: D = max(u, 1 - u), P(D >= d) = 2 (1 - d);
  # D+ = 1 - u and D- = u, each with P(. >= d) = 1 - d
  t1 <- ks_exact_test(0.3, "punif")
  expect_s3_class(t1, "htest")
  expect_identical(names(t1$statistic), "D")
  expect_equal(unname(t1$statistic), 0.7)
  expect_equal(t1$p.value, 0.6)
  tg <- ks_exact_test(0.3, punif, alternative = "greater")
  expect_identical(names(tg$statistic), "D^+")
  expect_equal(c(unname(tg$statistic), tg$p.value), c(0.7, 0.3))
  tl <- ks_exact_test(0.3, punif, alternative = "less")
  expect_equal(c(unname(tl$statistic), tl$p.value), c(0.3, 0.7))
  expect_identical(tl$alternative, "less")
  # two samples fully separated, x below: F_x lies above F_y ("greater")
  t2 <- ks_exact_test(1:3, 11:14)
  expect_equal(unname(t2$statistic), 1)
  expect_equal(t2$p.value, 2 / choose(7, 3))
  expect_match(t2$method, "two-sample")
  expect_equal(ks_exact_test(1:3, 11:14, alternative = "greater")$p.value, 1 / choose(7, 3))
  expect_equal(ks_exact_test(1:3, 11:14, alternative = "less")$p.value, 1)
  expect_equal(ks_exact_test(11:13, 1:4, alternative = "less")$p.value, 1 / choose(7, 3))
  t3 <- ks_exact_test(c(0.1, 0.5, 0.9), punif, alternative = "two.sided")
  expect_equal(unname(t3$statistic),
               max(c(1:3 / 3 - c(0.1, 0.5, 0.9), c(0.1, 0.5, 0.9) - 0:2 / 3)))
  expect_equal(t3$p.value, pkolmogorov_exact(unname(t3$statistic), 3, lower.tail = FALSE))
  # parameters of the distribution function pass through
  t4 <- ks_exact_test(c(1.2, 2.5, 3.1), "pnorm", mean = 2)
  expect_equal(t4$statistic, ks_exact_test(c(1.2, 2.5, 3.1) - 2, "pnorm")$statistic)
  expect_warning(ks_exact_test(c(0.2, 0.5, 0.5), "punif"), "ties in `x`")
})

test_that("large samples: the method says when an approximation was used", {
  set.seed(3)
  x <- rnorm(1e5)
  t <- ks_exact_test(x, "pnorm")
  expect_match(t$method, "^Approximate")
  # the approximation stays within the bounds of the exact one-sided tails
  p <- kelvo:::smirnov_upper(unname(t$statistic), 1e5)
  expect_true(t$p.value >= 2 * p - p^2 && t$p.value <= 2 * p)
  expect_match(ks_exact_test(x, "pnorm", alternative = "less")$method, "^Exact")
  # where both exist they agree closely (the accuracy is measured in bench)
  y <- rnorm(400)
  exact <- ks_exact_test(y, "pnorm")
  approx <- ks_exact_test(y, "pnorm", exact = FALSE)
  expect_match(approx$method, "^Approximate")
  expect_equal(approx$p.value, exact$p.value, tolerance = 0.02)
  t2 <- ks_exact_test(rnorm(3e5), rnorm(7e5))
  expect_match(t2$method, "^Asymptotic")
  expect_true(t2$p.value > 0 && t2$p.value <= 1)
  expect_match(ks_exact_test(1:10, 5:20, exact = FALSE)$method, "^Asymptotic")
  one <- ks_exact_test(y, "pnorm", alternative = "greater", exact = FALSE)
  expect_match(one$method, "^Asymptotic")
  expect_equal(one$p.value, ks_exact_test(y, "pnorm", alternative = "greater")$p.value,
               tolerance = 0.05)
  # forcing the exact p-value where it is slow says how long it will take
  expect_message(kelvo:::decide_exact(TRUE, 90), "about 90 seconds")
  expect_silent(kelvo:::decide_exact(TRUE, 0.5))
})

test_that("the KS functions reject what they cannot use, naming the argument", {
  expect_error(pkolmogorov_exact("a", 5), "`q` must be a numeric vector")
  expect_error(pkolmogorov_exact(0.5, 0), "`n` must be a single whole number in \\[1")
  expect_error(psmirnov_exact(0.5, 3, 2.5), "`n` must be a single whole number; got 2.5")
  expect_error(pkolmogorov_limit(1, tol = 0), "`tol` must be a single number in \\(0, 1\\)")
  expect_error(pkolmogorov_exact(0.5, 5, lower.tail = NA), "`lower.tail` must be TRUE or FALSE")
  expect_error(psmirnov_exact(0.5, 5, 5, alternative = "both"), "`alternative` must be one of")
  expect_error(ks_exact_test(c(1, NA), "pnorm"), "`x` must be a numeric vector without NA")
  expect_error(ks_exact_test(1:3, list()), "`y` must be a numeric vector, a distribution function")
  expect_error(ks_exact_test(1:3, c("a", "b")), "`y` must be .*; got a character vector of length 2")
  expect_error(ks_exact_test(1:3, "no_such_cdf"), "`y` .*\"no_such_cdf\", which is not a function")
  expect_error(ks_exact_test(1:3, 4:6, alternative = "up"), "`alternative` must be one of")
  expect_error(ks_exact_test(1:3, 4:6, exact = "yes"), "`exact` must be TRUE or FALSE")
  # not a distribution function: a density, values outside [0, 1], wrong length
  set.seed(4)
  x <- rnorm(20)
  expect_error(ks_exact_test(x, dnorm), "`y` must be a distribution function.*a density")
  expect_error(ks_exact_test(x, function(v) v), "`y` must be a distribution function.*got -")
  expect_error(ks_exact_test(x, function(v) 0.5), "returning a double vector of length 1")
  # the error is raised from the user's call
  f <- function() ks_exact_test(1:3, "no_such_cdf")
  expect_identical(tryCatch(f(), error = function(e) conditionCall(e))[[1]], quote(ks_exact_test))
})
