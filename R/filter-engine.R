# The engine under robust_filter() and the model fits: one robust filter pass
# of a centred series under a stationary ARMA model, through the AR entry
# points. It validates nothing (callers do) and is kept lean, since the fits
# call it hundreds of times.
#
# Why not the ARMA entry point: its prediction uses the autoregressive
# coefficients alone, so for a model with a moving-average part its residuals
# are not the model's one-step prediction errors. Instead a model with an MA
# part is filtered as the autoregression of order K whose coefficients are
# the Durbin-Levinson (best linear) predictor of order K computed from the
# model's own autocovariances. Started from the model's stationary
# covariance, that filter is the exact Kalman filter of the ARMA model for
# the first K steps (every innovation it assumes is the order-K prediction
# error, which is orthogonal to all the data seen so far); afterwards it
# predicts from the last K values, which differs from the full-past predictor
# by terms of the size of the partial autocorrelations beyond lag K. K grows
# until those fall below `pacf_tol`, up to n - 1 (then the filter is exact
# throughout) and `max_order`.

# Tuning constants of the psi and of the residual scale, in one list.
filter_tuning <- function(k1 = 2, k2 = 3, c1 = 4.5, c2 = 3,
                          consistency = tau_consistency(c2)) {
  list(psi = unname(psi_coefficients(k1, k2)), k1 = k1, k2 = k2, c1 = c1,
       c2 = c2, consistency = consistency)
}

# Durbin-Levinson on autocovariances g[1..K+1] (lags 0..K): the coefficients
# of every order are not kept, only those of orders K - 1 and K, the partial
# autocorrelations and the innovation variances v[1..K+1] (orders 0..K).
durbin_levinson <- function(g, K) {
  phi <- numeric()
  prev <- numeric()
  v <- numeric(K + 1L)
  pacf <- numeric(K)
  v[1] <- g[1]
  for (k in seq_len(K)) {
    a <- (g[k + 1L] - sum(phi * g[k:2])) / v[k]
    prev <- phi
    phi <- c(phi - a * rev(phi), a)
    pacf[k] <- a
    v[k + 1L] <- v[k] * (1 - a * a)
  }
  list(phi = phi, prev = prev, pacf = pacf, v = v)
}

# The AR(K) stand-in for an ARMA model (see above): its coefficients, the
# order K - 1 coefficients and innovation variance that the AR entry point
# takes, and the autocovariances at lags 0..K - 1.
ar_stand_in <- function(ar, ma, sigma2, n, pacf_tol = 1e-10, max_order = 200L) {
  K <- max(1L, min(n - 1L, max_order))
  g <- arma_autocovariances(ar, ma, sigma2, K + 1L)
  dl <- durbin_levinson(g, K)
  # shortest order beyond which the partial autocorrelations stay negligible
  big <- which(abs(dl$pacf) >= pacf_tol)
  k <- max(1L, if (length(big)) max(big) else 1L, length(ar))
  if (k < K) dl <- durbin_levinson(g, k)
  list(order = k, prev = dl$prev, alpha = dl$phi[k], v_prev = dl$v[k],
       gamma = g[seq_len(k)])
}

# One pass. y: a plain double vector, centred. Returns the filtered values,
# the prediction residuals, their tau scale and the AR order the filter ran.
filter_engine <- function(y, ar, ma, sigma2, tuning) {
  n <- length(y)
  a <- tuning$psi
  buf <- c(y, numeric(n + 1L))
  p <- length(ar)
  if (length(ma) == 0L && p == 1L) {
    gamma0 <- arma_autocovariances(ar, ma, sigma2, 1L)
    out <- .Call("filterinit2", buf, ar, a[1], a[2], a[3], a[4], tuning$k1,
                 tuning$k2, tuning$c1, tuning$c2, tuning$consistency, gamma0,
                 PACKAGE = "kelvo")
    order <- 1L
  } else {
    if (length(ma) == 0L) {
      # undo the entry point's Durbin-Levinson step: alpha is the last
      # coefficient, and the order p - 1 model and its innovation variance
      # follow from it
      alpha <- ar[p]
      prev <- (ar[-p] + alpha * rev(ar[-p])) / (1 - alpha^2)
      s <- list(order = p, prev = prev, alpha = alpha,
                v_prev = sigma2 / (1 - alpha^2),
                gamma = arma_autocovariances(ar, ma, sigma2, p))
    } else {
      s <- ar_stand_in(ar, ma, sigma2, n)
    }
    out <- .Call("filter2", buf, s$alpha, sqrt(s$v_prev), s$prev, a[1], a[2],
                 a[3], a[4], tuning$k1, tuning$k2, tuning$c1, tuning$c2,
                 tuning$consistency, s$gamma, PACKAGE = "kelvo")
    order <- s$order
  }
  list(filtered = out[seq_len(n)], residuals = out[n + 1L + seq_len(n)],
       scale = out[n + 1L], order = order)
}
