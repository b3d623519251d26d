#' Robust filter for AR and ARMA models
#'
#' Cleans a series of outliers under a stationary AR(p) or ARMA(p, q) model,
#' given by its coefficients or by a fitted model: a robust Kalman filter of
#' the approximate conditional-mean type (Masreliez, 1975; Martin, 1979). At
#' each time the filter predicts the value from the filtered past,
#' standardizes the prediction residual by the prediction scale, passes it
#' through the smoothed psi function ([smooth_psi()]) and corrects the state
#' with the psi value in place of the raw residual. An observation whose
#' standardized residual is below `k1` passes unchanged (up to rounding); one
#' at `k2` or beyond is treated as missing and replaced by its prediction.
#'
#' The model is \eqn{x_t - \mu = \sum_j \phi_j (x_{t-j} - \mu) + \epsilon_t + \sum_j \theta_j \epsilon_{t-j}}{x[t] - mu = sum(ar[j] (x[t-j] - mu)) + e[t] + sum(ma[j] e[t-j])}
#' with innovation variance `sigma2` and centre \eqn{\mu}{mu} = `center`: the
#' sign convention of [stats::arima()]. The filter runs on `x - center` and
#' gives the filtered series back on the scale of `x`.
#'
#' @section How the model is filtered:
#' Every model runs through the autoregressive recursion, so that the
#' residuals are the model's own one-step prediction errors. A pure AR(p)
#' is filtered as it is. A model with a moving-average part is filtered as
#' the autoregression of order K whose coefficients are the best linear
#' predictor from the last K values, computed from the model's
#' autocovariances by the Durbin-Levinson recursion (Brockwell and Davis,
#' 1991, section 5.2); K is the shortest order beyond which the model's
#' partial autocorrelations stay below 1e-10, at most 200 and at most
#' `length(x) - 1`. Started from the model's stationary covariance, this is
#' the exact Kalman filter of the ARMA model for the first K steps, and later
#' differs from it by terms of the size of the neglected partial
#' autocorrelations. With the psi made the
#' identity (huge `k1` and `k2`) the residuals are therefore the innovations
#' of the classical Kalman filter of the model. The ARMA state recursion of
#' the compiled library (the entry point `filter4`) is not used: its
#' prediction uses the autoregressive coefficients alone, so its residuals
#' are not the model's prediction errors. A model whose moving-average
#' polynomial is close to non-invertible needs many AR terms; with more than
#' 200 the filter is an approximation after step 200.
#'
#' @section Outliers and changed values:
#' `std_residuals` are the residuals divided by the filter's prediction scale
#' at each step (the square root of its prediction variance, which grows
#' after an observation the filter rejected, and is larger over the first
#' steps). `outliers` flags the observations whose standardized residual
#' exceeds `cutoff` in absolute value: with the default `cutoff = k2`, those
#' the filter replaced by their prediction. `changed` flags every
#' observation the psi moved at all (standardized residual at least `k1`),
#' which includes the ordinary tail of a Gaussian series.
#'
#' The compiled filter does not report its prediction scales; they are
#' recomputed from its residuals by the same variance recursion, in R, only
#' where they differ from the steady value (from the start and from each
#' residual beyond `k1` times it until the state is observed again). On long
#' series this costs about ten times the compiled pass.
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
#' A model with differences (d or D > 0) is filtered in levels, as the
#' autoregression \eqn{\Phi(B) = (1 - f(B))(1 - B)^d (1 - B^s)^D}{Phi(B) = (1 - f(B)) (1 - B)^d (1 - B^s)^D},
#' with \eqn{f}{f} the autoregression of the differenced model (for an MA
#' part its AR predictor, here of order at most a quarter of the
#' differenced series, so that the start stays short), and `center` is the
#' mean of the differences (the drift). Summing cleaned differences back
#' would not do: each difference the psi changes would shift all later
#' values. The filter starts conditionally on the first values (as many as
#' the order of \eqn{\Phi}{Phi}): those are the observations, except where
#' the filter of the differenced series changed a difference, and there
#' they are cleaned one value at a time from it; their residuals and flags
#' are those of the differenced filter. The residuals of the values the
#' differencing consumed are `NA`, and their flags `FALSE`. With the psi
#' made the identity the residuals are the innovations of the Kalman filter
#' of the ARIMA model with a diffuse start, once that has started.
#'
#' @param x a numeric vector (double or integer), `ts` or `zoo` series
#'   without NA.
#' @param ar the autoregressive coefficients (the model must be stationary),
#'   or a fitted model (see Fitted models).
#' @param ma the moving-average coefficients (the polynomial must be
#'   invertible).
#' @param sigma2 the innovation variance, positive.
#' @param center the centre of the series. `NULL` (the default) takes the
#'   fit's centre when `ar` is a fit, and otherwise the weighted centre of
#'   the tau scale ([tau_scale()]): the mean of `x` with weights
#'   \eqn{(1 - u^2)^2}{(1 - u^2)^2}, \eqn{u = (x - median) / (c_1 \mathrm{MAD})}{u = (x - median) / (c1 MAD)},
#'   zero beyond \eqn{|u| = 1}{|u| = 1} (the median when more than half of the
#'   values are equal). Use `center = 0` for a series known to have mean
#'   zero.
#' @param k1,k2 the thresholds of the psi function, in prediction scales.
#' @param c1,c2,consistency the constants of the residual scale
#'   ([tau_scale()]).
#' @param gamma for a pure autoregression of order p: the autocovariances at
#'   lags 0, ..., p - 1 that start the state covariance (their Toeplitz
#'   matrix must be positive definite); by default those of the model. Not
#'   accepted for a model with a moving-average part, whose filter needs the
#'   model's own start.
#' @param cutoff the standardized residual beyond which an observation is
#'   flagged as an outlier.
#' @return An object of class `kelvo_filter`: a list with
#'   \item{filtered}{the cleaned series, on the scale of `x` and of its class
#'     (`ts`, `zoo` or a vector with the names of `x`);}
#'   \item{residuals, std_residuals, prediction_scale}{the prediction
#'     residuals, the same divided by the prediction scale, and the
#'     prediction scale, each as `x`;}
#'   \item{scale}{the tau scale of the residuals;}
#'   \item{outliers, changed}{logical vectors (named as `x`): see Outliers
#'     and changed values;}
#'   \item{x, center, ar, ma, sigma2, differences}{the series, the centre, the
#'     model filtered (ar and ma expanded) and the differencing
#'     `c(d, D, period)`;}
#'   \item{order}{the order of the autoregression the filter ran (K above);}
#'   \item{k1, k2, c1, c2, consistency, cutoff}{the tuning constants.}
#' @references
#' Brockwell, P. J. and Davis, R. A. (1991). *Time Series: Theory and
#' Methods*, 2nd ed. Springer.
#'
#' Martin, R. D. (1979). Approximate conditional-mean type smoothers and
#' interpolators. In *Smoothing Techniques for Curve Estimation*, Lecture
#' Notes in Mathematics 757, 117-143. Springer.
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
#' @export
robust_filter <- function(x, ar = numeric(), ma = numeric(), sigma2,
                          center = NULL, k1 = 2, k2 = 3, c1 = 4.5, c2 = 3,
                          consistency = tau_consistency(c2), gamma = NULL,
                          cutoff = k2) {
  call <- sys.call()
  x <- as_series(x, "x", call, min_length = 1L, finite = TRUE)
  model <- filter_model(ar, ma, if (!missing(sigma2)) sigma2, call)
  if (model$fitted && !missing(ma)) {
    stop_arg("ma", "left out when `ar` is a fitted model", format_values(ma), call)
  }
  if (model$fitted && !missing(sigma2)) {
    stop_arg("sigma2", "left out when `ar` is a fitted model", describe_value(sigma2), call)
  }
  # a robust fit brings its own tuning unless the call overrides it
  fit_tuning <- model$tuning
  if (!is.null(fit_tuning)) {
    if (missing(k1)) k1 <- fit_tuning$k1
    if (missing(k2)) k2 <- fit_tuning$k2
    if (missing(c1)) c1 <- fit_tuning$c1
    if (missing(c2)) c2 <- fit_tuning$c2
    if (missing(consistency) && missing(c2)) consistency <- fit_tuning$consistency
  }
  tuning <- check_filter_tuning(k1, k2, c1, c2, consistency, call)
  cutoff <- as_number(cutoff, "cutoff", call, lower = 0, open = c(TRUE, FALSE))
  check_filter_model(model, gamma, call)
  y <- difference_series(x, model$d, model$D, model$period)
  if (!length(y)) {
    stop_arg("x", sprintf("longer than the differencing consumes (%d values)",
                          length(x) - length(y)), describe_value(x), call)
  }
  center <- if (is.null(center)) {
    if (!is.null(model$center)) model$center else tau_location(y, tuning$c1)
  } else {
    as_number(center, "center", call, lower = -Inf, upper = Inf, open = c(TRUE, TRUE))
  }
  gamma <- if (!is.null(gamma)) check_autocovariances(gamma, length(model$ar), call)
  pass <- filter_series(x, model, center, tuning, gamma)
  filter_result(x, pass, model, center, tuning, cutoff)
}

# The robust filter of a series x (plain values) under a model list(ar, ma,
# sigma2, d, D, period) with the given centre (the mean of the differences
# when d + D > 0), nothing validated: filtered values on the original scale,
# and residuals and prediction scales on the axis of x (NA where the
# differencing consumed values). This is also the cleaning a fitted model
# wants: for a differenced model it filters in levels (see levels_pass()).
filter_series <- function(x, model, center, tuning, gamma = NULL) {
  y <- difference_series(x, model$d, model$D, model$period)
  plan <- filter_plan(model$ar, model$ma, model$sigma2, length(y), gamma)
  if (model$d + model$D > 0) {
    levels_pass(x, y - center, plan, model, center, tuning)
  } else {
    stationary_pass(y - center, plan, tuning, center)
  }
}

# A model with differences, filtered in levels. Integrating cleaned
# differences would not do: every difference the psi changes shifts the
# level of all later values (an outlier rejected in the differences loses
# the innovations at it), so the error of the cleaned series grows as a
# random walk. In levels the model is the autoregression
#   Phi(B) = (1 - f(B)) (1 - B)^d (1 - B^s)^D
# of order L, f the autoregression the differences were filtered with, and
# in the identity zone the filter returns the observation itself, so it
# cannot drift.
#
# Its start is conditional on the first L values (a diffuse start would need
# a state covariance the entry point cannot take: it starts from a Toeplitz
# matrix). Those come from the filter of the differences, summed back (over
# L steps the drift is small). With h the continuation of the first L
# values by Phi without innovations, z = x - trend - h starts from a known
# zero state, so the entry point runs on z with a zero start covariance,
# and its residuals are the prediction errors of x given its filtered past.
# The trend is the deterministic sequence whose differences are `center`.
levels_pass <- function(x, y, plan, model, center, tuning) {
  n <- length(x)
  d <- model$d; D <- model$D; s <- model$period
  used <- n - length(y)
  na <- rep(NA_real_, used)
  # a long AR stand-in of an MA part would leave few values to the levels
  # filter; a shorter one is less exact but keeps the start short
  phi <- plan$f0
  q <- plan$q
  order <- plan$order
  cap <- max(length(model$ar), (n - used) %/% 4L)
  if (length(model$ma) && length(phi) > cap) {
    short <- ar_stand_in(model$ar, model$ma, model$sigma2, n, max_order = cap)
    phi <- dl_step_up(short$prev, short$alpha)
    q <- (1 - short$alpha^2) * short$v_prev
    order <- short$order
  }
  delta <- differencing_coefficients(d, D, s)
  phi <- -poly_mul(c(1, -phi), c(1, -delta))[-1]
  L <- min(length(phi), n)
  # the filter of the differences serves the start only (it is causal, so
  # the first values suffice)
  pass <- stationary_pass(y[seq_len(L - used)], plan, tuning, center)
  # The start: the observations, except where the filter of the differences
  # changed a difference; there the value is the previous start values plus
  # the cleaned difference (x_t = w_t + sum(delta_j x_{t-j})), so a change
  # moves one value, not all later ones.
  start <- as.vector(x)[seq_len(L)]
  moved <- which(abs(pass$residuals / pass$prediction_scale) >= tuning$k1) + used
  for (t in moved[moved <= L]) {
    start[t] <- pass$filtered[t - used] + sum(delta * start[t - seq_along(delta)])
  }
  out <- list(filtered = c(start, as.vector(x)[-seq_len(L)]),
              residuals = c(na, pass$residuals, rep(NA_real_, n - L)),
              prediction_scale = c(na, pass$prediction_scale, rep(NA_real_, n - L)),
              order = order)
  if (n > L) {
    trend <- integrate_series(rep(center, n - used), numeric(n), d, D, s)
    head <- start[seq_len(L)] - trend[seq_len(L)]
    h <- as.vector(stats::filter(numeric(n - L), phi, method = "recursive", init = rev(head)))
    later <- (L + 1L):n
    z <- as.vector(x)[later] - trend[later] - h
    lv <- list(entry = "filter2", alpha = 0, innovation_sd_prev = sqrt(q),
               prev = phi, f0 = c(phi, 0), q = q, gamma = numeric(L + 1L),
               order = order)
    run <- run_filter_plan(z, lv, tuning)
    out$filtered[later] <- run$filtered + h + trend[later]
    out$residuals[later] <- run$residuals
    out$prediction_scale[later] <- prediction_scales(lv, run$residuals, tuning)
  }
  r <- out$residuals[!is.na(out$residuals)]
  out$scale <- .Call("scaleTau2", r, tuning$c1, tuning$c2, tuning$consistency,
                     PACKAGE = "kelvo")
  out
}

# One pass of a stationary model over the centred series y, with the
# prediction scales, the filtered values back on the original scale.
stationary_pass <- function(y, plan, tuning, center) {
  pass <- run_filter_plan(y, plan, tuning)
  pass$prediction_scale <- prediction_scales(plan, pass$residuals, tuning)
  pass$filtered <- pass$filtered + center
  pass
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
      tuning = ar$tuning,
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
  if (is.null(sigma2)) {
    stop_arg("sigma2", "the innovation variance, a single number in (0, Inf), unless `ar` is a fitted model",
             "nothing", call)
  }
  sigma2 <- as_number(sigma2, "sigma2", call, lower = 0, open = c(TRUE, TRUE))
  if (length(ar) + length(ma) == 0L) {
    stop_arg("ar", "at least one coefficient (or `ma`)", "none", call)
  }
  utils::modifyList(plain, list(ar = ar, ma = ma, sigma2 = sigma2, fitted = FALSE))
}

# d of an order c(p, d, q); 0 when the fit does not say.
differences_of <- function(order) {
  if (length(order) >= 2L && is.finite(order[2])) as.integer(order[2]) else 0L
}

check_filter_tuning <- function(k1, k2, c1, c2, consistency, call) {
  check_thresholds(k1, k2, call)
  c1 <- as_number(c1, "c1", call, lower = 0, open = c(TRUE, FALSE))
  c2 <- as_number(c2, "c2", call, lower = 0, open = c(TRUE, FALSE))
  consistency <- as_number(consistency, "consistency", call, lower = 0, open = c(TRUE, FALSE))
  filter_tuning(as.double(k1), as.double(k2), c1, c2, consistency)
}

# What the filter needs of a model: a stationary AR part, an invertible MA
# part (else the prediction errors are not the innovations, and no finite
# autoregression approximates the model), a finite positive sigma2. A fit is
# checked too: a fit can hold anything its optimiser reached.
check_filter_model <- function(model, gamma, call) {
  if (!is.numeric(model$sigma2) || length(model$sigma2) != 1L ||
      !is.finite(model$sigma2) || model$sigma2 <= 0) {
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
check_autocovariances <- function(gamma, d, call) {
  if (!is_numeric_vector(gamma) || length(gamma) < d || any(!is.finite(gamma[seq_len(d)]))) {
    stop_arg("gamma", sprintf("a numeric vector of at least %d finite autocovariances", d),
             describe_value(gamma), call)
  }
  gamma <- as.double(gamma[seq_len(d)])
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
# mean would shift the level every prediction returns to.
tau_location <- function(x, c1 = 4.5) {
  med <- stats::median(x)
  s0 <- stats::median(abs(x - med))
  if (!(s0 > 0)) return(med)
  u <- (x - med) / (c1 * s0)
  w <- ifelse(abs(u) < 1, (1 - u^2)^2, 0)
  sum(w * x) / sum(w)
}

# The filter's output on the axis of x (positions the differencing consumed
# have no residuals).
filter_result <- function(x, pass, model, center, tuning, cutoff) {
  std <- pass$residuals / pass$prediction_scale
  flag <- function(v) {
    v[is.na(v)] <- FALSE
    if (!is.null(names(x))) names(v) <- names(x)
    v
  }
  structure(list(
    filtered = as_like(pass$filtered, x),
    residuals = as_like(pass$residuals, x),
    std_residuals = as_like(std, x),
    prediction_scale = as_like(pass$prediction_scale, x),
    scale = pass$scale,
    outliers = flag(abs(std) > cutoff),
    changed = flag(abs(std) >= tuning$k1),
    x = x, center = center, ar = model$ar, ma = model$ma, sigma2 = model$sigma2,
    differences = c(d = model$d, D = model$D, period = model$period),
    label = model$label,
    order = pass$order, k1 = tuning$k1, k2 = tuning$k2, c1 = tuning$c1,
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
  cat(sprintf("Robust %s filter of %d values%s\n", filter_model_name(x),
              length(x$filtered),
              if (length(x$ma)) sprintf(" (through its AR(%d) predictor)", x$order) else ""))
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
         ylim = range(obs, filtered)),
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
