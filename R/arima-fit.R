# Robust ARIMA estimation: the filtered tau estimate, found by the robust
# Durbin-Levinson recursion for autoregressions and by a direct search for
# models with moving-average or seasonal parts, then refined for efficiency
# with the outliers it found set aside.
#
# Every criterion value is the tau scale of the prediction residuals of one
# robust filter pass, so the cost of a fit is the number of passes times the
# cost of one. The passes here call the AR entry points directly with what
# each step already knows (the Durbin-Levinson quantities of the recursion,
# or the truncated AR(infinity) form of an ARMA model), which keeps a pass at
# a few microseconds for the models of everyday use.

#' Robust ARIMA models: the filtered tau estimate
#'
#' Fits a (seasonal) ARIMA model to a series that may hold outliers, with the
#' argument and sign conventions of [stats::arima()]: `ma` enters with a
#' plus sign, and the coefficients are named `ar1`, ..., `ma1`, ...,
#' `sar1`, ..., `sma1`, ..., `intercept`. The estimate minimises a robust
#' tau scale of the one-step prediction residuals of the robust filter
#' ([robust_filter()]), so that an outlier, once the filter has recognised it,
#' no longer drives the residuals that follow it (the filtered tau estimate of
#' Bianco et al., 1996).
#'
#' @section Estimation:
#' The series is differenced first (`d` times, and `D` times at lag
#' `period`); the model is fitted to the differenced series `w`, and the
#' cleaned series is integrated back onto the scale of `x`. The location of
#' `w` (its mean, or the drift of `x` when it is differenced) is estimated
#' robustly, never taken to be zero: a Huber M-estimate of location serves
#' the robust fit, and the refinement then estimates it with the outliers set
#' aside; without refinement it is estimated with the coefficients by the
#' same tau criterion. Set `include.mean = FALSE` for a series known to have
#' mean zero.
#'
#' For autoregressions the estimate is built by the robust Durbin-Levinson
#' recursion (Maronna et al., 2019, chapter 8): the AR(k) fit extends the
#' AR(k - 1) fit by one partial autocorrelation \eqn{a}, with
#' \eqn{\phi^{(k)}_j = \phi^{(k-1)}_j - a\,\phi^{(k-1)}_{k-j}}{phi(k)[j] = phi(k-1)[j] - a phi(k-1)[k-j]},
#' and \eqn{a} minimises the tau scale of the filter residuals: over a grid
#' first (the criterion is rough and can have several local minima when
#' outliers are present), then by [stats::optimize()] next to the best grid
#' point. The filter needs the innovation variance of each candidate. The
#' classical recursion's \eqn{v_k = v_{k-1}(1 - a^2)}{v[k] = v[k-1] (1 - a^2)},
#' started from the squared tau scale of `w`, tells candidates near the unit
#' root too small a scale in samples of a few hundred (the marginal scale of
#' a persistent series is underestimated), so that the filter clips good
#' values and the estimate is pulled towards zero: about 0.06 for an AR(1)
#' with coefficient 0.9 and 200 values. So each order takes two rounds: a
#' coarse one with the classical variance, whose best residual scale is then
#' held as the innovation variance of every candidate of the second, finer
#' round (which brings that bias down to about 0.01).
#'
#' Models with moving-average or seasonal parts are estimated by minimising
#' the same criterion over all coefficients at once with Nelder-Mead
#' ([stats::optim()]), started from the robust AR fit of the nonseasonal
#' autoregressive part and, for a moving-average part, from the
#' Hannan-Rissanen regression (Hannan and Rissanen, 1982) on the series that
#' fit cleaned; seasonal terms start at zero. Each polynomial is
#' parametrised by its partial autocorrelations through \eqn{\tanh}{tanh},
#' so that every step of the search is a stationary and invertible model.
#' The innovation variance is held, as in the second round above, at the
#' residual scale of the start, and the search is repeated once from its
#' result when its own residual scale differs by more than 10 percent. A model with
#' a moving-average part is filtered through its AR(infinity) form,
#' truncated where the weights fall below \eqn{10^{-4}}{1e-4} (at most 40
#' lags, or four seasons) during the search.
#'
#' @section Refinement:
#' The filtered tau estimate pays for its robustness at clean normal data: in
#' the package's simulations (200 values) the root mean squared error of its
#' coefficients is 1.2 to 1.7 times that of [stats::arima()]. So with
#' `refine = TRUE` (the default) the robust fit is followed by a
#' hard-rejection step: the observations whose filter residual exceeds `k2`
#' times the residuals' tau scale are set aside as outliers, and the model
#' is estimated classically from the rest. For pure nonseasonal
#' autoregressions that is Burg's estimate ([stats::ar.burg()]) on the series
#' with the outliers replaced by their interpolation under the robust model
#' (their conditional mean given the other values), and a second round
#' flags again with the refined model (which gives back the few good values
#' that the less accurate robust fit had flagged); otherwise it is the exact
#' Gaussian likelihood of [stats::arima()] with the outliers missing, started
#' from the robust estimate. White noise gets the mean of the values kept.
#' At clean data few observations are set aside, and the refined estimate is
#' within a few percent of the classical one in mean squared error; with
#' outliers it keeps the robust fit's protection (the benchmark in the
#' package sources measures both). The refinement gives the covariance
#' matrix of the estimates (`vcov()`, from the least squares form for
#' autoregressions and from [stats::arima()] otherwise); an unrefined fit
#' has none.
#'
#' `sigma2`, the innovation variance, is that of the refined fit, from the
#' observations kept, divided by the variance of a standard normal variable
#' given that it lies within `k2` of zero (the kept innovations are those
#' within `k2` prediction scales); without refinement it is the squared tau
#' scale of the filter residuals. Both are consistent at the normal
#' distribution, and outliers set aside do not inflate them.
#'
#' @param x a numeric vector, `ts`, `zoo` or one-column `xts` series (see
#'   [kelvo_series]). A matrix, a multi-column `ts`, `zoo` or `xts`, a data
#'   frame or a list of series is fitted series by series ([fit_many()]).
#' @param order the nonseasonal orders `c(p, d, q)`, whole numbers.
#' @param seasonal the seasonal part: a list with `order = c(P, D, Q)` and
#'   `period` (by default the frequency of `x`; needed only with a seasonal
#'   part, see [kelvo_series]), or just the three orders.
#' @param include.mean estimate a mean (or, for a differenced series, a
#'   drift)? By default when the series is not differenced.
#' @param na.action what to do with missing values: [stats::na.fail()] (the
#'   default) refuses them and says where they are; a function such as
#'   [stats::na.omit()] may remove them first.
#' @param k1,k2 the thresholds of the filter's psi function, in prediction
#'   scales; a standardized residual beyond `k2` marks an outlier.
#' @param refine follow the robust fit by the refinement step described above?
#' @param init optional starting values, in the order of the coefficients
#'   (`NA` for the default start); they must describe a stationary and
#'   invertible model.
#' @param optim.control settings for [stats::optim()] in the search of
#'   models with moving-average or seasonal parts (by default `reltol =
#'   5e-3`, as the refinement polishes the estimate, and `maxit` 250 per
#'   coefficient).
#' @param parallel for many series: `"no"` (serial), `"future"`
#'   (future.apply, with the user's plan) or `"multicore"` (forked workers);
#'   the results are identical to the serial ones.
#' @return An object of class `kelvo_arima`, with `coef`, `sigma2`,
#'   `var.coef`, `residuals`, `fitted`, the `cleaned` series, the `outliers`
#'   table and methods `coef()`, `vcov()`, `residuals()`, `fitted()`,
#'   `predict()`, `print()`, `summary()` and `plot()`. Besides these it holds
#'   `robust_coef` (the filtered tau estimate before refinement), `value`
#'   (its tau criterion), `evaluations` (filter passes), `converged`,
#'   `message`, `refinement` (how the estimate was refined) and `set_aside`
#'   (the positions of `x` that the refinement set aside as outliers; for a
#'   differenced series, the position of an additive outlier, not those of
#'   the later differences it also moved).
#' @references
#' Bianco, A. M., Garcia Ben, M., Martinez, E. J. and Yohai, V. J. (1996).
#' Outlier detection in regression models with ARIMA errors using robust
#' estimates. *Journal of Forecasting* 15, 445-458.
#'
#' Maronna, R. A., Martin, R. D., Yohai, V. J. and Salibian-Barrera, M.
#' (2019). *Robust Statistics: Theory and Methods (with R)*, 2nd ed. Wiley.
#' Chapter 8, Time series.
#'
#' Brockwell, P. J. and Davis, R. A. (2016). *Introduction to Time Series
#' and Forecasting*, 3rd ed. Springer. Section 5.1 (Burg's algorithm).
#'
#' Hannan, E. J. and Rissanen, J. (1982). Recursive estimation of mixed
#' autoregressive-moving average order. *Biometrika* 69, 81-94.
#'
#' Huber, P. J. (1964). Robust estimation of a location parameter. *Annals
#' of Mathematical Statistics* 35, 73-101.
#' @seealso [robust_ar()] to choose the order of an autoregression,
#'   [robust_filter()] for the filter itself, [stats::arima()].
#' @examples
#' x <- LakeHuron
#' x[c(20, 55, 56, 80)] <- x[c(20, 55, 56, 80)] + c(4, -5, -5, 6)
#' coef(arima(x, c(2, 0, 0)))          # pulled towards a random walk
#' fit <- robust_arima(x, c(2, 0, 0))
#' coef(fit)
#' fit$sigma2
#'
#' # a seasonal model, on the log scale
#' robust_arima(log(AirPassengers), c(0, 1, 1),
#'              seasonal = list(order = c(0, 1, 1), period = 12))
#' @export
robust_arima <- function(x, order = c(0L, 0L, 0L),
                         seasonal = list(order = c(0L, 0L, 0L), period = NA),
                         include.mean = (d + D == 0), na.action = stats::na.fail,
                         k1 = 2, k2 = 3, refine = TRUE, init = NULL,
                         optim.control = list(),
                         parallel = c("no", "future", "multicore")) {
  call <- sys.call()
  series <- deparse1(substitute(x))
  parallel <- check_parallel(parallel, call)
  if (is_many_series(x)) {
    args <- list(order = order, seasonal = seasonal, na.action = na.action,
                 k1 = k1, k2 = k2, refine = refine, init = init,
                 optim.control = optim.control)
    if (!missing(include.mean)) args$include.mean <- include.mean
    return(fit_each_series(x, "robust_arima", args, parallel, call))
  }
  x <- single_column(x)
  order <- check_arima_order(order, "order", call)
  seasonal <- check_seasonal(seasonal, x, call)
  d <- order[2]
  D <- seasonal$order[2]
  include.mean <- as_flag(include.mean, "include.mean", call)
  check_thresholds(k1, k2, call)
  refine <- as_flag(refine, "refine", call)
  if (!is.list(optim.control)) {
    stop_arg("optim.control", "a list of control settings for optim()",
             describe_value(optim.control), call)
  }
  x <- apply_na_action(x, na.action, call)
  x <- as_series(x, "x", call, min_length = 1L, finite = TRUE)
  tuning <- filter_tuning(k1, k2)
  fit <- fit_arima(x, order, seasonal, include.mean, tuning, refine, init, call,
                   control = optim.control)
  # the matched call is kept, so that update() can change any argument by name
  new_kelvo_arima(x, order, seasonal, include.mean, fit$coef, fit$sigma2,
                  var.coef = fit$var.coef, tuning = tuning, method = fit$method,
                  extras = fit$extras, call = match.call(), series = series)
}

#' Robust autoregression with the order chosen by a robust information criterion
#'
#' Fits autoregressions of orders 0 to `order.max` by the robust
#' Durbin-Levinson recursion of [robust_arima()] (each order extends the one
#' before by one partial autocorrelation, so the whole sequence costs what
#' the largest order does) and chooses the order that minimises a robust
#' information criterion built on \eqn{\hat\tau_k}{tau[k]}, the tau scale
#' of the filter residuals of the (refined) AR(k) fit:
#' \deqn{\mathrm{RBIC}(k) = n \log \hat\tau_k^2 + k \log n \quad\mathrm{or}\quad \mathrm{RAIC}(k) = n \log \hat\tau_k^2 + 2k,}{RBIC(k) = n log(tau[k]^2) + k log(n)   or   RAIC(k) = n log(tau[k]^2) + 2 k,}
#' Schwarz's and Akaike's criteria with the Gaussian log-likelihood replaced
#' by its robust counterpart, the log of a robust innovation scale (compare
#' the robust order selection of Maronna et al., 2019, chapter 8). An outlier inflates the
#' classical residual variance of every order alike and so hides the gain of
#' the right one; the tau scale of the filter residuals is not moved by it.
#'
#' The default is the robust BIC. The tau scale is a rougher function of the
#' coefficients than a residual variance, and with Akaike's penalty its
#' small random decreases at orders beyond the true one are too often taken
#' for gains. In simulations of an AR(2) (coefficients 1 and -0.5, 200
#' values, 100 series) the robust BIC chose the true order 85 times on clean
#' series and 85 times with 5 percent additive outliers of 6 standard
#' deviations, the robust AIC 55 and 39 times, and [stats::ar()] 72 and 7
#' times.
#'
#' @inheritParams robust_arima
#' @param order.max the largest order tried. When it is not given it is 10,
#'   or less for a series too short for that.
#' @param include.mean estimate the mean?
#' @param refine refine each order's fit as [robust_arima()] does? The
#'   criterion then compares the tau scales of the refined fits' residuals,
#'   and the chosen order's fit is refined.
#' @param criterion `"BIC"` (the default) or `"AIC"`, the criterion that
#'   chooses the order.
#' @return The [robust_arima()] fit of the chosen order (class `kelvo_arima`),
#'   with in addition `aic` and `bic`: the robust AIC and BIC of every order
#'   minus their minimum, named `0` to `order.max` (as [stats::ar()] gives
#'   `aic`), `order.select` (the criterion used), `partialacf` (the robust
#'   partial autocorrelations of the recursion) and `order.max`.
#' @references
#' Akaike, H. (1974). A new look at the statistical model identification.
#' *IEEE Transactions on Automatic Control* 19, 716-723.
#'
#' Schwarz, G. (1978). Estimating the dimension of a model. *Annals of
#' Statistics* 6, 461-464.
#'
#' Maronna, R. A., Martin, R. D., Yohai, V. J. and Salibian-Barrera, M.
#' (2019). *Robust Statistics: Theory and Methods (with R)*, 2nd ed. Wiley.
#' Chapter 8, Time series.
#' @seealso [robust_arima()], [stats::ar()].
#' @examples
#' set.seed(2)
#' x <- arima.sim(list(ar = c(1, -0.5)), n = 200)
#' x[c(40, 120:122)] <- x[c(40, 120:122)] + 8
#' fit <- robust_ar(x)
#' fit$order
#' round(fit$bic, 1)
#' ar(x)$order                          # the classical choice
#' @export
robust_ar <- function(x, order.max = 10, include.mean = TRUE,
                      na.action = stats::na.fail, k1 = 2, k2 = 3, refine = TRUE,
                      criterion = c("BIC", "AIC"),
                      parallel = c("no", "future", "multicore")) {
  call <- sys.call()
  series <- deparse1(substitute(x))
  parallel <- check_parallel(parallel, call)
  if (is_many_series(x)) {
    args <- list(include.mean = include.mean, na.action = na.action, k1 = k1,
                 k2 = k2, refine = refine, criterion = criterion)
    if (!missing(order.max)) args$order.max <- order.max
    return(fit_each_series(x, "robust_ar", args, parallel, call))
  }
  x <- single_column(x)
  include.mean <- as_flag(include.mean, "include.mean", call)
  check_thresholds(k1, k2, call)
  refine <- as_flag(refine, "refine", call)
  criterion <- as_choice(criterion, "criterion", c("BIC", "AIC"), call)
  x <- apply_na_action(x, na.action, call)
  x <- as_series(x, "x", call, min_length = 1L, finite = TRUE)
  n <- length(x)
  # the longest order the length check of the fit accepts: 2 p + (p +
  # include.mean) + 1 values
  longest <- max(0L, (n - 1L - include.mean) %/% 3L)
  if (missing(order.max)) {
    order.max <- min(10L, longest)
  } else {
    order.max <- as_number(order.max, "order.max", call, lower = 0, integer = TRUE)
    if (order.max > longest) {
      stop_arg("order.max", sprintf("at most %d for a series of %d values (three values per coefficient and one more)",
                                    longest, n), format_values(order.max), call)
    }
  }
  tuning <- filter_tuning(k1, k2)
  w <- series_values(x)
  check_fit_length(w, n, order.max, order.max + include.mean, call,
                   sprintf("an AR(%d) model", order.max))
  s0 <- check_varies(w, tuning, call)
  mu0 <- if (include.mean) huber_location(w, s0) else 0
  dl <- robust_durbin_levinson(w - mu0, order.max, s0^2, tuning)
  scales <- if (refine) {
    vapply(0:order.max, function(k) refined_ar_scale(w, truncate_dl(dl, k), k, mu0,
                                                     include.mean, tuning), 0)
  } else dl$scales
  fit_term <- n * log(scales^2)
  aic <- fit_term + 2 * (0:order.max)
  bic <- fit_term + log(n) * (0:order.max)
  names(aic) <- names(bic) <- 0:order.max
  p <- as.integer(which.min(if (criterion == "BIC") bic else aic)) - 1L
  seasonal <- list(order = c(0L, 0L, 0L), period = 1L)
  fit <- fit_arima(x, c(p, 0L, 0L), seasonal, include.mean, tuning, refine,
                   NULL, call, start = list(dl = truncate_dl(dl, p), mu0 = mu0,
                                            s0 = s0))
  fit$extras <- c(fit$extras, list(aic = aic - min(aic), bic = bic - min(bic),
                                   order.select = criterion, partialacf = dl$pacf,
                                   order.max = order.max))
  fit$method <- paste0(fit$method, "; order by robust ", criterion)
  # the matched call is kept, so that update() can change any argument by name
  new_kelvo_arima(x, c(p, 0L, 0L), seasonal, include.mean, fit$coef, fit$sigma2,
                  var.coef = fit$var.coef, tuning = tuning, method = fit$method,
                  extras = fit$extras, call = match.call(), series = series)
}

# ---------------------------------------------------------------------------
# Arguments

# c(p, d, q): three whole, non-negative numbers.
check_arima_order <- function(order, arg, call) {
  ok <- is_numeric_vector(order) && length(order) == 3L && !anyNA(order) &&
    all(is.finite(order)) && all(order >= 0) && all(order == round(order))
  if (!ok) {
    got <- if (is_numeric_vector(order)) format_values(order) else describe_value(order)
    stop_arg(arg, "three whole numbers c(p, d, q), none negative", got, call)
  }
  as.integer(order)
}

# list(order = c(P, D, Q), period = s), as stats::arima takes it (the three
# orders alone are accepted too); the period defaults to the frequency of x
# (see default_period()) and must be at least 2 when there is a seasonal part.
check_seasonal <- function(seasonal, x, call) {
  if (is_numeric_vector(seasonal)) seasonal <- list(order = seasonal)
  if (!is.list(seasonal) || is.null(seasonal$order)) {
    stop_arg("seasonal", "a list with an element `order` = c(P, D, Q) and optionally `period`",
             describe_value(seasonal), call)
  }
  unknown <- setdiff(names(seasonal), c("order", "period"))
  if (length(unknown)) {
    stop_arg("seasonal", "a list with elements `order` and `period`",
             sprintf("a list with element%s %s", if (length(unknown) > 1) "s" else "",
                     paste0("`", unknown, "`", collapse = ", ")), call)
  }
  ord <- check_arima_order(seasonal$order, "seasonal$order", call)
  period <- seasonal$period
  if (is.null(period) || (length(period) == 1L && is.na(period))) {
    period <- default_period(x, sum(ord) > 0, call)
  }
  if (!is_numeric_vector(period) || length(period) != 1L || !is.finite(period) ||
      period != round(period) || period < 1) {
    got <- if (is_numeric_vector(period)) format_values(period) else describe_value(period)
    stop_arg("seasonal$period", "a single whole number, at least 1", got, call)
  }
  if (sum(ord) > 0 && period < 2) {
    stop_arg("seasonal$period", "at least 2 for a seasonal model (give it, or a ts with frequency above 1)",
             format_values(period), call)
  }
  list(order = ord, period = as.integer(period))
}

# NA are refused with their positions, unless na.action removes them.
apply_na_action <- function(x, na.action, call) {
  if (is.character(na.action) && length(na.action) == 1L) {
    na.action <- tryCatch(match.fun(na.action), error = function(e) na.action)
  }
  if (!is.function(na.action)) {
    stop_arg("na.action", "a function such as na.fail or na.omit",
             describe_value(na.action), call)
  }
  if (!(is_numeric_vector(x) || is_column_xts(x)) || !anyNA(x)) return(x)
  where <- na_positions(x)
  if (identical(na.action, stats::na.fail)) {
    stop_arg("x", "a series without NA (or na.action = na.omit to drop them)", where, call)
  }
  y <- tryCatch(na.action(x), error = function(e) e)
  if (inherits(y, "error")) {
    stop_arg("x", sprintf("a series whose NA `na.action` can remove (it failed: %s)",
                          conditionMessage(y)), where, call)
  }
  if (anyNA(y)) stop_arg("x", "a series without NA after `na.action`", na_positions(y), call)
  attr(y, "na.action") <- NULL
  y
}

check_fit_length <- function(w, n, span, npar, call, model) {
  need <- max(10L, 2L * span + npar + 1L)
  if (length(w) < need) {
    got <- if (length(w) == n) sprintf("%d values", n)
           else sprintf("%d values, %d after differencing", n, length(w))
    stop_arg("x", sprintf("a series long enough for %s: at least %d values%s",
                          model, need, if (length(w) == n) "" else " after differencing"),
             got, call)
  }
}

# The tau scale of w, which starts the innovation variance; a series that
# does not vary (more than half of its values equal) has none.
check_varies <- function(w, tuning, call) {
  s0 <- tau_of(w, tuning)
  big <- sqrt(.Machine$double.xmax) / 1e4
  if (is.nan(s0) && any(abs(w) > big)) {
    # the scale squares the values
    stop_arg("x", sprintf("a series of values below %s in size (after differencing), whose squares are finite",
                          format(big, digits = 3)),
             first_bad(w, abs(w) > big), call)
  }
  if (!is.finite(s0) || s0 <= 0) {
    stop_arg("x", "a series that varies: its robust scale (after differencing) is zero, as more than half of the values are equal",
             sprintf("%d values, %s", length(w),
                     if (length(unique(w)) == 1L) paste("all equal to", format(w[1]))
                     else "most of them equal"), call)
  }
  s0
}

tau_of <- function(v, tuning) {
  .Call("scaleTau2", v, tuning$c1, tuning$c2, tuning$consistency, PACKAGE = "kelvo")
}

# Huber's M-estimate of location (k = 1.345, 95% efficient at the normal)
# with the scale held at s, by reweighting; the median starts it.
huber_location <- function(w, s, k = 1.345) {
  mu <- stats::median(w)
  for (i in 1:50) {
    u <- abs(w - mu) / s
    wt <- pmin(1, k / u)
    step <- sum(wt * (w - mu)) / sum(wt)
    mu <- mu + step
    if (abs(step) < 1e-9 * s) break
  }
  mu
}

# ---------------------------------------------------------------------------
# Filter passes

# One pass under the AR(k) model that extends `prev` (the AR(k - 1)
# coefficients, innovation variance v_prev) by the partial autocorrelation
# `a`; gamma holds the autocovariances at lags 0..k - 1. Returns the whole
# output vector of the entry point: filtered values, scale, residuals.
ar_step_pass <- function(buf, a, prev, v_prev, gamma, tuning) {
  ps <- tuning$psi
  if (!length(prev)) {
    .Call("filterinit2", buf, a, ps[1], ps[2], ps[3], ps[4], tuning$k1, tuning$k2,
          tuning$c1, tuning$c2, tuning$consistency, gamma[1], PACKAGE = "kelvo")
  } else {
    .Call("filter2", buf, a, sqrt(v_prev), prev, ps[1], ps[2], ps[3], ps[4],
          tuning$k1, tuning$k2, tuning$c1, tuning$c2, tuning$consistency, gamma,
          PACKAGE = "kelvo")
  }
}

# One pass under a stationary, invertible ARMA model (expanded polynomials).
# A moving-average part is filtered through the model's AR(infinity) form
# truncated where its weights fall below `tol` (at most `most` lags), started
# from the ARMA model's own autocovariances: beyond the start-up the
# prediction is then the one from the infinite past up to the truncation.
arma_pass <- function(buf, ar, ma, sigma2, tuning, n, tol = 1e-5, most = 150L) {
  if (length(ma)) {
    lags <- max(1L, min(n - 1L, most))
    pi <- pi_weights(ar, ma, lags)
    big <- which(abs(pi) >= tol)
    k <- max(1L, length(ar), if (length(big)) max(big) else 0L)
    pi <- pi[seq_len(k)]
  } else {
    pi <- if (length(ar)) ar else 0
  }
  k <- length(pi)
  gamma <- arma_autocovariances(ar, ma, sigma2, k)
  if (k == 1L) return(ar_step_pass(buf, pi, numeric(), 0, gamma, tuning))
  a <- pi[k]
  ar_step_pass(buf, a, dl_step_down(pi), sigma2 / (1 - a * a), gamma, tuning)
}

out_scale <- function(out, n) out[n + 1L]
out_residuals <- function(out, n) out[n + 1L + seq_len(n)]
out_filtered <- function(out, n) out[seq_len(n)]

# ---------------------------------------------------------------------------
# The robust Durbin-Levinson recursion

# AR fits of orders 0..p of the centred series y: at each order, the partial
# autocorrelation that minimises the tau scale of the filter residuals. The
# search runs on z = atanh(a), where a grid of even steps puts more points
# near +-1, where the criterion changes fastest.
#
# The innovation variance the filter assumes matters: the psi clips at k1
# prediction scales, and a filter told too small a scale clips good values,
# whose errors then run on into the residuals that follow. If the variance
# followed each candidate through v_k = v_{k-1} (1 - a^2), as the classical
# recursion has it, candidates near the unit root would be told too small a
# scale (v_0, a robust scale of y, is short of the marginal variance in
# samples of a few hundred from a persistent series, more so near the unit
# root) and the estimate would be pulled towards zero. So each order takes
# two rounds: a coarse one with the variance following the candidates, which
# gives a residual scale, then the full search with that innovation variance
# held for every candidate (the autocovariances of each candidate scaled to
# match). The scale of the chosen model's residuals is the next order's
# variance.
robust_durbin_levinson <- function(y, p, v0, tuning, step = 0.2) {
  n <- length(y)
  buf <- c(y, numeric(n + 1L))
  # the current model: its coefficients, autocorrelations at lags 0..k-1 and
  # prod(1 - a_i^2) over the orders so far
  model <- dl_white_noise()
  v <- v0           # the current innovation variance
  vs <- c(v0, numeric(p))
  pacf <- numeric(p)
  scales <- numeric(p + 1L)
  scales[1] <- tau_of(y, tuning)
  evaluations <- 0L
  pass <- function(a, innovation) {
    evaluations <<- evaluations + 1L
    gamma0 <- innovation / (model$shrink * (1 - a * a))
    out_scale(ar_step_pass(buf, a, model$phi, gamma0 * model$shrink, model$rho * gamma0,
                           tuning), n)
  }
  for (k in seq_len(p)) {
    # round one: the variance follows the candidate
    coarse <- grid_then_optimize(function(z) pass(tanh(z), v * (1 - tanh(z)^2)),
                                 step = 0.6, refine = FALSE)
    held <- coarse$value^2
    # round two: near the coarse minimum (which the held variance moves by
    # well under 1.2 in z)
    best <- grid_then_optimize(function(z) pass(tanh(z), held), step = step,
                               around = coarse$par, width = 1.2)
    a <- tanh(best$par)
    scales[k + 1L] <- best$value
    # with the autocorrelation at lag k of the extended model, so that the
    # next pass starts in its stationary state
    model <- dl_extend(model, a)
    pacf[k] <- a
    v <- best$value^2
    vs[k + 1L] <- v
  }
  list(ar = model$phi, pacf = pacf, v = v, vs = vs, rho = model$rho,
       gamma = model$rho * v / model$shrink, scales = scales, evaluations = evaluations)
}

# The recursion's state at a lower order p: its coefficients, innovation
# variance and autocovariances at lags 0..p.
truncate_dl <- function(dl, p) {
  a <- dl$pacf[seq_len(p)]
  v <- dl$vs[p + 1L]
  gamma0 <- v / prod(1 - a^2)
  list(ar = pacf_to_coef(a), pacf = a, v = v, vs = dl$vs[seq_len(p + 1L)],
       gamma = gamma0 * acf_of_pacf(a), scales = dl$scales[seq_len(p + 1L)],
       evaluations = dl$evaluations)
}

# A one-dimensional minimum of a criterion of z = atanh(a): a grid first,
# since the tau scale of the residuals is rough (its median moves in jumps)
# and can have several local minima once outliers are present, then
# optimize() between the neighbours of the best grid point. A step of 0.15
# in z is at most 0.15 in a, finer near +-1. `around` and `width` restrict
# the grid to a window.
grid_then_optimize <- function(crit, step = 0.15, limit = 3.3, refine = TRUE,
                               around = 0, width = Inf) {
  grid <- seq(-limit, limit, by = step)
  grid <- grid[abs(grid - around) <= width + 1e-9]
  at_grid <- vapply(grid, crit, 0)
  best <- which.min(at_grid)
  if (!refine) return(list(par = grid[best], value = at_grid[best]))
  opt <- stats::optimize(crit, grid[best] + c(-step, step), tol = 1e-4)
  if (opt$objective < at_grid[best]) list(par = opt$minimum, value = opt$objective)
  else list(par = grid[best], value = at_grid[best])
}

# The tau scale of the filter residuals of the refined AR(k) fit. The
# minimised criterion of the recursion itself is rough, and each order's
# minimum over one more coefficient gains on that roughness as much as on a
# real fit; the scale under the refined estimate is free of that bias.
refined_ar_scale <- function(w, dl, k, mu0, include.mean, tuning) {
  robust <- list(coef = c(dl$ar, if (include.mean) mu0), sigma2 = dl$v)
  names(robust$coef) <- arima_coef_names(c(k, 0L, 0L), list(order = c(0L, 0L, 0L)),
                                         include.mean)
  seasonal <- list(order = c(0L, 0L, 0L), period = 1L)
  ls <- suppressWarnings(refine_fit(w, w, robust, c(k, 0L, 0L), seasonal,
                                    include.mean, tuning, TRUE, NULL))
  center <- if (include.mean) ls$coef[["intercept"]] else 0
  ar <- ls$coef[seq_len(k)]
  n <- length(w)
  out_scale(arma_pass(c(w - center, numeric(n + 1L)), unname(ar), numeric(),
                      dl$v, tuning, n), n)
}

# ---------------------------------------------------------------------------
# The fit

# The robust fit of x (checked) and its refinement: coef, sigma2, var.coef,
# method and the extras the object keeps. `start` carries a recursion done
# already (by robust_ar).
fit_arima <- function(x, order, seasonal, include.mean, tuning, refine, init,
                      call, start = NULL, control = list()) {
  p <- order[1]; d <- order[2]; q <- order[3]
  P <- seasonal$order[1]; D <- seasonal$order[2]; Q <- seasonal$order[3]
  s <- seasonal$period
  names_ <- arima_coef_names(order, seasonal, include.mean)
  w <- difference_series(x, d, D, s)
  n <- length(x)
  span <- p + q + s * (P + Q)
  check_fit_length(w, n, span, length(names_), call, paste("an", arima_label(order, seasonal), "model"))
  s0 <- if (is.null(start)) check_varies(w, tuning, call) else start$s0
  mu0 <- if (!include.mean) 0 else if (is.null(start)) huber_location(w, s0) else start$mu0
  init <- check_init(init, names_, order, seasonal, call)
  pure_ar <- q + P + Q == 0L && is.null(init)
  # With the refinement to follow, the robust fit only has to tell the
  # outliers apart, and the Huber location serves; the refinement then
  # estimates the mean with the rest. Without it, the location is estimated
  # with the coefficients by the tau criterion.
  robust <- if (pure_ar) {
    fit_by_recursion(w, p, include.mean, mu0, s0, tuning, start$dl,
                     joint_mean = !refine)
  } else {
    fit_by_search(w, order, seasonal, include.mean, mu0, s0, tuning, init, names_,
                  control, joint_mean = !refine)
  }
  names(robust$coef) <- names_
  if (!robust$converged) {
    warning(simpleWarning(sprintf(
      "the search for the robust estimate stopped after %d filter passes without converging (%s); the estimate is the best point reached, with tau scale %s: %s",
      robust$evaluations, robust$message, format(robust$value, digits = 6),
      paste(names_, format(robust$coef, digits = 4), sep = " = ", collapse = ", ")),
      call))
  }
  final <- list(coef = robust$coef, var.coef = NULL, refinement = "none",
                set_aside = integer())
  if (refine) {
    final <- refine_fit(x, w, robust, order, seasonal, include.mean, tuning,
                        pure_ar, call)
  }
  sigma2 <- if (is.null(final$sigma2)) {
    model <- expand_arima(final$coef, order, seasonal)
    center <- if (include.mean) final$coef[["intercept"]] else 0
    robust_innovation_variance(w - center, model, robust$sigma2, tuning)
  } else {
    final$sigma2 / kept_variance(tuning$k2)
  }
  method <- switch(final$refinement,
    none = "filtered tau estimate",
    "least squares" = "filtered tau estimate, refined by least squares without the outliers",
    Burg = "filtered tau estimate, refined by Burg's method with the outliers interpolated",
    arima = "filtered tau estimate, refined by Gaussian likelihood without the outliers")
  extras <- list(robust_coef = robust$coef, value = robust$value,
                 evaluations = robust$evaluations, converged = robust$converged,
                 message = robust$message, refinement = final$refinement,
                 set_aside = final$set_aside)
  # What the model methods (logLik, AIC, BIC; R/arima-methods.R) read and
  # the fit has to hold: the Gaussian log-likelihood of the refined fit, NA
  # where there is none (the filtered tau estimate maximises no likelihood).
  extras$loglik <- if (final$refinement == "none") NA_real_ else
    refined_loglik(x, final$set_aside, final$coef, order, seasonal, include.mean)
  list(coef = final$coef, sigma2 = sigma2, var.coef = final$var.coef,
       method = method, extras = extras)
}

# The squared tau scale of the filter residuals under the final model, the
# pass run with the variance the fit has so far; one more pass with the new
# value settles it (the residuals depend on sigma2 only through the psi).
robust_innovation_variance <- function(y, model, sigma2, tuning) {
  n <- length(y)
  buf <- c(y, numeric(n + 1L))
  for (i in 1:2) {
    sigma2 <- out_scale(arma_pass(buf, model$ar, model$ma, sigma2, tuning, n), n)^2
  }
  sigma2
}

# init: numeric, one value per coefficient (NA: the default start), with
# stationary AR and invertible MA parts.
check_init <- function(init, names_, order, seasonal, call) {
  if (is.null(init)) return(NULL)
  if (!is_numeric_vector(init) || length(init) != length(names_) ||
      any(is.infinite(init))) {
    stop_arg("init", sprintf("a numeric vector of %d starting values (%s), NA for the default",
                             length(names_), paste(names_, collapse = ", ")),
             describe_value(init), call)
  }
  init <- as.double(init)
  names(init) <- names_
  for (part in c("ar", "sar", "ma", "sma")) {
    v <- init[grepl(paste0("^", part, "[0-9]+$"), names_)]
    if (!length(v) || anyNA(v)) next
    ok <- !is.null(coef_to_pacf(if (part %in% c("ma", "sma")) -v else v))
    if (!ok) {
      what <- if (grepl("ma", part)) "invertible" else "stationary"
      stop_arg("init", sprintf("starting values of a %s model: the %s part %s", what,
                               part, if (what == "stationary")
                                 "must have all roots of 1 - a1 z - ... outside the unit circle"
                               else "must have all roots of 1 + b1 z + ... outside the unit circle"),
               paste(part, "=", format_values(unname(v))), call)
    }
  }
  init
}

# Pure autoregressions: the recursion, then the location by the same
# criterion with the coefficients held.
fit_by_recursion <- function(w, p, include.mean, mu0, s0, tuning, dl = NULL,
                             joint_mean = TRUE) {
  n <- length(w)
  if (is.null(dl)) dl <- robust_durbin_levinson(w - mu0, p, s0^2, tuning)
  evaluations <- dl$evaluations
  mu <- mu0
  value <- dl$scales[p + 1L]
  if (include.mean && joint_mean && p > 0L) {
    # the tau scale of w - mu alone ignores mu (it is location invariant);
    # the filter residuals do not
    prev <- if (p > 1L) pacf_to_coef(dl$pacf[-p]) else numeric()
    v_prev <- dl$v / (1 - dl$pacf[p]^2)
    crit <- function(m) {
      evaluations <<- evaluations + 1L
      out_scale(ar_step_pass(c(w - m, numeric(n + 1L)), dl$pacf[p], prev, v_prev,
                             dl$gamma[seq_len(p)], tuning), n)
    }
    opt <- stats::optimize(crit, mu0 + c(-1, 1) * s0, tol = 1e-3 * s0)
    if (opt$objective < value) {
      mu <- opt$minimum
      value <- opt$objective
    }
  }
  list(coef = c(dl$ar, if (include.mean) mu), sigma2 = dl$v, value = value,
       evaluations = evaluations, converged = TRUE, message = "converged")
}

# Models with MA or seasonal parts: Nelder-Mead over the tanh-transformed
# partial autocorrelations of each polynomial and the scaled location.
fit_by_search <- function(w, order, seasonal, include.mean, mu0, s0, tuning,
                          init, names_, control = list(), joint_mean = TRUE) {
  n <- length(w)
  p <- order[1]; q <- order[3]; P <- seasonal$order[1]; Q <- seasonal$order[3]
  sizes <- c(ar = p, ma = q, sar = P, sma = Q)
  signs <- c(ar = 1, ma = -1, sar = 1, sma = -1)
  part <- rep(names(sizes), sizes)
  k_arma <- length(part)
  searched <- include.mean && joint_mean
  decode <- function(z) {
    coef <- numeric(length(names_))
    k <- 0L
    for (nm in names(sizes)) {
      idx <- k + seq_len(sizes[[nm]])
      if (length(idx)) coef[idx] <- signs[[nm]] * pacf_to_coef(tanh(z[idx]))
      k <- k + sizes[[nm]]
    }
    if (include.mean) coef[k + 1L] <- mu0 + if (searched) s0 * z[k + 1L] else 0
    names(coef) <- names_
    coef
  }
  encode <- function(coef) {
    z <- numeric(k_arma + searched)
    k <- 0L
    for (nm in names(sizes)) {
      idx <- k + seq_len(sizes[[nm]])
      if (length(idx)) z[idx] <- atanh(pmax(-0.99, pmin(0.99, coef_to_pacf(signs[[nm]] * coef[idx]))))
      k <- k + sizes[[nm]]
    }
    if (searched) z[k + 1L] <- (coef[k + 1L] - mu0) / s0
    z
  }
  # The start: the robust AR(p) fit (a start only, so on the coarse grid);
  # with a moving-average part, the Hannan-Rissanen estimate on the series
  # that fit cleaned: a long autoregression gives the innovations, and a
  # regression on the lagged values and innovations the ARMA coefficients.
  # Seasonal terms start at zero, then `init` overrides.
  start <- numeric(length(names_))
  evaluations <- 0L
  held <- s0^2
  # (a single coefficient is found on a grid, which needs no start)
  if (p + q > 0L && k_arma + searched > 1L) {
    dl <- robust_durbin_levinson(w - mu0, max(p, 1L), s0^2, tuning, step = 0.3)
    evaluations <- dl$evaluations
    if (p > 0L) start[seq_len(p)] <- dl$ar
    held <- dl$v
    if (q > 0L) {
      cleaned <- out_filtered(arma_pass(c(w - mu0, numeric(n + 1L)), dl$ar, numeric(),
                                        dl$v, tuning, n), n)
      hr <- hannan_rissanen(cleaned, p, q)
      if (!is.null(hr)) {
        start[seq_len(p + q)] <- hr$coef
        held <- hr$sigma2
      }
    }
  }
  if (include.mean) start[length(start)] <- mu0
  if (!is.null(init)) start[!is.na(init)] <- init[!is.na(init)]
  buf_len <- numeric(n + 1L)
  # The search compares candidates, and a truncation of the AR(infinity)
  # weights at 1e-4 moves a prediction by 1e-4 of the series' scale at most
  # (geometric tails), far below the differences it has to see; the state
  # dimension, whose square the cost of a pass grows with, stays small.
  search_tol <- 1e-4
  # A moving-average root near the unit circle needs many weights; the cost
  # of a pass grows with the square of their number. The search caps them
  # (at 40 lags, or four seasons), which only blurs the criterion for
  # nearly non-invertible candidates; the refinement is exact.
  search_lags <- max(40L, 4L * (if (P + Q > 0L) seasonal$period else 1L) + p + q)
  # the innovation variance is held while the coefficients are searched (see
  # robust_durbin_levinson), at the residual scale of the start, and updated
  # to that of the search's result for one more search if it moved much
  tied <- FALSE
  variance <- function(model) {
    if (tied) s0^2 / arma_autocovariances(model$ar, model$ma, 1, 1L) else held
  }
  # without seasonal parts the expanded polynomials are the coefficients
  expand <- if (P + Q == 0L) {
    function(coef) list(ar = unname(coef[seq_len(p)]), ma = unname(coef[p + seq_len(q)]))
  } else {
    function(coef) expand_arima(coef, order, seasonal)
  }
  crit <- function(z) {
    coef <- decode(z)
    model <- expand(coef)
    center <- if (include.mean) coef[[length(coef)]] else 0
    evaluations <<- evaluations + 1L
    out_scale(arma_pass(c(w - center, buf_len), model$ar, model$ma,
                        variance(model), tuning, n, tol = search_tol,
                        most = search_lags), n)
  }
  z0 <- encode(start)
  if (length(z0) == 1L) {
    # as in the recursion: a coarse round with the variance following the
    # candidate (from the scale of w), then the search with the residual
    # scale found held; |z| <= 2.4 (|a| <= 0.984) spares the passes of
    # nearly non-invertible candidates, whose cost grows fast
    tied <- TRUE
    coarse <- grid_then_optimize(crit, step = 0.6, limit = 2.4, refine = FALSE)
    tied <- FALSE
    held <- coarse$value^2
    res <- c(grid_then_optimize(crit, step = 0.2, limit = 2.4), convergence = 0L)
  } else {
    control <- utils::modifyList(list(reltol = 5e-3, maxit = 250L * length(z0)), control)
    res <- stats::optim(z0, crit, method = "Nelder-Mead", control = control)
    # a simplex that collapsed on the rough criterion gets one fresh start
    # where it stopped; so does a search whose residual scale is far from
    # the variance it held
    if (res$convergence == 10L || abs(res$value^2 / held - 1) > 0.1) {
      held <- res$value^2
      res <- stats::optim(res$par, crit, method = "Nelder-Mead", control = control)
    }
  }
  coef <- decode(res$par)
  list(coef = coef, sigma2 = res$value^2, value = res$value,
       evaluations = evaluations, converged = res$convergence == 0L,
       message = switch(as.character(res$convergence), "0" = "converged",
                        "1" = "the iteration limit was reached",
                        "10" = "the simplex collapsed",
                        sprintf("optim code %d", res$convergence)))
}

# Hannan and Rissanen (1982): the innovations of a long autoregression
# (Burg's, of order about 10, or less for a short series), then least squares
# of y on p of its lags and q lagged innovations. NULL when the result is not
# stationary and invertible.
hannan_rissanen <- function(y, p, q) {
  n <- length(y)
  m <- min(max(10L, 2L * (p + q)), n %/% 4L)
  if (m < p + q || n - m - q < 3L * (p + q)) return(NULL)
  long <- tryCatch(stats::ar.burg(y, aic = FALSE, order.max = m, demean = FALSE),
                   error = function(e) NULL)
  if (is.null(long)) return(NULL)
  e <- as.vector(long$resid)
  rows <- (m + max(p, q) + 1L):n
  X <- cbind(vapply(seq_len(p), function(j) y[rows - j], numeric(length(rows))),
             vapply(seq_len(q), function(j) e[rows - j], numeric(length(rows))))
  X <- matrix(X, nrow = length(rows))
  fit <- stats::.lm.fit(X, y[rows])
  if (fit$rank < p + q) return(NULL)
  b <- fit$coefficients
  if (is.null(coef_to_pacf(b[seq_len(p)])) || is.null(coef_to_pacf(-b[p + seq_len(q)]))) {
    return(NULL)
  }
  list(coef = b, sigma2 = sum(fit$residuals^2) / (length(rows) - p - q))
}

# ---------------------------------------------------------------------------
# Refinement

# Set aside the observations whose standardized filter residual under the
# robust fit exceeds k2, and estimate the model classically from the rest.
refine_fit <- function(x, w, robust, order, seasonal, include.mean, tuning,
                       pure_ar, call) {
  coef <- robust$coef
  nd <- length(x) - length(w)
  flags <- flag_outliers(w, coef, robust$sigma2, order, seasonal, include.mean, tuning)
  outlying <- flags$outlying
  # flags on the differences, and the positions of x they come from
  in_levels <- function(flagged) {
    if (nd > 0L) flagged <- drop_echoes(flagged, order[2], seasonal$order[2], seasonal$period)
    which(flagged) + nd
  }
  if (pure_ar && order[1] == 0L) {
    ls <- refine_mean(w, outlying, include.mean)
  } else if (pure_ar) {
    ls <- refine_ar(w, outlying, coef, order[1], include.mean)
    # The robust estimate is less accurate than the refined one (at clean
    # data too), so it flags a few good observations that the refined model
    # does not: a second round with the refined model's flags, which is
    # cheap for autoregressions, gives those back.
    if (!is.null(ls)) {
      names(ls$coef) <- names(coef)
      again <- flag_outliers(w, ls$coef, ls$sigma2 / kept_variance(tuning$k2), order,
                             seasonal, include.mean, tuning)$outlying
      if (!identical(again, outlying)) {
        second <- refine_ar(w, again, ls$coef, order[1], include.mean)
        if (!is.null(second)) {
          ls <- second
          outlying <- again
        }
      }
    } else {
      ls <- refine_arima(x, in_levels(outlying), coef, order, seasonal, include.mean,
                         sqrt(robust$sigma2))
    }
  } else {
    ls <- refine_arima(x, in_levels(outlying), coef, order, seasonal, include.mean,
                       sqrt(robust$sigma2))
  }
  if (is.null(ls)) {
    warning(simpleWarning(
      "the refinement step failed; the fit is the unrefined robust estimate, without a covariance matrix",
      call))
    return(list(coef = coef, var.coef = NULL, refinement = "none",
                set_aside = in_levels(outlying)))
  }
  names(ls$coef) <- names(coef)
  dimnames(ls$var.coef) <- list(names(coef), names(coef))
  c(ls, list(set_aside = in_levels(outlying)))
}

# An additive outlier at x[j] moves every difference that contains x[j]:
# w[i] for i = j - nd + k, for each power k of B in the differencing
# polynomial (1 - B)^d (1 - B^s)^D. The first of them is the one the filter
# flags first, and it maps back to x[j] (w[i] ends at x[i + nd]); the later
# ones are echoes, whose flags would set aside the good values x[j + k]. So
# the flags at echo positions of an earlier flag are dropped, in time order.
drop_echoes <- function(outlying, d, D, period) {
  lags <- which(difference_polynomial(d, D, period) != 0)[-1] - 1L
  n <- length(outlying)
  echo <- logical(n)
  for (i in which(outlying)) {
    if (echo[i]) {
      outlying[i] <- FALSE
    } else {
      k <- i + lags
      echo[k[k <= n]] <- TRUE
    }
  }
  outlying
}

# The observations of w whose filter residual under the model exceeds k2
# times the residuals' tau scale.
flag_outliers <- function(w, coef, sigma2, order, seasonal, include.mean, tuning) {
  model <- expand_arima(coef, order, seasonal)
  center <- if (include.mean) coef[["intercept"]] else 0
  n <- length(w)
  out <- arma_pass(c(w - center, numeric(n + 1L)), model$ar, model$ma, sigma2,
                   tuning, n)
  list(outlying = abs(out_residuals(out, n)) > tuning$k2 * out_scale(out, n))
}

# The variance of a standard normal variable given that it lies within k2
# of zero: the kept innovations are those within k2 prediction scales.
kept_variance <- function(k2) {
  1 - 2 * k2 * stats::dnorm(k2) / (2 * stats::pnorm(k2) - 1)
}

# White noise: the mean of the observations kept.
refine_mean <- function(w, outlying, include.mean) {
  if (!include.mean) {
    kept <- w[!outlying]
    return(list(coef = numeric(), var.coef = matrix(numeric(), 0, 0),
                sigma2 = mean(kept^2), refinement = "least squares"))
  }
  kept <- w[!outlying]
  list(coef = mean(kept), var.coef = matrix(stats::var(kept) / length(kept)),
       sigma2 = stats::var(kept), refinement = "least squares")
}

# Pure AR(p): Burg's estimate on the series with the outliers replaced by
# their interpolation under the robust model (from both sides, as the
# likelihood with them missing would see them). Burg's recursion keeps every
# partial autocorrelation inside (-1, 1) (Brockwell and Davis, 2016,
# section 5.1); in simulations of AR(1) 0.9 with 200 values it was as
# accurate as the exact likelihood, where conditional least squares lost
# about 4% (measured with the outliers interpolated as here). The covariance matrix is the large-sample one: the least
# squares form for the coefficients, and var(mean) = sigma2 / (n (1 -
# sum(phi))^2), the two independent. Returns NULL for a degenerate series.
refine_ar <- function(w, outlying, coef, p, include.mean) {
  n <- length(w)
  center <- if (include.mean) coef[["intercept"]] else 0
  z <- w
  if (any(outlying)) {
    z[outlying] <- center + interpolate_ar(w - center, outlying, unname(coef[seq_len(p)]))
  }
  rows <- (p + 1L):n
  rows <- rows[!outlying[rows]]
  if (length(rows) < 2L * p + 2L) return(NULL)
  mu <- if (include.mean) mean(z) else 0
  phi <- burg_ar(z - mu, p)
  if (anyNA(phi) || is.null(coef_to_pacf(phi))) return(NULL)
  X <- vapply(seq_len(p), function(j) z[rows - j] - mu, numeric(length(rows)))
  if (!is.matrix(X)) X <- matrix(X, nrow = length(rows))
  e <- (w[rows] - mu) - as.vector(X %*% phi)
  k <- p + include.mean
  s2 <- sum(e^2) / (length(rows) - k)
  XtX <- crossprod(X)
  V <- tryCatch(s2 * solve(XtX), error = function(e) NULL)
  if (is.null(V)) return(NULL)
  if (include.mean) {
    V <- rbind(cbind(V, 0), c(rep(0, p), s2 / (n * (1 - sum(phi))^2)))
  }
  list(coef = c(phi, if (include.mean) mu), var.coef = V, sigma2 = s2,
       refinement = "Burg")
}

# The values of a centred AR(p) series at the positions `missing` that
# minimise the sum of squared innovations of the whole series given the
# others: the conditional mean under the Gaussian model (up to the first p
# values' own term), a small least squares problem in the missing values.
interpolate_ar <- function(y, missing, phi) {
  n <- length(y)
  p <- length(phi)
  miss <- which(missing)
  weights <- c(1, -phi)
  # Missing values more than p apart share no innovation, so they are
  # independent given the observed values: each run is solved on its own,
  # which keeps every system small however long the series.
  run <- cumsum(c(1L, diff(miss) > p))
  size <- tabulate(run)
  out <- numeric(length(miss))
  # A run of one value x_m whose innovations e_m .. e_{m+p} all lie inside
  # the series has the closed form x_m = -sum_j w_j e0_{m+j} / sum_j w_j^2,
  # e0 the innovations with x_m = 0: done for all such runs at once.
  alone <- size[run] == 1L & miss > p & miss + p <= n
  if (any(alone)) {
    y0 <- y
    y0[miss] <- 0
    # e0 = phi(B) y0 from time p + 1 on (the sum written out: stats::filter's
    # argument handling costs more than it for a few lags)
    e0 <- rep(NA_real_, n)
    inside <- (p + 1L):n
    conv <- weights[1] * y0[inside]
    for (j in seq_len(p)) conv <- conv + weights[j + 1L] * y0[inside - j]
    e0[inside] <- conv
    m <- miss[alone]
    num <- numeric(length(m))
    for (j in 0:p) num <- num + weights[j + 1L] * e0[m + j]
    out[alone] <- -num / sum(weights^2)
  }
  for (r in unique(run[!alone])) {
    m <- miss[run == r]
    # the innovations that involve the run: those at m[i] .. m[i] + p, one
    # stretch of times since the run's gaps are at most p (within p + 1 .. n)
    first <- max(m[1], p + 1L)
    last <- min(m[length(m)] + p, n)
    if (first > last) next
    rows <- first:last
    # row i: the innovation at time rows[i], sum_j weights[j + 1] y[t - j],
    # over the times these innovations involve, rows[1] - p .. rows[end]
    cols <- (first - p):last
    A <- matrix(0, length(rows), length(cols))
    for (j in 0:p) A[cbind(seq_along(rows), rows - j - cols[1] + 1L)] <- weights[j + 1L]
    unknown <- cols %in% m
    known <- A[, !unknown, drop = FALSE] %*% y[cols[!unknown]]
    fit <- stats::.lm.fit(A[, unknown, drop = FALSE], -as.vector(known))
    if (fit$rank == length(m)) out[run == r] <- fit$coefficients
  }
  out
}

# Burg's estimate of an AR(p) for a complete, centred series: at each order
# the partial autocorrelation that minimises the sum of the squared forward
# and backward prediction errors (Brockwell and Davis, 2016, section 5.1.2).
burg_ar <- function(y, p) {
  n <- length(y)
  f <- y[-1]
  b <- y[-n]
  phi <- numeric()
  for (k in seq_len(p)) {
    a <- 2 * sum(f * b) / sum(f * f + b * b)
    phi <- dl_step_up(phi, a)
    if (k < p) {
      m <- length(f)
      f_new <- f[-1] - a * b[-1]
      b <- b[-m] - a * f[-m]
      f <- f_new
    }
  }
  phi
}

# The Gaussian likelihood of stats::arima with the outlying observations
# missing, started from the robust estimate. A drift of a differenced series
# enters as the regressor whose differences are 1.
refine_arima <- function(x, missing, coef, order, seasonal, include.mean, scale) {
  # on the scale of the innovations: arima's optimiser and its Hessian are
  # tuned to values of order one (it fails on a series in units of 1e12)
  y <- series_values(x) / scale
  y[missing] <- NA
  if (include.mean) coef[length(coef)] <- coef[length(coef)] / scale
  nd <- order[2] + seasonal$order[2] * seasonal$period
  d <- order[2]; D <- seasonal$order[2]; s <- seasonal$period
  differenced <- d + D > 0
  xreg <- if (include.mean && differenced) {
    integrate_series(rep(1, length(y) - nd), numeric(length(y)), d, D, s)
  }
  sea <- list(order = seasonal$order, period = s)
  # Without the transformation first: started this close, arima's search in
  # the transformed coordinates can step to non-finite values; a result
  # outside the stationary and invertible region is retried with it.
  for (transform in c(FALSE, TRUE)) {
    fit <- tryCatch(suppressWarnings(
      stats::arima(y, order = order, seasonal = sea, xreg = xreg,
                   include.mean = include.mean && !differenced, method = "ML",
                   init = unname(coef), transform.pars = transform)),
      error = function(e) NULL)
    if (!is.null(fit) && fit$code == 0L && !anyNA(fit$var.coef) &&
        admissible(fit$coef, order, seasonal)) {
      k <- length(fit$coef)
      back <- rep(1, k)
      if (include.mean) back[k] <- scale
      return(list(coef = unname(fit$coef) * back,
                  var.coef = unname(fit$var.coef) * outer(back, back),
                  sigma2 = fit$sigma2 * scale^2, refinement = "arima"))
    }
  }
  NULL
}

# Stationary AR and invertible MA polynomials, each factor on its own.
admissible <- function(coef, order, seasonal) {
  sizes <- c(ar = order[1], ma = order[3], sar = seasonal$order[1], sma = seasonal$order[3])
  k <- 0L
  for (nm in names(sizes)) {
    v <- coef[k + seq_len(sizes[[nm]])]
    k <- k + sizes[[nm]]
    if (length(v) && is.null(coef_to_pacf(if (nm %in% c("ma", "sma")) -v else v))) return(FALSE)
  }
  TRUE
}
