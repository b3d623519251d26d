# With the psi made the identity (huge k1 and k2) the AR entry points are the
# classical Kalman filter of the autoregression, started from its stationary
# law, so their residuals are stats::KalmanRun's innovations. KalmanRun
# divides each innovation by its prediction sd in units of sigma; from step
# p + 1 on that sd is exactly 1, and before it is the sd of x[t] given
# x[1..t-1], which Gaussian conditioning on the autocovariance matrix gives.

test_that("filterinit2 and filter2 with the identity psi are the Kalman filter", {
  a <- psi_coefficients(1e10, 2e10)
  models <- list(0.6, -0.95, c(0.5, -0.3), c(1, -0.5), c(0.3, 0.2, -0.1, 0.25),
                 c(1.5, -0.9, 0.2))
  set.seed(9)
  for (phi in models) {
    p <- length(phi)
    n <- 400
    sigma2 <- 2.5
    y <- as.vector(arima.sim(list(ar = phi), n = n, sd = sqrt(sigma2)))
    # autocovariances by the Yule-Walker equations, solved directly
    g <- sigma2 * ARMAacf(ar = phi, lag.max = p) *
      drop(1 / (1 - sum(phi * ARMAacf(ar = phi, lag.max = p)[-1])))
    r <- if (p == 1) {
      out <- kcall("filterinit2", c(y, numeric(n + 1)), phi, a[[1]], a[[2]], a[[3]],
                   a[[4]], 1e10, 2e10, 4.5, 3, 1, g[1])
      out[n + 1 + seq_len(n)]
    } else {
      # AR(p) as AR(p - 1) plus one partial autocorrelation alpha
      alpha <- phi[p]
      prev <- (phi[-p] + alpha * rev(phi[-p])) / (1 - alpha^2)
      out <- kcall("filter2", c(y, numeric(n + 1)), alpha, sqrt(sigma2 / (1 - alpha^2)),
                   prev, a[[1]], a[[2]], a[[3]], a[[4]], 1e10, 2e10, 4.5, 3, 1, g[1:p])
      out[n + 1 + seq_len(n)]
    }
    kr <- KalmanRun(y, makeARIMA(phi, numeric(), numeric(), SSinit = "Rossignol2011"))
    info <- paste(format(phi), collapse = " ")
    later <- (p + 1):n
    expect_equal(r[later], kr$resid[later], tolerance = 1e-12, info = info)
    G <- toeplitz(g[1] * ARMAacf(ar = phi, lag.max = p)[1:p])
    sds <- sqrt(c(G[1, 1], vapply(seq_len(p - 1), function(t) {
      G[t + 1, t + 1] - G[t + 1, 1:t] %*% solve(G[1:t, 1:t], G[1:t, t + 1])
    }, 1)))[1:p]
    expect_equal(r[1:p] / sds * sqrt(sigma2), kr$resid[1:p], tolerance = 1e-12, info = info)
    expect_equal(out[seq_len(n)], y, tolerance = 1e-13, info = info)   # every value kept
  }
})
