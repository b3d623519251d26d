# The R functions for the Kolmogorov-Smirnov distributions and tests.
#
# Oracles: exact rational tails printed by the generator scripts under
# oracles/ and stored in fixtures/ (two samples: integer path counts; one
# sample: Steck's determinant in integer arithmetic; the limit: the other
# series of K in high-precision decimal arithmetic); brute-force enumeration
# of all label orders of small tied samples; and closed forms for worked
# cases.

fixture <- function(name) {
  utils::read.csv(test_path("fixtures", name), colClasses = "character")
}
ratio <- function(s) vapply(s, function(x) eval(parse(text = x)), 0, USE.NAMES = FALSE)

# Relative error, with 0 against 0 as exact.
rel_err <- function(got, want) ifelse(got == want, 0, abs(got / want - 1))

kv <- asNamespace("kelvo")

test_that("the distribution functions keep names, shapes and NA; the entry points agree", {
  q <- c(a = 0.1, b = 0.274, c = NA, d = 0.5)
  p <- pkolmogorov_exact(q, 10)
  expect_identical(names(p), names(q))
  expect_true(is.na(p[["c"]]))
  # the two-sided lower tails: the matrix method of the one-sample entry
  # point is a different exact method, the two-sample one's bits are kept
  expect_equal(p[["b"]], kcall("pKolmogorov2x", 0.274, 10L), tolerance = 1e-15)
  expect_equal(pkolmogorov_exact(0.03, 500), kcall("pKolmogorov2x", 0.03, 500L), tolerance = 1e-14)
  expect_bits(psmirnov_exact(0.5, 4, 6), kcall("pSmirnov2x", 0.5, 4L, 6L))
  expect_identical(dim(pkolmogorov_limit(matrix(c(0.5, 1, 1.5, 2), 2))), c(2L, 2L))
  expect_identical(dim(pkolmogorov_exact(matrix(c(0.3, 0.5, NA, 0.7), 2), 5, lower.tail = FALSE)),
                   c(2L, 2L))
  expect_equal(pkolmogorov_exact(0.75, 1L), 0.5)
  up <- psmirnov_exact(c(x = 0.3, y = NA), 4, 6, lower.tail = FALSE)
  expect_identical(names(up), c("x", "y"))
  expect_true(is.na(up[["y"]]))
  # a missing statistic of any type is NA, as documented
  for (f in list(function(q) pkolmogorov_exact(q, 10), function(q) psmirnov_exact(q, 3, 4),
                 function(q) pkolmogorov_limit(q), function(q) pkolmogorov_exact(q, 10, "less"))) {
    expect_identical(f(NA), NA_real_)
    expect_identical(f(c(NA, NA)), c(NA_real_, NA_real_))
  }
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

test_that("exchanging the samples exchanges the one-sided statistics", {
  q <- c(0.05, 0.2, 0.45, 0.8)
  for (sz in list(c(7, 12), c(40, 25), c(300, 17))) {
    m <- sz[1]; n <- sz[2]
    for (tail in c(TRUE, FALSE)) {
      expect_identical(psmirnov_exact(q, m, n, "greater", lower.tail = tail),
                       psmirnov_exact(q, n, m, "less", lower.tail = tail))
    }
    expect_identical(psmirnov_exact(q, m, n, lower.tail = FALSE),
                     psmirnov_exact(q, n, m, lower.tail = FALSE))
  }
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
    list(c(0, 0, 1, 1, 2), c(0, 1, 2, 2, 2, 3)),
    list(c(2, 2, 2, 2), c(1, 2, 2, 3, 3, 3, 3, 4, 4)))  # equal sizes would take the
  for (cs in cases) for (side in c("two.sided", "greater", "less")) {  # reflection without ties
    t <- ks_exact_test(cs[[1]], cs[[2]], alternative = side)
    expect_equal(t$p.value, brute(cs[[1]], cs[[2]], side), tolerance = 1e-13,
                 label = paste(side, deparse(cs)))
    expect_match(t$method, "ties handled")
  }
  t <- ks_exact_test(c(1, 2, 2, 4), c(2, 3, 4, 4))  # equal sizes with ties
  expect_equal(t$p.value, brute(c(1, 2, 2, 4), c(2, 3, 4, 4), "two.sided"), tolerance = 1e-13)
})

test_that("tied tails of larger samples equal exact path counts", {
  f <- fixture("smirnov-tails.csv")
  f <- f[nzchar(f$runs), ]
  for (k in seq_len(nrow(f))) {
    m <- as.numeric(f$m[k]); n <- as.numeric(f$n[k])
    runs <- as.integer(strsplit(f$runs[k], " ")[[1]])
    ends <- as.integer(seq_len(m + n) %in% cumsum(runs))
    for (lower in c(TRUE, FALSE)) {
      got <- kv$smirnov_tails(as.numeric(f$r[k]), m, n, f$side[k], lower, ends, max(runs),
                              quote(f()))
      want <- as.numeric(if (lower) f$stay[k] else f$leave[k])
      expect_lt(rel_err(got, want), 2e-14)
    }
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
    # (measured: below 1e-15 for the upper tails, 2.2e-15 for the lower
    # ones; the tolerances leave room for other libms)
    expect_lt(max(rel_err(up[!tiny], want_up[!tiny])), 5e-15, label = alt)
    expect_true(all(up[tiny] < 1e-300))
    expect_lt(max(rel_err(low, as.numeric(f$lower[rows]))), 1e-14, label = alt)
  }
  # n = 200 at D = 0.43: far below the Massart bound 2 exp(-2 n d^2)
  p <- pkolmogorov_exact(0.43, 200, lower.tail = FALSE)
  expect_equal(p, as.numeric(f$upper[f$n == "200" & f$d == "43/100" & f$side == "two.sided"]),
               tolerance = 1e-13)
  expect_lt(p, 2 * exp(-2 * 200 * 0.43^2) / 30)
})

test_that("every kernel of the engine gives the same bits", {
  # the widest vector kernel the processor runs against the plain loops
  one <- function(q, n, alt, lower, plain) {
    .Call(kv$C_kolmogorov_tails$address, q, n, alt, lower, plain)
  }
  for (cs in list(c(1000, 3 / 64), c(333, 0.09), c(50, 0.2), c(7, 0.4))) {
    q <- cs[2] * c(0.8, 1, 1.3)
    for (lower in c(TRUE, FALSE)) {
      expect_bits(one(q, cs[1], 0L, lower, TRUE), one(q, cs[1], 0L, lower, FALSE))
    }
  }
  two <- function(r, m, n, side, ends, plain) {
    .Call(kv$C_smirnov_tails$address, r, m, n, side, FALSE, ends, plain)
  }
  set.seed(8)
  ends <- as.integer(runif(900) < 0.6)
  ends[900] <- 1L
  for (side in 0:2) {
    expect_bits(two(c(2e4, 9e4), 300, 600, side, NULL, TRUE),
                two(c(2e4, 9e4), 300, 600, side, NULL, FALSE))
    expect_bits(two(c(2e4, 9e4), 300, 600, side, ends, TRUE),
                two(c(2e4, 9e4), 300, 600, side, ends, FALSE))
  }
})

test_that("the limit equals the other series at high precision in both tails", {
  f <- fixture("limit-tail.csv")
  x <- as.numeric(f$x)
  # (measured: below 3e-16; tol does not coarsen it)
  for (tol in c(1e-6, 0.5)) {
    expect_lt(max(rel_err(pkolmogorov_limit(x, tol, lower.tail = FALSE), as.numeric(f$upper))),
              2e-15)
    expect_lt(max(rel_err(pkolmogorov_limit(x, tol), as.numeric(f$lower))), 2e-15)
  }
  # the case that missed its tolerance, and a tail as far out as a change
  # test's p-value
  expect_equal(pkolmogorov_limit(0.99), 0.71912616077445, tolerance = 1e-13)
  expect_equal(pkolmogorov_limit(13.2, lower.tail = FALSE), 9.080064677448871e-152,
               tolerance = 1e-14)
  expect_identical(pkolmogorov_limit(c(-1, 0, Inf, NA, 40), lower.tail = FALSE),
                   c(1, 1, 0, NA, 0))
  expect_identical(pkolmogorov_limit(c(-1, 0, Inf, NA, 40)), c(0, 0, 1, NA, 1))
})

test_that("the support's edges and tiny statistics are exact in both tails", {
  for (alt in c("two.sided", "greater")) {
    expect_identical(pkolmogorov_exact(c(-1, 0, 1, 2), 5, alt, lower.tail = FALSE),
                     c(1, 1, 0, 0))
    expect_identical(psmirnov_exact(c(-1, 0, 1.5), 3, 4, alt, lower.tail = FALSE), c(1, 1, 0))
  }
  expect_identical(pkolmogorov_exact(0.1, 5, lower.tail = FALSE), 1)  # below 1/(2n)
  # infinite statistics, in every function and both tails
  for (alt in c("two.sided", "greater")) {
    expect_identical(pkolmogorov_exact(c(-Inf, Inf), 10, alt), c(0, 1))
    expect_identical(pkolmogorov_exact(c(-Inf, Inf), 10, alt, lower.tail = FALSE), c(1, 0))
    expect_identical(psmirnov_exact(c(-Inf, Inf), 5, 7, alt), c(0, 1))
    expect_identical(psmirnov_exact(c(-Inf, Inf), 5, 7, alt, lower.tail = FALSE), c(1, 0))
    expect_identical(psmirnov_exact(c(-Inf, Inf), 6, 6, alt, lower.tail = FALSE), c(1, 0))
  }
  q <- c(-Inf, 1e-300, 0.03, 30, 1e300, Inf)
  expect_identical(pkolmogorov_limit(q), c(0, 0, 0, 1, 1, 1))
  expect_identical(pkolmogorov_limit(q, lower.tail = FALSE), c(1, 1, 1, 0, 0, 0))
  # one value: P(D+ < q) = q and P(D+ >= q) = 1 - q, down to the smallest q
  q <- c(1e-16, 5e-17, 1e-300, 0.3, 0.75)
  expect_equal(pkolmogorov_exact(q, 1, "greater"), q, tolerance = 1e-15)
  expect_equal(pkolmogorov_exact(q, 1, "less", lower.tail = FALSE), 1 - q, tolerance = 1e-15)
  # below 1/n only the term j = n of the alternating sum is left:
  # P(D+_n < q) = q (1 + q)^(n - 1)
  for (cs in list(c(3, 1e-12), c(5, 0.1), c(40, 0.02), c(1000, 1e-5))) {
    n <- cs[1]; q <- cs[2]
    expect_equal(pkolmogorov_exact(q, n, "greater"), q * exp((n - 1) * log1p(q)), tolerance = 1e-14)
  }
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
  expect_identical(t2$data.name, "1:3 and 11:14")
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
  # equal probabilities at distinct values: not a continuous distribution
  expect_warning(ks_exact_test(c(0.21, 0.27, 0.5), function(v) floor(v * 10) / 10),
                 "discrete distribution")
})

test_that("large samples: exact where it is cheap, else an approximation it names", {
  set.seed(3)
  # n = 10^4 is exact (a few milliseconds); n = 10^6 would take seconds
  x <- rnorm(1e4)
  expect_match(ks_exact_test(x, "pnorm")$method, "^Exact")
  y <- rnorm(1e6)
  t <- ks_exact_test(y, "pnorm")
  expect_match(t$method, "^Approximate")
  # the approximation stays within the bounds of the exact one-sided tails
  p <- kv$smirnov_upper(unname(t$statistic), 1e6)
  expect_true(t$p.value >= 2 * p - p^2 && t$p.value <= 2 * p)
  expect_match(ks_exact_test(y, "pnorm", alternative = "less")$method, "^Exact")
  # where both exist they agree closely (the accuracy is measured in bench)
  z <- rnorm(400)
  exact <- ks_exact_test(z, "pnorm")
  approx <- ks_exact_test(z, "pnorm", exact = FALSE)
  expect_match(approx$method, "^Approximate")
  expect_equal(approx$p.value, exact$p.value, tolerance = 0.02)
  t2 <- ks_exact_test(rnorm(3e5), rnorm(7e5))
  expect_match(t2$method, "^Asymptotic")
  expect_true(t2$p.value > 0 && t2$p.value <= 1)
  expect_match(ks_exact_test(1:10, 5:20, exact = FALSE)$method, "^Asymptotic")
  one <- ks_exact_test(z, "pnorm", alternative = "greater", exact = FALSE)
  expect_match(one$method, "^Asymptotic")
  expect_equal(one$p.value, ks_exact_test(z, "pnorm", alternative = "greater")$p.value,
               tolerance = 0.05)
  # forcing the exact p-value where it is slow says how long it will take
  expect_message(kv$decide_exact(TRUE, 90), "about 90 seconds")
  expect_silent(kv$decide_exact(TRUE, 0.5))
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
  expect_error(ks_exact_test(1:3),
               "`y` must be a second sample, or a distribution function.*got nothing")
  # a step function is not a continuous distribution function
  expect_error(ks_exact_test(1:5, ecdf(c(2, 4, 6))),
               "`y` must be a continuous distribution.*an ecdf\\(\\)")
  expect_error(ks_exact_test(1:5, stepfun(1:3, c(0, 0.2, 0.6, 1))), "got a step function")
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

test_that("exact computations past their limits are refused at once, from the user's call", {
  cases <- list(
    list(quote(pkolmogorov_exact(1e-4, 1e9, lower.tail = FALSE)), "about .* hours"),
    list(quote(pkolmogorov_exact(1e-4, 1e9)), "about .* hours"),
    list(quote(psmirnov_exact(0.01, 1e9, 1e9 - 1)), "GiB of memory \\(at most 1.0 GiB\\)"),
    list(quote(psmirnov_exact(0.1, 3e8, 2e9, "greater", lower.tail = FALSE)), "GiB of memory"),
    # equal sizes where the reflection sums do not apply: the walk would run
    list(quote(psmirnov_exact(1e-5, 1e9, 1e9, lower.tail = FALSE)), "GiB of memory"))
  for (cs in cases) {
    started <- proc.time()[["elapsed"]]
    e <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), cs[[2]])
    expect_identical(conditionCall(e)[[1]], cs[[1]][[1]])
    expect_lt(proc.time()[["elapsed"]] - started, 2)
  }
  # where the exact value is 0 or 1 to double precision, size is no obstacle
  expect_identical(pkolmogorov_exact(0.5, 1e9, lower.tail = FALSE), 0)
  expect_identical(pkolmogorov_exact(0.5, 1e9), 1)
})

test_that("a long exact tail keeps its memory small and stops at a time limit", {
  # in a child process, which reports its peak memory: these sizes once
  # filled the machine
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- paste(
    "suppressMessages(library(kelvo));",
    "calls <- list(quote(psmirnov_exact(0.5, 4, 1e9, alternative = 'greater')),",
    "  quote(psmirnov_exact(0.5, 4, .Machine$integer.max, alternative = 'greater')),",
    "  quote(psmirnov_exact(0.5, 1e9, 6)),",
    "  quote(pkolmogorov_exact(5e-4, 2e7, lower.tail = FALSE)));",
    "for (cl in calls) { setTimeLimit(elapsed = 1, transient = TRUE);",
    "  r <- tryCatch(eval(cl), error = function(e) conditionMessage(e)); setTimeLimit();",
    "  cat(grepl('time limit', r), '\\n') };",
    "hwm <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE);",
    "cat(as.numeric(gsub('[^0-9]', '', hwm)), '\\n')")
  skip_if_not(file.exists("/proc/self/status"), "no /proc on this platform")
  out <- system2(rscript, c("-e", shQuote(code)), stdout = TRUE, stderr = FALSE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(trimws(out[1:4]), rep("TRUE", 4))
  expect_lt(as.numeric(out[5]) / 1024, 1024)  # peak resident memory in MiB
})

test_that("a time limit stops the two-sample statistic of long samples", {
  x <- sin(seq_len(1e7))
  y <- cos(seq_len(1e7))
  setTimeLimit(elapsed = 0.1, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  expect_error(ks_exact_test(x, y, exact = FALSE), "time limit")
})
