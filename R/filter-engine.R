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
# the first K steps (the AR(K) process has the same autocovariances up to
# lag K, so the same joint law for any K + 1 consecutive values); afterwards
# it predicts from the last K values, which differs from the full-past
# predictor by terms of the size of the partial autocorrelations beyond lag
# K. K grows until those fall below `pacf_tol`, up to n - 1 (then the filter
# is exact throughout) and `max_order`.
#
# A pass is split in two: filter_plan() turns the model into the arguments
# the entry point takes (and the state-space model it runs, which
# prediction_scales() needs), run_filter_plan() makes the call.

# Tuning constants of the psi and of the residual scale, in one list.
filter_tuning <- function(k1 = 2, k2 = 3, c1 = 4.5, c2 = 3,
                          consistency = tau_consistency(c2)) {
  list(psi = unname(psi_coefficients(k1, k2)), k1 = k1, k2 = k2, c1 = c1,
       c2 = c2, consistency = consistency)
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
# Also kept: the state-space model the call runs (row 0 `f0` of its companion
# matrix, innovation variance `q`, start autocovariances `gamma`) as the entry
# point forms them, for prediction_scales(); and, when the start is the
# model's own, the Durbin-Levinson innovation variances of orders 0..K (the
# fit's prediction scales of the first steps), which come almost free with
# the autocovariances.
filter_plan <- function(ar, ma, sigma2, n, gamma = NULL) {
  p <- length(ar)
  # white noise: an AR(1) with coefficient 0 predicts 0 with variance sigma2
  if (p + length(ma) == 0L) { ar <- 0; p <- 1L }
  if (length(ma) == 0L && p == 1L && is.null(gamma)) {
    marginal <- sigma2 / (1 - ar * ar)
    return(list(entry = "filterinit2", phi = ar, marginal_variance = marginal,
                f0 = ar, q = (1 - ar * ar) * marginal, gamma = marginal,
                order = 1L))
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
  innovation_sd_prev <- sqrt(s$v_prev)
  list(entry = "filter2", alpha = s$alpha, innovation_sd_prev = innovation_sd_prev,
       prev = s$prev, f0 = dl_step_up(s$prev, s$alpha),
       q = (1 - s$alpha * s$alpha) * (innovation_sd_prev * innovation_sd_prev),
       gamma = s$gamma, order = s$order, innovation_variances = s$v)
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

# One pass. y: a plain double vector, centred. Returns the filtered values,
# the prediction residuals, their tau scale and the AR order the filter ran.
filter_engine <- function(y, ar, ma, sigma2, tuning, gamma = NULL) {
  run_filter_plan(y, filter_plan(ar, ma, sigma2, length(y), gamma), tuning)
}

# psi(u) / u for the filter's psi, with its limit 1 at u = 0 (vectorised).
psi_weight <- function(u, tuning) {
  v <- abs(u)
  a <- tuning$psi
  w <- (a[1] + v * (a[2] + v * (a[3] + v * a[4]))) / v
  w[v < tuning$k1] <- 1
  w[v >= tuning$k2] <- 0
  w
}

# The prediction scale sqrt(M_t) of every step of a pass, given the pass's
# residuals r: the filter's own variance recursion (M = F P F' + q e1 e1',
# P = M - m m' psi(u) / (u M[1, 1]) with u = r / sqrt(M[1, 1])), whose
# weights depend on the data only through the residuals.
#
# The recursion is run in R only where it can change. M >= q, so a residual
# below k1 sqrt(q) is certainly in the identity zone; after d consecutive
# identity steps the whole state (the last d values) has been observed, so
# P = 0 and M = q e1 e1'. The scale is therefore sqrt(q) except from the
# start and from each residual beyond k1 sqrt(q) (a "restart") until d steps
# after the last restart closer than d steps to the one before.
#
# An isolated restart at c (no other within d steps) has a closed form: with
# P = 0 before it and weight w at c, only the value x_c is uncertain, with
# variance kappa = q (1 - w). The observation at c + i carries
# f0[i] x_c + (the innovation at c + i) about it, so by Bayes for one normal
# mean the prediction variance at c + i is
#   q + f0[i]^2 / (1 / kappa + sum(f0[1:(i - 1)]^2) / q),  i = 1..d,
# which is computed for all isolated restarts at once. Clusters of restarts
# run the recursion step by step, on the values whose errors are still
# uncertain only (see cluster_scales()).
prediction_scales <- function(plan, r, tuning) {
  n <- length(r)
  f0 <- plan$f0
  d <- length(f0)
  q <- plan$q
  s <- rep(sqrt(q), n)
  # steps from t on, until d identity steps in a row have followed `through`;
  # the scales of those steps, which go into s in one assignment (assigning
  # into s from inside would copy it at every step)
  run <- function(t, P, through = t) {
    streak <- 0L
    out <- numeric()
    while (t <= n && (streak < d || t <= through)) {
      if (d == 1L) {
        M <- P * (f0 * f0) + q
        m <- M
      } else {
        a <- drop(f0 %*% P)
        M <- matrix(0, d, d)
        M[1, 1] <- sum(a * f0) + q
        M[1, -1] <- M[-1, 1] <- a[-d]
        M[-1, -1] <- P[-d, -d]
        m <- M[, 1]
      }
      st <- sqrt(M[1])
      out[length(out) + 1L] <- st
      u <- r[t] / st
      streak <- if (isTRUE(abs(u) < tuning$k1)) streak + 1L else 0L
      P <- M - tcrossprod(m) * (psi_weight(u, tuning) / M[1])
      t <- t + 1L
    }
    out
  }
  # a zero start covariance (a state known exactly) starts like a restart
  head <- if (all(plan$gamma[seq_len(d)] == 0)) {
    cluster_scales(1L, 1L, r, f0, q, tuning)
  } else {
    run(1L, stats::toeplitz(plan$gamma[seq_len(d)]))
  }
  s[seq_along(head)] <- head
  t <- length(head) + 1L
  restarts <- which(abs(r) >= tuning$k1 * sqrt(q))
  restarts <- restarts[restarts >= t]
  if (!length(restarts)) return(s)
  gap <- diff(restarts)
  cluster <- cumsum(c(TRUE, gap > d))
  size <- tabulate(cluster)
  lone <- size[cluster] == 1L
  first <- c(TRUE, gap > d)
  from <- restarts[first & !lone]
  through <- restarts[c(gap > d, TRUE) & !lone]
  if (d == 1L) {
    s <- scalar_cluster_scales(s, from, through, r, f0, q, tuning)
  } else if (d <= 8L) {
    s <- small_cluster_scales(s, from, through, r, f0, q, tuning)
  } else {
    for (k in seq_along(from)) {
      v <- cluster_scales(from[k], through[k], r, f0, q, tuning)
      s[from[k] - 1L + seq_along(v)] <- v
    }
  }
  c <- restarts[lone]
  if (length(c)) {
    w <- psi_weight(r[c] / sqrt(q), tuning)
    precision <- 1 / (q * (1 - w))
    seen <- c(0, cumsum(f0^2)[-d]) / q
    for (i in seq_len(d)) {
      at <- c + i
      keep <- at <= n
      s[at[keep]] <- sqrt(q + f0[i]^2 / (precision[keep] + seen[i]))
    }
  }
  s
}

# The scales from a restart at `from` (the state known exactly before it)
# until d steps after the last restart `through` and after the last step
# outside the identity zone. The error of a value observed in the identity
# zone is zero for good, so the state covariance lives on the values of the
# window that were not: `times` (most recent first) and their covariance C.
# With g = f0[t - times], the prediction variance is M = g' C g + q and the
# new value's covariance with them C g; the step's weight w keeps the new
# value with variance M (1 - w) and covariances (1 - w) C g, and conditions
# C to C - (C g)(C g)' w / M. A value leaves when it leaves the window. Each
# step costs O(k^2) for the k uncertain values, not O(d^2).
cluster_scales <- function(from, through, r, f0, q, tuning) {
  n <- length(r)
  d <- length(f0)
  k1 <- tuning$k1
  times <- integer()
  k <- 0L
  C <- matrix(0, 0, 0)
  out <- numeric()
  t <- from
  while (t <= n && (k || t <= through)) {
    # the oldest value (last in `times`) leaves first
    while (k && times[k] < t - d) {
      k <- k - 1L
      times <- times[seq_len(k)]
      C <- C[seq_len(k), seq_len(k), drop = FALSE]
    }
    if (k == 1L) {   # the common case, in scalars
      g <- f0[t - times]
      Cg <- C[1] * g
      M <- g * Cg + q
    } else {
      g <- f0[t - times]
      Cg <- drop(C %*% g)
      M <- sum(g * Cg) + q
    }
    st <- sqrt(M)
    out[length(out) + 1L] <- st
    u <- r[t] / st
    if (isTRUE(abs(u) < k1)) {
      if (k) C <- C - tcrossprod(Cg) / M
    } else {
      w <- psi_weight(u, tuning)
      C <- rbind(c(M * (1 - w), Cg * (1 - w)),
                 cbind(Cg * (1 - w), C - tcrossprod(Cg) * (w / M)))
      times <- c(t, times)
      k <- k + 1L
    }
    t <- t + 1L
  }
  out
}

# With a state of one value the recursion is scalar (M = f0^2 P + q,
# P = M (1 - w)), and a cluster ends one step after its last restart, so
# all clusters run side by side, one step of each at a time.
scalar_cluster_scales <- function(s, from, through, r, f0, q, tuning) {
  n <- length(r)
  if (!length(from)) return(s)
  last <- pmin(through + 1L, n)
  P <- numeric(length(from))
  for (j in 0:max(last - from)) {
    live <- from + j <= last
    at <- from[live] + j
    M <- f0 * f0 * P[live] + q
    st <- sqrt(M)
    s[at] <- st
    P[live] <- M * (1 - psi_weight(r[at] / st, tuning))
  }
  s
}

# A small state: all clusters side by side too, each with its full d x d
# covariance (cluster c's P[c, , ]), each run to d steps after its last
# restart (the recursion is exact beyond the point where P returns to 0, so
# running on does no harm), in chunks that keep the arrays small.
small_cluster_scales <- function(s, from, through, r, f0, q, tuning) {
  n <- length(r)
  d <- length(f0)
  chunk <- max(1L, 2^20 %/% (d * d))
  for (start in seq(1L, length(from), by = chunk)) {
    k <- start:min(length(from), start + chunk - 1L)
    s <- small_cluster_chunk(s, from[k], pmin(through[k] + d, n), r, f0, q, tuning)
  }
  s
}

small_cluster_chunk <- function(s, from, last, r, f0, q, tuning) {
  d <- length(f0)
  nc <- length(from)
  P <- array(0, c(nc, d, d))
  rows <- rep(seq_len(d), d)
  cols <- rep(seq_len(d), each = d)
  for (j in 0:max(last - from)) {
    live <- which(from + j <= last)
    nl <- length(live)
    at <- from[live] + j
    Pl <- P[live, , , drop = FALSE]
    a <- matrix(0, nl, d)
    for (i in seq_len(d)) a <- a + f0[i] * Pl[, i, ]
    M <- array(0, c(nl, d, d))
    M[, 1, 1] <- drop(a %*% f0) + q
    M[, 1, -1] <- a[, -d]
    M[, -1, 1] <- a[, -d]
    M[, -1, -1] <- Pl[, -d, -d]
    m <- matrix(M[, , 1], nl, d)
    st <- sqrt(M[, 1, 1])
    s[at] <- st
    w <- psi_weight(r[at] / st, tuning) / M[, 1, 1]
    P[live, , ] <- M - array(m[, rows] * m[, cols] * w, c(nl, d, d))
  }
  s
}
