# The robust ARIMA fit object: built once per fit from the final model and
# the events the outlier model found, it runs the robust filter under that
# model (the pass robust_filter(x, fit) runs too) and keeps what users ask of
# a fit (residuals, fitted values, the cleaned series, the table of events),
# with the methods an arima() user expects.

#' Robust ARIMA fits and their methods
#'
#' Objects of class `kelvo_arima` hold a robust fit of a (seasonal) ARIMA
#' model ([robust_arima()], [robust_ar()]), the robust filter pass under it
#' and the table of the events it found.
#'
#' **The table of events** (`outliers`) has a row per event, in time order:
#' \describe{
#'   \item{`time`, `index`}{the series' own time of the event, and its
#'     position;}
#'   \item{`type`}{`"AO"` (additive outlier: one value displaced, set aside
#'     as missing by the refinement and interpolated in the cleaned series),
#'     `"LS"` (level shift: every value from here on displaced by `effect`,
#'     which the forecasts carry), `"TC"` (temporary change: a displacement
#'     of `effect` here decaying by `tc.delta` a time) or `"end"` (a flagged
#'     value of the end cluster, which nothing after it can type: set aside
#'     when its standardized residual exceeds `end.cutoff`, otherwise kept as
#'     observed; see [outlier_control()]);}
#'   \item{`effect`, `se`, `t`}{the estimated displacement, its standard
#'     error and their ratio: for an additive outlier or end value, the
#'     observed value less its interpolation from all the other values, and
#'     the interpolation's standard deviation; for a level shift or temporary
#'     change, its regression coefficient under the model;}
#'   \item{`observed`, `cleaned`}{the value observed and the value in the
#'     cleaned series;}
#'   \item{`std_residual`}{the robust filter's standardized prediction
#'     residual at that time, under the final model with the level shifts
#'     and temporary changes taken out.}
#' }
#' The rows of type `"AO"` and `"end"` are exactly the values that the
#' robust filter under the fitted model flags, which [robust_filter()] gives
#' for the fit's series: `robust_filter(x, fit)$outliers`.
#'
#' **The cleaned series** is the series with the additive outliers (and the
#' end values set aside) replaced by their interpolation, the displacement
#' of each temporary change taken out and missing values interpolated;
#' level shifts stay, as lasting changes of the series' level.
#'
#' **Residuals** are the robust filter's one-step prediction residuals under
#' the fitted model, with the regression part and the events taken out of
#' the series (`NA` where a value is missing or started the levels of a
#' differenced model); `fitted` is the series less them.
#'
#' **Forecasts.** `predict()` forecasts with the exact Kalman filter of the
#' fitted model on the same state space, from the series with the values set
#' aside missing and the regression part and the events taken out, and adds
#' back their future values: the mean or the drift's trend, the regressors
#' at `newxreg`, each level shift as a lasting step and each temporary
#' change as it decays. A level shift is carried at its full size at
#' every horizon, in a stationary model too, where the forecasts return to
#' the mean shifted by it: that is what a lasting change of level means, so
#' the forecasts are only as good as the evidence that it lasts (see
#' `ls.min` in [outlier_control()]). The standard errors use the robust
#' innovation variance `sigma2`. With no events and the same coefficients the forecasts
#' are those of [stats::predict.Arima()]. `predict()` warns when the
#' forecasts start from values set aside at the end of the series, and when
#' they carry a level shift from the last `2 * ls.min` values, where the
#' evidence for it is thin. At most `1e7` steps are forecast at once.
#'
#' @param object,x a `kelvo_arima` fit.
#' @param n.ahead the number of steps ahead to forecast, a whole number from
#'   1 to `1e7`.
#' @param newxreg the regressors at the times forecast, for a model with
#'   `xreg`: a matrix (or vector) with `n.ahead` rows and the columns of
#'   `xreg`.
#' @param se.fit whether to return standard errors.
#' @param digits significant digits to print.
#' @param which what to plot: `"series"` (the observed and the cleaned series,
#'   outliers marked at their times, level shifts as vertical lines),
#'   `"residuals"` (the standardized prediction residuals with the cut-offs
#'   at plus and minus `k2`), or both, `c("series", "residuals")`, in panels
#'   one above the other.
#' @param y unused.
#' @param ... further arguments: for `plot()`, graphics arguments passed to
#'   [graphics::plot()] that override the defaults (`main`, `xlab`, `ylab`,
#'   `ylim`, `col`, `lwd`, ...); ignored elsewhere.
#' @return A fit is a list of class `kelvo_arima` with `coef` (named as
#'   [stats::arima()] names them: `ar1`, ..., `ma1`, ..., `sar1`, ...,
#'   `sma1`, ..., `intercept` (the mean, or the drift of a differenced
#'   series), then the regressors), `sigma2` (the robust innovation
#'   variance), `var.coef` (of the coefficients not fixed, or `NULL`),
#'   `loglik` (of the refined fit, `NA` without one), `residuals`, `fitted`,
#'   `cleaned`, `scale` (the tau scale of the residuals), `outliers` (the
#'   table above), `end` (the end cluster: `index`, `std_residual` and
#'   `set_aside` for each value), `set_aside` (the positions the refinement
#'   treated as missing), `filter_model` (what [robust_filter()] needs),
#'   `order`, `seasonal`, `xreg`, `nobs`, `npar` (the parameters estimated,
#'   the innovation variance and the effects of level shifts and temporary
#'   changes included), `method`, `tuning`, `control` (the outlier model's
#'   settings), `call`, `series` and `x`, and about the estimate
#'   `robust_coef` (the filtered tau estimate before refinement), `value`
#'   (its criterion), `evaluations` (filter passes), `converged`,
#'   `message` and `refinement`. Residuals, fitted values and the cleaned
#'   series have the class and times of the series fitted (`ts`, `zoo` or a
#'   plain, possibly named, vector).
#'
#'   `predict()` returns, as [stats::predict.Arima()] does, a list with `pred`
#'   and (when `se.fit`) `se`: time series continuing the times of the
#'   series, in its class (see [kelvo_series] for the times of each kind of
#'   index, irregular ones included).
#'   `summary()` returns an object of class `summary.kelvo_arima` with the
#'   coefficient table, the scale and the table of events; `coef()`,
#'   `vcov()`, `residuals()`, `fitted()` and `nobs()` return the components
#'   above. `vcov()` is an error when the fit gave no covariance matrix,
#'   saying why.
#' @references
#' Chen, C. and Liu, L.-M. (1993). Joint estimation of model parameters and
#' outlier effects in time series. *Journal of the American Statistical
#' Association* 88, 284-297.
#'
#' Bianco, A. M., Garcia Ben, M., Martinez, E. J. and Yohai, V. J. (1996).
#' Outlier detection in regression models with ARIMA errors using robust
#' estimates. *Journal of Forecasting* 15, 445-458.
#'
#' Brockwell, P. J. and Davis, R. A. (2016). *Introduction to Time Series
#' and Forecasting*, 3rd ed. Springer. Sections 5.2 and 6.4 (the Gaussian
#' likelihood, missing values and their interpolation).
#'
#' Durbin, J. and Koopman, S. J. (2012). *Time Series Analysis by State Space
#' Methods*, 2nd ed., Oxford University Press (exact forecasting with diffuse
#' initial states).
#' @name kelvo_arima
#' @examples
#' y <- LakeHuron
#' y[c(20, 55, 56, 80)] <- y[c(20, 55, 56, 80)] + c(4, -5, -5, 6)
#' fit <- robust_arima(y, order = c(2, 0, 0))
#' fit
#' summary(fit)
#' predict(fit, n.ahead = 5)
#' plot(fit)
#'
#' # a fit of given coefficients: all of them fixed
#' known <- robust_arima(y, c(2, 0, 0), fixed = c(1.04, -0.25, 579))
#' known$outliers
NULL

#' @importFrom stats coef vcov residuals fitted predict nobs
NULL

# The fit object of x under `setup`, from a fit in the units of the
# standardized series (`unit`): its coefficients and sigma2, var.coef and
# -2 log-likelihood when refined, the events (level shifts and temporary
# changes with their effects), the positions set aside and the robust
# estimate.
kelvo_arima_object <- function(x, setup, unit, fit, tuning, ctl, extras = list(),
                               call = NULL) {
  xv <- series_values(x)
  n <- length(xv)
  z <- to_unit_series(xv, unit)
  model <- setup_model(setup, fit$coef, fit$sigma2)
  events <- fit$events
  level <- event_effects(events, n, ctl$tc.delta)
  base <- setup_level(setup, fit$coef)
  if (!is.null(base)) level <- level + base
  end <- fit$end
  pass <- cleaning_pass(z, model, tuning, level, fit$set_aside,
                        ss_what("residuals", "std", "tau_raw"))
  W <- local_window(model, setup)
  y <- z - level
  gone <- sort(union(fit$set_aside, which(is.na(z))))
  ip <- interpolate_at(y, model, gone, integer(), W)
  kept_end <- end$index[!end$set_aside]
  ik <- interpolate_at(y, model, kept_end, gone, W)
  is_tc <- events$type == "TC"
  tc <- if (any(is_tc)) event_effects(events[is_tc, , drop = FALSE], n, ctl$tc.delta) else numeric(n)
  cleaned_z <- z - tc
  cleaned_z[gone] <- ip$value + level[gone] - tc[gone]
  s <- unit$scale
  cleaned <- unit$location + s * cleaned_z
  # values kept as observed stay exactly as given
  same <- !is.na(xv) & cleaned_z == z
  cleaned[same] <- xv[same]

  # the rows of the table: the values set aside, the end values kept, then
  # the events, in time order (an event before a value at the same time)
  ao <- fit$set_aside
  in_gone <- match(ao, gone)
  index <- c(ao, kept_end, events$index)
  type <- c(ifelse(ao %in% end$index, "end", "AO"), rep("end", length(kept_end)), events$type)
  effect <- c((y[ao] - ip$value[in_gone]) * s, (y[kept_end] - ik$value) * s, events$effect * s)
  se <- c(ip$sd[in_gone] * s, ik$sd * s, events$se * s)
  o <- order(index, match(type, c("LS", "TC", "AO", "end")))
  index <- index[o]
  outliers <- outlier_table(time_at(x, index), index, type[o], effect[o], se[o],
                            effect[o] / se[o], xv[index], cleaned[index], pass$std[index])

  res <- pass$residuals * s
  coef <- from_unit_coef(fit$coef, setup, unit)
  sigma2 <- (fit$sigma2 * s) * s
  if (!is.finite(sigma2)) {
    warning(simpleWarning(sprintf(
      "the innovation variance, the square of %s, is beyond the largest double: sigma2 is Inf (forecasts and their standard errors are computed without it)",
      format(sqrt(fit$sigma2) * s, digits = 4)), call))
  }
  var.coef <- NULL
  if (!is.null(fit$var.coef)) {
    k <- coef_unit_scale(rownames(fit$var.coef), setup, unit)
    var.coef <- fit$var.coef * outer(k, k)
  }
  used <- pass$nobs
  loglik <- NA_real_
  loglik_nobs <- NA_integer_
  if (!is.null(fit$minus2ll)) {
    loglik_nobs <- as.integer(sum(!is.na(xv)) - length(fit$set_aside) - setup$nd)
    loglik <- -fit$minus2ll / 2 - loglik_nobs * log(s)
  }
  residuals <- as_like(res, x)
  center <- if (setup$include.mean) coef[["intercept"]] else 0
  free <- if (is.null(fit$fixed)) setup$names else setup$names[is.na(fit$fixed)]
  robust_coef <- from_unit_coef(fit$robust$coef, setup, unit)
  structure(c(list(
    coef = coef, sigma2 = sigma2, var.coef = var.coef, loglik = loglik,
    residuals = residuals, fitted = same_series(xv - res, residuals, x),
    cleaned = same_series(cleaned, residuals, x), scale = pass$tau_raw * s,
    outliers = outliers,
    end = list(index = end$index, std_residual = end$std, set_aside = end$set_aside),
    set_aside = fit$set_aside,
    filter_model = list(ar = model$phi, ma = model$theta, sigma2 = sigma2, center = center,
                        unit = unit, sigma2_z = fit$sigma2, level_z = level,
                        intercept_z = if (setup$include.mean) fit$coef[["intercept"]],
                        aside = fit$set_aside,
                        flagged = sort(union(fit$set_aside, end$index)),
                        tied = nrow(events) > 0L || setup$nxreg > 0L),
    order = setup$order, seasonal = setup$seasonal, include.mean = setup$include.mean,
    xreg = if (setup$nxreg) setup$X[, setdiff(setup$reg, "intercept"), drop = FALSE],
    nobs = as.integer(used), npar = as.double(length(free) + nrow(events) + 1L),
    loglik_nobs = loglik_nobs,
    method = if (fit$refined) "filtered tau estimate, refined by Gaussian likelihood without the outliers"
             else "filtered tau estimate",
    tuning = tuning, control = ctl, call = NULL, series = "x", x = x,
    robust_coef = robust_coef, value = fit$robust$value,
    evaluations = fit$evaluations, converged = fit$robust$converged,
    message = fit$robust$message,
    refinement = if (fit$refined) "likelihood" else "none",
    standardized = list(unit = unit, coef = fit$coef, sigma2 = fit$sigma2, events = events,
                        set_aside = sort(union(fit$set_aside, which(is.na(z)))),
                        setup = setup[c("order", "seasonal", "include.mean", "reg", "arma",
                                      "delta", "nd", "differenced", "nxreg")])),
    extras), class = "kelvo_arima")
}

# Whole-series values v in the class and times of x, as as_like() gives
# them, from `like`, one it gave already: a ts's times are those of
# `like` (as_like() would work them out again from x's time()).
same_series <- function(v, like, x) {
  if (!stats::is.ts(x)) return(as_like(v, x))
  v <- as.vector(v)
  attributes(v) <- attributes(like)
  v
}

# The fit's cleaning of its own series: the Kalman filter of the fitted model
# (the psi the identity, as the outlier model has weighed every value) on
# the series less its regression part and events, with the values set aside
# missing. At those values the residual is the value less its prediction,
# standardized by the prediction's standard deviation.
cleaning_pass <- function(z, model, tuning, level, aside, what) {
  y <- z
  y[aside] <- NA
  r <- ss_filter(y, model, ss_identity(tuning), bitwOr(what, ss_what("filtered", "sd")),
                 level = level)
  if (length(aside)) {
    res <- z[aside] - r$filtered[aside]
    if (!is.null(r$residuals)) r$residuals[aside] <- res
    if (!is.null(r$std)) r$std[aside] <- res / r$sd[aside]
  }
  r
}

# A fit from given coefficients and innovation variance (in the units of
# x), its outlier model run under them without refinement: what the tests
# of the object and its methods build on.
new_kelvo_arima <- function(x, order, seasonal, include.mean, coef, sigma2,
                            var.coef = NULL, tuning = filter_tuning(),
                            method = "filtered tau estimate", extras = list(),
                            call = NULL, series = "x", xreg = NULL,
                            outliers = outlier_control()) {
  order <- as.integer(order)
  seasonal <- normalise_seasonal(seasonal, x)
  ctl <- check_outlier_control(outliers, call, "outliers")
  xv <- series_values(x)
  if (is.null(ctl$cutoff)) ctl$cutoff <- event_cutoff(tuning$k2, sum(!is.na(xv)))
  setup <- arima_setup(order, seasonal, include.mean, xreg, length(xv))
  if (!is.null(names(coef)) && setequal(names(coef), setup$names)) coef <- coef[setup$names]
  coef <- stats::setNames(as.double(coef), setup$names)
  unit <- fit_unit(xv, setup, tuning, call)
  z <- to_unit_series(xv, unit)
  cz <- to_unit_coef(coef, setup, unit)
  s2 <- (sigma2 / unit$scale) / unit$scale
  fixed <- stats::setNames(cz, setup$names)
  om <- outlier_model(z, setup, cz, s2, tuning, ctl, fixed)
  fit <- list(coef = cz, sigma2 = s2, var.coef = NULL, minus2ll = NULL, set_aside = om$ao,
              events = om$events, end = om$end, robust = list(coef = cz, value = NA_real_, converged = TRUE,
                                                message = "given"),
              refined = FALSE, evaluations = 0L, fixed = fixed)
  out <- kelvo_arima_object(x, setup, unit, fit, tuning, ctl, call = call)
  out$var.coef <- var.coef
  out$refinement <- "given"
  out$method <- method
  out$call <- call
  out$series <- series
  for (nm in names(extras)) out[[nm]] <- extras[[nm]]
  out
}

# seasonal as stats::arima takes it: a list(order, period) or the order
# alone; a missing period is the series' frequency.
normalise_seasonal <- function(seasonal, x) {
  if (!is.list(seasonal)) seasonal <- list(order = seasonal)
  ord <- if (is.null(seasonal$order)) c(0L, 0L, 0L) else as.integer(seasonal$order)
  period <- seasonal$period
  if (is.null(period) || is.na(period)) period <- series_frequency(x)
  list(order = ord, period = as.integer(period))
}

# The table of events. data.frame()'s argument handling costs more than the
# rest of a small fit's object, so plain columns (the times of a ts or a
# vector) go straight into the frame; other times (a zoo index) take
# data.frame()'s conversions.
outlier_table <- function(time, index, type, effect, se, t, observed, cleaned, std_residual) {
  cols <- list(time = time, index = as.integer(index), type = as.character(type),
               effect = unname(effect), se = unname(se), t = unname(t),
               observed = unname(observed), cleaned = unname(cleaned),
               std_residual = unname(std_residual))
  if (!is.numeric(time) || !is.null(attributes(time))) {
    return(data.frame(cols, stringsAsFactors = FALSE))
  }
  structure(cols, class = "data.frame", row.names = .set_row_names(length(index)))
}

#' @rdname kelvo_arima
#' @export
coef.kelvo_arima <- function(object, ...) object$coef

#' @rdname kelvo_arima
#' @export
vcov.kelvo_arima <- function(object, ...) {
  call <- dispatched_call()
  if (is.null(object$var.coef)) {
    why <- if (!is.null(object$vcov_note)) object$vcov_note else
      if (identical(object$refinement, "none"))
        "it is the filtered tau estimate, which has no covariance matrix here (refit with refine = TRUE)"
      else "the fit gave no covariance matrix of its coefficients"
    stop(simpleError(paste0("vcov() is not available for this fit: ", why, "."),
                     call))
  }
  object$var.coef
}

#' @rdname kelvo_arima
#' @export
residuals.kelvo_arima <- function(object, ...) pad_excluded(object$residuals, object)

#' @rdname kelvo_arima
#' @export
fitted.kelvo_arima <- function(object, ...) pad_excluded(object$fitted, object)

# With na.action = na.exclude, residuals and fitted values have NA at the
# ends that were dropped, as naresid() gives them for models fitted with it.
pad_excluded <- function(v, object) {
  if (!inherits(object$na.action, "exclude")) return(v)
  stats::naresid(object$na.action, v)
}

#' @rdname kelvo_arima
#' @export
nobs.kelvo_arima <- function(object, ...) object$nobs

# The longest forecast predict() makes: 16 bytes a step, and the filter's own
# limit.
max_horizon <- 1e7

#' @rdname kelvo_arima
#' @export
predict.kelvo_arima <- function(object, n.ahead = 1, newxreg = NULL, se.fit = TRUE, ...) {
  call <- dispatched_call()
  n.ahead <- as_number(n.ahead, "n.ahead", call, lower = 1, upper = max_horizon, integer = TRUE)
  se.fit <- as_flag(se.fit, "se.fit", call)
  fc <- forecast_levels(object, n.ahead, newxreg, call)
  warn_forecast_origin(object, call)
  pred <- future_like(fc$mean, object$x)
  if (!se.fit) return(pred)
  list(pred = pred, se = future_like(fc$se, object$x))
}

# The forecasts of a fit and their standard errors, in the units of x.
forecast_levels <- function(object, h, newxreg, call) {
  st <- object$standardized
  setup <- st$setup
  unit <- st$unit
  xreg_future <- check_newxreg(object, newxreg, h, call)
  xv <- series_values(object$x)
  n <- length(xv)
  z <- to_unit_series(xv, unit)
  model <- ss_model(object$filter_model$ar, object$filter_model$ma, setup$delta, st$sigma2)
  level <- object$filter_model$level_z
  y <- z - level
  y[st$set_aside] <- NA
  r <- ss_filter(y, model, ss_identity(object$tuning), ss_what("state"))
  fc <- ss_forecast(model, r, h)
  future <- future_level(object, h, xreg_future)
  list(mean = unit$location + unit$scale * (fc$mean + future),
       se = unit$scale * sqrt(fc$var))
}

# The regression part and the events at the h times after the series, in
# the units of the standardized series.
future_level <- function(object, h, xreg_future) {
  st <- object$standardized
  setup <- st$setup
  n <- length(series_values(object$x))
  out <- numeric(h)
  cf <- st$coef
  if (setup$include.mean) {
    o <- setup$order; so <- setup$seasonal
    out <- out + cf[["intercept"]] * mean_trend(1, o[2], so$order[2], so$period, n + h)[n + seq_len(h)]
  }
  if (setup$nxreg) out <- out + drop(xreg_future %*% cf[colnames(object$xreg)])
  ev <- st$events
  delta <- object$control$tc.delta
  for (i in seq_len(nrow(ev))) {
    out <- out + ev$effect[i] * event_pattern(ev$type[i], ev$index[i], n + h, delta)[n + seq_len(h)]
  }
  out
}

# newxreg: required exactly when the model has regressors, with h rows and
# their columns (by name when it has names).
check_newxreg <- function(object, newxreg, h, call) {
  if (is.null(object$xreg)) {
    if (!is.null(newxreg)) {
      stop_arg("newxreg", "NULL for a model fitted without regressors (xreg)",
               describe_value(newxreg), call)
    }
    return(NULL)
  }
  k <- ncol(object$xreg)
  names_ <- colnames(object$xreg)
  if (is.null(newxreg)) {
    stop_arg("newxreg", sprintf("the %d regressor%s (%s) at the %d times forecast, for a model fitted with xreg",
                                k, if (k > 1) "s" else "", paste(names_, collapse = ", "), h),
             "NULL", call)
  }
  if (is.data.frame(newxreg)) newxreg <- as.matrix(newxreg)
  if (is_zoo(newxreg) || stats::is.ts(newxreg)) newxreg <- unclass(as.matrix(newxreg))
  if (!(is.double(newxreg) || is.integer(newxreg)) || is_not_a_number(newxreg)) {
    stop_arg("newxreg", "a numeric matrix or vector of the regressors at the times forecast",
             describe_value(newxreg), call)
  }
  newxreg <- as.matrix(newxreg)
  if (nrow(newxreg) != h || ncol(newxreg) != k) {
    stop_arg("newxreg", sprintf("a matrix of %d rows (the times forecast) and %d column%s (%s)",
                                h, k, if (k > 1) "s" else "", paste(names_, collapse = ", ")),
             sprintf("%d rows and %d columns", nrow(newxreg), ncol(newxreg)), call)
  }
  if (!is.null(colnames(newxreg)) && all(nzchar(colnames(newxreg)))) {
    if (!setequal(colnames(newxreg), names_)) {
      stop_arg("newxreg", sprintf("columns named as the fit's regressors: %s", paste(names_, collapse = ", ")),
               paste(colnames(newxreg), collapse = ", "), call)
    }
    newxreg <- newxreg[, names_, drop = FALSE]
  }
  if (!all(is.finite(newxreg))) {
    stop_arg("newxreg", "finite values", first_bad(as.vector(newxreg), !is.finite(newxreg)), call)
  }
  storage.mode(newxreg) <- "double"
  newxreg
}

# The warnings of predict(): forecasts that start from values set aside at
# the end of the series (the last observation, or end values beyond
# end.cutoff), and a level shift from near the end, with little evidence
# that it lasts, carried into the forecasts.
warn_forecast_origin <- function(object, call) {
  xv <- series_values(object$x)
  last <- max(which(!is.na(xv)))
  o <- object$outliers
  aside <- o$index[o$type %in% c("AO", "end") & o$index %in% object$set_aside]
  tail_aside <- aside[aside >= last - length(object$end$index)]
  if (last %in% aside || any(object$end$set_aside)) {
    at <- sort(unique(c(tail_aside[tail_aside == last], object$end$index[object$end$set_aside])))
    warning(simpleWarning(sprintf(
      "the forecasts start from cleaned values: %s at the end of the series %s set aside as outlier%s (standardized residual%s %s), and the forecasts use the model's interpolation in %s place",
      paste(time_labels(object$x, at), collapse = ", "), if (length(at) > 1) "were" else "was",
      if (length(at) > 1) "s" else "", if (length(at) > 1) "s" else "",
      paste(format(o$std_residual[match(at, o$index)], digits = 3), collapse = ", "),
      if (length(at) > 1) "their" else "its"), call))
  }
  near <- 2L * object$control$ls.min
  shifts <- o[o$type == "LS" & o$index > last - near, , drop = FALSE]
  if (nrow(shifts)) {
    warning(simpleWarning(sprintf(
      "the forecasts carry a level shift of %s from %s, %d value%s before the end of the series (t = %s): little evidence yet that it lasts",
      format(shifts$effect[1], digits = 4), time_labels(object$x, shifts$index[1]),
      last - shifts$index[1] + 1L, if (last - shifts$index[1] + 1L > 1) "s" else "",
      format(shifts$t[1], digits = 3)), call))
  }
}

model_label <- function(object) arima_label(object$order, object$seasonal)

coef_table <- function(object) {
  est <- object$coef
  se <- rep(NA_real_, length(est))
  if (!is.null(object$var.coef)) {
    v <- object$var.coef
    at <- match(rownames(v), names(est))
    se[at] <- sqrt(pmax(diag(v), 0))
  }
  rbind(est, s.e. = if (!is.null(object$var.coef)) se)
}

#' @rdname kelvo_arima
#' @export
print.kelvo_arima <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!is.null(x$call)) cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("\nRobust ", model_label(x), if (x$include.mean) {
    if (x$order[2] + x$seasonal$order[2] > 0) " with drift" else " with non-zero mean"
  }, ": ", x$method, "\n", sep = "")
  if (length(x$coef)) {
    cat("\nCoefficients:\n")
    tab <- coef_table(x)
    colnames(tab) <- names(x$coef)
    rownames(tab)[1] <- ""
    print.default(round(tab, digits), print.gap = 2, na.print = "")
  }
  cat("\nsigma^2 estimated as ", format(x$sigma2, digits = digits),
      " (robust);  tau scale of the residuals: ", format(x$scale, digits = digits),
      if (!is.na(x$loglik)) paste0(";  log likelihood = ", format(round(x$loglik, 2), nsmall = 2)),
      "\n", sep = "")
  cat(outlier_line(x), "\n", sep = "")
  if (isFALSE(x$converged)) cat("Warning: the robust search did not converge\n")
  invisible(x)
}

# "3 events: AO at 1894, 1954; LS at 1929" and the end cluster, if any.
outlier_line <- function(x, most = 8L) {
  o <- x$outliers
  cut <- if (!is.null(x$control$cutoff)) x$control$cutoff else x$tuning$k2
  if (!nrow(o)) return(sprintf("no outliers (|standardized residual| > %s)", format(cut)))
  parts <- character()
  for (tp in c("AO", "LS", "TC", "end")) {
    k <- o$index[o$type == tp]
    if (!length(k)) next
    shown <- time_labels(x$x, k[seq_len(min(length(k), most))])
    parts <- c(parts, sprintf("%s at %s%s", tp, paste(shown, collapse = ", "),
                              if (length(k) > most) sprintf(" and %d more", length(k) - most) else ""))
  }
  sprintf("%d outlier%s (|standardized residual| > %s): %s", nrow(o),
          if (nrow(o) == 1L) "" else "s", format(cut), paste(parts, collapse = "; "))
}

#' @rdname kelvo_arima
#' @export
summary.kelvo_arima <- function(object, ...) {
  tab <- cbind(Estimate = object$coef)
  if (!is.null(object$var.coef)) {
    se <- rep(NA_real_, length(object$coef))
    se[match(rownames(object$var.coef), names(object$coef))] <- sqrt(pmax(diag(object$var.coef), 0))
    z <- object$coef / se
    tab <- cbind(tab, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  }
  out <- object$outliers
  out$time <- time_labels(object$x, out$index)
  structure(list(call = object$call, model = model_label(object),
                 method = object$method, coefficients = tab,
                 sigma2 = object$sigma2, scale = object$scale, loglik = object$loglik,
                 nobs = object$nobs, n = length(object$x),
                 residuals = stats::quantile(as.vector(object$residuals), na.rm = TRUE),
                 outliers = out, k2 = object$tuning$k2,
                 converged = object$converged, message = object$message),
            class = "summary.kelvo_arima")
}

#' @export
print.summary.kelvo_arima <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!is.null(x$call)) cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("\nRobust ", x$model, ": ", x$method, "; ", x$nobs,
      " observations used of ", x$n, "\n", sep = "")
  if (!is.null(x$converged)) {
    # the message says how the search ended; "converged" needs no echo
    cat("robust search:", if (isTRUE(x$converged)) "converged" else
          paste0("did NOT converge (", x$message, ")"), "\n")
  }
  cat("\nResiduals:\n")
  print(x$residuals, digits = digits)
  if (nrow(x$coefficients)) {
    cat("\nCoefficients:\n")
    stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = ncol(x$coefficients) == 4L,
                        P.values = ncol(x$coefficients) == 4L, na.print = "")
  }
  cat("\nsigma^2 estimated as ", format(x$sigma2, digits = digits),
      " (robust);  tau scale of the residuals: ", format(x$scale, digits = digits),
      "\n", sep = "")
  o <- x$outliers
  cat("\n", nrow(o), " outlier", if (nrow(o) == 1L) "" else "s",
      " (|standardized residual| > ", format(x$k2), ")", if (nrow(o)) ":" else "", "\n", sep = "")
  if (nrow(o)) {
    o$index <- NULL
    # observed and cleaned values as precisely as the data are given
    print(format(o, digits = max(digits + 2L, 6L)), row.names = FALSE)
  }
  invisible(x)
}

#' @rdname kelvo_arima
#' @export
plot.kelvo_arima <- function(x, y, which = "series", ...) {
  call <- dispatched_call()
  which <- as_choices(which, "which", c("series", "residuals"), call)
  # several panels go one above the other, and the user's layout comes back
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(length(which), 1L))
    on.exit(graphics::par(old))
  }
  for (panel in which) fit_plot_panel(x, panel, ...)
  invisible(x)
}

# One panel of plot.kelvo_arima(), with its legend above the data.
fit_plot_panel <- function(x, which, ...) {
  t <- series_times(x$x)
  o <- x$outliers
  k <- o$index[o$type %in% c("AO", "end")]
  shifts <- o$index[o$type %in% c("LS", "TC")]
  # the legend goes in a widened top margin, above the data
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 5.5, 0)))
  on.exit(graphics::par(old))
  if (which == "series") {
    obs <- as.vector(x$x)
    cleaned <- as.vector(x$cleaned)
    defaults <- list(x = t, y = obs, type = "l", col = "grey55", xlab = "Time",
                     ylab = x$series, ylim = range(obs, cleaned, na.rm = TRUE),
                     main = paste("Robust", model_label(x), "fit"))
    do.call(graphics::plot, utils::modifyList(defaults, list(...)))
    graphics::lines(t, cleaned, col = "blue", lwd = 1.5)
    if (length(shifts)) graphics::abline(v = t[shifts], col = "darkorange", lty = 2)
    graphics::points(t[k], obs[k], col = "red", pch = 19)
    graphics::segments(t[k], obs[k], t[k], cleaned[k], col = "red", lty = 3)
    labels <- c("observed", "cleaned", "outlier", "level shift or change")
    cols <- c("grey55", "blue", "red", "darkorange")
    lty <- c(1, 1, NA, 2); pch <- c(NA, NA, 19, NA)
  } else {
    std <- as.vector(x$residuals) / fit_innovation_sd(x)
    lim <- max(abs(std), x$tuning$k2, na.rm = TRUE)
    defaults <- list(x = t, y = std, type = "h", col = "grey40", xlab = "Time",
                     ylab = "standardized residual", ylim = c(-lim, lim),
                     main = paste("Robust", model_label(x), "residuals"))
    do.call(graphics::plot, utils::modifyList(defaults, list(...)))
    graphics::abline(h = c(-1, 1) * x$tuning$k2, col = "red", lty = 2)
    graphics::points(t[k], std[k], col = "red", pch = 19)
    labels <- c("residual / sqrt(sigma2)", paste0("cut-off +-", format(x$tuning$k2)), "outlier")
    cols <- c("grey40", "red", "red")
    lty <- c(1, 2, NA); pch <- c(NA, NA, 19)
  }
  graphics::legend("bottom", legend = labels, col = cols, lty = lty, pch = pch,
                   horiz = TRUE, bty = "n", xpd = TRUE, inset = c(0, 1.01),
                   cex = 0.9)
}
