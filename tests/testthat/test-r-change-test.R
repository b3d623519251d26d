# change_test: the statistic against brute-force pair counts, the tails
# against the limit's own formulas, the permutation p-value against
# enumeration, the shift against the median of all differences, the
# interval for the time against the closed form of the symmetric case,
# invariance under the unit of the data, and the behaviour users rely on.

test_that("the statistic is the pair balance over sqrt(n) times the rank sd, in every direction", {
  x <- c(3.1, 0.4, 2.2, 2.2, 5.0, 4.1, 6.3, 4.1, 7.7, 5.5)
  n <- length(x)
  r <- rank(x)
  # later greater minus later smaller, halved, for every split, by pairs
  s <- vapply(1:(n - 1), function(j) sum(sign(outer(x[(j + 1):n], x[1:j], "-"))) / 2, 0)
  sd_n <- sqrt(n * var(r))
  cases <- list(two.sided = abs(s), greater = s, less = -s)
  for (alt in names(cases)) {
    ct <- change_test(x, alternative = alt, dependence = "none")
    stat <- max(cases[[alt]]) / sd_n
    expect_equal(unname(ct$statistic), stat, info = alt)
    expect_identical(ct$split, which.max(cases[[alt]]), info = alt)
    # the limit's upper tail at the boundary-corrected statistic
    q <- stat + 0.5825971579390106 / sqrt(n)
    p <- if (stat <= 0) 1 else if (alt == "two.sided") {
      2 * sum((-1)^(0:99) * exp(-2 * (1:100)^2 * q^2))
    } else exp(-2 * q^2)
    expect_equal(ct$p.value, p, tolerance = 1e-12, info = alt)
    expect_identical(ct$alternative, alt)
  }
  expect_s3_class(ct, "htest")
  # the shift: the median of every later-minus-earlier difference across it
  k <- change_test(x, dependence = "none")$split
  expect_equal(unname(change_test(x)$estimate), median(outer(x[(k + 1):n], x[1:k], "-")))
  # a rise is "greater": small there, large the other way
  set.seed(3)
  up <- c(rnorm(40), rnorm(40, 1.5))
  expect_lt(change_test(up, alternative = "greater")$p.value, 1e-4)
  expect_gt(change_test(up, alternative = "less")$p.value, 0.5)
})

test_that("p-values far out are the upper tail itself, not 0", {
  set.seed(1)
  x <- c(rnorm(500), rnorm(500, 3))
  ct <- change_test(x, dependence = "none")
  q <- unname(ct$statistic) + 0.5825971579390106 / sqrt(1000)
  # the first term of the alternating series dominates by exp(-6 q^2)
  expect_equal(ct$p.value, 2 * exp(-2 * q^2), tolerance = 1e-12)
  expect_gt(ct$p.value, 0)
  expect_lt(ct$p.value, 1e-100)
})

test_that("the shift and its interval are order statistics of all differences", {
  set.seed(4)
  cases <- list(c(rnorm(60), rnorm(41, 2)), c(round(rnorm(70)), round(rnorm(90, 1))),
                c(rnorm(150, 0, 3), rnorm(20)))
  for (x in cases) {
    ct <- change_test(x, dependence = "none", conf.level = 0.9)
    k <- ct$split
    d <- sort(outer(x[-(1:k)], x[1:k], "-"))
    N <- length(d)
    c_lo <- floor(N / 2 - qnorm(0.95) * sqrt(N * (length(x) + 1) / 12))
    expect_identical(unname(ct$estimate), median(d))
    expect_identical(as.vector(ct$conf.int), d[c(c_lo, N + 1 - c_lo)])
  }
  # the selection itself, at every rank of a small tied case, and with
  # infinite values (two equal infinities differ by 0)
  a <- c(1, 1, 2, 5, 5, 5, 9, -Inf, Inf)
  b <- c(0, 2, 2, 3, 7, 7, Inf, Inf)
  d <- sort(outer(b, a, function(u, v) ifelse(u == v, 0, u - v)))
  expect_identical(vapply(seq_along(d), function(k) kelvo:::difference_order_stat(a, b, k), 0), d)
  # samples large enough for the sampled pivots, with and without ties,
  # the shorter one on either side
  set.seed(6)
  for (sizes in list(c(600, 700), c(900, 400), c(3500, 2900))) for (digits in c(1, 8)) {
    a <- round(rnorm(sizes[1]), digits)
    b <- round(rexp(sizes[2]), digits)
    d <- sort(outer(b, a, "-"))
    for (k in c(1, 1000, length(d) / 2, length(d) - 7, length(d))) {
      expect_identical(kelvo:::difference_order_stat(a, b, k, and_next = TRUE),
                       d[pmin(k + 0:1, length(d))], info = paste(sizes, digits, k))
    }
  }
})

test_that("the exact p-value is the share of all orderings, the random one close", {
  x <- c(0.3, 1.9, -0.4, 2.8, 3.3, 2.1, 4.0)
  n <- length(x)
  stat <- function(r, f) max(f(cumsum(r - (n + 1) / 2)[-n]))
  # all 5040 orderings by brute force, independent of the package's generator
  perms <- as.matrix(expand.grid(rep(list(1:n), n)))
  perms <- perms[apply(perms, 1, function(p) length(unique(p)) == n), ]
  for (alt in c("two.sided", "less")) {
    f <- if (alt == "two.sided") abs else identity
    all_stats <- apply(perms, 1, function(p) stat(rank(x)[p], f))
    expected <- mean(all_stats >= stat(rank(x), f) - 1e-9)
    expect_equal(change_test(x, alternative = alt, dependence = "none", exact = TRUE)$p.value,
                 expected, info = alt)
  }
  set.seed(9)
  y <- c(rnorm(15), rnorm(15, 1))
  p_exact <- change_test(y, dependence = "none", exact = TRUE, B = 20000)$p.value
  expect_lt(abs(p_exact - change_test(y, dependence = "none")$p.value), 0.02)
})

test_that("the interval for the time: the symmetric case's closed form, and the Nile", {
  # the place V of the maximum of W(s) - |s|: with u = 4 s it is Bai's
  # (1994) W(u) - |u| / 2, whose V has a closed distribution function
  bai <- function(x) 1 + sqrt(x / (2 * pi)) * exp(-x / 8) - (x + 5) / 2 * pnorm(-sqrt(x) / 2) +
    1.5 * exp(x) * pnorm(-1.5 * sqrt(x))
  for (t in c(0, 0.1, 1, 5)) {
    expect_equal(kelvo:::argmax_upper_tail(t, 1), 1 - bai(4 * t), tolerance = 1e-7, info = t)
  }
  # the maximum lies right of the change when the right-hand one (rate 2)
  # beats the left-hand one (rate 2 r): with probability r / (1 + r)
  for (r in c(0.2, 3)) expect_equal(kelvo:::argmax_upper_tail(0, r), r / (1 + r), tolerance = 1e-12)
  for (m in c("wilcoxon", "hodges-lehmann")) for (dep in c("ar1", "none", "hac")) {
    ct <- change_test(Nile, method = m, dependence = dep)
    expect_identical(ct$time, 1898, info = paste(m, dep))
    expect_lt(ct$p.value, 0.01)
    expect_true(ct$time.int[1] <= 1898 && 1898 <= ct$time.int[2])
    expect_true(ct$conf.int[1] < ct$estimate && ct$estimate < ct$conf.int[2])
    expect_identical(unname(ct$estimate), -260)
  }
  expect_output(print(change_test(Nile)), "change after 1898; 95% interval 18")
  expect_match(change_test(Nile)$method, "AR\\(1\\)")
  # a clear step: a narrow interval around it; no change at all: every split
  step <- c(rep(0, 30), rep(2, 20)) + rep(c(0.1, -0.1), 25)
  at <- change_test(step)$split.int
  expect_true(at[1] <= 30 && 30 <= at[2] && diff(at) <= 4)
  expect_identical(change_test(rep(3, 12))$split.int, c(1L, 11L))
})

test_that("dependence: AR(1) noise gets a larger variance, the Bartlett option its bandwidth", {
  set.seed(2)
  x <- arima.sim(list(ar = 0.7), 300)
  a <- change_test(x)
  expect_identical(a$dependence$type, "ar1")
  expect_true(a$dependence$rho.corrected > a$dependence$rho)
  expect_gt(a$p.value, change_test(x, dependence = "none")$p.value)
  expect_match(change_test(x, dependence = "hac")$method, "Bartlett")
  # a bandwidth of 1 keeps lag 0 only: the variance of the ranks about their mean
  b1 <- change_test(x, dependence = "hac", bandwidth = 1)
  n <- length(x)
  expect_equal(unname(b1$statistic),
               unname(change_test(x, dependence = "none")$statistic) * sqrt(n / (n - 1)))
  # a negative autocorrelation shrinks the variance by at most 18%
  alt <- rep(c(-1, 1), 50) + seq(0, 0.01, length.out = 100)
  expect_identical(change_test(alt)$dependence$rho.corrected, -0.1)
})

test_that("robust: outliers, tiny data, constant, tied and infinite series", {
  hits <- vapply(1:40, function(seed) {
    set.seed(seed)
    y <- c(rnorm(50), rnorm(50, 1))
    y[1] <- 6
    c(w = change_test(y)$split, h = change_test(y, method = "hodges-lehmann")$split)
  }, c(0, 0))
  expect_true(all(rowMeans(abs(hits - 50) <= 10) > 0.8))
  # one extreme value fakes no change: the Hodges-Lehmann statistic is
  # bounded, whatever the value and wherever it is
  set.seed(5)
  z <- rnorm(200)
  for (at in c(1, 2, 199, 200)) {
    stats <- vapply(c(1e3, 1e6, 1e300), function(big) {
      w <- z
      w[at] <- big
      ct <- change_test(w, method = "hodges-lehmann", dependence = "none")
      expect_gt(ct$p.value, 0.05)
      unname(ct$statistic)
    }, 0)
    expect_identical(stats[1], stats[3], info = at)
  }
  z[1] <- 1e6
  expect_gt(hl_splits(z)$split, 5L)
  # tiny data: a finite statistic, about that of the data at unit scale
  tiny <- change_test(z * 1e-310, method = "hodges-lehmann")
  expect_true(is.finite(tiny$statistic))
  expect_equal(unname(tiny$statistic), unname(change_test(z, method = "hodges-lehmann")$statistic),
               tolerance = 0.05)
  # a clean step: found by both methods
  step <- c(rep(0, 30), rep(2, 20))
  for (m in c("wilcoxon", "hodges-lehmann")) {
    ct <- change_test(step, method = m, dependence = "none")
    expect_identical(ct$split, 30L, info = m)
    expect_lt(ct$p.value, 1e-6)
    expect_identical(unname(ct$estimate), 2)
  }
  for (flat in list(rep(3, 12), rep(Inf, 100))) {
    const <- change_test(flat)
    expect_identical(const$p.value, 1)
    expect_identical(unname(const$estimate), 0)
  }
  set.seed(5)
  expect_gt(change_test(rpois(200, 1))$p.value, 0.01)
  expect_identical(change_test(c(a = 1, b = 2, c = 8, d = 9, e = 8), dependence = "none")$time.label, "b")
  if (requireNamespace("zoo", quietly = TRUE)) {
    z <- zoo::zoo(as.vector(Nile), as.Date(sprintf("%d-01-01", 1871:1970)))
    zt <- change_test(z)
    expect_identical(zt$time, as.Date("1898-01-01"))
    expect_s3_class(zt$time.int, "Date")
  }
})

test_that("the unit of the data changes nothing but the shift's unit", {
  set.seed(13)
  x <- c(rnorm(60), rnorm(50, 1.2)) + rep(c(0.5, 0, -0.5, 0), length.out = 110)
  for (m in c("wilcoxon", "hodges-lehmann")) for (season in c(1, 4)) {
    ref <- change_test(x, method = m, season = season)
    for (a in c(1e-250, 1e-100, 1, 1e100, 1e250, 1e307, -1e100)) {
      b <- 3 * min(abs(a), 1e300)
      ct <- change_test(a * x + b, method = m, season = season)
      info <- paste(m, season, a)
      expect_equal(ct$p.value, ref$p.value, tolerance = 1e-8, info = info)
      expect_equal(ct$statistic, ref$statistic, tolerance = 1e-8, info = info)
      expect_identical(ct$split, ref$split, info = info)
      expect_identical(ct$split.int, ref$split.int, info = info)
      # a negative unit turns the interval round
      expect_equal(ct$estimate / a, ref$estimate, tolerance = 1e-8, info = info)
      expect_equal(sort(as.vector(ct$conf.int) / a), as.vector(ref$conf.int), tolerance = 1e-8, info = info)
    }
  }
})

test_that("seasonal series: the months' profile is removed by default", {
  drivers <- log(Seatbelts[, "drivers"])
  ct <- change_test(drivers)
  expect_identical(length(ct$season), 12L)
  expect_match(ct$method, "seasonal medians removed \\(season 12\\)")
  # after the oil crisis the law: the later stretch shows the 1983 change
  late <- change_test(window(drivers, 1976))
  expect_true(late$time.int[1] <= 1983 && 1983 <= late$time.int[2] + 1 / 12)
  expect_lt(late$p.value, 0.001)
  expect_null(change_test(drivers, season = 1)$season)
  # a plain vector takes season as the number of values in a cycle
  wave <- rep(c(3, -3, 1, -1), 30) + c(rep(0, 60), rep(0.8, 60))
  expect_identical(change_test(wave, season = 4, dependence = "none")$split, 60L)
  expect_gt(change_test(wave, season = 1, dependence = "none")$p.value, 0.01)
})

test_that("change_test rejects what it cannot use, naming the call and the argument", {
  f <- function() change_test("a")
  e <- tryCatch(f(), error = identity)
  expect_identical(conditionCall(e)[[1]], quote(change_test))
  bad <- list(
    list(quote(change_test(1:3)), "`x` must be a numeric vector of length at least 4"),
    list(quote(change_test(c(1, NA, 3, 4))), "`x` must be a numeric vector without NA"),
    list(quote(change_test(c(1, Inf, 3, 4), method = "hodges-lehmann")), "`x` must be .*finite"),
    list(quote(change_test(Nile, dependence = "auto")), "`dependence` must be one of \"ar1\", \"none\", \"hac\"; got \"auto\""),
    list(quote(change_test(Nile, alternative = "up")), "`alternative` must be one of"),
    list(quote(change_test(Nile, dependence = "ar1", exact = TRUE)), "`dependence` must be \"none\" with exact = TRUE.*got \"ar1\""),
    list(quote(change_test(Nile, conf.level = 1)), "`conf.level` must be"),
    list(quote(change_test(Nile, dependence = "hac", bandwidth = 0.5)), "`bandwidth` must be"),
    list(quote(change_test(Nile, bandwidth = 5, dependence = "none")),
         "`bandwidth` must be NULL unless dependence = \"hac\".*got 5"),
    list(quote(change_test(Nile, season = 0)), "`season` must be a single whole number in \\[1, 50\\]; got 0"),
    list(quote(change_test(Nile, season = "month")), "`season` must be a single whole number; got a character"),
    list(quote(change_test(numeric(3001), method = "hodges-lehmann")), "at most 3000 values"))
  for (b in bad) {
    e <- tryCatch(eval(b[[1]]), error = identity)
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), b[[2]], info = deparse(b[[1]]))
    expect_identical(conditionCall(e), b[[1]], info = deparse(b[[1]]))
  }
})

test_that("a time limit stops a long test", {
  x <- rnorm(1e7)
  setTimeLimit(elapsed = 0.2, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  expect_error(change_test(x), "time limit")
})
