#' Robust filter for AR and ARMA models
#'
#' Cleans a series of outliers under an AR(1), AR(p) or ARMA(p, q) model
#' with given coefficients: a robust Kalman filter of the approximate
#' conditional-mean type. At each time the filter predicts the value from
#' the filtered past, standardizes the prediction residual by the prediction
#' scale, passes it through the smoothed psi function ([smooth_psi()]) and
#' corrects the state with the psi value in place of the raw residual. An
#' observation whose standardized residual is below `k1` passes unchanged (up
#' to rounding); one at `k2` or beyond is replaced by its prediction.
#'
#' The model is \eqn{x_t = \sum_j \phi_j x_{t-j} + \epsilon_t + \sum_j \theta_j \epsilon_{t-j}}{x[t] = sum(ar[j] x[t-j]) + e[t] + sum(ma[j] e[t-j])}
#' with innovation variance `sigma2`: the sign convention of
#' [stats::arima()]. The series is taken to have mean zero: subtract a
#' (robust) location first. The filter uses a scalar recursion for AR(1), the
#' AR(p) recursion for pure autoregressions and the ARMA recursion when `ma`
#' is given.
#'
#' @param x a numeric vector (double or integer) or a univariate time series
#'   without NA, with mean zero.
#' @param ar,ma the autoregressive and moving-average coefficients; the model
#'   must be stationary.
#' @param sigma2 the innovation variance, positive.
#' @param k1,k2 the thresholds of the psi function, in prediction scales.
#' @param c1,c2,consistency the constants of the residual scale
#'   ([tau_scale()]).
#' @param gamma the autocovariances at lags 0, 1, ... that start the state
#'   covariance; by default those of the model.
#' @return An object of class `kelvo_filter`: a list with `filtered` (the
#'   cleaned series, a time series when `x` is one), `residuals` (the
#'   prediction residuals), `scale` (their tau scale), `outliers` (logical:
#'   the observations the filter changed, that is, whose standardized residual
#'   was outside the identity zone of the psi), `x`, `ar`, `ma`, `sigma2` and
#'   the tuning constants.
#' @examples
#' set.seed(3)
#' x <- arima.sim(list(ar = 0.8), n = 200)
#' x[c(50, 120, 121)] <- x[c(50, 120, 121)] + c(8, -10, -10)
#' f <- robust_filter(x, ar = 0.8, sigma2 = 1)
#' f
#' which(f$outliers)
#' plot(f)
#' @export
robust_filter <- function(x, ar = numeric(), ma = numeric(), sigma2, k1 = 2,
                          k2 = 3, c1 = 4.5, c2 = 3,
                          consistency = tau_consistency(c2), gamma = NULL) {
  call <- sys.call()
  x <- as_series(x, "x", call, min_length = 1L, finite = TRUE)
  ar <- as_coefficients(ar, "ar", call)
  ma <- as_coefficients(ma, "ma", call)
  sigma2 <- as_number(sigma2, "sigma2", call, lower = 0, open = c(TRUE, TRUE))
  check_thresholds(k1, k2, call)
  c1 <- as_number(c1, "c1", call, lower = 0, open = c(TRUE, FALSE))
  c2 <- as_number(c2, "c2", call, lower = 0, open = c(TRUE, FALSE))
  consistency <- as_number(consistency, "consistency", call, lower = 0, open = c(TRUE, FALSE))
  p <- length(ar)
  q <- length(ma)
  if (p + q == 0L) stop_arg("ar", "at least one coefficient (or `ma`)", "none", call)
  check_stationary(ar, call)
  d <- if (q > 0L) max(p, q + 1L) else p
  if (is.null(gamma)) {
    gamma <- arma_autocovariances(ar, ma, sigma2, d)
  } else {
    if (!is_numeric_vector(gamma) || length(gamma) < d || anyNA(gamma[seq_len(d)])) {
      stop_arg("gamma", sprintf("a numeric vector of at least %d autocovariances", d),
               describe_value(gamma), call)
    }
    gamma <- as.double(gamma)
  }
  a <- psi_coefficients(k1, k2)
  n <- length(x)
  y <- c(as.vector(x), numeric(n + 1L))
  out <- if (q > 0L) {
    .Call("filter4", y, ar, -ma, sigma2, a[[1]], a[[2]], a[[3]], a[[4]], k1, k2,
          c1, c2, consistency, gamma, PACKAGE = "kelvo")
  } else if (p == 1L) {
    .Call("filterinit2", y, ar, a[[1]], a[[2]], a[[3]], a[[4]], k1, k2, c1, c2,
          consistency, gamma[1], PACKAGE = "kelvo")
  } else {
    # The AR(p) recursion extends an AR(p - 1) model by one coefficient
    # alpha, the partial autocorrelation at lag p (one Durbin-Levinson step).
    # Undo that step: alpha is the last coefficient, the others follow.
    alpha <- ar[p]
    phi <- (ar[-p] + alpha * rev(ar[-p])) / (1 - alpha^2)
    sigma <- sqrt(sigma2 / (1 - alpha^2))
    .Call("filter2", y, alpha, sigma, phi, a[[1]], a[[2]], a[[3]], a[[4]], k1, k2,
          c1, c2, consistency, gamma, PACKAGE = "kelvo")
  }
  filtered <- out[seq_len(n)]
  residuals <- out[n + 1L + seq_len(n)]
  x_plain <- as.vector(x)
  changed <- abs(filtered - x_plain) >
    sqrt(.Machine$double.eps) * (abs(x_plain) + abs(filtered) + sqrt(sigma2))
  if (stats::is.ts(x)) {
    filtered <- stats::ts(filtered, start = stats::tsp(x)[1], frequency = stats::frequency(x))
    residuals <- stats::ts(residuals, start = stats::tsp(x)[1], frequency = stats::frequency(x))
  } else if (!is.null(names(x))) {
    names(filtered) <- names(residuals) <- names(changed) <- names(x)
  }
  structure(list(filtered = filtered, residuals = residuals, scale = out[n + 1L],
                 outliers = changed, x = x, ar = ar, ma = ma, sigma2 = sigma2,
                 k1 = k1, k2 = k2, c1 = c1, c2 = c2, consistency = consistency),
            class = "kelvo_filter")
}

check_stationary <- function(ar, call) {
  if (length(ar) && any(Mod(polyroot(c(1, -ar))) <= 1 + 1e-8)) {
    stop_arg("ar", "the coefficients of a stationary model (all roots of 1 - ar[1] z - ... outside the unit circle)",
             format_values(ar), call)
  }
}

# Autocovariances at lags 0..(d - 1) of a stationary ARMA model, from its
# autocorrelations and the variance sigma2 * sum(psi_j^2) of the MA(infinity)
# form, the weights taken until they are negligible.
arma_autocovariances <- function(ar, ma, sigma2, d) {
  rho <- stats::ARMAacf(ar = ar, ma = ma, lag.max = max(d - 1L, 1L))
  lag <- 256L
  repeat {
    w <- stats::ARMAtoMA(ar = ar, ma = ma, lag.max = lag)
    if (lag >= 2^20 || max(abs(w[(lag - 16L):lag])) < 1e-12) break
    lag <- 4L * lag
  }
  s <- 1
  for (v in w) s <- s + v * v
  gamma0 <- sigma2 * s
  unname(gamma0 * rho[seq_len(d)])
}

#' @export
print.kelvo_filter <- function(x, ...) {
  model <- if (length(x$ma)) sprintf("ARMA(%d, %d)", length(x$ar), length(x$ma))
           else sprintf("AR(%d)", length(x$ar))
  cat("Robust", model, "filter of", length(x$filtered), "values\n")
  cat("residual scale (tau):", format(x$scale, digits = 5), "\n")
  k <- which(x$outliers)
  cat("observations changed:", length(k))
  if (length(k)) cat(" at", utils::head(k, 10), if (length(k) > 10) "...")
  cat("\n")
  invisible(x)
}

#' @export
summary.kelvo_filter <- function(object, ...) {
  k <- which(object$outliers)
  x <- as.vector(object$x)
  structure(list(model = list(ar = object$ar, ma = object$ma, sigma2 = object$sigma2),
                 n = length(x), scale = object$scale,
                 outliers = data.frame(index = k, observed = x[k],
                                       filtered = as.vector(object$filtered)[k]),
                 residuals = summary(as.vector(object$residuals))),
            class = "summary.kelvo_filter")
}

#' @export
print.summary.kelvo_filter <- function(x, ...) {
  cat("Robust filter of", x$n, "values\n")
  cat("ar:", if (length(x$model$ar)) format(x$model$ar, digits = 4) else "none",
      "  ma:", if (length(x$model$ma)) format(x$model$ma, digits = 4) else "none",
      "  sigma2:", format(x$model$sigma2, digits = 4), "\n")
  cat("residual scale (tau):", format(x$scale, digits = 5), "\n")
  cat("residuals:\n")
  print(x$residuals)
  cat(nrow(x$outliers), "observations changed by the filter\n")
  if (nrow(x$outliers)) print(utils::head(x$outliers, 20), row.names = FALSE)
  invisible(x)
}

#' @param y unused.
#' @param ... passed to [graphics::plot()].
#' @rdname robust_filter
#' @export
plot.kelvo_filter <- function(x, y, ...) {
  t <- if (stats::is.ts(x$x)) as.vector(stats::time(x$x)) else seq_along(x$x)
  obs <- as.vector(x$x)
  graphics::plot(t, obs, type = "l", col = "grey50", xlab = "time", ylab = "value",
                 main = "Robust filter", ...)
  graphics::lines(t, as.vector(x$filtered), col = "blue", lwd = 2)
  k <- which(x$outliers)
  graphics::points(t[k], obs[k], col = "red", pch = 19)
  graphics::legend("topleft", c("observed", "filtered", "changed"),
                   col = c("grey50", "blue", "red"), lty = c(1, 1, NA),
                   pch = c(NA, NA, 19), bty = "n")
  invisible(x)
}
