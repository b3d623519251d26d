# The robust state-space filter of ARIMA models, seen from R: the internal
# interface that robust_filter() and the model fits build on. The work is one
# native pass (src/engine/state-space.cpp, where the model, the filter and
# its exact diffuse start are described); these functions only pack its
# arguments, so that a caller that runs the filter many times (a search over
# coefficients) pays for a .Call and nothing per step.
#
# A model is a plain list (ss_model()):
#   phi, theta  the expanded AR and MA polynomials of the stationary part, in
#               stats::arima's signs (phi(B) = 1 - phi_1 B - ..., theta(B) =
#               1 + theta_1 B + ...), seasonal factors multiplied out;
#   delta       the differencing coefficients, y_t = sum_j delta_j y_{t-j} +
#               w_t (stats::makeARIMA's Delta); numeric() for none;
#   sigma2      the innovation variance.
# The model's series has mean zero: a mean, the trend a drift implies, or
# regression effects xreg %*% beta are taken out by the caller, in R or as
# the `level` of the pass (one value or one per time), which the pass
# subtracts from y and adds back to the filtered values without copying y.
#
# A pass, ss_filter(y, model, tuning, what), returns a list with
#   residuals  v_t = y_t - Z a_t (NA where y is missing or the step was
#              diffuse);
#   sd         sqrt(f_t), the prediction sd (Inf at diffuse steps);
#   std        v_t / sqrt(f_t);
#   filtered   Z a_{t|t} (plus the level): the observation where the psi
#              left it alone, the prediction moved by sqrt(f) psi(u) where it
#              did not, the prediction at a missing value;
#   weights    psi(u) / u (1 in the identity zone, 0 beyond k2; NA where no
#              update was made);
#   diffuse    TRUE at the steps that initialised the levels;
#   changed, outlier  |std| >= k1 (the psi moved the value) and |std| >
#              cutoff, FALSE where std is NA;
#   a, P, P_inf the prediction of the state after the last value, its
#              covariance and its diffuse part (zero once the start is over):
#              what ss_forecast() starts from;
#   tau, tau_raw the tau scale of std and of residuals over the steps used
#              (observed, not diffuse);
#   sum_log_f, sum_sq  sum of log f_t and of std^2 over the same steps, so
#              that -2 log-likelihood = nobs log(2 pi) + sum_log_f + sum_sq
#              with the identity psi (sum_log_f when asked for: it takes a
#              log at every step the covariance moves);
#   nobs, ndiffuse, nmissing, nsteady, noverflow, still_diffuse  counts of
#              the steps (used, diffuse, missing, run in the steady state,
#              finite observations with a residual or filtered value that
#              overflowed), and whether the start ran to the end of the
#              series.
# Only the elements asked for by `what` are filled in (the others are NULL);
# the counts and sum_sq always are. `what` is an integer made once by
# ss_what(), so that a criterion-only call, ss_what("tau") or ss_what("tau",
# "sum_log_f"), allocates nothing per step.
#
# The compiled routines are called as .Call(C_name$address, ...): R CMD
# check takes a registered symbol of the package's second library
# (kelvoengine) for a call into another package, but not the routine's
# registered address, which .Call takes all the same (dontCheck() does not
# count under --as-cran).

# The outputs a pass can compute, as the bits the native routine reads.
ss_outputs <- c(residuals = 1L, sd = 2L, std = 4L, filtered = 8L, weights = 16L,
                diffuse = 32L, state = 64L, tau = 128L, tau_raw = 256L,
                changed = 512L, outlier = 1024L, sum_log_f = 2048L)

# The `what` of ss_filter() for the named outputs.
ss_what <- function(...) {
  names <- c(...)
  stopifnot(all(names %in% names(ss_outputs)))
  sum(ss_outputs[unique(names)])
}

# The outputs of a pass that only evaluates the fits' criterion (built once
# here: the fits evaluate it hundreds of times).
ss_criterion_what <- ss_what("tau", "sum_log_f")

# The convergence tolerance of the steady state: once a step with weight 1
# leaves no entry of the prediction covariance moved by more than this
# fraction of the prediction variance, the gain is held until a step with
# weight below 1 or a missing value. The gain then differs from the
# recursion's by at most this fraction over 1 - rho^2 (rho the largest
# inverse MA root), 1e-9 of it for the airline model's 0.96, far below
# anything a residual can show; a tighter tolerance keeps a robust pass out
# of the steady state longer after each value the psi moves.
ss_steady_tol <- 1e-10

# A model list from the polynomials.
ss_model <- function(phi = numeric(), theta = numeric(), delta = numeric(),
                     sigma2 = 1) {
  list(phi = as.double(phi), theta = as.double(theta), delta = as.double(delta),
       sigma2 = as.double(sigma2))
}

# The model of named coefficients of an ARIMA(p, d, q)(P, D, Q)[s] model
# (stats::arima's names; an intercept is the caller's to subtract).
ss_arima_model <- function(coef, order, seasonal, sigma2) {
  e <- expand_arima(coef, order, seasonal)
  s <- if (is.null(seasonal$period) || is.na(seasonal$period)) 1L else seasonal$period
  ss_model(e$ar, e$ma, differencing_coefficients(order[2], seasonal$order[2], s),
           sigma2)
}

# The state dimension m = max(p, q + 1) + nd.
ss_dimension <- function(model) {
  max(length(model$phi), length(model$theta) + 1L) + length(model$delta)
}

# Tuning constants of the psi and of the residual scale, in one list. The
# psi's coefficients are formed with the caller's call, so that thresholds
# they cannot be formed from are refused in the user's words.
filter_tuning <- function(k1 = 2, k2 = 3, c1 = 4.5, c2 = 3,
                          consistency = tau_consistency(c2), call = NULL,
                          psi = checked_coefficients(k1, k2, call)) {
  list(psi = unname(psi), k1 = k1, k2 = k2, c1 = c1,
       c2 = c2, consistency = consistency)
}

# The tuning of a pass, packed: the psi's four coefficients and thresholds,
# the tau scale's constants, from a filter_tuning() list, and the cut-off of
# the `outlier` flags. ss_identity() makes the psi the identity (the Kalman
# filter), keeping the rest.
ss_tuning <- function(tuning = filter_tuning(), cutoff = tuning$k2) {
  c(0, tuning$psi, tuning$k1, tuning$k2, tuning$c1, tuning$c2, tuning$consistency,
    cutoff)
}

ss_identity <- function(tuning = filter_tuning(), cutoff = tuning$k2) {
  c(1, tuning$psi, tuning$k1, tuning$k2, tuning$c1, tuning$c2, tuning$consistency,
    cutoff)
}

# One pass over y (a double vector; NA missing). a0 and P0 replace the exact
# diffuse start by the state and covariance stats::KalmanRun takes: a0 the
# state at time 0 (T a0 is the first prediction), P0 the covariance of the
# first prediction (KalmanRun's Pn), both in the units of y (KalmanRun's Pn
# times sigma2). steady_tol < 0 turns the steady state off. level: NULL, one
# value or length(y) values taken out of y (see above).
ss_filter <- function(y, model, tuning = ss_tuning(), what = ss_what("tau"),
                      a0 = NULL, P0 = NULL, steady_tol = ss_steady_tol,
                      level = NULL) {
  .Call(C_ss_filter$address, y, model$phi, model$theta, model$delta,
        model$sigma2, tuning, a0, P0, steady_tol, what, level)
}

# The h-step forecasts from the end of a pass run with "state": the means and
# variances at the h times after the series (Inf while the levels are still
# diffuse), in the units of y, as stats::KalmanForecast gives them (times
# sigma2). The means are those of y minus its level: the caller adds the
# level of the future times (a mean, a drift's trend, xreg effects).
ss_forecast <- function(model, state, h) {
  .Call(C_ss_forecast$address, model$phi, model$theta, model$delta,
        model$sigma2, state$a, state$P, state$P_inf, as.double(h))
}

# The regression pass: the Kalman filter (the psi the identity) of y - level
# and of the columns of X (n x k, finite; NULL for none) at once, sharing
# their gains (src/engine/state-space.cpp). Returns the cross products
# `cross` of [y, X]'s innovations over sqrt(a_t), a_t = f_t / sigma2, over
# the used steps (y first), their `sum_log_a`, the counts `nobs`,
# `ndiffuse`, `nmissing`, and `whitened` (y's innovations over sqrt(a_t),
# NA where none) when asked for. ss_gls_solve() turns it into the GLS fit.
ss_gls <- function(y, model, X = NULL, level = NULL, whiten = FALSE,
                   steady_tol = ss_steady_tol) {
  .Call(C_ss_gls$address, y, X, model$phi, model$theta, model$delta, level,
        steady_tol, whiten)
}

# Generalized least squares from a regression pass: the coefficients, their
# covariance in units of the innovation variance (solve(C_XX); NULL rows for
# columns the data cannot tell apart), the residual sum of squares, the
# maximum-likelihood innovation variance RSS / nobs and the profile
# log-likelihood at it,
#   -2 log L = nobs log(2 pi sigma2) + sum log a_t + nobs.
# Columns that the steps used leave (numerically) collinear with the others
# are dropped, with their coefficient NA: a level shift inside the diffuse
# start, a regressor whose differences vanish.
ss_gls_solve <- function(pass) {
  C <- pass$cross
  k <- ncol(C) - 1L
  beta <- rep(NA_real_, k)
  V <- matrix(NA_real_, k, k)
  rss <- C[1L, 1L]
  if (k > 0L) {
    keep <- gls_identified(C[-1L, -1L, drop = FALSE])
    if (any(keep)) {
      idx <- which(keep) + 1L
      R <- chol(C[idx, idx, drop = FALSE])
      b <- backsolve(R, forwardsolve(t(R), C[idx, 1L]))
      beta[keep] <- b
      V[keep, keep] <- chol2inv(R)
      rss <- C[1L, 1L] - sum(C[idx, 1L] * b)
    }
  }
  nobs <- pass$nobs
  rss <- max(rss, 0)
  sigma2 <- rss / nobs
  list(beta = beta, V = V, rss = rss, sigma2 = sigma2, nobs = nobs,
       minus2ll = nobs * log(2 * pi * sigma2) + pass$sum_log_a + nobs)
}

# Which columns of a cross-product matrix are identified, in their order: a
# Cholesky decomposition of the matrix scaled to unit diagonal keeps a
# column while its squared distance from the span of the columns kept
# before it exceeds 1e-10, so that a column that repeats earlier ones (a
# level shift where the mean already is) is the one left out.
gls_identified <- function(S) {
  d <- diag(S)
  k <- ncol(S)
  ok <- is.finite(d) & d > 0
  if (!k) return(logical())
  if (k == 1L) return(ok)
  s <- sqrt(ifelse(ok, d, 1))
  R <- S / outer(s, s)
  # two columns, the commonest set: identified unless (nearly) collinear,
  # which is what the decomposition's last pivot says, without its cost
  if (k == 2L && all(ok) && 1 - R[1L, 2L]^2 > 1e-10) return(c(TRUE, TRUE))
  if (all(ok)) {
    # most often every column is identified: one pivoted decomposition says
    # so (it never errs; its rank and last pivot tell)
    ch <- suppressWarnings(chol(R, pivot = TRUE))
    if (attr(ch, "rank") == k && ch[k, k]^2 > 1e-10) return(rep(TRUE, k))
  }
  keep <- logical(k)
  L <- matrix(0, k, k)
  for (j in which(ok)) {
    prev <- which(keep)
    l <- if (length(prev)) forwardsolve(L[prev, prev, drop = FALSE], R[prev, j]) else numeric()
    rest <- R[j, j] - sum(l^2)
    if (rest > 1e-10) {
      keep[j] <- TRUE
      L[j, prev] <- l
      L[j, j] <- sqrt(rest)
    }
  }
  keep
}

# -2 log-likelihood of the regression pass at its generalized least squares
# maximum, as ss_gls_solve(ss_gls(...))$minus2ll gives it, in one native
# call that hands back one number: the criterion of the refinement's
# search. (The columns it cannot tell apart are found by the same rule as
# gls_identified()'s, without its pivoted shortcut; the rounding of the two
# may differ in the last bits.)
ss_profile <- function(y, model, X = NULL, level = NULL, steady_tol = ss_steady_tol) {
  .Call(C_ss_profile$address, y, X, model$phi, model$theta, model$delta, level,
        steady_tol)
}

# The robust estimate's criterion (tau_criterion()'s value and tau) for a
# grid of autoregressions in one native call: the columns of `phi` (p x G)
# are the candidates' AR polynomials, `sigma2` their innovation variances,
# theta and delta shared. Each value has the bits of its own pass.
ss_tau_grid <- function(y, phi, theta, delta, sigma2, tuning, level = NULL,
                        steady_tol = ss_steady_tol) {
  .Call(C_ss_tau_grid$address, y, phi, as.double(theta), as.double(delta),
        as.double(sigma2), tuning, level, steady_tol)
}

# The robust estimate's criterion (tau_criterion()'s value and tau) at the
# points of a search over whole ARMA polynomials, the columns of x (or one
# point): `parts` is what search_parts() makes of the coordinates (the
# models are those of the native arma_at()), sigma2 the innovation
# variance held. One native call for all the points, each value with the
# bits of its own pass. `inside` is FALSE (value Inf, tau NA, no pass) at a
# point outside the stationary and invertible region.
ss_tau_at <- function(y, x, parts, delta, sigma2, tuning, level = NULL,
                      steady_tol = ss_steady_tol) {
  .Call(C_ss_tau_at$address, y, x, parts$orders, parts$searched, parts$held,
        parts$period, parts$limit, delta, as.double(sigma2), tuning, level, steady_tol)
}

# optimize() of the robust estimate's criterion over one coordinate on
# `interval` with tolerance `tol`, in one native call that runs Brent's
# method with optimize()'s arithmetic (so through the same points, to the
# same minimum) and the passes of ss_tau_grid() or ss_tau_at():
# ss_tau_brent_up() for the next partial autocorrelation tanh(x) of the AR
# polynomial phi, ss_tau_brent_at() for the point x of a search over whole
# ARMA polynomials (`parts` as in ss_tau_at()), its criterion over `scale`
# plus `offset`. A list of the evaluations in order (x, value, tau), the
# minimum, its value (`objective`) and tau (`tau_min`), and `finished`:
# FALSE when a value was not finite, which optimize() would have taken
# with a warning, and which the caller leaves to optimize().
ss_tau_brent_up <- function(y, interval, tol, phi, delta, sigma2, tuning, level = NULL,
                            steady_tol = ss_steady_tol) {
  .Call(C_ss_tau_brent_up$address, y, as.double(interval), as.double(tol), as.double(phi),
        as.double(delta), as.double(sigma2), tuning, level, steady_tol)
}

ss_tau_brent_at <- function(y, interval, tol, parts, delta, sigma2, tuning, level = NULL,
                            scale = 1, offset = 0, steady_tol = ss_steady_tol) {
  .Call(C_ss_tau_brent_at$address, y, as.double(interval), as.double(tol), parts$orders,
        parts$searched, parts$held, parts$period, parts$limit, as.double(delta),
        as.double(sigma2), tuning, level, steady_tol, as.double(scale), as.double(offset))
}

# optim()'s Nelder-Mead search of the criterion over whole ARMA polynomials
# (the points as ss_tau_at() takes them) from x0, in one native call with
# optim()'s arithmetic, so through the same vertices to the same minimum;
# control = c(abstol, reltol, alpha, beta, gamma, maxit). A list of the
# minimum (par, value, convergence as optim() gives them), the evaluations
# in order (the points as columns of x, their values, taus and whether each
# was inside the region), and `finished`, FALSE when the start's value is
# not finite, which the caller leaves to optim().
ss_tau_simplex <- function(y, x0, control, parts, delta, sigma2, tuning, level = NULL,
                           scale = 1, offset = 0, steady_tol = ss_steady_tol) {
  .Call(C_ss_tau_simplex$address, y, as.double(x0), as.double(control), parts$orders,
        parts$searched, parts$held, parts$period, parts$limit, as.double(delta),
        as.double(sigma2), tuning, level, steady_tol, as.double(scale), as.double(offset))
}
