#' Robust filter for AR, ARMA and ARIMA models
#'
#' Cleans a series of outliers under an AR, ARMA or (seasonal) ARIMA model,
#' given by its coefficients or by a fitted model: a robust Kalman filter of
#' the approximate conditional-mean type (Masreliez, 1975; Martin, 1979,
#' 1981) on the state-space form of the model in the levels of the series.
#' At each time the filter predicts the value from the filtered past,
#' standardizes the prediction residual by the prediction scale, passes it
#' through the smoothed psi function ([smooth_psi()]) and corrects the state
#' with the psi value in place of the raw residual. An observation whose
#' standardized residual is below `k1` passes unchanged; one at `k2` or
#' beyond is treated as missing and replaced by its prediction.
#'
#' The model is \eqn{x_t - \mu = \sum_j \phi_j (x_{t-j} - \mu) + \epsilon_t + \sum_j \theta_j \epsilon_{t-j}}{x[t] - mu = sum(ar[j] (x[t-j] - mu)) + e[t] + sum(ma[j] e[t-j])}
#' with innovation variance `sigma2` and centre \eqn{\mu}{mu} = `center`: the
#' sign convention of [stats::arima()]. The filter runs on `x - center` and
#' gives the filtered series back on the scale of `x`.
#'
#' @section How the model is filtered:
#' The model is put in the state-space form of [stats::makeARIMA()] (Harvey's
#' form: \eqn{\max(p, q + 1)}{max(p, q + 1)} ARMA states and, for a
#' differenced model, the last \eqn{d + sD} values of the series) and
#' filtered exactly, with one moving-average representation and no truncated
#' approximation. The covariance update after a step is
#' \eqn{P = M - w\, M Z' Z M / f}{P = M - w M Z' Z M / f} with the psi's weight
#' \eqn{w = \psi(u)/u}{w = psi(u) / u}, the rule of the compiled AR filters:
#' for a pure autoregression this is the same filter as the entry points
#' `filterinit2` and `filter2`, and with the psi made the identity (huge `k1`
#' and `k2`) the residuals are the innovations of the classical Kalman
#' filter of the model, for every model. The ARMA part starts from its
#' stationary covariance (or from `gamma`). (Earlier versions filtered a
#' moving-average part through an autoregression of order at most 200 and
#' a differenced model from its first values taken as known; where those
#' approximations showed, the results are now the exact ones, and with a
#' seasonal MA part on a short series they differ markedly.)
#'
#' A missing value in `x` is a prediction without an update (as in
#' [stats::KalmanRun()]): its filtered value is the prediction, its residual
#' `NA` and its prediction scale that of the prediction; the later
#' prediction scales are larger for the gap.
#'
#' @section Outliers and changed values:
#' `std_residuals` are the residuals divided by the filter's prediction scale
#' at each step (the square root of its prediction variance, which grows
#' after an observation the filter rejected or a missing value, and is
#' larger over the first steps). `outliers` flags the observations whose
#' standardized residual exceeds `cutoff` in absolute value: with the
#' default `cutoff = k2`, those the filter replaced by their prediction.
#' `changed` flags every observation the psi moved at all (standardized
#' residual at least `k1`), which includes the ordinary tail of a Gaussian
#' series.
#'
#' @section Fitted models:
#' In place of `ar`, `ma` and `sigma2`, `ar` may be a fitted model:
#' \itemize{
#'   \item a robust fit of class `kelvo_arima`: its filter model (expanded
#'     seasonal polynomials, robust innovation variance, centre) and, unless
#'     given here, its tuning constants;
#'   \item a fit of [stats::arima()] (class `Arima`): `model$phi`,
#'     `model$theta`, `sigma2` and the `intercept`, if any; fits with
#'     regressors (`xreg`) are refused;
#'   \item a fit of [stats::ar()] (class `ar`): `ar`, `var.pred` and
#'     `x.mean`.
#' }
#' A model with differences (d or D > 0) is filtered in the levels of `x`,
#' so that an outlier is cleaned at its own time and leaves the values after
#' it alone (in the differences it would be two outliers, or four under a
#' seasonal difference). `center` is then the mean of the differences (the
#' drift), which the filter takes out of `x` as the trend it implies. The
#' levels start exactly diffuse (Durbin and Koopman, 2012, chapter 5): the
#' first \eqn{d + sD}{d + s D} observed values initialise them, are kept as
#' observed, and have residual `NA`, prediction scale `Inf` and flags
#' `FALSE` (`diffuse` marks them); from then on the residuals with the psi
#' made the identity are the innovations of the differenced series under
#' the ARMA model, started from its stationary law. Missing values among the
#' first ones only delay that start.
#'
#' @section Units:
#' The filter's results do not depend on the unit of `x`: for `a * x + b`
#' (with `sigma2` times \eqn{a^2}{a^2}, `center` transformed alike) the flags
#' and standardized residuals are the same and the other results transform
#' with `a` and `b`, for any `a` whose square, times the variance, is a
#' double; without `sigma2`, for any `a` at all. A series whose values
#' differ by more than the largest double is refused.
#'
#' @param x a numeric vector (double or integer), `ts`, `zoo` or one-column
#'   `xts` series (see [kelvo_series]); `NA` values are missing (see How the
#'   model is filtered), infinite values are refused.
#' @param ar the autoregressive coefficients (the model must be stationary),
#'   or a fitted model (see Fitted models).
#' @param ma the moving-average coefficients (the polynomial must be
#'   invertible).
#' @param sigma2 the innovation variance, positive. When it is left out (and
#'   `ar` is not a fit), it is estimated: the variance for which the tau
#'   scale of the standardized residuals is 1, found by iterating the filter
#'   from the tau scale of the series. A given `sigma2` under which more
#'   than half of the values are flagged as outliers gives a warning: it is
#'   then far below the series' innovation variance.
#' @param center the centre of the series. `NULL` (the default) takes the
#'   fit's centre when `ar` is a fit, and otherwise the weighted centre of
#'   the tau scale ([tau_scale()]): the mean of `x` with weights
#'   \eqn{(1 - u^2)^2}{(1 - u^2)^2}, \eqn{u = (x - median) / (c_1 \mathrm{MAD})}{u = (x - median) / (c1 MAD)},
#'   zero beyond \eqn{|u| = 1}{|u| = 1} (the median when more than half of the
#'   values are equal), missing values left out. Use `center = 0` for a
#'   series known to have mean zero.
#' @param k1,k2 the thresholds of the psi function, in prediction scales.
#' @param c1,c2,consistency the constants of the residual scale
#'   ([tau_scale()]).
#' @param gamma for a pure autoregression of order p: the p autocovariances
#'   at lags 0, ..., p - 1 of the p values before the series, which start the
#'   state covariance (their Toeplitz matrix must be positive definite); by
#'   default those of the model. Not accepted for a model with a
#'   moving-average part, whose filter needs the model's own start.
#' @param cutoff the standardized residual beyond which an observation is
#'   flagged as an outlier.
#' @return An object of class `kelvo_filter`: a list with
#'   \item{filtered}{the cleaned series, on the scale of `x` and of its class
#'     (`ts`, `zoo` or a vector with the names of `x`);}
#'   \item{residuals, std_residuals, prediction_scale}{the prediction
#'     residuals, the same divided by the prediction scale, and the
#'     prediction scale, each as `x`;}
#'   \item{scale}{the tau scale of the residuals (of the observed values
#'     after the diffuse start); 0 when more than half of them are equal, as
#'     for [tau_scale()];}
#'   \item{outliers, changed, diffuse}{logical vectors (named as `x`): see
#'     Outliers and changed values, and Fitted models;}
#'   \item{x, center, ar, ma, sigma2, differences}{the series, the centre, the
#'     model filtered (ar and ma expanded; `sigma2` estimated when it was not
#'     given) and the differencing `c(d, D, period)`;}
#'   \item{k1, k2, c1, c2, consistency, cutoff}{the tuning constants.}
#' @references
#' Durbin, J. and Koopman, S. J. (2012). *Time Series Analysis by State
#' Space Methods*, 2nd ed. Oxford University Press. Chapter 5 (the exact
#' diffuse initialisation).
#'
#' Martin, R. D. (1979). Approximate conditional-mean type smoothers and
#' interpolators. In *Smoothing Techniques for Curve Estimation*, Lecture
#' Notes in Mathematics 757, 117-143. Springer.
#'
#' Martin, R. D. (1981). Robust methods for time series. In D. F. Findley
#' (ed.), *Applied Time Series Analysis II*, 683-759. Academic Press.
#'
#' Maronna, R. A. and Zamar, R. H. (2002). Robust estimates of location and
#' dispersion for high-dimensional datasets. *Technometrics* 44, 307-317.
#'
#' Masreliez, C. J. (1975). Approximate non-Gaussian filtering with linear
#' state and observation relations. *IEEE Transactions on Automatic Control*
#' 20, 107-110.
#'
#' Maronna, R. A., Martin, R. D., Yohai, V. J. and Salibian-Barrera, M.
#' (2019). *Robust Statistics: Theory and Methods (with R)*, 2nd ed., chapter
#' 8. Wiley.
#'
#' Yohai, V. J. and Zamar, R. H. (1988). High breakdown-point estimates of
#' regression by means of the minimization of an efficient scale. *Journal
#' of the American Statistical Association* 83, 406-413.
#' @examples
#' set.seed(3)
#' x <- 10 + arima.sim(list(ar = 0.8), n = 200)
#' x[c(50, 120, 121)] <- x[c(50, 120, 121)] + c(8, -10, -10)
#' f <- robust_filter(x, ar = 0.8, sigma2 = 1)
#' f
#' which(f$outliers)
#' plot(f)
#'
#' # a model fitted by arima, with its intercept as the centre
#' y <- LakeHuron
#' y[c(20, 55, 56)] <- y[c(20, 55, 56)] + c(4, -5, -5)
#' summary(robust_filter(y, arima(LakeHuron, order = c(1, 0, 1))))
#'
#' # a seasonal model in the levels, with a gap: the outlier is cleaned at
#' # its own month and the values after it are kept
#' air <- log(AirPassengers)
#' air[60] <- air[60] + 0.3
#' air[100:102] <- NA
#' fit <- arima(log(AirPassengers), c(0, 1, 1), seasonal = c(0, 1, 1))
#' f <- robust_filter(air, fit)
#' which(f$outliers)
#' window(f$filtered, 1953, c(1953, 12))
#' @export
robust_filter <- function(x, ar = numeric(), ma = numeric(), sigma2,
                          center = NULL, k1 = 2, k2 = 3, c1 = 4.5, c2 = 3,
                          consistency = tau_consistency(c2), gamma = NULL,
                          cutoff = k2) {
  call <- sys.call()
  x <- as_series(x, "x", call, min_length = 1L, na = TRUE)
  model <- filter_model(ar, ma, if (!missing(sigma2)) sigma2, call)
  if (model$fitted && !missing(ma)) {
    stop_arg("ma", "left out when `ar` is a fitted model", format_values(ma), call)
  }
  if (model$fitted && !missing(sigma2)) {
    stop_arg("sigma2", "left out when `ar` is a fitted model", describe_value(sigma2), call)
  }
  k2_given <- !missing(k2)
  consistency_given <- !missing(consistency)
  # a robust fit brings its own tuning unless the call overrides it
  fit_tuning <- model$tuning
  if (!is.null(fit_tuning)) {
    if (missing(k1)) k1 <- fit_tuning$k1
    if (missing(k2)) k2 <- fit_tuning$k2
    if (missing(c1)) c1 <- fit_tuning$c1
    if (missing(c2)) c2 <- fit_tuning$c2
    if (missing(consistency) && missing(c2)) consistency <- fit_tuning$consistency
  }
  tuning <- check_filter_tuning(k1, k2, c1, c2, consistency, call, k2_given,
                                consistency_given)
  if (missing(cutoff) && missing(k2) && !is.null(model$cutoff)) cutoff <- model$cutoff
  cutoff <- as_number(cutoff, "cutoff", call, lower = 0, open = c(TRUE, FALSE))
  check_filter_model(model, gamma, call)
  xv <- series_values(x)
  nd <- model$d + model$D * model$period
  observed <- if (anyNA(xv)) sum(!is.na(xv)) else length(xv)
  if (observed <= nd) {
    stop_arg("x", sprintf("a series with more observed values than the differencing consumes (%d values)", nd),
             sprintf("%s with %d observed", describe_value(x), observed), call)
  }
  if (!finite_range(xv)) {
    stop_arg("x", "a numeric vector of finite values", first_bad(xv, is.infinite(xv)), call)
  }
  center_given <- center
  center <- if (is.null(center)) {
    if (!is.null(model$center)) model$center else tau_location(xv, tuning$c1)
  } else {
    as_number(center, "center", call, lower = -Inf, upper = Inf, open = c(TRUE, TRUE))
  }
  gamma <- if (!is.null(gamma)) check_autocovariances(gamma, length(model$ar), call)
  pass <- if (!is.null(model[["fit"]]) && is.null(center_given)) {
    # the fit's own series is filtered with the values the fit set aside
    fit_filter_series(xv, model, tuning, cutoff, call, identical(xv, series_values(ar$x)))
  } else filter_series(xv, model, center, tuning, gamma, cutoff, call)
  if (!is.null(model$sigma2)) warn_if_flooded(pass, xv, model$sigma2, call)
  filter_result(x, pass, model, center, tuning, cutoff, call)
}

# A sigma2 far below the series' innovation variance makes nearly every
# residual an outlier, and the filter then tracks its own predictions
# instead of the data. Under the model about 0.3% of values pass the
# default cutoff; more than half flagged means the variance is wrong, not
# the data, so the caller hears of it.
# A pass of filter_series() counts its used steps (observed, not diffuse),
# the only ones it flags, so that a long series is not read again for them.
warn_if_flooded <- function(pass, xv, sigma2, call) {
  if (is.null(pass$nobs)) {
    used <- !is.na(xv) & !pass$diffuse
    nobs <- sum(used)
    flagged <- sum(pass$outliers[used])
  } else {
    nobs <- pass$nobs
    flagged <- sum(pass$outliers)
  }
  if (nobs < 10L) return(invisible())
  if (flagged / nobs > 0.5) {
    warning(simpleWarning(sprintf(
      "sigma2 = %s flags %d of %d values as outliers: it is far below the innovation variance of this series (leave it out to have it estimated)",
      format(sigma2, digits = 4), flagged, nobs), call))
  }
  invisible()
}

# The robust filter of a series x (plain values, NA missing) under a model
# list(ar, ma, sigma2, d, D, period) with the given centre (the mean of the
# differences when d + D > 0), the arguments checked already: the filtered
# values on the scale of x, the residuals, prediction scales and
# standardized residuals, the tau scale of the residuals, the flags (diffuse
# steps, values the psi changed, standardized residuals beyond `cutoff`) and
# sigma2 (estimated when the model has none). `gamma`: the start of a pure
# autoregression (see robust_filter()).
filter_series <- function(x, model, center, tuning, gamma = NULL,
                          cutoff = tuning$k2, call = NULL) {
  delta <- differencing_coefficients(model$d, model$D, model$period)
  # the level the model's state leaves out: the mean, or for a differenced
  # model the trend whose differences are the drift (nothing for 0)
  level <- if (center == 0) NULL else if (length(delta)) {
    mean_trend(center, model$d, model$D, model$period, length(x))
  } else center
  ss <- ss_model(model$ar, model$ma, delta, if (is.null(model$sigma2)) 1 else model$sigma2)
  # The pass works in units of sqrt(sigma2) itself. Without sigma2, the
  # estimate is found in units of the data's robust scale (a power of two,
  # exact), as its square need not be a double, and the results are scaled
  # back here.
  y <- x
  unit <- 1
  taken_out <- level
  if (is.null(model$sigma2)) {
    z <- if (is.null(level)) x else x - level
    w <- difference_series(z, model$d, model$D, model$period)
    fit <- estimate_sigma2(z, w, ss, tuning, gamma, call)
    unit <- fit$unit
    y <- z / unit
    level <- NULL
    ss$sigma2 <- fit$sigma2
    if (!is.null(gamma)) gamma <- (gamma / unit) / unit
  }
  P0 <- if (!is.null(gamma)) ar_start_covariance(model$ar, gamma, ss$sigma2)
  # a stationary model has no diffuse steps to mark
  r <- ss_filter(y, ss, ss_tuning(tuning, cutoff),
                 ss_what("residuals", "sd", "std", "filtered", "changed", "outlier",
                         "tau_raw", if (length(delta)) "diffuse"),
                 P0 = P0, level = level)
  if (is.null(r$diffuse)) r$diffuse <- logical(length(x))
  # residuals near the largest double overflow the pass's plain tau scale;
  # the careful one gives it (diffuse and missing steps have NA residuals)
  if (!is.finite(r$tau_raw)) {
    r$tau_raw <- tau_scale_vector(r$residuals, tuning$c1, tuning$c2,
                                  given_divisor(tuning$consistency), na.rm = TRUE)
  }
  if (r$noverflow > 0) {
    stop_arg("x", "a series whose filtered values and residuals are finite doubles",
             "values so large that the filter's predictions overflow", call)
  }
  if (unit != 1) {
    kept <- which(r$filtered == y)     # kept as observed
    r$filtered <- r$filtered * unit
    if (!is.null(taken_out)) r$filtered <- r$filtered + taken_out
    r$filtered[kept] <- x[kept]
    r$residuals <- r$residuals * unit
    r$sd <- r$sd * unit
    r$tau_raw <- r$tau_raw * unit
  }
  list(filtered = r$filtered, residuals = r$residuals, prediction_scale = r$sd,
       std_residuals = r$std, scale = r$tau_raw, diffuse = r$diffuse,
       changed = r$changed, outliers = r$outlier, sigma2 = (ss$sigma2 * unit) * unit,
       nobs = r$nobs)
}

# The filter of a robust fit's model. For the fit's own series (`own`) it is
# the fit's cleaning: the values the fit set aside are missing and
# predicted over, and, as the fit's outlier model has weighed every value,
# the rest are taken as they are; the values flagged are those of the fit's
# table (additive outliers and end values). For another series it is the
# robust filter under the fit's model. Both run on the series standardized
# as the fit standardized its own, with the fit's regression part and
# events taken out, and the results are carried back to the units of x. A
# fit whose regression part or events are tied to its own times needs a
# series of its length.
fit_filter_series <- function(xv, model, tuning, cutoff, call, own = FALSE) {
  fm <- model[["fit"]]
  n <- length(xv)
  level <- fm$level_z
  if (length(level) != n) {
    if (isTRUE(fm$tied)) {
      stop_arg("x", sprintf("a series of the fit's length, %d values (its regressors and events are at the fit's own times)",
                            length(level)), sprintf("%d values", n), call)
    }
    level <- if (is.null(fm$intercept_z)) NULL else
      fm$intercept_z * mean_trend(1, model$d, model$D, model$period, n)
  }
  unit <- fm$unit
  z <- to_unit_series(xv, unit)
  delta <- differencing_coefficients(model$d, model$D, model$period)
  ss <- ss_model(model$ar, model$ma, delta, fm$sigma2_z)
  what <- ss_what("residuals", "sd", "std", "filtered", "changed", "outlier", "tau_raw",
                  if (length(delta)) "diffuse")
  r <- if (own) {
    pass <- cleaning_pass(z, ss, tuning, level, fm$aside, what)
    flags <- logical(n)
    flags[fm$flagged] <- TRUE
    pass$outlier <- flags
    pass$changed <- flags
    pass
  } else robust_pass(z, ss, tuning, level, cutoff, what)
  if (is.null(r$diffuse)) r$diffuse <- logical(n)
  kept <- which(r$filtered == z)
  filtered <- unit$location + unit$scale * r$filtered
  filtered[kept] <- xv[kept]
  list(filtered = filtered, residuals = r$residuals * unit$scale,
       prediction_scale = r$sd * unit$scale, std_residuals = r$std,
       scale = r$tau_raw * unit$scale, diffuse = r$diffuse, changed = r$changed,
       outliers = r$outlier, sigma2 = fm$sigma2)
}

# Are the smallest and largest values finite (NA left out)? min() and max()
# read a long series without the copy is.infinite() would make.
finite_range <- function(v) is.finite(min(v, na.rm = TRUE)) && is.finite(max(v, na.rm = TRUE))

# The innovation variance for which the tau scale of the standardized
# residuals is 1, in units of the data's own robust scale (a power of two,
# so that the rescaling is exact and the squares stay in range whatever the
# unit of the series): it starts from the variance the tau scale of the
# (differenced) series implies, and each pass multiplies it by the squared
# tau scale of its standardized residuals until that is 1 to 1e-10 (the
# residuals depend on sigma2 only through the psi, so a few passes do).
# z is the series, w its differences; returns the unit and sigma2 in that
# unit.
estimate_sigma2 <- function(z, w, ss, tuning, gamma, call) {
  s <- tau_scale_vector(w, tuning$c1, tuning$c2, given_divisor(tuning$consistency),
                        na.rm = TRUE)
  if (!(is.finite(s) && s > 0)) {
    stop_arg("sigma2", "given: the series' robust scale is zero (more than half of its (differenced) values are equal), so the innovation variance cannot be estimated",
             "nothing", call)
  }
  unit <- 2^round(log2(s))
  y <- z / unit
  g <- if (!is.null(gamma)) (gamma / unit) / unit
  ss$sigma2 <- (s / unit)^2 / arma_autocovariances(ss$phi, ss$theta, 1, 1L)
  tune <- ss_tuning(tuning)
  for (i in 1:50) {
    P0 <- if (!is.null(g)) ar_start_covariance(ss$phi, g, ss$sigma2)
    tau <- ss_filter(y, ss, tune, ss_what("tau"), P0 = P0)$tau
    if (!(tau > 0)) {
      stop_arg("sigma2", "given: the filter's residuals have robust scale zero, so the innovation variance cannot be estimated",
               "nothing", call)
    }
    ss$sigma2 <- ss$sigma2 * tau^2
    if (abs(tau^2 - 1) < 1e-10) break
  }
  list(unit = unit, sigma2 = ss$sigma2)
}

# The covariance of the first prediction of an AR(p) state when the p
# values before the series have the autocovariances gamma (lags 0..p - 1).
# In Harvey's form the state at time 1 is alpha_i = sum_{j >= 0} phi_{i+j}
# x_{-j} (plus e_1 in the first component), so its covariance is
# A Toeplitz(gamma) A' + sigma2 e_1 e_1' with A[i, j] = phi_{i+j-1}.
ar_start_covariance <- function(phi, gamma, sigma2) {
  p <- length(phi)
  A <- matrix(0, p, p)
  for (i in seq_len(p)) A[i, seq_len(p - i + 1L)] <- phi[i:p]
  P <- A %*% stats::toeplitz(gamma[seq_len(p)]) %*% t(A)
  P <- (P + t(P)) / 2
  P[1, 1] <- P[1, 1] + sigma2
  P
}

# The model to filter: from the arguments, or from a fit given as `ar`. A
# list of ar, ma, sigma2, center (NULL unless a fit gives one), the
# differencing d, D, period, the fit's tuning (or NULL), `fitted`, and the
# model's name in the fit's own orders (NULL for coefficients).
filter_model <- function(ar, ma, sigma2, call) {
  plain <- list(center = NULL, d = 0L, D = 0L, period = 1L, tuning = NULL,
                fitted = TRUE, label = NULL)
  if (inherits(ar, "kelvo_arima")) {
    seasonal <- ar$seasonal
    fm <- ar$filter_model
    if (is.null(fm)) {   # the same model from the coefficients
      fm <- expand_arima(ar$coef, ar$order, seasonal)
      fm$sigma2 <- ar$sigma2
      fm$center <- if ("intercept" %in% names(ar$coef)) unname(ar$coef["intercept"]) else 0
    }
    return(utils::modifyList(plain, list(
      ar = as.double(fm$ar), ma = as.double(fm$ma), sigma2 = fm$sigma2,
      center = fm$center, d = differences_of(ar$order), D = differences_of(seasonal$order),
      period = if (differences_of(seasonal$order) > 0) seasonal$period else 1L,
      tuning = ar$tuning, fit = if (!is.null(fm$unit)) fm,
      cutoff = if (!is.null(ar$control$cutoff)) ar$control$cutoff,
      label = if (length(ar$order) == 3L)
        model_short_label(ar$order, c(seasonal$order, 0, 0, 0)[1:3], seasonal$period))))
  }
  if (inherits(ar, "Arima")) {
    known <- grepl("^(ar|ma|sar|sma)[0-9]+$|^intercept$", names(ar$coef))
    if (!all(known)) {
      stop_arg("ar", "a fit of stats::arima without regressors (xreg)",
               paste("a fit with", paste(names(ar$coef)[!known], collapse = ", ")), call)
    }
    arma <- ar$arma   # p, q, P, Q, period, d, D
    return(utils::modifyList(plain, list(
      ar = trim_zeros(ar$model$phi), ma = trim_zeros(ar$model$theta),
      sigma2 = ar$sigma2,
      center = if ("intercept" %in% names(ar$coef)) unname(ar$coef["intercept"]) else 0,
      d = arma[6], D = arma[7], period = if (arma[7] > 0) arma[5] else 1L,
      label = model_short_label(arma[c(1, 6, 2)], arma[c(3, 7, 4)], arma[5]))))
  }
  if (inherits(ar, "ar")) {
    if (is.array(ar$ar) && length(dim(ar$ar)) > 1L && dim(ar$ar)[2] > 1L) {
      stop_arg("ar", "a univariate fit of stats::ar", "a multivariate one", call)
    }
    return(utils::modifyList(plain, list(
      ar = as.double(ar$ar), ma = numeric(), sigma2 = drop(ar$var.pred),
      center = drop(ar$x.mean))))
  }
  ar <- as_coefficients(ar, "ar", call)
  ma <- as_coefficients(ma, "ma", call)
  # without sigma2 the filter estimates it
  if (!is.null(sigma2)) sigma2 <- as_number(sigma2, "sigma2", call, lower = 0, open = c(TRUE, TRUE))
  if (length(ar) + length(ma) == 0L) {
    stop_arg("ar", "at least one coefficient (or `ma`)", "none", call)
  }
  utils::modifyList(plain, list(ar = ar, ma = ma, sigma2 = sigma2, fitted = FALSE))
}

# d of an order c(p, d, q); 0 when the fit does not say.
differences_of <- function(order) {
  if (length(order) >= 2L && is.finite(order[2])) as.integer(order[2]) else 0L
}

# The filter's tau scales divide by the consistency divisor as it stands,
# so it must be a normal double: c2 below about 1e-154 makes the default
# divisor underflow (tau_scale() itself keeps such a divisor in two
# factors; the filter does not need that range).
check_filter_tuning <- function(k1, k2, c1, c2, consistency, call,
                                k2_given = TRUE, consistency_given = TRUE) {
  check_thresholds(k1, k2, call, k2_given = k2_given)
  c1 <- as_number(c1, "c1", call, lower = 0, open = c(TRUE, FALSE))
  c2 <- as_number(c2, "c2", call, lower = 0, open = c(TRUE, FALSE))
  if (!consistency_given && !(consistency >= .Machine$double.xmin)) {
    stop_arg("c2", "at least about 1e-154, so that the consistency divisor is a normal double",
             format(c2), call)
  }
  consistency <- as_number(consistency, "consistency", call,
                           lower = .Machine$double.xmin, open = c(FALSE, FALSE))
  filter_tuning(as.double(k1), as.double(k2), c1, c2, consistency,
                psi = checked_coefficients(k1, k2, call))
}

# What the filter needs of a model: a stationary AR part (its start is the
# stationary law), an invertible MA part (a model with roots inside the unit
# circle has an invertible twin with the same autocovariances, the one fits
# report; with roots on it the prediction variances never settle), a finite
# positive sigma2 unless it is to be estimated. A fit is checked too: a fit
# can hold anything its optimiser reached.
check_filter_model <- function(model, gamma, call) {
  if ((model$fitted || !is.null(model$sigma2)) &&
      (!is.numeric(model$sigma2) || length(model$sigma2) != 1L ||
       !is.finite(model$sigma2) || model$sigma2 <= 0)) {
    stop_arg(if (model$fitted) "ar" else "sigma2",
             "a model with a positive finite innovation variance",
             format_values(model$sigma2), call)
  }
  if (model$fitted && !is.null(model$center) &&
      !(is.numeric(model$center) && length(model$center) == 1L && is.finite(model$center))) {
    stop_arg("ar", "a fit with a finite centre", format_values(model$center), call)
  }
  check_stationary(model$ar, call, model$fitted)
  check_invertible(model$ma, call, if (model$fitted) "ar" else "ma")
  if (!is.null(gamma) && length(model$ma)) {
    stop_arg("gamma", "NULL for a model with a moving-average part (its filter starts from the model's own autocovariances)",
             describe_value(gamma), call)
  }
}

check_stationary <- function(ar, call, fitted = FALSE) {
  ar <- trim_zeros(ar)
  if (!roots_outside(c(1, -ar), margin = 1e-8)) {
    stop_arg("ar", if (!fitted) "the coefficients of a stationary model (all roots of 1 - ar[1] z - ... outside the unit circle)"
             else "a fit with a stationary AR part",
             format_values(ar), call)
  }
}

check_invertible <- function(ma, call, arg = "ma") {
  ma <- trim_zeros(ma)
  if (!roots_outside(c(1, ma), margin = 1e-8)) {
    stop_arg(arg, if (arg == "ma") "the coefficients of an invertible model (all roots of 1 + ma[1] z + ... outside the unit circle)"
             else "a fit with an invertible MA part",
             format_values(ma), call)
  }
}

# Autocovariances that can start a state covariance of dimension d: at least
# d finite numbers, a positive variance, and a positive definite Toeplitz
# matrix (the covariance of d consecutive values of a stationary process).
# Exactly the p values the start uses: a longer vector would have its later
# values ignored, unchecked, which hides a mistake (an acf() of the wrong
# lags, a model of another order).
check_autocovariances <- function(gamma, d, call) {
  if (!is_numeric_vector(gamma) || length(gamma) != d || any(!is.finite(gamma))) {
    stop_arg("gamma", sprintf("a numeric vector of %d finite autocovariances (lags 0 to %d)", d, d - 1L),
             describe_value(gamma), call)
  }
  gamma <- as.double(gamma)
  if (gamma[1] <= 0) {
    stop_arg("gamma", "autocovariances with a positive variance gamma[1]",
             format_values(gamma), call)
  }
  ok <- tryCatch({ chol(stats::toeplitz(gamma)); TRUE }, error = function(e) FALSE)
  if (!ok) {
    stop_arg("gamma", sprintf("the autocovariances of a stationary process (lags 0 to %d with a positive definite Toeplitz matrix)", d - 1L),
             format_values(gamma), call)
  }
  gamma
}

# The weighted centre of the tau scale: bisquare weights around the median,
# cut off at c1 raw median absolute deviations (Yohai and Zamar, 1988;
# Maronna and Zamar, 2002). It moves little under a few outliers, where the
# mean would shift the level every prediction returns to. Missing values are
# left out. (Compiled: two selections where median() would sort twice;
# C_...$address: see state-space.R.)
tau_location <- function(x, c1 = 4.5) {
  .Call(C_tau_location$address, as.double(x), as.double(c1))
}

# The filter's output on the axis of x (positions the differencing consumed
# have no residuals).
filter_result <- function(x, pass, model, center, tuning, cutoff, call = NULL) {
  flag <- function(v) {
    if (!is.null(names(x))) names(v) <- names(x)
    v
  }
  if (!is.finite(pass$sigma2) || pass$sigma2 <= 0) {
    warning(simpleWarning(sprintf(
      "the estimated innovation variance is %s, beyond what a double holds for this series; the filter used its square root",
      format(pass$sigma2)), call))
  }
  structure(list(
    filtered = as_like(pass$filtered, x),
    residuals = as_like(pass$residuals, x),
    std_residuals = as_like(pass$std_residuals, x),
    prediction_scale = as_like(pass$prediction_scale, x),
    scale = pass$scale,
    outliers = flag(pass$outliers),
    changed = flag(pass$changed),
    diffuse = flag(pass$diffuse),
    x = x, center = center, ar = model$ar, ma = model$ma, sigma2 = pass$sigma2,
    differences = c(d = model$d, D = model$D, period = model$period),
    label = model$label, k1 = tuning$k1, k2 = tuning$k2, c1 = tuning$c1,
    c2 = tuning$c2, consistency = tuning$consistency, cutoff = cutoff),
    class = "kelvo_filter")
}

# "ARIMA(0, 1, 1)(0, 1, 1)[12]", "ARMA(1, 1)", "AR(2)", "white noise".
model_short_label <- function(order, seasonal, period) {
  seasonal_part <- if (any(seasonal > 0)) {
    sprintf("(%d, %d, %d)[%d]", seasonal[1], seasonal[2], seasonal[3], as.integer(period))
  } else ""
  if (order[2] == 0 && seasonal_part == "") {
    if (order[1] + order[3] == 0) return("white noise")
    if (order[3] == 0) return(sprintf("AR(%d)", order[1]))
    return(sprintf("ARMA(%d, %d)", order[1], order[3]))
  }
  sprintf("ARIMA(%d, %d, %d)%s", order[1], order[2], order[3], seasonal_part)
}

filter_model_name <- function(f) {
  if (!is.null(f$label)) return(f$label)
  model_short_label(c(length(f$ar), 0, length(f$ma)), c(0, 0, 0), 1)
}

# "1898, 1910, 1911 and 4 more"
list_times <- function(x, k, most = 10L) {
  if (!length(k)) return("none")
  shown <- time_labels(x, utils::head(k, most))
  paste0(paste(shown, collapse = ", "),
         if (length(k) > most) sprintf(" and %d more", length(k) - most) else "")
}

#' @export
print.kelvo_filter <- function(x, ...) {
  missing <- sum(is.na(x$x))
  cat(sprintf("Robust %s filter of %d values%s\n", filter_model_name(x),
              length(x$filtered),
              if (missing) sprintf(" (%d missing, predicted)", missing) else ""))
  cat(sprintf("centre: %s   residual scale (tau): %s\n", format(x$center, digits = 5),
              format(x$scale, digits = 5)))
  k <- which(x$outliers)
  cat(sprintf("outliers (|standardized residual| > %s): %s\n", format(x$cutoff),
              if (length(k)) paste(length(k), "at", list_times(x$x, k)) else "none"))
  cat(sprintf("values changed by the psi: %d\n", sum(x$changed)))
  invisible(x)
}

#' @export
summary.kelvo_filter <- function(object, ...) {
  k <- which(object$changed)
  obs <- as.vector(object$x)
  table <- data.frame(time = time_labels(object$x, k), index = k, observed = obs[k],
                      filtered = as.vector(object$filtered)[k],
                      std_residual = as.vector(object$std_residuals)[k],
                      outlier = as.vector(object$outliers)[k],
                      stringsAsFactors = FALSE)
  structure(list(model = filter_model_name(object), ar = object$ar,
                 ma = object$ma, sigma2 = object$sigma2, center = object$center,
                 n = length(obs), scale = object$scale, cutoff = object$cutoff,
                 changed = table,
                 residuals = summary(as.vector(object$residuals))),
            class = "summary.kelvo_filter")
}

#' @export
print.summary.kelvo_filter <- function(x, ...) {
  cat("Robust", x$model, "filter of", x$n, "values\n")
  cat("ar:", if (length(x$ar)) format_values(signif(x$ar, 4)) else "none",
      "  ma:", if (length(x$ma)) format_values(signif(x$ma, 4)) else "none",
      "  sigma2:", format(x$sigma2, digits = 4),
      "  centre:", format(x$center, digits = 5), "\n")
  cat("residual scale (tau):", format(x$scale, digits = 5), "\n")
  cat("residuals:\n")
  print(x$residuals)
  tab <- x$changed
  cat(sprintf("%d values changed by the psi, %d of them outliers (|standardized residual| > %s)\n",
              nrow(tab), sum(tab$outlier), format(x$cutoff)))
  if (nrow(tab)) {
    shown <- utils::head(tab, 20)
    shown[c("observed", "filtered", "std_residual")] <-
      lapply(shown[c("observed", "filtered", "std_residual")], signif, 5)
    shown$index <- NULL
    print(shown, row.names = FALSE)
    if (nrow(tab) > 20) cat("...", nrow(tab) - 20, "more\n")
  }
  invisible(x)
}

#' @param object a `kelvo_filter`.
#' @details `residuals()` gives the prediction residuals, `fitted()` the
#'   one-step predictions (`x` minus the residuals), both as `x`.
#' @rdname robust_filter
#' @importFrom stats residuals
#' @export
residuals.kelvo_filter <- function(object, ...) object$residuals

#' @rdname robust_filter
#' @importFrom stats fitted
#' @export
fitted.kelvo_filter <- function(object, ...) {
  as_like(as.vector(object$x) - as.vector(object$residuals), object$x)
}

#' @param y unused.
#' @param ... graphical parameters and arguments of [graphics::plot()]
#'   (`main`, `xlab`, `ylab`, `xlim`, `ylim`, `col`, `lwd`, ...), which
#'   override the defaults; `col` and `lwd` set the observed series.
#' @rdname robust_filter
#' @export
plot.kelvo_filter <- function(x, y, ...) {
  t <- series_times(x$x)
  obs <- as.vector(x$x)
  filtered <- as.vector(x$filtered)
  args <- utils::modifyList(
    list(x = t, y = obs, type = "l", col = "grey50", xlab = "time",
         ylab = "value", main = "Robust filter",
         ylim = range(obs, filtered, na.rm = TRUE)),
    list(...))
  main <- args$main
  args$main <- NULL
  do.call(graphics::plot, args)
  # the title goes up a line to leave the legend its row above the box
  graphics::title(main = main, line = 2.4)
  graphics::lines(t, filtered, col = "blue", lwd = 2)
  moved <- which(x$changed & !x$outliers)
  out <- which(x$outliers)
  graphics::points(t[moved], obs[moved], col = "orange", pch = 1)
  graphics::points(t[out], obs[out], col = "red", pch = 19)
  legend_above(c("observed", "filtered", "changed", "outlier"),
               col = c(args$col[1], "blue", "orange", "red"), lty = c(1, 1, NA, NA),
               lwd = c(if (is.null(args$lwd)) 1 else args$lwd[1], 2, NA, NA),
               pch = c(NA, NA, 1, 19))
  invisible(x)
}

# A one-row legend in the margin just above the plot region, where it cannot
# cover data. Returns legend()'s value (its rectangle, in user coordinates).
legend_above <- function(legend, ...) {
  usr <- graphics::par("usr")
  y <- if (graphics::par("ylog")) 10^usr[4] else usr[4]
  x <- mean(usr[1:2])
  if (graphics::par("xlog")) x <- 10^x
  graphics::legend(x, y, legend, ..., horiz = TRUE, xjust = 0.5, yjust = 0,
                   bty = "n", xpd = NA, cex = 0.9, seg.len = 1.5)
}
