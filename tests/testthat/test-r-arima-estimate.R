# The robust estimate's starts.

# Reweighted least squares as R runs it, step by step: .lm.fit(), mad() and
# X %*% b, Huber's weights then the bisquare's.
irls_in_r <- function(y, X) {
  rounds <- function(b, weight) {
    for (i in 1:50) {
      r <- y - drop(X %*% b)
      s <- stats::mad(r)
      if (!(s > 0)) break
      w <- weight(abs(r) / s)
      if (sum(w > 0) <= ncol(X)) break
      f <- stats::.lm.fit(X * sqrt(w), y * sqrt(w))
      if (f$rank < ncol(X)) break
      change <- max(abs(f$coefficients - b))
      b <- f$coefficients
      if (change < 1e-9 * s) break
    }
    b
  }
  b <- rounds(stats::.lm.fit(X, y)$coefficients, function(u) pmin(1, 1.345 / pmax(u, 1e-300)))
  rounds(b, function(u) ifelse(u < 4.685, (1 - (u / 4.685)^2)^2, 0))
}

test_that("the M-regression start is reweighted least squares, to the bit for a location", {
  m_regression <- kelvo:::m_regression
  set.seed(31)
  cases <- expand.grid(n = c(7, 8, 41, 200, 1001), k = 1:3, kind = c("t", "gross", "ties"))
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]; k <- cases$k[i]
    X <- cbind(1, matrix(rnorm(n * (k - 1)), n))
    y <- drop(X %*% seq_len(k)) + rt(n, 3)
    if (cases$kind[i] == "gross") y[sample(n, n %/% 5)] <- 1e4
    if (cases$kind[i] == "ties") y <- round(y)
    # a single column's fitted values are exact products, whatever the
    # BLAS; with more, R's X %*% b rounds as its BLAS does
    if (k == 1) expect_identical(m_regression(y, X), irls_in_r(y, X), label = paste("case", i))
    else expect_equal(m_regression(y, X), irls_in_r(y, X), tolerance = 1e-10, label = paste("case", i))
  }
  # gross errors get no weight: a fifth of the values far off leave the
  # coefficients where the rest put them, where least squares moves them
  n <- 400
  X <- cbind(1, seq_len(n) / n)
  y <- drop(X %*% c(2, -3)) + rnorm(n, sd = 0.1)
  bad <- sample(n, 80)
  y[bad] <- y[bad] + 50
  expect_equal(m_regression(y, X), c(2, -3), tolerance = 0.03)
  expect_gt(abs(stats::.lm.fit(X, y)$coefficients[1] - 2), 5)
  # no more rows than columns: least squares, without reweighting
  expect_equal(m_regression(c(1, 3), cbind(1, c(0, 1))), c(1, 2))
})

# Burg's recursion as R ran it before it went native: R's sum() of the
# vectors of terms, the errors stepped down by vector arithmetic.
burg_in_r <- function(y, p) {
  n <- length(y)
  f <- y[-1]
  b <- y[-n]
  a <- numeric(p)
  for (k in seq_len(p)) {
    den <- sum(f * f + b * b)
    a[k] <- if (den > 0) 2 * sum(f * b) / den else 0
    if (k < p) {
      m <- length(f)
      f_new <- f[-1] - a[k] * b[-1]
      b <- b[-m] - a[k] * f[-m]
      f <- f_new
    }
  }
  phi <- numeric()
  for (k in seq_len(p)) phi <- kelvo:::dl_step_up(phi, a[k])
  phi
}

test_that("Burg's estimate keeps the bits of its R steps, degenerate series included", {
  set.seed(31)
  cases <- list(
    list(y = rnorm(500), p = 10),
    list(y = cumsum(rnorm(3000)), p = 6),
    # terms far apart in size, where the long double sum matters
    list(y = rt(2000, df = 1.5) * 1e100, p = 4),
    list(y = round(rnorm(50)), p = 3),
    # more orders than errors left: the sums run empty and the
    # coefficient is 0
    list(y = c(1, -2, 0.5), p = 5),
    list(y = 4, p = 2),
    list(y = numeric(20), p = 3))
  for (cs in cases) {
    y <- cs$y - mean(cs$y)
    expect_identical(kelvo:::burg_ar(y, cs$p), burg_in_r(y, cs$p))
  }
  expect_identical(kelvo:::burg_ar(rnorm(10), 0), numeric())
})

test_that("the economical searches of long series find the truth", {
  # the single-coefficient search and the start of a many-coefficient one
  # take the long-series path from 1e4 values; with 1% gross outliers the
  # robust stage must find the basin of the coefficients that made the
  # series (its own bias there is up to about 0.06), and the refined fit
  # that starts from it must be within three sampling errors (about 0.01)
  cases <- list(
    list(order = c(0, 1, 1), model = list(order = c(0, 1, 1), ma = -0.4), truth = c(ma1 = -0.4)),
    list(order = c(0, 0, 1), model = list(ma = 0.6), truth = c(ma1 = 0.6)),
    list(order = c(1, 0, 1), model = list(ar = 0.5, ma = 0.4), truth = c(ar1 = 0.5, ma1 = 0.4)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    set.seed(40 + i)
    n <- 10000
    x <- as.numeric(stats::arima.sim(cs$model, n = n))[seq_len(n)]
    bad <- sample(n, n / 100)
    x[bad] <- x[bad] + 5 * stats::sd(diff(x))
    fit <- robust_arima(x, order = cs$order, include.mean = FALSE)
    expect_lt(max(abs(fit$robust_coef[names(cs$truth)] - cs$truth)), 0.1)
    expect_lt(max(abs(fit$coef[names(cs$truth)] - cs$truth)), 0.03)
  }
})
