# The regression pass (ss_gls) against generalized least squares written out
# with the model's covariance matrix, which shares nothing with the filter:
# autocovariances from stats::ARMAacf and the MA(infinity) weights of
# stats::ARMAtoMA, the observed values' covariance inverted through its
# Cholesky factor. The columns are the outlier model's: pulses and steps
# that are zero up to their time (the pass takes them in there), decaying
# steps, a dense regressor and a column of zeros; the models reach the
# fused covariance steps of long states (a seasonal one) and missing values.

# [y, X]' S^-1 [y, X] over the observed times, S the covariance of the
# stationary ARMA model (innovation variance 1) at those times.
dense_gls_cross <- function(y, X, phi, theta) {
  n <- length(y)
  psi <- c(1, stats::ARMAtoMA(phi, theta, 5000))
  g <- stats::ARMAacf(phi, theta, lag.max = n - 1) * sum(psi^2)
  S <- stats::toeplitz(as.vector(g))
  o <- which(!is.na(y))
  Z <- forwardsolve(t(chol(S[o, o])), cbind(y, X)[o, , drop = FALSE])
  unname(crossprod(Z))
}

# columns that start late, as the outlier model's do
event_columns <- function(n) {
  t <- seq_len(n)
  cbind(as.double(t == 30), as.double(t == 31), as.double(t >= 50),
        ifelse(t >= 70, 0.7^pmax(t - 70, 0), 0), 0, sin(t / 7))
}

test_that("the regression pass is generalized least squares under the model", {
  set.seed(31)
  n <- 120L
  X <- event_columns(n)
  cases <- list(
    list(phi = c(1, -0.5), theta = numeric(), missing = integer()),
    list(phi = 0.5, theta = 0.4, missing = c(5L, 31L, 60L, 61L, 100L)),
    list(phi = c(0.5, rep(0, 10), 0.4, -0.2), theta = 0.3, missing = c(2L, 45L, 90L)),
    list(phi = numeric(), theta = c(-0.4, rep(0, 10), -0.6, 0.24), missing = 77L))
  for (cs in cases) {
    y <- as.vector(stats::arima.sim(list(ar = cs$phi, ma = cs$theta), n))
    y[cs$missing] <- NA
    model <- kelvo:::ss_model(cs$phi, cs$theta)
    info <- paste(length(cs$phi), length(cs$theta), length(cs$missing))
    for (tol in c(1e-10, -1)) {
      pass <- kelvo:::ss_gls(y, model, X, steady_tol = tol)
      expect_equal(pass$cross, dense_gls_cross(y, X, cs$phi, cs$theta), tolerance = 1e-8,
                   info = info)
      # the zero column stays exactly zero
      expect_identical(pass$cross[6L, ], rep(0, 7L), info = info)
    }
  }
})

# Pulses at many ascending times, as interpolation passes them: a pulse's
# state falls to zero within the series here (in a few steps under the
# autoregression, a few hundred under the ARMA model) and the pass carries
# it no further. The same columns in reverse order take the indexed loops
# instead of the contiguous ones and must give the same sums to the bit.
test_that("many pulses: generalized least squares, in either column order", {
  set.seed(32)
  n <- 700L
  at <- sort(sample(n, 25L))
  X <- matrix(0, n, length(at))
  X[cbind(at, seq_along(at))] <- 1
  rev_cols <- rev(seq_along(at))
  cases <- list(list(phi = c(1, -0.5), theta = numeric(), missing = integer()),
                list(phi = 0.3, theta = 0.2, missing = c(3L, at[4] + 1L, 400L)))
  for (cs in cases) {
    y <- as.vector(stats::arima.sim(list(ar = cs$phi, ma = cs$theta), n))
    y[cs$missing] <- NA
    model <- kelvo:::ss_model(cs$phi, cs$theta)
    info <- paste(length(cs$phi), length(cs$theta))
    pass <- kelvo:::ss_gls(y, model, X)
    expect_equal(pass$cross, dense_gls_cross(y, X, cs$phi, cs$theta), tolerance = 1e-8,
                 info = info)
    back <- kelvo:::ss_gls(y, model, X[, rev_cols])
    p <- c(1L, 1L + rev_cols)
    expect_identical(back$cross[p, p], pass$cross, info = info)
  }
})

# The same for an integrated model, y_t = delta_1 y_{t-1} + ... + w_t with
# w the stationary ARMA part and the nd values before the series diffuse:
# y = A y0 + B w, and the exact diffuse start is generalized least squares
# with the columns of A profiled out (de Jong, 1991; Durbin and Koopman,
# 2012, section 5.7), over the observed times.
dense_diffuse_cross <- function(y, X, phi, theta, delta) {
  n <- length(y)
  nd <- length(delta)
  integrate <- function(w, y0) {
    out <- numeric(n)
    past <- y0  # y_0, y_{-1}, ...
    for (t in seq_len(n)) {
      out[t] <- sum(delta * past) + w[t]
      past <- c(out[t], past)[seq_len(nd)]
    }
    out
  }
  A <- vapply(seq_len(nd), function(j) integrate(numeric(n), replace(numeric(nd), j, 1)),
              numeric(n))
  B <- vapply(seq_len(n), function(s) integrate(replace(numeric(n), s, 1), numeric(nd)),
              numeric(n))
  psi <- c(1, stats::ARMAtoMA(phi, theta, 5000))
  g <- stats::ARMAacf(phi, theta, lag.max = n - 1) * sum(psi^2)
  S <- B %*% stats::toeplitz(as.vector(g)) %*% t(B)
  o <- which(!is.na(y))
  L <- t(chol(S[o, o]))
  Z <- forwardsolve(L, cbind(y, X)[o, , drop = FALSE])
  unname(crossprod(qr.resid(qr(forwardsolve(L, A[o, , drop = FALSE])), Z)))
}

test_that("under an integrated model it profiles out the diffuse start", {
  set.seed(32)
  n <- 150L
  X <- event_columns(n)
  cases <- list(list(phi = numeric(), theta = c(-0.4, rep(0, 10), -0.6, 0.24),
                     delta = c(1, rep(0, 10), 1, -1), missing = c(3L, 40L, 41L, 120L)),
                list(phi = 0.5, theta = numeric(), delta = 1, missing = c(1L, 31L, 90L)),
                list(phi = numeric(), theta = 0.3, delta = c(2, -1), missing = integer()))
  for (cs in cases) {
    nd <- length(cs$delta)
    w <- as.vector(stats::arima.sim(list(ar = cs$phi, ma = cs$theta), n))
    y <- as.vector(stats::filter(w, cs$delta, "recursive"))
    y[cs$missing] <- NA
    pass <- kelvo:::ss_gls(y, kelvo:::ss_model(cs$phi, cs$theta, cs$delta), X)
    info <- toString(cs$delta)
    expect_equal(pass$ndiffuse, nd, info = info)
    expect_equal(pass$cross, dense_diffuse_cross(y, X, cs$phi, cs$theta, cs$delta),
                 tolerance = 1e-7, info = info)
  }
})
