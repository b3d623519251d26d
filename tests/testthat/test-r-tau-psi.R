test_that("tau_scale returns what the entry point computes", {
  x <- c(a = 1, b = 2, c = 3, d = 4, e = 100)
  expect_bits(tau_scale(x, consistency = 1), kcall("scaleTau2", unname(x), 4.5, 3, 1))
  expect_bits(tau_scale(1:10), kcall("scaleTau2", as.double(1:10), 4.5, 3, tau_consistency(3)))
  expect_bits(tau_scale(ts(c(5, 1, 4, 1, 5, 9)), c1 = 3, c2 = 2),
              kcall("scaleTau2", c(5, 1, 4, 1, 5, 9), 3, 2, tau_consistency(2)))
})

test_that("the default divisor makes tau consistent at the normal", {
  set.seed(42)
  z <- rnorm(2e5, mean = 10, sd = 3)
  expect_equal(tau_scale(z), 3, tolerance = 0.01)
  expect_equal(tau_scale(rnorm(2e5), c2 = 2), 1, tolerance = 0.01)
  # the closed form against numerical integration
  b <- 3 * qnorm(0.75)
  integrand <- function(z) pmin(z^2, b^2) * dnorm(z)
  inner <- integrate(integrand, -b, b, rel.tol = 1e-12)$value
  outer <- 2 * b^2 * pnorm(-b)
  expect_equal(tau_consistency(3), inner + outer, tolerance = 1e-10)
})

test_that("tau_scale handles NA as R users expect", {
  expect_identical(tau_scale(c(1, NA, 3, 4)), NA_real_)
  expect_bits(tau_scale(c(1, NA, 3, 4, 10), na.rm = TRUE), tau_scale(c(1, 3, 4, 10)))
})

test_that("psi_coefficients join the identity to zero smoothly", {
  for (k in list(c(2, 3), c(0.5, 4), c(0, 1), c(1.345, 1.5))) {
    a <- psi_coefficients(k[1], k[2])
    p <- function(v) a[[1]] + a[[2]] * v + a[[3]] * v^2 + a[[4]] * v^3
    dp <- function(v) a[[2]] + 2 * a[[3]] * v + 3 * a[[4]] * v^2
    expect_equal(c(p(k[1]), dp(k[1]), p(k[2]), dp(k[2])), c(k[1], 1, 0, 0),
                 tolerance = 1e-9, info = paste(k, collapse = ","))
    # continuity of the full function across both thresholds
    eps <- 1e-7
    expect_equal(smooth_psi(k[1] - eps, k[1], k[2]), smooth_psi(k[1] + eps, k[1], k[2]),
                 tolerance = 1e-5)
    expect_equal(smooth_psi(k[2] - eps, k[1], k[2]), 0, tolerance = 1e-5)
  }
  expect_identical(psi_coefficients(2, 3), c(a0 = -72, a1 = 93, a2 = -38, a3 = 5))
})

test_that("smooth_psi returns what the entry point computes, keeping attributes", {
  x <- ts(c(-4, -2.5, -1, 0, 1.5, 2.2, 3), start = 2000)
  a <- psi_coefficients(2, 3)
  out <- smooth_psi(x)
  expect_bits(out, kcall("smoothpsi2", as.double(x), a[[1]], a[[2]], a[[3]], a[[4]], 2, 3))
  expect_identical(tsp(out), tsp(x))
  expect_identical(smooth_psi(c(u = 1L)), c(u = 1))
})

test_that("the wrappers reject what they cannot use, in the user's call, naming the argument", {
  day <- as.Date("2020-01-01") + 0:2
  cases <- list(
    list(quote(tau_scale("a")), "`x` must be a numeric vector; got a character vector of length 1"),
    list(quote(tau_scale(factor(1:3))), "`x` must be a numeric vector; got a factor"),
    list(quote(tau_scale(day)), "`x` must be a numeric vector; got a Date vector of length 3"),
    list(quote(tau_scale(as.difftime(1:3, units = "mins"))), "`x` must be a numeric vector; got a difftime vector of length 3"),
    list(quote(tau_scale(cbind(a = 1:3, b = 4:6), c1 = day[1])), "`c1` must be a single number; got a Date vector of length 1"),
    list(quote(tau_scale(1:5, c1 = -1)), "`c1` must be a single number in \\(0, Inf\\]; got -1"),
    list(quote(tau_scale(1:5, c2 = NA)), "`c2` must be a single number; got NA"),
    list(quote(tau_scale(1:5, consistency = 1:2)), "`consistency` must be a single number; got an? integer vector of length 2"),
    list(quote(tau_scale(1:5, na.rm = NA)), "`na.rm` must be TRUE or FALSE"),
    list(quote(tau_consistency(0)), "`c2` must be a single number in \\(0, Inf\\]; got 0"),
    list(quote(tau_consistency("3")), "`c2` must be a single number; got a character vector"),
    list(quote(smooth_psi(day)), "`x` must be a numeric vector; got a Date vector of length 3"),
    list(quote(smooth_psi(as.POSIXct("2020-01-01", tz = "UTC") + 1:2)), "`x` must be a numeric vector; got a POSIXct vector of length 2"),
    list(quote(smooth_psi(1, k1 = 3, k2 = 2)), "`k2` must be greater than k1 = 3; got 2"),
    list(quote(smooth_psi(1, coef = 1:3)), "`coef` must be four finite numbers a0, a1, a2, a3; got c\\(1, 2, 3\\)"),
    list(quote(smooth_psi(1, coef = c(Inf, 0, 0, 0))), "`coef` must be four finite numbers a0, a1, a2, a3; got c\\(Inf, 0, 0, 0\\)"),
    list(quote(smooth_psi(1, k1 = 2, k2 = 2.00001)), "`k2` must be far enough from k1 = 2"),
    list(quote(smooth_psi(1, k1 = 1, k2 = 1e200)), "`k2` must be such that the cubic's coefficients are doubles"),
    list(quote(psi_coefficients(-1, 2)), "`k1` must be a single number in \\[0, Inf\\); got -1"),
    list(quote(psi_coefficients(1, 1e200)), "`k2` must be such that the cubic's coefficients are doubles .*; got 1e\\+200"),
    list(quote(psi_coefficients(1e-300, 2e-300)), "`k2` must be such that the cubic's coefficients are doubles"),
    list(quote(psi_coefficients(0, 1e-320)), "`k2` must be such that the cubic's coefficients are doubles"),
    list(quote(psi_accuracy(2, Inf)), "`k2` must be a single number in \\(0, Inf\\); got Inf"),
    list(quote(psi_accuracy(day[1], 3)), "`k1` must be a single number; got a Date vector of length 1")
  )
  expect_refusals(cases)
  # the defaults are formed in the user's call: nothing else is blamed
  w <- tryCatch(smooth_psi(1, k1 = 2, k2 = 2.001), warning = identity)
  expect_identical(conditionCall(w), quote(smooth_psi(1, k1 = 2, k2 = 2.001)))
  expect_true(is.finite(tau_scale(c(1, 2, 4, 8), c2 = Inf)))
})

test_that("tau_scale answers as a robust scale should on awkward data", {
  set.seed(4)
  x <- rnorm(101)
  # far values, infinite or not, weigh nothing and clip: as one value far out
  far <- tau_scale(c(x, 1e6))
  expect_true(is.finite(far))
  for (v in c(Inf, 1e200, .Machine$double.xmax)) {
    expect_bits(tau_scale(c(x, v)), far)
  }
  expect_bits(tau_scale(c(-Inf, x)), tau_scale(c(-1e6, x)))
  # the value by hand: the median and mad of 102 values, weight zero and the
  # clipped contribution for the outlier
  y <- c(x, Inf)
  med <- median(y); s0 <- median(abs(y - med))
  u <- abs(x - med) / (4.5 * s0)
  w <- pmax(1 - u^2, 0)^2
  mu <- sum(w * x) / sum(w)
  want <- s0 * sqrt(mean(c(pmin(((x - mu) / s0)^2, 9), 9)) / tau_consistency(3))
  expect_equal(tau_scale(y), want, tolerance = 1e-14)
  # more than half equal: the raw scale is 0 and so is the limit
  expect_identical(tau_scale(c(5, 5, 5, 5, 1, 9)), 0)
  expect_identical(tau_scale(c(2, 2, 2)), 0)
  expect_identical(tau_scale(c(5, 5, 5, Inf)), 0)
  # undefined when the median or the raw scale is infinite
  expect_true(is.nan(tau_scale(c(Inf, Inf, 1))))
  expect_true(is.nan(tau_scale(c(-Inf, Inf, 1))))
  expect_true(is.nan(tau_scale(numeric())))
  # the entry point keeps its own results
  expect_true(is.nan(kcall("scaleTau2", c(x, Inf), 4.5, 3, 1)))
})

test_that("tau_scale gives one scale per column of a matrix or data frame", {
  set.seed(5)
  m <- cbind(a = rnorm(40), b = rnorm(40, sd = 5), c = c(NA, rnorm(39)))
  expect_identical(tau_scale(m), c(a = tau_scale(m[, 1]), b = tau_scale(m[, 2]), c = NA))
  expect_identical(tau_scale(m, na.rm = TRUE)[["c"]], tau_scale(m[-1, 3]))
  df <- data.frame(u = 1:10, v = (1:10)^2)
  expect_identical(tau_scale(df), c(u = tau_scale(1:10), v = tau_scale((1:10)^2)))
  expect_error(tau_scale(data.frame(u = 1:3, s = letters[1:3])),
               "`x` must be a numeric vector, matrix or data frame of numeric columns; got a character vector of length 3 in column s")
})

test_that("psi_coefficients says how accurate the cubic is, and refuses where it cancels", {
  # psi on the cubic zone against the factored form, which does not cancel
  exact <- function(v, k1, k2) {
    D <- k2 - k1; B <- (k1 + k2) / D^3; A <- -(k1 + 2 * k2) / D^2
    v + (v - k1)^2 * (A + B * (v - k1))
  }
  for (k in list(c(2, 3), c(1, 1.01), c(2, 2.001))) {
    v <- seq(k[1], k[2], length.out = 201)[-201]
    a <- suppressWarnings(psi_coefficients(k[1], k[2]))
    err <- max(abs(smooth_psi(v, k[1], k[2], coef = a) - exact(v, k[1], k[2])))
    expect_lte(err, psi_accuracy(k[1], k[2]))
  }
  expect_lt(psi_accuracy(2, 3), 1e-12)
  expect_silent(psi_coefficients(2, 3))
  expect_warning(psi_coefficients(2, 2.001), "accurate to about")
  expect_error(psi_coefficients(2, 2.0001), "`k2` must be far enough from k1 = 2")
})

test_that("the consistency divisor is accurate from the tiniest clipping bound to none", {
  want <- utils::read.csv(test_path("fixtures", "tau-consistency.csv"), colClasses = "character")
  c2 <- from_bits(want$c2)
  got <- vapply(c2, tau_consistency, 0)
  expect_true(all(abs(got / as.numeric(want$divisor) - 1) <= 4 * .Machine$double.eps),
              info = paste(format(c2), collapse = " "))
  expect_identical(tau_consistency(Inf), 1)
  # below the normal range it underflows gracefully: never negative, and
  # b^2 where that is a double
  tiny <- c(1e-155, 1e-160, 1e-300, 5e-324)
  expect_true(all(vapply(tiny, tau_consistency, 0) >= 0))
  expect_equal(tau_consistency(1e-155), (1e-155 * qnorm(0.75))^2, tolerance = 1e-6)
})

test_that("the careful routine agrees with the entry point to the last bit wherever both apply", {
  set.seed(11)
  data <- list(rnorm(2), rnorm(3), c(1, 2, 2, 3, 9), rnorm(101), round(rnorm(500), 1),
               rexp(5000), rnorm(4097) * 1e-200, rnorm(64) * 1e200)
  for (x in data) for (k in list(c(4.5, 3), c(1.5, 2), c(10, 0.5))) {
    cons <- tau_consistency(k[2])
    plain <- kcall("scaleTau2", x, k[1], k[2], cons)
    expect_true(is.finite(plain))
    expect_bits(.Call(kelvo:::C_tau_scale, x, k[1], k[2], cons, 1, sqrt(cons)), plain)
  }
})

test_that("tau_scale is equivariant from the smallest scales to the largest", {
  set.seed(12)
  x <- c(rnorm(60), 15, -40)
  s <- tau_scale(x)
  for (a in c(1e-250, 1e-100, 1, 1e100, 1e250, -1e100, 1e306)) for (b in c(0, 3.7 * a)) {
    expect_equal(tau_scale(a * x + b), abs(a) * s, tolerance = 1e-8, info = paste(a, b))
  }
  # values at the largest doubles: finite where the scale is
  big <- .Machine$double.xmax
  expect_equal(tau_scale(x * (big / 50)), s * (big / 50), tolerance = 1e-8)
  expect_true(is.finite(tau_scale(c(big, -big, 1, 2, 3))))
  expect_identical(tau_scale(c(x, big)), tau_scale(c(x, Inf)))
})

test_that("psi with thresholds in the data's unit is psi of the standardized data, in that unit", {
  u <- c(seq(-4, 4, by = 0.125), 2.2, -2.7, 1e10, NA)
  ref <- smooth_psi(u)
  for (a in c(1e-140, 1e-100, 1e-10, 1, 1e10, 1e100, 1e140)) {
    got <- smooth_psi(a * u, k1 = 2 * a, k2 = 3 * a) / a
    # the cubic zone rounds at its own accuracy, about 1e-12 here
    expect_equal(got, ref, tolerance = 1e-10, info = paste(a))
    expect_identical(is.na(got), is.na(ref))
  }
})

test_that("tau_scale under extreme tuning constants tends to its limits", {
  set.seed(13)
  x <- rnorm(40)
  med <- median(x)
  s0 <- median(abs(x - med))
  weighted <- function(c1) {
    w <- pmax(1 - (abs(x - med) / (c1 * s0))^2, 0)^2
    sum(w * x) / sum(w)
  }
  # no value within the cut-off: the centre is the median
  expect_equal(tau_scale(x, c1 = 1e-300),
               s0 * sqrt(mean(pmin(((x - med) / s0)^2, 9)) / tau_consistency(3)), tolerance = 1e-14)
  # no clipping: the root mean square deviation from the weighted centre
  mu <- weighted(4.5)
  expect_equal(tau_scale(x, c2 = Inf), sqrt(mean((x - mu)^2)), tolerance = 1e-14)
  expect_identical(tau_scale(x, c2 = 1e200), tau_scale(x, c2 = Inf))
  # everything clipped: the normalized median absolute deviation
  for (c2 in c(1e-20, 1e-160, 1e-300, 5e-324)) {
    expect_equal(tau_scale(x, c2 = c2), s0 / qnorm(0.75), tolerance = 1e-12, info = c2)
  }
  # either side of where the entry point stops being used
  expect_equal(tau_scale(x, c2 = 2^-500 * 1.01), tau_scale(x, c2 = 2^-500 / 1.01), tolerance = 1e-14)
})

test_that("psi's cubic stays accurate for thresholds far from 1, where the coefficients are doubles", {
  unit <- function(v, k1) {  # the factored form for thresholds (k1, 1)
    D <- 1 - k1; B <- (k1 + 1) / D^3; A <- -(k1 + 2) / D^2
    v + (v - k1)^2 * (A + B * (v - k1))
  }
  for (k in list(c(1e-140, 2e-140), c(1e140, 3e140), c(0, 1e150), c(1e-120, 1e-100), c(2e-150, 3e-150))) {
    a <- psi_coefficients(k[1], k[2])
    v <- seq(k[1], k[2], length.out = 101)[-101]
    err <- max(abs(smooth_psi(v, k[1], k[2], coef = a) - k[2] * unit(v / k[2], k[1] / k[2])))
    expect_lte(err, psi_accuracy(k[1], k[2]))
    expect_lt(psi_accuracy(k[1], k[2]), 1e-8 * k[2])
  }
  expect_gte(psi_accuracy(1, 1e200), 1e197)
  expect_identical(psi_accuracy(1e-300, 2e-300), Inf)
})

test_that("a time limit stops the careful tau scale of a long series", {
  x <- c(Inf, sin(seq_len(1e7)))  # the infinite value takes the careful routine
  setTimeLimit(elapsed = 0.1, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  expect_error(tau_scale(x), "time limit")
})
