# The algebra of ARMA models, in one place: polynomial products and the
# expansion of seasonal polynomials, the differencing polynomial, the
# Durbin-Levinson step-up and step-down between partial autocorrelations and
# coefficients, exact autocovariances, the MA(infinity) and AR(infinity)
# weights, and root checks.
#
# Conventions throughout, as in stats::arima: the model is
#   phi(B) x_t = theta(B) e_t,  phi(z) = 1 - ar[1] z - ... - ar[p] z^p,
#                               theta(z) = 1 + ma[1] z + ... + ma[q] z^q,
# `ar` and `ma` are the coefficient vectors without the leading 1, and a
# polynomial is the vector of all its coefficients, the constant first.
# Nothing here checks its arguments: callers do.

# ---------------------------------------------------------------------------
# Polynomials

# The product of two polynomials (full coefficient vectors). Each coefficient
# of the product accumulates its terms in ascending order of the first
# factor's powers.
poly_mul <- function(a, b) {
  out <- numeric(length(a) + length(b) - 1L)
  for (i in seq_along(a)) {
    k <- i - 1L + seq_along(b)
    out[k] <- out[k] + a[i] * b
  }
  out
}

# The vector without its trailing zeros (a polynomial's degree made exact).
trim_zeros <- function(v) {
  while (length(v) && v[length(v)] == 0) v <- v[-length(v)]
  v
}

# Coefficients at lags s, 2 s, ...: a polynomial in B^s written in B.
seasonal_lags <- function(v, s) {
  out <- numeric(length(v) * s)
  out[seq_along(v) * s] <- v
  out
}

# The product of (1 - ar(B))(1 - sar(B^s)) and of (1 + ma(B))(1 + sma(B^s)),
# as the plain AR and MA coefficient vectors of the stationary ARMA model
# (signs as in stats::arima: ar with a minus, ma with a plus), for named
# coefficients `coef` of an ARIMA(p, d, q)(P, D, Q)[s] model.
expand_arima <- function(coef, order, seasonal) {
  p <- order[1]; q <- order[3]; P <- seasonal$order[1]; Q <- seasonal$order[3]
  s <- if (P + Q > 0) seasonal$period else 1
  take <- function(prefix, k) if (k) unname(coef[paste0(prefix, seq_len(k))]) else numeric()
  # (1 - a(B)) (1 - b(B)) = 1 - [a + b - a * b]: the product of the full
  # polynomials, read back without the leading 1
  times <- function(a, b, sign) sign * poly_mul(c(1, sign * a), c(1, sign * b))[-1]
  list(ar = trim_zeros(times(take("ar", p), seasonal_lags(take("sar", P), s), -1)),
       ma = trim_zeros(times(take("ma", q), seasonal_lags(take("sma", Q), s), 1)))
}

# (1 - B)^d (1 - B^s)^D, with its leading 1.
difference_polynomial <- function(d, D, s) {
  out <- 1
  for (i in seq_len(d)) out <- poly_mul(out, c(1, -1))
  for (i in seq_len(D)) out <- poly_mul(out, c(1, numeric(s - 1L), -1))
  out
}

# The coefficients delta of y_t = delta[1] y_{t-1} + ... + w_t, w the
# differenced series (the `Delta` of stats::makeARIMA).
differencing_coefficients <- function(d, D, s) -difference_polynomial(d, D, s)[-1]

# ---------------------------------------------------------------------------
# Durbin-Levinson: partial autocorrelations and coefficients

# One step up: the AR(k) coefficients from the AR(k - 1) coefficients `phi`
# and the k-th partial autocorrelation `a`,
#   phi_j^(k) = phi_j^(k-1) - a phi_{k-j}^(k-1),  phi_k^(k) = a.
# The reversal is an index vector, not rev(): a search runs this on every pass.
dl_step_up <- function(phi, a) {
  k <- length(phi)
  c(phi - a * phi[k + 1L - seq_len(k)], a)
}

# One step down, the inverse: the AR(k - 1) coefficients from the AR(k)
# coefficients `phi`, whose last one is the k-th partial autocorrelation
# (which must not be +-1).
dl_step_down <- function(phi) {
  k <- length(phi)
  a <- phi[k]
  head <- phi[-k]
  (head + a * head[k - seq_len(k - 1L)]) / (1 - a * a)
}

# Partial autocorrelations to coefficients, all the way up.
pacf_to_coef <- function(a) {
  phi <- numeric()
  for (ak in a) phi <- dl_step_up(phi, ak)
  phi
}

# Coefficients to partial autocorrelations, all the way down; NULL for a
# model that is not stationary (some |a_k| >= 1, or a non-finite value:
# an AR polynomial has all its roots outside the unit circle exactly when
# every partial autocorrelation lies inside (-1, 1)).
coef_to_pacf <- function(phi) {
  p <- length(phi)
  a <- numeric(p)
  for (k in rev(seq_len(p))) {
    ak <- phi[k]
    if (!is.finite(ak) || abs(ak) >= 1) return(NULL)
    a[k] <- ak
    phi <- dl_step_down(phi)
  }
  a
}

# The recursion of the AR model's autocorrelations along the step-up: from
# the AR(k - 1) model (coefficients `phi`, autocorrelations `rho` at lags
# 0..k-1, normalised innovation variance `shrink` = prod(1 - a_i^2)) to the
# AR(k) model with k-th partial autocorrelation `a`. The new lag is
#   rho_k = a shrink + sum_j phi_j rho_{k-j}
# (the definition of a as the normalised prediction error of lag k).
dl_extend <- function(model, a) {
  k <- length(model$rho)
  rho_k <- a * model$shrink + if (k > 1L) sum(model$phi * model$rho[k:2]) else 0
  list(phi = dl_step_up(model$phi, a), rho = c(model$rho, rho_k),
       shrink = model$shrink * (1 - a * a))
}

# The AR(0) model that dl_extend starts from.
dl_white_noise <- function() list(phi = numeric(), rho = 1, shrink = 1)

# Autocorrelations at lags 0..p of the AR(p) model with partial
# autocorrelations a.
acf_of_pacf <- function(a) {
  model <- dl_white_noise()
  for (ak in a) model <- dl_extend(model, ak)
  model$rho
}

# The classical recursion on autocovariances g[1..K+1] (lags 0..K): the
# coefficients of every order (`orders`; `phi` and `prev` those of orders K
# and K - 1), the partial autocorrelations and the innovation variances
# v[1..K+1] (orders 0..K) of the best linear predictors (Brockwell and
# Davis, 1991, section 5.2).
durbin_levinson <- function(g, K) {
  phi <- numeric()
  orders <- vector("list", K)
  v <- numeric(K + 1L)
  pacf <- numeric(K)
  v[1] <- g[1]
  for (k in seq_len(K)) {
    back <- k - seq_len(k - 1L)          # k - 1, ..., 1
    a <- (g[k + 1L] - sum(phi * g[back + 1L])) / v[k]
    phi <- c(phi - a * phi[back], a)
    orders[[k]] <- phi
    pacf[k] <- a
    v[k + 1L] <- v[k] * (1 - a * a)
  }
  list(phi = phi, prev = if (K > 1L) orders[[K - 1L]] else numeric(),
       pacf = pacf, v = v, orders = orders)
}

# ---------------------------------------------------------------------------
# Autocovariances and the infinite forms

# Autocovariances at lags 0..(lags - 1) of the stationary ARMA model, exact
# (finite sums, no truncated series): with U the AR part alone, x = theta(B) U
# and gamma_x(h) = sum_{k=-q}^{q} c_|k| gamma_U(h + k), c the autocovariances
# of the MA coefficients; gamma_U from the partial autocorrelations (the
# step-up gives its autocorrelations to lag p, Yule-Walker the later ones,
# and gamma_U(0) = sigma2 / prod(1 - a_k^2)). Compiled, as the filter's start
# uses the same routine; an AR part that is not stationary is an error.
# (C_...$address: see state-space.R.)
arma_autocovariances <- function(ar, ma, sigma2, lags) {
  .Call(C_arma_acvf$address, as.double(ar), as.double(ma), as.double(sigma2),
        as.double(lags))
}

# psi_1..psi_lags of the MA(infinity) form x_t = e_t + sum_j psi_j e_{t-j}:
# the power series of theta(z) / phi(z).
psi_weights <- function(ar, ma, lags) stats::ARMAtoMA(ar = ar, ma = ma, lag.max = lags)

# pi_1..pi_lags of the AR(infinity) form x_t = sum_j pi_j x_{t-j} + e_t:
# minus the power series of phi(z) / theta(z) (the MA weights of the model
# with the roles of the polynomials exchanged).
pi_weights <- function(ar, ma, lags) -stats::ARMAtoMA(ar = -ma, ma = -ar, lag.max = lags)

# ---------------------------------------------------------------------------
# Roots

# The largest modulus of the inverse roots of a polynomial (full
# coefficients): the rate at which the weights of its inverse decay; 0 for a
# constant.
inverse_root_modulus <- function(poly) max(1 / Mod(polyroot(trim_zeros(poly))), 0)

# Are all roots of the polynomial outside the circle of radius 1 + margin?
roots_outside <- function(poly, margin = 0) {
  poly <- trim_zeros(poly)
  length(poly) <= 1L || all(Mod(polyroot(poly)) > 1 + margin)
}
