# Robust ARIMA fits: the exported robust_arima(), and the fit's course from
# the series to the object: the series standardized, the filtered tau
# estimate (arima-estimate.R), the outlier model (arima-outliers.R), the
# refinement (arima-refine.R), the two repeated until the outliers they set
# aside agree, and the object (arima-object.R) in the units of the series.

#' Robust ARIMA models
#'
#' Fits a (seasonal) ARIMA model, with regressors if wanted, to a series that
#' may hold outliers, level shifts and missing values, with the arguments and
#' sign conventions of [stats::arima()]: `ma` enters with a plus sign, and
#' the coefficients are named `ar1`, ..., `ma1`, ..., `sar1`, ..., `sma1`,
#' ..., `intercept`, then the regressors. The fit finds the outliers, types
#' them (additive outliers, level shifts, temporary changes), estimates their
#' effects, and gives a cleaned series and forecasts that carry what lasts.
#'
#' @section The robust filter:
#' Everything rests on one robust filter: the approximate conditional-mean
#' filter of Masreliez (1975) and Martin (1981) on the state-space form of
#' the model in the levels of the series (see [robust_filter()]; Maronna et
#' al., 2019, chapter 8). Each value is predicted from the cleaned past; a
#' value whose standardized prediction residual exceeds `k2` is replaced by
#' its prediction, and values between `k1` and `k2` are moved part of the
#' way. A differenced model is filtered in the levels from an exact diffuse
#' start (Durbin and Koopman, 2012), so that an additive outlier is cleaned
#' at its own time and leaves the values after it alone. A missing value is
#' a prediction without an update.
#'
#' @section The robust estimate:
#' The filtered tau estimate (Bianco et al., 1996) minimises, over the
#' stationary and invertible region, the criterion
#' \deqn{Q = \sum_t \log a_t + N \log \tau^2(u_t),}{Q = sum(log a[t]) + N log(tau(u)^2),}
#' with \eqn{u_t}{u[t]} the filter's standardized prediction residuals,
#' \eqn{a_t}{a[t]} its prediction variances relative to the innovation
#' variance and \eqn{\tau}{tau} the tau scale ([tau_scale()]) over the
#' \eqn{N}{N} values used: the Gaussian -2 log-likelihood with the residuals'
#' variance replaced by a robust scale (Maronna et al., 2019, section 8.8).
#' For autoregressions it is found by the robust Durbin-Levinson recursion:
#' the AR(k) fit extends the AR(k - 1) fit by one partial autocorrelation,
#' found on a grid and then by [stats::optimize()], each order in two rounds
#' (the innovation variance following the candidates, then held at the
#' first round's value, which keeps persistent models from being pulled
#' towards zero). On series of 10^4 observed values or more the first
#' round's grid runs on the first 5000 observed values, the second round's
#' grid is walked from the first round's minimum until the minimum is
#' bracketed, and [stats::optimize()] stops at a quarter of the sampling
#' error of a partial autocorrelation. Models with moving-average or
#' seasonal parts are searched by Nelder-Mead ([stats::optim()]) over the
#' partial autocorrelations of each polynomial through
#' \eqn{\tanh}{tanh}, started from the recursion for the
#' nonseasonal AR part, the Hannan and Rissanen (1982) regression for the
#' MA part (its long autoregression by Burg's method, Brockwell and Davis,
#' 2016, section 5.1.2) and the best point of a coarse grid for a single seasonal MA
#' coefficient (other seasonal terms at zero); a single coefficient is
#' searched on a coarse grid over its range, then on a finer one around
#' its best point and by [stats::optimize()]. The innovation variance is
#' held, and the search repeated once when it moved by more than 10
#' percent. A coefficient free beside fixed ones in its polynomial is
#' searched in its own units over the range where the polynomial stays
#' stationary (or invertible). The regression part (the mean, or the drift of a
#' differenced series, and `xreg`) starts from an M-estimate of the
#' regression of the differenced series on the differenced regressors, as
#' Bianco et al. (2001) start their robust regression with ARIMA errors
#' (iteratively reweighted least squares with Huber's weights, Huber 1981,
#' chapter 7, then Tukey's bisquare, Beaton and Tukey 1974); it
#' is searched with the ARMA coefficients when the fit is not refined.
#'
#' The series is standardized first, by its median (when the model has a
#' mean) and the tau scale of its differences, and the results are carried
#' back: coefficients, flags and t statistics do not depend on the unit of
#' the series, from 1e-250 to 1e250. Values more than 1e50 robust scales
#' from the middle of the series, which no arithmetic on their squares can
#' weigh, are additive outliers set aside from the start. Where the
#' innovation variance, the square of a scale, is beyond the doubles (a
#' series in units above about 1e154) `sigma2` is `Inf`, with a warning;
#' below the smallest normal double the fit warns that its precision is
#' that of the data.
#'
#' @section Outliers:
#' The outlier model (after Chen and Liu, 1993) works on the robust
#' filter's residuals under the estimated model. The values whose
#' standardized residual exceeds the cutoff (by default `k2` on series of
#' up to 2000 values, rising slowly with the length beyond, as a
#' Bonferroni-type bound: see [outlier_control()]) are flagged. At the
#' first value of each run of flagged values the three patterns are
#' compared: a pulse (an additive outlier), a step (a level shift) and a
#' step decaying by `tc.delta` per time (a temporary change), each
#' regressed on the series around it by
#' generalized least squares under the model, with the other flagged values
#' missing; the largest t statistic wins, and a level shift or temporary
#' change is accepted when it exceeds the cutoff. A level shift needs at
#' least `ls.min` observed values after it. The effects of the level shifts
#' and temporary changes are then estimated together with the regression
#' part (flagged values missing), events whose t statistic falls below the
#' cutoff are dropped, and the filter runs again with them taken out of the
#' series, until the flagged values and the events repeat.
#'
#' Flagged values at the end of the series, with no unflagged value after
#' them, cannot be told from the start of a level shift or from real large
#' values: they are reported as type `"end"`, and set aside only when their
#' standardized residual exceeds `end.cutoff` (4 by default); the others
#' are kept as observed. An end cluster of more than `ls.min` values is
#' evidence of its own (a stationary model never adapts to a shift, so
#' every value after one is flagged): it is typed as a level shift at its
#' first value when the step's t statistic exceeds the cutoff.
#' [predict()][kelvo_arima] warns when the forecasts start from values set
#' aside there, or carry a level shift from near the end.
#'
#' Each event's effect comes with a standard error and t statistic: for an
#' additive outlier, the observed value less its interpolation from all the
#' other values (the regression of a pulse), for a level shift or temporary
#' change its regression coefficient.
#'
#' @section Refinement:
#' With `refine = TRUE` (the default) the robust fit is followed by the
#' exact Gaussian likelihood of the model on the same state space, with the
#' additive outliers (and end values set aside) missing and the level
#' shifts, temporary changes and regression part as regressors, maximised
#' by BFGS ([stats::optim()]) from the robust estimate in the same
#' stationary and invertible coordinates, the regression part by
#' generalized least squares at each step. The outlier model runs again
#' under the refined model, and the two alternate until the values set
#' aside and the events agree (at most `maxit` rounds of
#' [outlier_control()]). The covariance matrix of the coefficients
#' (`vcov()`) comes from the likelihood's curvature for the ARMA part and
#' from the generalized least squares for the regression part; the two
#' blocks are asymptotically uncorrelated.
#'
#' `sigma2` is the maximum-likelihood innovation variance of the values
#' kept, divided by the variance of a standard normal variable given that it
#' lies within `k2` of zero (the kept innovations are those within `k2`
#' prediction scales), which is consistent at the normal distribution;
#' without refinement it is the variance for which the tau scale of the
#' standardized residuals is 1.
#'
#' The likelihood search ends with Newton steps on the curvature, so that
#' the maximum does not depend on where the search started (a fit of
#' `a * x + b` has the coefficients and flags of the fit of `x`). A
#' likelihood search that stops at its iteration limit on a flat ridge is
#' finished by those steps; one that they do not bring to the maximum
#' (within 0.01 of -2 log-likelihood), or whose maximum lies on the
#' boundary of the region (where the likelihood is flat and gives no
#' curvature), warns with the cause; the fit is then the best point reached,
#' with standard errors for the coefficients that have them. When the
#' likelihood's innovation variance of the values kept vanishes (the model
#' predicts them exactly) the fit warns and falls back to the robust
#' estimate, as with `refine = FALSE`.
#'
#' @param x a numeric vector, `ts`, `zoo` or one-column `xts` series (see
#'   [kelvo_series]), which may hold missing values. A matrix, a
#'   multi-column `ts`, `zoo` or `xts`, a data frame or a list of series is
#'   fitted series by series ([fit_many()]).
#' @param order the nonseasonal orders `c(p, d, q)`, whole numbers.
#' @param seasonal the seasonal part: a list with `order = c(P, D, Q)` and
#'   `period` (by default the frequency of `x`; needed only with a seasonal
#'   part, see [kelvo_series]), or just the three orders.
#' @param xreg regressors: a numeric vector or matrix with one row per value
#'   of `x` (regression with ARIMA errors, as in [stats::arima()]; a
#'   differenced model differences them as it differences `x`).
#' @param include.mean estimate a mean (or, for a differenced series, a
#'   drift)? By default when the series is not differenced.
#' @param fixed optional values for some coefficients, in the order of the
#'   coefficients or named as they are, `NA` for those to estimate, as in
#'   [stats::arima()]. Fixed values are held by the robust estimate and by
#'   the refinement; `vcov()` is of the others.
#' @param init optional starting values, in the order of the coefficients
#'   or named as they are (`NA` for the default start); they must describe a
#'   stationary and invertible model.
#' @param na.action how missing values are treated. Inside the series they
#'   are always filtered where they are (removing them would move every
#'   later value to another time): [stats::na.pass()], the default, keeps
#'   them all; [stats::na.omit()] and [stats::na.exclude()] drop those at
#'   the ends of the series (with na.exclude, `residuals()` and `fitted()`
#'   have NA there); [stats::na.fail()] refuses any.
#' @param k1,k2 the thresholds of the filter's psi function, in prediction
#'   scales; a standardized residual beyond `k2` flags an outlier.
#' @param refine follow the robust fit by the refinement described above?
#' @param outliers the settings of the outlier model: a list from
#'   [outlier_control()] (or of some of its arguments).
#' @param optim.control settings for [stats::optim()] (`maxit`, `reltol`,
#'   `abstol`, `trace`, `REPORT`), for the robust search of models with
#'   moving-average or seasonal parts and for the refinement.
#' @param parallel for many series: `"no"` (serial), `"future"`
#'   (future.apply, with the user's plan) or `"multicore"` (forked workers);
#'   the results are identical to the serial ones.
#' @return An object of class `kelvo_arima` (see [kelvo_arima]), with
#'   `coef`, `sigma2`, `var.coef`, `loglik`, `residuals`, `fitted`, the
#'   `cleaned` series and the `outliers` table, and methods `coef()`,
#'   `vcov()`, `residuals()`, `fitted()`, `predict()`, `print()`,
#'   `summary()`, `plot()`, `logLik()` and others.
#' @references
#' Beaton, A. E. and Tukey, J. W. (1974). The fitting of power series,
#' meaning polynomials, illustrated on band-spectroscopic data.
#' *Technometrics* 16, 147-185.
#'
#' Bianco, A. M., Garcia Ben, M., Martinez, E. J. and Yohai, V. J. (1996).
#' Outlier detection in regression models with ARIMA errors using robust
#' estimates. *Journal of Forecasting* 15, 445-458.
#'
#' Bianco, A. M., Garcia Ben, M., Martinez, E. J. and Yohai, V. J. (2001).
#' Robust procedures for regression models with ARIMA errors. In *COMPSTAT
#' 2000: Proceedings in Computational Statistics*, 27-38. Physica-Verlag.
#'
#' Brockwell, P. J. and Davis, R. A. (2016). *Introduction to Time Series
#' and Forecasting*, 3rd ed. Springer.
#'
#' Chen, C. and Liu, L.-M. (1993). Joint estimation of model parameters and
#' outlier effects in time series. *Journal of the American Statistical
#' Association* 88, 284-297.
#'
#' Durbin, J. and Koopman, S. J. (2012). *Time Series Analysis by State Space
#' Methods*, 2nd ed. Oxford University Press.
#'
#' Huber, P. J. (1981). *Robust Statistics*. Wiley.
#'
#' Hannan, E. J. and Rissanen, J. (1982). Recursive estimation of mixed
#' autoregressive-moving average order. *Biometrika* 69, 81-94.
#'
#' Maronna, R. A., Martin, R. D., Yohai, V. J. and Salibian-Barrera, M.
#' (2019). *Robust Statistics: Theory and Methods (with R)*, 2nd ed. Wiley.
#' Chapter 8, Time series.
#'
#' Martin, R. D. (1981). Robust methods for time series. In D. F. Findley
#' (ed.), *Applied Time Series Analysis II*, 683-759. Academic Press.
#'
#' Masreliez, C. J. (1975). Approximate non-Gaussian filtering with linear
#' state and observation relations. *IEEE Transactions on Automatic Control*
#' 20, 107-110.
#' @seealso [robust_ar()] to choose the order of an autoregression,
#'   [outlier_control()], [robust_filter()] for the filter itself,
#'   [stats::arima()].
#' @examples
#' x <- LakeHuron
#' x[c(20, 55, 56, 80)] <- x[c(20, 55, 56, 80)] + c(4, -5, -5, 6)
#' coef(arima(x, c(2, 0, 0)))          # pulled towards a random walk
#' fit <- robust_arima(x, c(2, 0, 0))
#' coef(fit)
#' fit$outliers
#'
#' # a seasonal model, on the log scale
#' robust_arima(log(AirPassengers), c(0, 1, 1),
#'              seasonal = list(order = c(0, 1, 1), period = 12))
#' @export
robust_arima <- function(x, order = c(0L, 0L, 0L),
                         seasonal = list(order = c(0L, 0L, 0L), period = NA),
                         xreg = NULL, include.mean = (d + D == 0), fixed = NULL,
                         init = NULL, na.action = stats::na.pass, k1 = 2, k2 = 3,
                         refine = TRUE, outliers = outlier_control(),
                         optim.control = list(),
                         parallel = c("no", "future", "multicore")) {
  call <- sys.call()
  series <- deparse1(substitute(x))
  xreg_label <- deparse1(substitute(xreg))
  parallel <- check_parallel(parallel, call)
  if (is_many_series(x)) {
    args <- list(order = order, seasonal = seasonal, xreg = xreg, fixed = fixed,
                 init = init, na.action = na.action, k1 = k1, k2 = k2, refine = refine,
                 outliers = outliers, optim.control = optim.control)
    if (!missing(include.mean)) args$include.mean <- include.mean
    return(fit_each_series(x, "robust_arima", args, parallel, call))
  }
  x <- single_column(x)
  order <- check_arima_order(order, "order", call)
  seasonal <- check_seasonal(seasonal, x, call)
  check_state_size(order, seasonal, call)
  d <- order[2]
  D <- seasonal$order[2]
  include.mean <- as_flag(include.mean, "include.mean", call)
  check_thresholds(k1, k2, call, k2_given = !missing(k2))
  tuning <- filter_tuning(k1, k2, call = call)
  refine <- as_flag(refine, "refine", call)
  ctl <- check_outlier_control(outliers, call, "outliers")
  control <- check_optim_control(optim.control, call)
  na <- apply_na_action(x, na.action, call)
  x <- as_series(na$x, "x", call, min_length = 1L, na = TRUE)
  check_finite_series(x, call)
  if (is.null(ctl$cutoff)) ctl$cutoff <- event_cutoff(k2, sum(!is.na(series_values(x))))
  xreg <- check_xreg(xreg, length(x), xreg_label, call)
  if (!is.null(na$dropped) && !is.null(xreg)) xreg <- xreg[-na$dropped, , drop = FALSE]
  setup <- arima_setup(order, seasonal, include.mean, xreg, length(x))
  fixed <- check_coefficient_vector(fixed, "fixed", setup$names, call)
  init <- check_coefficient_vector(init, "init", setup$names, call)
  if (!is.null(init)) check_admissible_part(init, "init", setup, call)
  if (!is.null(fixed)) check_admissible_part(fixed, "fixed", setup, call)
  # (robust_auto_arima()'s candidates: their refinement gives no covariance,
  # and stops at BFGS's point when that is well inside the region)
  polish <- !inherits(optim.control, "kelvo_search_control")
  fit <- fit_arima(x, setup, tuning, refine, fixed, init, ctl, control, call, polish = polish)
  # the matched call is kept, so that update() can change any argument by name
  fit$call <- match.call()
  fit$series <- series
  fit$na.action <- na$dropped
  fit
}

# A series of finite values, NA aside.
check_finite_series <- function(x, call) {
  v <- series_values(x)
  if (all(is.na(v))) stop_arg("x", "a series with observed values", "only NA", call)
  if (!finite_range(v)) {
    stop_arg("x", "a numeric vector of finite values (NA for missing ones)",
             first_bad(v, is.infinite(v)), call)
  }
}

# ---------------------------------------------------------------------------
# The fit

# The robust fit of x (checked) under `setup` and its refinement, as the fit
# object. `start` carries a robust estimate made already (by robust_ar), in
# the units of the standardized series.
fit_arima <- function(x, setup, tuning, refine, fixed, init, ctl, control, call,
                      start = NULL, extras = list(), polish = TRUE) {
  xv <- series_values(x)
  observed <- sum(!is.na(xv))
  span <- as.double(setup$order[1] + setup$order[3]) +
    setup$seasonal$period * as.double(setup$seasonal$order[1] + setup$seasonal$order[3])
  check_fit_length(observed, length(xv), setup$nd, span, length(setup$names), call,
                   paste("an", arima_label(setup$order, setup$seasonal), "model"))
  unit <- if (is.null(start)) fit_unit(xv, setup, tuning, call) else start$unit
  z <- to_unit_series(xv, unit)
  gross <- gross_values(z)
  z[gross] <- NA
  fixed_z <- to_unit_coef(if (is.null(fixed)) rep(NA_real_, length(setup$names)) else fixed,
                          setup, unit)
  names(fixed_z) <- setup$names
  init_z <- if (!is.null(init)) stats::setNames(to_unit_coef(init, setup, unit), setup$names)
  robust <- if (is.null(start)) {
    robust_estimate(z, setup, tuning, fixed_z, init_z, control, joint = !refine, call)
  } else start$robust
  check_predictable(robust, call)
  if (!robust$converged) {
    warning(simpleWarning(sprintf(
      "the search for the robust estimate stopped after %d filter passes without converging (%s); the estimate is the best point reached: %s",
      robust$evaluations, robust$message,
      paste(names(robust$coef), format(from_unit_coef(robust$coef, setup, unit), digits = 4),
            sep = " = ", collapse = ", ")), call))
  }
  # without refinement the estimate is reported as it is: the outlier model
  # holds its regression part
  held <- fixed_z
  if (!refine) held[setup$reg] <- robust$coef[setup$reg]
  om <- outlier_model(z, setup, robust$coef, robust$sigma2, tuning, ctl, held)
  coef <- om$coef
  sigma2 <- robust$sigma2
  rf <- NULL
  if (refine) {
    done <- refine_rounds(z, setup, coef, om, fixed_z, tuning, ctl, control, polish)
    if (is.null(done)) {
      # the documented fallback: the robust estimate, as with refine = FALSE
      warning(simpleWarning(
        "the refinement: the likelihood's innovation variance of the values kept is zero or undefined (the model predicts them exactly); the fit is the robust estimate, without standard errors",
        call))
      refine <- FALSE
      held[setup$reg] <- robust$coef[setup$reg]
      om <- outlier_model(z, setup, robust$coef, robust$sigma2, tuning, ctl, held)
      coef <- om$coef
    } else {
      rf <- done$rf
      om <- done$om
      coef <- rf$coef
      sigma2 <- rf$sigma2 / kept_variance(tuning$k2)
      if (length(rf$problems)) {
        warning(simpleWarning(paste0("the refinement: ", paste(rf$problems, collapse = "; "),
                                     "."), call))
      }
    }
  }
  events <- if (refine) rf$events else om$events
  fit <- list(coef = coef, sigma2 = sigma2, var.coef = if (refine) rf$var.coef,
              minus2ll = if (refine) rf$minus2ll, set_aside = sort(c(gross, om$ao)),
              events = events,
              end = om$end,
              robust = robust, refined = refine, fixed = fixed_z,
              evaluations = robust$evaluations + if (refine) rf$evaluations else 0L)
  kelvo_arima_object(x, setup, unit, fit, tuning, ctl, extras, call)
}

# The refinement and the outlier model under the refined model, alternated
# until the values set aside and the events repeat (at most ctl$maxit
# rounds): the last refinement and outlier model, or NULL when the
# likelihood's innovation variance collapses (a model that predicts the
# values kept exactly, as an alternation of two values under an AR(1)
# near -1), where no outlier has a scale to be told by.
refine_rounds <- function(z, setup, coef, om, fixed, tuning, ctl, control, polish = TRUE) {
  collapsed <- function(rf) !isTRUE(rf$sigma2 > 1e-12)
  for (round in seq_len(ctl$maxit)) {
    rf <- refine_likelihood(z, setup, coef, om$ao, om$events, fixed, ctl, control, polish)
    if (collapsed(rf)) return(NULL)
    again <- outlier_model(z, setup, rf$coef, rf$sigma2 / kept_variance(tuning$k2),
                           tuning, ctl, fixed, rf$events)
    same <- identical(again$ao, om$ao) &&
      identical(again$events[c("index", "type")], rf$events[c("index", "type")])
    om <- again
    coef <- rf$coef
    if (same) break
  }
  if (!same) {
    rf <- refine_likelihood(z, setup, rf$coef, om$ao, om$events, fixed, ctl, control, polish)
    if (collapsed(rf)) return(NULL)
  }
  list(rf = rf, om = om)
}

# A model that predicts (nearly) every value exactly leaves residuals of
# robust scale zero, and nothing to tell outliers by.
check_predictable <- function(robust, call) {
  if (!(robust$sigma2 > 1e-20)) {
    stop_arg("x", "a series that the model does not predict exactly: the robust scale of its prediction residuals is zero",
             sprintf("residual scale %s under %s", format(sqrt(robust$sigma2), digits = 3),
                     paste(names(robust$coef), format(robust$coef, digits = 4), sep = " = ",
                           collapse = ", ")), call)
  }
}

# Values more than 1e50 robust scales from the series' middle: no filter or
# regression whose squares must stay finite can weigh them, and no model
# explains them. They are additive outliers beyond doubt, set aside from the
# start (missing to the estimate and the outlier model, reported with the
# others).
gross_values <- function(z) which(abs(z) > 1e50)

# ---------------------------------------------------------------------------
# Units

# The unit of a fit: the series is standardized as z = (x - location) /
# scale, with the median as location when the model has a mean (a model
# without one says the series is centred; a differenced model's levels start
# diffuse, so any location serves, and the median keeps the numbers small)
# and the tau scale of the differenced series as scale. Both are found on
# x / 2^e, 2^e the power of two at the series' largest value, so that no
# difference or square overflows, whatever the unit.
fit_unit <- function(xv, setup, tuning, call) {
  big <- max(abs(xv), na.rm = TRUE)
  # (log2 of the largest double rounds to 1024)
  e <- if (big > 0) 2^min(floor(log2(big)), 1023) else 1
  v <- xv / e
  o <- setup$order; so <- setup$seasonal
  w <- difference_series(v, o[2], so$order[2], so$period)
  tau <- differences_tau(w, e, tuning, call)
  shift <- setup$differenced || setup$include.mean
  loc <- if (shift) stats::median(v, na.rm = TRUE) else 0
  scale <- tau * e
  if (!is.finite(scale)) {
    stop_arg("x", "a series whose robust scale is a finite double",
             sprintf("values spread over %s", format(big, digits = 3)), call)
  }
  if (scale < .Machine$double.xmin) {
    warning(simpleWarning(sprintf(
      "the robust scale of x, %s, is below the smallest normal double (%s): its values are stored with fewer significant digits, and the fit is only as precise as they are",
      format(scale, digits = 3), format(.Machine$double.xmin, digits = 3)), call))
  }
  list(location = loc * e, scale = scale, e = e, loc = loc, tau = tau)
}

# The tau scale of the differences, found on them divided by the power of two
# at their median absolute deviation, so that one value far larger than
# the rest (whose scale is then tiny next to the largest value) neither
# squares to zero in the others nor overflows: values beyond 1e100 of that
# unit are taken at 1e100, which the scale's bounded rho weighs as it
# would weigh them. `e` is the power of two w was divided by.
differences_tau <- function(w, e, tuning, call) {
  w <- w[!is.na(w)]
  m <- if (length(w)) stats::median(abs(w - stats::median(w))) else 0
  # (the error shows the values in the series' own unit)
  if (!(m > 0)) return(check_varies(w * e, tuning, call) / e)
  f <- 2^floor(log2(m))
  check_varies(pmin(pmax(w / f, -1e100), 1e100), tuning, call) * f
}

to_unit_series <- function(xv, unit) (xv / unit$e - unit$loc) / unit$tau

# Coefficients between the units of x and of z: the ARMA coefficients are
# the same; the intercept of a model without differences is a mean (shifted
# and scaled), that of a differenced one a drift (scaled); the regressors'
# coefficients scale.
to_unit_coef <- function(cf, setup, unit) {
  out <- cf
  reg <- setup$reg
  if (!length(reg)) return(out)
  idx <- match(reg, setup$names)
  out[idx] <- cf[idx] / unit$scale
  if (setup$include.mean && !setup$differenced) {
    i <- match("intercept", setup$names)
    out[i] <- (cf[i] - unit$location) / unit$scale
  }
  out
}

from_unit_coef <- function(cf, setup, unit) {
  out <- cf
  reg <- setup$reg
  if (!length(reg)) return(out)
  idx <- match(reg, names(cf))
  out[idx] <- cf[idx] * unit$scale
  if (setup$include.mean && !setup$differenced) {
    i <- match("intercept", names(cf))
    out[i] <- unit$location + cf[i] * unit$scale
  }
  out
}

# The scale of each coefficient's unit: 1 for the ARMA part, the series'
# scale for the regression part (for covariances).
coef_unit_scale <- function(names_, setup, unit) {
  k <- rep(1, length(names_))
  k[names_ %in% setup$reg] <- unit$scale
  k
}
