# The tuning of the robust filters, and the pass the fit object
# (new_kelvo_arima) runs to clean the differenced series: one robust filter
# pass of a centred series under a stationary ARMA model, through the AR
# entry points of the first library. robust_filter() runs the state-space
# filter instead (state-space.R), which needs no stand-in.
#
# Why not the ARMA entry point: its prediction uses the autoregressive
# coefficients alone, so for a model with a moving-average part its residuals
# are not the model's one-step prediction errors. Instead a model with an MA
# part is filtered as the autoregression of order K whose coefficients are
# the Durbin-Levinson (best linear) predictor of order K computed from the
# model's own autocovariances. Started from the model's stationary
# covariance, that filter is the exact Kalman filter of the ARMA model for
# the first K steps (the AR(K) process has the same autocovariances up to
# lag K, so the same joint law for any K + 1 consecutive values); afterwards
# it predicts from the last K values, which differs from the full-past
# predictor by terms of the size of the partial autocorrelations beyond lag
# K. K grows until those fall below `pacf_tol`, up to n - 1 (then the filter
# is exact throughout) and `max_order`.
#
# A pass is split in two: filter_plan() turns the model into the arguments
# the entry point takes, run_filter_plan() makes the call.

# Tuning constants of the psi and of the residual scale, in one list.
filter_tuning <- function(k1 = 2, k2 = 3, c1 = 4.5, c2 = 3,
                          consistency = tau_consistency(c2),
                          psi = psi_coefficients(k1, k2)) {
  list(psi = unname(psi), k1 = k1, k2 = k2, c1 = c1, c2 = c2,
       consistency = consistency)
}

# The AR(K) stand-in for an ARMA model (see above): the last partial
# autocorrelation, the order K - 1 coefficients and their innovation variance
# (what the AR entry point takes), and the autocovariances at lags 0..K - 1.
#
# The partial autocorrelations of an invertible ARMA model decay in the end
# like rho^k, rho the largest modulus of the inverse MA roots, so the
# recursion first runs to half again the order where rho^k reaches
# `pacf_tol`, plus a margin, and goes on to K only if they have not settled
# by then (the fits call this hundreds of times, and each order costs an R
# step).
ar_stand_in <- function(ar, ma, sigma2, n, pacf_tol = 1e-10, max_order = 200L) {
  K <- max(1L, min(n - 1L, max_order))
  rho <- inverse_root_modulus(c(1, ma))
  guess <- if (rho > 0 && rho < 1) ceiling(1.5 * log(pacf_tol) / log(rho)) else K
  margin <- length(ar) + length(ma) + 20L
  first <- min(K, guess + margin)
  g <- arma_autocovariances(ar, ma, sigma2, K + 1L)
  dl <- durbin_levinson(g, first)
  big <- which(abs(dl$pacf) >= pacf_tol)
  if (first < K && length(big) && max(big) > first - margin) {
    dl <- durbin_levinson(g, K)
    big <- which(abs(dl$pacf) >= pacf_tol)
  }
  # shortest order beyond which the partial autocorrelations stay negligible
  k <- min(length(dl$pacf), max(1L, if (length(big)) max(big) else 1L, length(ar)))
  list(order = k, prev = if (k > 1L) dl$orders[[k - 1L]] else numeric(),
       alpha = dl$pacf[k], v_prev = dl$v[k], gamma = g[seq_len(k)],
       v = dl$v[seq_len(k + 1L)])
}

# What the entry point is called with, for a model (ar, ma, sigma2) and a
# series of n values. `gamma` (autocovariances at lags 0..p - 1 that start
# the state covariance) is for pure autoregressions; NULL takes the model's.
#
# - filterinit2 takes the AR(1) coefficient and the MARGINAL variance
#   gamma(0), from which it derives both the start variance and the
#   innovation variance (1 - phi^2) gamma(0). So it serves only when the
#   start is the model's own; a user's gamma goes through filter2.
# - filter2 runs AR(p) as AR(p - 1) extended by one partial
#   autocorrelation alpha (one Durbin-Levinson step): it takes alpha, the
#   square root of the AR(p - 1) innovation variance and the AR(p - 1)
#   coefficients, and forms the AR(p) coefficients and the innovation
#   variance (1 - alpha^2) v(p - 1) itself. Undoing that step gives them.
#
# Also kept, when the start is the model's own: the Durbin-Levinson
# innovation variances of orders 0..K (the fit's prediction scales of the
# first steps), which come almost free with the autocovariances.
filter_plan <- function(ar, ma, sigma2, n, gamma = NULL) {
  p <- length(ar)
  # white noise: an AR(1) with coefficient 0 predicts 0 with variance sigma2
  if (p + length(ma) == 0L) { ar <- 0; p <- 1L }
  if (length(ma) == 0L && p == 1L && is.null(gamma)) {
    marginal <- sigma2 / (1 - ar * ar)
    return(list(entry = "filterinit2", phi = ar, marginal_variance = marginal,
                gamma = marginal, order = 1L))
  }
  s <- if (length(ma) == 0L) {
    alpha <- ar[p]
    s <- list(order = p, alpha = alpha, prev = dl_step_down(ar),
              v_prev = sigma2 / (1 - alpha^2))
    if (is.null(gamma)) {
      # one lag more than the start needs gives the innovation variances of
      # the first steps as well
      g <- arma_autocovariances(ar, ma, sigma2, p + 1L)
      s$gamma <- g[seq_len(p)]
      s$v <- durbin_levinson(g, p)$v
    } else {
      s$gamma <- gamma[seq_len(p)]
    }
    s
  } else {
    ar_stand_in(ar, ma, sigma2, n)
  }
  list(entry = "filter2", alpha = s$alpha, innovation_sd_prev = sqrt(s$v_prev),
       prev = s$prev, gamma = s$gamma, order = s$order, innovation_variances = s$v)
}

run_filter_plan <- function(y, plan, tuning) {
  n <- length(y)
  a <- tuning$psi
  buf <- c(y, numeric(n + 1L))
  out <- if (plan$entry == "filterinit2") {
    .Call("filterinit2", buf, plan$phi, a[1], a[2], a[3], a[4], tuning$k1,
          tuning$k2, tuning$c1, tuning$c2, tuning$consistency,
          plan$marginal_variance, PACKAGE = "kelvo")
  } else {
    .Call("filter2", buf, plan$alpha, plan$innovation_sd_prev, plan$prev,
          a[1], a[2], a[3], a[4], tuning$k1, tuning$k2, tuning$c1, tuning$c2,
          tuning$consistency, plan$gamma, PACKAGE = "kelvo")
  }
  list(filtered = out[seq_len(n)], residuals = out[n + 1L + seq_len(n)],
       scale = out[n + 1L], order = plan$order)
}
