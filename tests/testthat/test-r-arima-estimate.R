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
