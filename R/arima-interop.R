# Robust fits inside the packages R users already work with: forecast()
# objects for the forecast package (autoplot, accuracy, checkresiduals), and
# tidy(), glance() and augment() for broom. Neither package is needed: the
# methods are registered on their generics when the package that defines
# them is loaded (the NAMESPACE's S3method(pkg::generic, class) form).

#' Forecast objects and tidy summaries of robust ARIMA fits
#'
#' With the forecast package, `forecast(fit)` turns a [robust_arima()] fit
#' into a `forecast` object as `forecast(Arima(...))` does, for the forecast
#' package's `autoplot()`, `accuracy()` and `checkresiduals()`; with broom
#' (or the generics package), `tidy()`, `glance()` and `augment()` give the
#' fit as tibbles, with the columns that broom gives for [stats::arima()]
#' fits and the robust fit's own (the outlier table, the robust scale).
#'
#' @section Forecast objects:
#' `mean`, `lower` and `upper` are those of [predict()][kelvo_arima]: the
#' forecasts of the cleaned series under the fitted model, and normal
#' intervals with the robust innovation variance, `mean` plus or minus
#' `qnorm(0.5 + level / 200)` standard errors. `x` is the series fitted,
#' outliers included, and `fitted` and `residuals` are the fit's one-step
#' predictions and prediction residuals. `level` is in percent (fractions
#' such as 0.9 are read as 90), and `fan = TRUE` gives the levels 51, 54,
#' ..., 99, as for `forecast(Arima(...))`. The default horizon `h` is two
#' seasonal periods, or 10 for a series without one.
#'
#' Outliers in the series fitted widen the classical intervals, as they
#' inflate its innovation variance; the robust ones keep their level. In the
#' package's benchmark (`bench/bench-arima-methods.R`: AR(2), ARMA(1,1) and
#' airline models, 144 to 200 values, 200 series each, 10 or 12 steps
#' ahead) with 5% additive outliers of 6 standard deviations, the robust 80%
#' intervals held 78 to 84% of the future values and the 95% ones 94 to 96%,
#' where those of `forecast(Arima(...))` held 88 to 97% and 98 to 99.8%; on
#' clean series the two covered alike (77 to 81% and 93 to 96%).
#'
#' The forecast package works on `ts` series, so the series of a forecast
#' object are `ts`: a `ts` keeps its times; a `zoo` or `xts` with a regular
#' index gets a `ts` of its frequency starting at the index's first value as
#' a number (the year and month of a `yearmon` index, days or seconds since
#' 1970 for dates and date-times), and any other series a `ts` numbered by
#' position. [predict()][kelvo_arima] keeps the series' own class.
#'
#' `checkresiduals(fit)` (or of the forecast object) runs the Ljung-Box test
#' with the degrees of freedom of the ARMA coefficients, `p + q + P + Q`, as
#' for `Arima` fits. A fit of many series ([fit_many()]) gives an
#' `mforecast` object, a `forecast` object for each series that was fitted
#' (a series whose fit failed is left out with a warning).
#'
#' @section Tidy summaries:
#' `tidy()` gives one row per coefficient with `term`, `estimate` and
#' `std.error` (`NA` for a fit without a covariance matrix), and with
#' `conf.int = TRUE` normal intervals `conf.low` and `conf.high`, as broom
#' gives them for `arima` fits. `tidy(fit, component = "outliers")` gives the
#' outlier table instead, one row per outlier (see [kelvo_arima]).
#'
#' `glance()` gives one row: `sigma` (the square root of the robust
#' innovation variance `sigma2`), `logLik`, `AIC` and `BIC` (those of the
#' refined fit, see [kelvo_arima_methods]; `NA` for the filtered tau
#' estimate), `nobs` (the observations after differencing), then `scale`
#' (the tau scale of the residuals) and `outliers` (how many there are).
#'
#' `augment()` gives one row per observation: `index` (the series' times:
#' those of a `ts`, the index of a `zoo`, positions otherwise), `value` (the
#' observed series), `.fitted`, `.resid` (the one-step predictions and
#' prediction residuals), `.std.resid` (the residuals over
#' \eqn{\sqrt{\sigma^2}}{sqrt(sigma2)}), `.cleaned` (the cleaned series) and
#' `.outlier` (whether the value was flagged as an outlier).
#'
#' For a fit of many series, `tidy()` and `glance()` stack the rows of each
#' fit with a first column `series`; `glance()` keeps a row of `NA` for a
#' series whose fit failed, and `tidy()` leaves it out with a warning.
#'
#' The results are tibbles when the tibble package is installed (it is
#' wherever broom is), and data frames otherwise.
#'
#' @param object,x a `kelvo_arima` fit (or, where said, a fit of many
#'   series, `kelvo_arima_list`).
#' @param h the number of steps ahead.
#' @param level the levels of the prediction intervals, in percent.
#' @param fan `TRUE` for the levels of a fan chart, 51 to 99 by 3.
#' @param xreg future values of the regressors, for a model that has them.
#' @param conf.int add normal confidence intervals of the coefficients?
#' @param conf.level their level, between 0 and 1.
#' @param component `"coefficients"` or `"outliers"`: what `tidy()`
#'   describes.
#' @param ... unused (arguments of `forecast()` for `Arima` fits that a
#'   robust fit has no use for, such as `lambda` or `bootstrap`, are refused).
#' @return `forecast()`: an object of class `forecast` with `method`,
#'   `model` (the fit), `level`, `mean`, `lower`, `upper`, `x`, `series`,
#'   `fitted` and `residuals`; for many series an `mforecast` with
#'   `forecast` (one `forecast` object per series) and `method`. `tidy()`,
#'   `glance()`, `augment()`: tibbles (or data frames) as described above.
#' @seealso [robust_arima()], [kelvo_arima], [kelvo_arima_methods].
#' @name kelvo_arima_tidiers
#' @examples
#' y <- LakeHuron
#' y[c(20, 55, 56, 80)] <- y[c(20, 55, 56, 80)] + c(4, -5, -5, 6)
#' fit <- robust_arima(y, c(2, 0, 0))
#' @examplesIf requireNamespace("forecast", quietly = TRUE)
#' fc <- forecast::forecast(fit, h = 10)
#' fc
#' forecast::accuracy(fc)
#' forecast::checkresiduals(fit, plot = FALSE)
#' @examplesIf requireNamespace("generics", quietly = TRUE)
#' generics::tidy(fit, conf.int = TRUE)
#' generics::tidy(fit, component = "outliers")
#' generics::glance(fit)
#' head(generics::augment(fit))
NULL

#' @rdname kelvo_arima_tidiers
#' @exportS3Method forecast::forecast
forecast.kelvo_arima <- function(object, h = NULL, level = c(80, 95), fan = FALSE,
                                 xreg = NULL, ...) {
  call <- dispatched_call()
  check_forecast_dots(list(...), call)
  settings <- forecast_settings(object, h, level, fan, call)
  forecast_one(object, settings, xreg, call)
}

#' @rdname kelvo_arima_tidiers
#' @exportS3Method forecast::forecast
forecast.kelvo_arima_list <- function(object, h = NULL, level = c(80, 95), fan = FALSE, ...) {
  call <- dispatched_call()
  check_forecast_dots(list(...), call)
  ok <- vapply(object, is_fit, NA)
  if (!any(ok)) {
    stop(simpleError("forecast() has no forecasts to give: every series failed to fit.", call))
  }
  if (any(!ok)) {
    warning(simpleWarning(sprintf("forecast() leaves out the series that failed to fit: %s",
                                  paste(names(object)[!ok], collapse = ", ")), call))
  }
  fits <- unclass(object)[ok]
  each <- lapply(fits, function(f) forecast_one(f, forecast_settings(f, h, level, fan, call),
                                                NULL, call))
  structure(list(forecast = each, method = vapply(each, `[[`, "", "method")),
            class = "mforecast")
}

# The horizon and levels of forecast(), checked as forecast(Arima) reads
# them: levels in percent or as fractions, fan = TRUE for 51, 54, ..., 99,
# and by default two seasonal periods ahead (10 steps without a season).
forecast_settings <- function(fit, h, level, fan, call) {
  if (is.null(h)) h <- if (fit$seasonal$period > 1L) 2L * fit$seasonal$period else 10L
  h <- as_number(h, "h", call, lower = 1, integer = TRUE)
  fan <- as_flag(fan, "fan", call)
  if (fan) {
    level <- seq(51, 99, by = 3)
  } else {
    if (!is_numeric_vector(level) || !length(level) || anyNA(level)) {
      stop_arg("level", "levels in percent, such as c(80, 95)", describe_value(level), call)
    }
    level <- as.double(level)
    if (all(level > 0 & level < 1)) level <- 100 * level
    if (any(level <= 0 | level >= 100)) {
      stop_arg("level", "levels in percent, each above 0 and below 100 (or fractions of 1)",
               format_values(level), call)
    }
  }
  list(h = h, level = level)
}

# Arguments of forecast() for Arima fits that a robust fit has no use for,
# or anything else in `...`: refused rather than ignored.
check_forecast_dots <- function(dots, call) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  if (is.null(nm)) nm <- rep("", length(dots))
  harmless <- (nm %in% c("lambda", "biasadj") & vapply(dots, is.null, NA)) |
    (nm %in% c("bootstrap", "biasadj") & vapply(dots, isFALSE, NA))
  bad <- which(!harmless)
  if (!length(bad)) return(invisible())
  first <- bad[1]
  what <- if (nzchar(nm[first])) sprintf("`%s`", nm[first]) else
    sprintf("an unnamed argument (%s)", describe_value(dots[[first]]))
  why <- switch(nm[first],
    lambda = , biasadj = "a robust fit is of the series as given, without a Box-Cox transformation",
    bootstrap = , npaths = "the intervals are normal ones, from the robust innovation variance",
    "it is not an argument of forecast() for a robust fit (h, level, fan, xreg)")
  stop(simpleError(sprintf("forecast() does not take %s: %s.", what, why), call))
}

forecast_one <- function(fit, settings, xreg, call) {
  if (!is.null(xreg) && !fit_has_xreg(fit)) {
    stop_arg("xreg", "NULL for a model without regressors", describe_value(xreg), call)
  }
  pred <- if (is.null(xreg)) stats::predict(fit, n.ahead = settings$h)
          else stats::predict(fit, n.ahead = settings$h, newxreg = xreg)
  x <- fit_series(fit)
  base <- forecast_time_base(x)
  past <- function(v) stats::ts(series_values(v), start = base[1], frequency = base[2])
  ahead <- function(v) stats::ts(v, start = base[1] + NROW(x) / base[2], frequency = base[2])
  mean <- series_values(pred$pred)
  se <- series_values(pred$se)
  z <- stats::qnorm(0.5 + settings$level / 200)
  band <- function(sign) {
    m <- ahead(mean + sign * outer(se, z))
    colnames(m) <- paste0(settings$level, "%")
    m
  }
  structure(list(method = fit_method_label(fit), model = fit, level = settings$level,
                 mean = ahead(mean), lower = band(-1), upper = band(1), x = past(x),
                 series = fit$series, fitted = past(stats::fitted(fit)),
                 residuals = past(stats::residuals(fit))),
            class = "forecast")
}

# The start and frequency of the ts that stands for the series x in a
# forecast object: a ts's own; for a zoo or xts with a regular index, its
# frequency from its first index value as a number; else positions.
forecast_time_base <- function(x) {
  if (stats::is.ts(x)) return(stats::tsp(x)[c(1L, 3L)])
  if (is_zoo(x) && NROW(x) > 1L && zoo::is.regular(x, strict = TRUE)) {
    f <- stats::frequency(x)
    start <- as.numeric(zoo::index(x)[1L])
    if (is.finite(f) && f > 0 && is.finite(start)) return(c(start, f))
  }
  c(1, 1)
}

# The degrees of freedom that the forecast package's checkresiduals() takes
# off its Ljung-Box test, through its internal generic modeldf(): the ARMA
# coefficients. That generic is not exported, so it cannot be named in the
# NAMESPACE; the method is registered when forecast is loaded, if the
# generic is there.
forecast_model_df <- function(object, ...) fit_arma_df(object)

register_forecast_df <- function(...) {
  ns <- asNamespace("forecast")
  if (exists("modeldf", envir = ns, mode = "function", inherits = FALSE)) {
    registerS3method("modeldf", "kelvo_arima", forecast_model_df, envir = ns)
  }
}

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("forecast")) register_forecast_df()
  setHook(packageEvent("forecast", "onLoad"), register_forecast_df)
}

# ---------------------------------------------------------------------------
# broom

# Tidy results are tibbles where the tibble package is there, as broom's are.
tidy_frame <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

#' @rdname kelvo_arima_tidiers
#' @exportS3Method generics::tidy
tidy.kelvo_arima <- function(x, conf.int = FALSE, conf.level = 0.95,
                             component = c("coefficients", "outliers"), ...) {
  call <- dispatched_call()
  conf.int <- as_flag(conf.int, "conf.int", call)
  conf.level <- as_number(conf.level, "conf.level", call, lower = 0, upper = 1,
                          open = c(TRUE, TRUE))
  component <- as_choice(component, "component", c("coefficients", "outliers"), call)
  tidy_frame(if (component == "outliers") outlier_rows(x) else coef_rows(x, conf.int, conf.level))
}

coef_rows <- function(fit, conf.int, conf.level) {
  est <- fit$coef
  se <- if (is.null(fit$var.coef)) rep(NA_real_, length(est)) else sqrt(diag(fit$var.coef))
  out <- data.frame(term = names(est), estimate = unname(est), std.error = unname(se),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    z <- stats::qnorm(0.5 + conf.level / 2)
    out$conf.low <- out$estimate - z * out$std.error
    out$conf.high <- out$estimate + z * out$std.error
  }
  out
}

outlier_rows <- function(fit) {
  out <- fit$outliers
  rownames(out) <- NULL
  out
}

#' @rdname kelvo_arima_tidiers
#' @exportS3Method generics::glance
glance.kelvo_arima <- function(x, ...) tidy_frame(glance_row(x))

glance_row <- function(fit) {
  ll <- fit_loglik(fit)
  k <- fit_npar(fit)
  data.frame(sigma = sqrt(fit$sigma2), logLik = ll, AIC = -2 * ll + 2 * k,
             BIC = -2 * ll + log(fit_loglik_nobs(fit)) * k,
             nobs = as.integer(stats::nobs(fit)), scale = fit$scale,
             outliers = nrow(fit$outliers))
}

#' @rdname kelvo_arima_tidiers
#' @exportS3Method generics::augment
augment.kelvo_arima <- function(x, ...) {
  s <- fit_series(x)
  n <- length(series_values(s))
  flagged <- logical(n)
  flagged[x$outliers$index] <- TRUE
  res <- series_values(stats::residuals(x))
  tidy_frame(data.frame(index = time_at(s, seq_len(n)), value = series_values(s),
                        .fitted = series_values(stats::fitted(x)), .resid = res,
                        .std.resid = res / fit_innovation_sd(x),
                        .cleaned = series_values(x$cleaned), .outlier = flagged))
}

#' @rdname kelvo_arima_tidiers
#' @exportS3Method generics::tidy
tidy.kelvo_arima_list <- function(x, conf.int = FALSE, conf.level = 0.95,
                                  component = c("coefficients", "outliers"), ...) {
  call <- dispatched_call()
  ok <- vapply(x, is_fit, NA)
  if (any(!ok)) {
    warning(simpleWarning(sprintf("tidy() leaves out the series that failed to fit: %s",
                                  paste(names(x)[!ok], collapse = ", ")), call))
  }
  conf.int <- as_flag(conf.int, "conf.int", call)
  conf.level <- as_number(conf.level, "conf.level", call, lower = 0, upper = 1,
                          open = c(TRUE, TRUE))
  component <- as_choice(component, "component", c("coefficients", "outliers"), call)
  rows <- lapply(unclass(x)[ok], function(f) {
    if (component == "outliers") outlier_rows(f) else coef_rows(f, conf.int, conf.level)
  })
  tidy_frame(stack_series(rows))
}

#' @rdname kelvo_arima_tidiers
#' @exportS3Method generics::glance
glance.kelvo_arima_list <- function(x, ...) {
  rows <- lapply(unclass(x), function(f) if (is_fit(f)) glance_row(f))
  # a failed series keeps its row, of NA
  empty <- glance_row_na()
  rows <- lapply(rows, function(r) if (is.null(r)) empty else r)
  tidy_frame(stack_series(rows))
}

glance_row_na <- function() {
  data.frame(sigma = NA_real_, logLik = NA_real_, AIC = NA_real_, BIC = NA_real_,
             nobs = NA_integer_, scale = NA_real_, outliers = NA_integer_)
}

# Data frames of the same columns, one per series, stacked under a first
# column `series`.
stack_series <- function(rows) {
  sizes <- vapply(rows, nrow, 0L)
  out <- do.call(rbind, c(unname(rows), list(make.row.names = FALSE)))
  cbind(data.frame(series = rep(names(rows), sizes), stringsAsFactors = FALSE), out)
}
