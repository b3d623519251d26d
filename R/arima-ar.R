# Robust autoregression with the order chosen by a robust information
# criterion: robust_ar(), the per-order refined fits its criterion compares,
# and their interpolation of the values set aside.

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
#' @param refine refine each order's fit? The criterion then compares the
#'   tau scales of the filter residuals under each order's refined estimate
#'   (Burg's, on the series with the values the robust fit flags
#'   interpolated; Brockwell and Davis, 2016, section 5.1.2), and the chosen
#'   order's fit is refined as [robust_arima()] refines it.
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
#' Brockwell, P. J. and Davis, R. A. (2016). *Introduction to Time Series
#' and Forecasting*, 3rd ed. Springer.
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
                      na.action = stats::na.pass, k1 = 2, k2 = 3, refine = TRUE,
                      criterion = c("BIC", "AIC"), outliers = outlier_control(),
                      parallel = c("no", "future", "multicore")) {
  call <- sys.call()
  series <- deparse1(substitute(x))
  parallel <- check_parallel(parallel, call)
  if (is_many_series(x)) {
    args <- list(include.mean = include.mean, na.action = na.action, k1 = k1,
                 k2 = k2, refine = refine, criterion = criterion, outliers = outliers)
    if (!missing(order.max)) args$order.max <- order.max
    return(fit_each_series(x, "robust_ar", args, parallel, call))
  }
  x <- single_column(x)
  include.mean <- as_flag(include.mean, "include.mean", call)
  check_thresholds(k1, k2, call, k2_given = !missing(k2))
  tuning <- filter_tuning(k1, k2, call = call)
  refine <- as_flag(refine, "refine", call)
  criterion <- as_choice(criterion, "criterion", c("BIC", "AIC"), call)
  ctl <- check_outlier_control(outliers, call, "outliers")
  na <- apply_na_action(x, na.action, call)
  x <- as_series(na$x, "x", call, min_length = 1L, na = TRUE)
  check_finite_series(x, call)
  xv <- series_values(x)
  n <- sum(!is.na(xv))
  if (is.null(ctl$cutoff)) ctl$cutoff <- event_cutoff(k2, n)
  # the longest order the length check of the fit accepts: 2 p + (p +
  # include.mean) + 1 values
  longest <- max(0L, (n - 1L - include.mean) %/% 3L)
  if (missing(order.max)) {
    order.max <- min(10L, longest)
  } else {
    order.max <- as_number(order.max, "order.max", call, lower = 0, upper = max_order,
                           integer = TRUE)
    if (order.max > longest) {
      stop_arg("order.max", sprintf("at most %d for a series of %d observed values (three values per coefficient and one more)",
                                    longest, n), format_values(order.max), call)
    }
  }
  none <- list(order = c(0L, 0L, 0L), period = 1L)
  setup_max <- arima_setup(c(order.max, 0L, 0L), none, include.mean, NULL, length(xv))
  check_fit_length(n, length(xv), 0L, order.max, order.max + include.mean, call,
                   sprintf("an AR(%d) model", order.max))
  unit <- fit_unit(xv, setup_max, tuning, call)
  z <- to_unit_series(xv, unit)
  z[gross_values(z)] <- NA
  free <- stats::setNames(rep(NA_real_, length(setup_max$names)), setup_max$names)
  start <- regression_start(z, setup_max, free, tuning, call)
  mu <- if (include.mean) start$beta[["intercept"]] else 0
  tune <- ss_tuning(tuning)
  dl <- robust_dl(z, order.max, start$scale^2, tune, numeric(), if (include.mean) mu)
  scales <- vapply(0:order.max, function(k) {
    order_scale(z, truncate_dl(dl, k), mu, start$scale, include.mean, tuning, refine)
  }, 0)
  fit_term <- n * log(scales^2)
  aic <- fit_term + 2 * (0:order.max)
  bic <- fit_term + log(n) * (0:order.max)
  names(aic) <- names(bic) <- 0:order.max
  p <- as.integer(which.min(if (criterion == "BIC") bic else aic)) - 1L
  setup <- arima_setup(c(p, 0L, 0L), none, include.mean, NULL, length(xv))
  chosen <- truncate_dl(dl, p)
  coef <- stats::setNames(c(chosen$ar, if (include.mean) mu), setup$names)
  fp <- innovation_fixed_point(z, setup_model(setup, coef, chosen$v), tune, setup_level(setup, coef))
  robust <- list(coef = coef, sigma2 = fp$sigma2, value = fp$value,
                 evaluations = dl$evaluations + fp$passes, converged = TRUE,
                 message = "converged", scale = start$scale)
  extras <- list(aic = aic - min(aic), bic = bic - min(bic), order.select = criterion,
                 partialacf = dl$pacf, order.max = order.max,
                 stopped_at_max = p == order.max && order.max > 0L)
  fit <- fit_arima(x, setup, tuning, refine, NULL, NULL, ctl, list(), call,
                   start = list(unit = unit, robust = robust), extras = extras)
  fit$method <- paste0(fit$method, "; order by robust ", criterion,
                       if (extras$stopped_at_max) sprintf(" (the largest order tried, order.max = %d: a larger one may fit better)", order.max))
  # the matched call is kept, so that update() can change any argument by name
  fit$call <- match.call()
  fit$series <- series
  fit$na.action <- na$dropped
  fit
}

# The robust scale of the AR(k) fit's residuals that the criterion compares:
# with refinement, the tau scale of the filter residuals under the refined
# AR(k) (Burg's estimate on the series with the values the robust AR(k)
# flags and the missing ones interpolated, which is as accurate as the
# likelihood for autoregressions and costs a few sums); without, the robust
# fit's innovation scale. The minimised criterion of the recursion itself
# is rough, and each order's minimum over one more coefficient gains on
# that roughness as much as on a real fit; the scale under the refined
# estimate is free of that bias.
order_scale <- function(z, dl, mu, s0, include.mean, tuning, refine) {
  k <- length(dl$ar)
  if (!refine) return(sqrt(dl$v))
  tune <- ss_tuning(tuning)
  model <- ss_model(if (k) dl$ar else 0, numeric(), numeric(), dl$v)
  flags <- robust_pass(z, model, tuning, if (include.mean) mu, tuning$k2, ss_what("outlier"))$outlier
  gone <- flags | is.na(z)
  y <- z - mu
  if (any(gone)) y[gone] <- if (k) interpolate_ar(y, gone, dl$ar) else 0
  center <- if (include.mean) mu + mean(y) else 0
  phi <- if (k) burg_ar(y - mean(y) * include.mean, k) else numeric()
  if (k && is.null(coef_to_pacf(phi))) phi <- dl$ar
  refined <- ss_model(if (k) phi else 0, numeric(), numeric(), dl$v)
  ss_filter(z, refined, tune, ss_what("tau_raw"), level = center)$tau_raw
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
    m <- miss[alone]
    # e0 = phi(B) y0 at the times the closed form reads, m .. m + p (all
    # from p + 1 on), and only there: on a long series those are a few
    # percent of the times (the sum written out: stats::filter's argument
    # handling costs more than it for a few lags)
    need <- unique(as.vector(outer(m, 0:p, `+`)))
    conv <- weights[1] * y0[need]
    for (j in seq_len(p)) conv <- conv + weights[j + 1L] * y0[need - j]
    e0 <- numeric(n)
    e0[need] <- conv
    num <- numeric(length(m))
    for (j in 0:p) num <- num + weights[j + 1L] * e0[m + j]
    out[alone] <- -num / sum(weights^2)
  }
  members <- split(seq_along(miss), run)
  for (r in unique(run[!alone])) {
    at <- members[[r]]
    m <- miss[at]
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
    if (fit$rank == length(m)) out[at] <- fit$coefficients
  }
  out
}

# Burg's estimate of an AR(p) for a complete, centred series: at each order
