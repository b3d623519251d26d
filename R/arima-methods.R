# The model methods an arima() user reaches for: logLik, AIC and BIC where
# the fit has a likelihood, tsdiag, simulate. They read the fit through the
# accessors of R/arima-access.R.

#' Likelihood, diagnostics and simulation of robust ARIMA fits
#'
#' Methods of [stats::logLik()], [stats::AIC()], [stats::BIC()],
#' [stats::tsdiag()] and [stats::simulate()] for [robust_arima()] fits, as
#' they are for [stats::arima()] fits. [stats::update()] refits with some
#' arguments changed (`update(fit, order = c(1, 0, 0))`), the fit keeping
#' its call with every argument named.
#'
#' @section Likelihood:
#' The refined fit (`refine = TRUE`, the default) is a Gaussian fit of the
#' observations that the robust fit did not set aside as outliers, so its
#' log-likelihood is the exact Gaussian log-likelihood of those
#' observations, the set-aside ones missing, at the refined coefficients,
#' with the innovation variance at its maximum-likelihood value given them:
#' what [stats::arima()] reports for the same series with the outliers set
#' to `NA` and the coefficients fixed (for a differenced model, conditional
#' on the first values, which the diffuse prior leaves out, as `arima` does).
#' On a series where nothing is set aside it is `arima`'s own maximum (to
#' the precision of the two searches).
#'
#' `logLik()` counts `df` as the coefficients plus the innovation variance
#' and `nobs` as the observations kept after differencing, so `AIC()` and
#' `BIC()` are those of `arima` on the kept observations. Fits compare by
#' them only when they set aside the same observations: a fit that sets
#' aside one more value has one observation less to explain.
#'
#' The filtered tau estimate itself (`refine = FALSE`, or a fit whose
#' refinement failed) minimises a robust scale and maximises no likelihood:
#' `logLik()`, `AIC()` and `BIC()` are errors for it that say so (`glance()`
#' gives `NA`).
#'
#' @section Diagnostics:
#' `tsdiag()` draws, as [stats::tsdiag()] does for `arima` fits, the
#' standardized residuals (residuals over \eqn{\sqrt{\sigma^2}}{sqrt(sigma2)},
#' the outliers marked and the cut-offs at plus and minus `k2`), their
#' autocorrelations, and the p-values of the Ljung-Box test (Ljung and Box,
#' 1978) at lags 1 to `gof.lag`. The test's degrees of freedom are the lag
#' less the number of ARMA coefficients, `p + q + P + Q` (those of
#' [stats::tsdiag()] for `arima` fits are the lag itself), so p-values are
#' drawn from the first lag above that number. The residuals are the
#' filter's prediction residuals, those of the outliers included: each
#' outlier adds one large residual.
#'
#' @section Simulation:
#' `simulate()` draws series from the fitted model, of the length of the
#' series fitted, with Gaussian innovations of variance `sigma2`. The
#' stationary part starts in its stationary distribution: the state of the
#' model's state-space form at the first time is drawn from its stationary
#' covariance ([stats::makeARIMA()]), so that every value, the first ones
#' too, has the model's distribution (no burn-in). The mean is added to a
#' stationary model; a differenced model is integrated from the first values
#' of the cleaned series (those the differencing consumed), its drift
#' included. With `outliers = TRUE` the estimated effects of the events in
#' the fit's table are added at their times: each additive outlier (and end
#' value set aside) at its time, each level shift from its time on, each
#' temporary change decaying from its time, so that each simulated series
#' has the events of the series fitted.
#'
#' @param object a `kelvo_arima` fit.
#' @param ... for `AIC()` and `BIC()`, further fits; for `tsdiag()`, graphics
#'   arguments for each panel; unused elsewhere.
#' @param k the penalty per parameter, as in [stats::AIC()].
#' @param gof.lag the largest lag of the Ljung-Box tests.
#' @param nsim the number of series to simulate.
#' @param seed `NULL`, or an integer for [set.seed()] (the random number
#'   generator's state is then given back afterwards), as for
#'   [stats::simulate()].
#' @param outliers add the estimated outlier effects to each simulated
#'   series?
#' @return `logLik()`: an object of class `logLik` with attributes `df` and
#'   `nobs`. `AIC()` and `BIC()`: numbers, or a data frame for several
#'   fits, as [stats::AIC()].
#'
#'   `tsdiag()`: invisibly, a data frame with the `lag`, `statistic`, `df`
#'   and `p.value` of each Ljung-Box test (`NA` where the lag is not above
#'   the number of ARMA coefficients).
#'
#'   `simulate()`: for `nsim = 1`, a series of the class and times of the
#'   series fitted (`ts`, `zoo`, `xts` or a plain vector); for more, a
#'   multi-column series of that class (a matrix for a vector) with columns
#'   `sim_1`, `sim_2`, .... It has the attribute `"seed"`, as
#'   [stats::simulate()] results do.
#' @references
#' Ljung, G. M. and Box, G. E. P. (1978). On a measure of lack of fit in
#' time series models. *Biometrika* 65, 297-303.
#'
#' Durbin, J. and Koopman, S. J. (2012). *Time Series Analysis by State Space
#' Methods*, 2nd ed., Oxford University Press (the stationary initial state).
#'
#' Brockwell, P. J. and Davis, R. A. (2016). *Introduction to Time Series
#' and Forecasting*, 3rd ed. Springer. Sections 5.2 (the Gaussian
#' likelihood of an ARMA model) and 6.3 (missing values).
#' @seealso [robust_arima()], [kelvo_arima] for the fit and its other
#'   methods, [kelvo_arima_tidiers] for `forecast()`, `tidy()`, `glance()` and
#'   `augment()`.
#' @name kelvo_arima_methods
#' @examples
#' y <- LakeHuron
#' y[c(20, 55, 56, 80)] <- y[c(20, 55, 56, 80)] + c(4, -5, -5, 6)
#' fit <- robust_arima(y, c(2, 0, 0))
#' logLik(fit)
#' AIC(fit, update(fit, order = c(1, 0, 0)))
#' tsdiag(fit)
#' sims <- simulate(fit, nsim = 3, seed = 1)
#' ts.plot(sims, col = 2:4)
#' # with the outliers of the series, at their years
#' plot(simulate(fit, seed = 1, outliers = TRUE))
NULL

#' @rdname kelvo_arima_methods
#' @importFrom stats logLik
#' @export
logLik.kelvo_arima <- function(object, ...) {
  call <- dispatched_call()
  check_has_loglik(object, call)
  structure(fit_loglik(object), df = fit_npar(object), nobs = fit_loglik_nobs(object),
            class = "logLik")
}

#' @rdname kelvo_arima_methods
#' @importFrom stats AIC
#' @export
AIC.kelvo_arima <- function(object, ..., k = 2) {
  call <- dispatched_call()
  for (f in c(list(object), list(...))) check_has_loglik(f, call)
  NextMethod()
}

#' @rdname kelvo_arima_methods
#' @importFrom stats BIC
#' @export
BIC.kelvo_arima <- function(object, ...) {
  call <- dispatched_call()
  for (f in c(list(object), list(...))) check_has_loglik(f, call)
  NextMethod()
}

check_has_loglik <- function(fit, call) {
  if (inherits(fit, "kelvo_arima") && is.na(fit_loglik(fit))) {
    generic <- if (is.call(call)) as.character(call[[1L]])[1L] else "logLik"
    stop(simpleError(sprintf("%s() is not defined for this fit: %s.", generic,
                             fit_loglik_reason(fit)), call))
  }
}

#' @rdname kelvo_arima_methods
#' @importFrom stats tsdiag
#' @export
tsdiag.kelvo_arima <- function(object, gof.lag = 10, ...) {
  call <- dispatched_call()
  gof.lag <- as_number(gof.lag, "gof.lag", call, lower = 1, integer = TRUE)
  res <- series_values(stats::residuals(object))
  t <- series_times(fit_series(object))
  keep <- !is.na(res)
  std <- res / fit_innovation_sd(object)
  k <- object$outliers$index
  cut <- object$tuning$k2
  fitdf <- fit_arma_df(object)
  # (the autocorrelations are those of the standardized residuals, the
  # same numbers without the squares of a tiny or huge unit)
  lb <- ljung_box_table(std[keep], gof.lag, fitdf)
  old <- graphics::par(mfrow = c(3L, 1L))
  on.exit(graphics::par(old))
  panel <- function(defaults) do.call(graphics::plot, utils::modifyList(defaults, list(...)))
  lim <- max(abs(std), cut, na.rm = TRUE)
  panel(list(x = t, y = std, type = "h", col = "grey40", xlab = "Time", ylab = "",
             ylim = c(-lim, lim), main = "Standardized Residuals"))
  graphics::abline(h = c(-1, 1) * cut, col = "red", lty = 2)
  graphics::points(t[k], std[k], col = "red", pch = 19)
  ac <- stats::acf(std[keep], plot = FALSE, lag.max = max(gof.lag, 10L))
  panel(list(x = ac, main = "ACF of Residuals"))
  panel(list(x = lb$lag, y = lb$p.value, ylim = c(0, 1), xlim = c(1, gof.lag), xlab = "lag",
             ylab = "p value", main = sprintf("p values for Ljung-Box statistic (df = lag - %d)",
                                              fitdf)))
  graphics::abline(h = 0.05, lty = 2, col = "blue")
  invisible(lb)
}

# The Ljung-Box statistic at lags 1..lags with `fitdf` degrees of freedom
# taken off: NA where the lag does not exceed fitdf (no degrees of freedom
# left), or where the series is too short for the lag.
ljung_box_table <- function(res, lags, fitdf) {
  out <- data.frame(lag = seq_len(lags), statistic = NA_real_, df = NA_integer_,
                    p.value = NA_real_)
  for (h in seq_len(lags)) {
    if (h <= fitdf || h >= length(res)) next
    bt <- stats::Box.test(res, lag = h, type = "Ljung-Box", fitdf = fitdf)
    out[h, c("statistic", "p.value")] <- c(unname(bt$statistic), bt$p.value)
    out$df[h] <- as.integer(h - fitdf)
  }
  out
}

#' @rdname kelvo_arima_methods
#' @importFrom stats simulate
#' @export
simulate.kelvo_arima <- function(object, nsim = 1, seed = NULL, outliers = FALSE, ...) {
  call <- dispatched_call()
  nsim <- as_number(nsim, "nsim", call, lower = 1, integer = TRUE)
  outliers <- as_flag(outliers, "outliers", call)
  rng <- seed_state(seed, call)
  if (!is.null(rng$restore)) on.exit(rng$restore())
  x <- fit_series(object)
  n <- length(series_values(x))
  lost <- fit_lost(object)
  model <- object$filter_model
  reg <- fit_regression_level(object)
  w <- simulate_arma(model$ar, model$ma, object$sigma2, n - lost, nsim)
  sims <- if (lost) {
    d <- object$order[2]; D <- object$seasonal$order[2]; s <- object$seasonal$period
    w <- w + difference_series(reg, d, D, s)
    start <- series_values(object$cleaned)
    vapply(seq_len(nsim), function(j) integrate_series(w[, j], start, d, D, s), numeric(n))
  } else w + reg
  sims <- matrix(sims, n, nsim)
  if (outliers) sims <- sims + fit_outlier_effects(object)
  colnames(sims) <- paste0("sim_", seq_len(nsim))
  out <- if (nsim == 1L) as_like(sims[, 1L], x) else as_like_columns(sims, x)
  attr(out, "seed") <- rng$seed
  out
}

# The seed of simulate(), as stats::simulate() documents it: NULL keeps the
# generator's current state (recorded), a number seeds it and the state is
# given back afterwards.
seed_state <- function(seed, call) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(list(seed = get(".Random.seed", envir = globalenv())))
  as_number(seed, "seed", call, integer = TRUE)
  saved <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(seed = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", saved, envir = globalenv()))
}

# nsim paths (columns) of n values of the stationary ARMA process with AR and
# MA polynomials `ar` and `ma` (the signs of stats::arima) and innovation
# variance sigma2, each started in the stationary distribution. In the
# state-space form of stats::makeARIMA() (state dimension r = max(p, q + 1),
# the first component the observation), the state at time 1 is drawn from
# its stationary covariance and carried r - 1 steps with the innovations of
# those times; from time r + 1 on the MA memory (at most r - 1 lags) lies
# within the innovations drawn, and the values follow the ARMA recursion
# started from the first r.
simulate_arma <- function(ar, ma, sigma2, n, nsim) {
  mod <- stats::makeARIMA(ar, ma, numeric())
  r <- length(mod$a)
  sd <- sqrt(sigma2)
  # a square root of the stationary covariance, by eigenvalues: it is only
  # positive semi-definite for some models (an MA part of full length)
  eig <- eigen(mod$Pn, symmetric = TRUE)
  root <- eig$vectors %*% diag(sqrt(pmax(eig$values, 0)), r)
  state <- root %*% matrix(stats::rnorm(r * nsim), r, nsim) * sd
  e <- matrix(stats::rnorm(n * nsim), n, nsim) * sd    # e[1, ] is within the state
  out <- matrix(0, n, nsim)
  out[1L, ] <- state[1L, ]
  for (t in seq_len(min(r, n))[-1L]) {
    state <- mod$T %*% state + outer(c(1, mod$theta[seq_len(r - 1L)]), e[t, ])
    out[t, ] <- state[1L, ]
  }
  if (n > r) {
    later <- (r + 1L):n
    u <- e[later, , drop = FALSE]
    for (j in seq_along(ma)) u <- u + ma[j] * e[later - j, , drop = FALSE]
    phi <- c(ar, numeric(r))[seq_len(r)]
    out[later, ] <- stats::filter(u, phi, method = "recursive",
                                  init = out[r:1, , drop = FALSE])
  }
  out
}
