# The robust ARIMA fit object: built once per fit from the estimated
# coefficients, it runs the robust filter under the fitted model and keeps
# what users ask of a fit (residuals, fitted values, the cleaned series, the
# flagged outliers), with the methods an arima() user expects.

#' Robust ARIMA fits and their methods
#'
#' Objects of class `kelvo_arima` hold a robust fit of a (seasonal) ARIMA
#' model and the robust filter pass under it. The filter runs on the
#' differenced, centred series: each value is predicted from the cleaned
#' past, and values whose standardized prediction residual is large are
#' replaced by their prediction (see [robust_filter()]).
#'
#' **Outliers.** An observation is flagged when its standardized prediction
#' residual exceeds `k2` of the psi function (3 by default) in absolute
#' value: these are the observations the filter replaced by their
#' prediction. The residual is standardized by the model's own prediction
#' standard deviation: \eqn{\sqrt{\sigma^2}}{sqrt(sigma2)} once the filter has
#' as many past values as the model's order, and the larger Durbin-Levinson
#' prediction variance of the shorter past before that (the first value of a
#' stationary series is predicted by its mean, with the marginal variance).
#'
#' **Without differencing**, the cleaned series is the filtered series, and
#' each flagged observation is typed by the intervention patterns of Chen
#' and Liu (1993). At a flagged time \eqn{T}, the series is taken as cleaned
#' before \eqn{T} and as observed from \eqn{T} on (later flagged values
#' displaced the other way stay cleaned), and its innovations
#' \eqn{e_t = \pi(B) x_t}{e[t] = pi(B) x[t]} under the model are computed over
#' a window of about fifty steps. An additive outlier of size \eqn{\omega} at
#' \eqn{T} adds \eqn{\omega \pi_j} to \eqn{e_{T+j}}{e[T+j]}; a level shift adds
#' \eqn{\omega (\pi_0 + \dots + \pi_j)}. A single flagged value is typed
#' `"AO"` (additive outlier) or `"LS"` (level shift) by the larger of the two
#' least-squares t-statistics. The filter flags every value of a patch, so a
#' value followed by more flagged values in a row is typed by comparing, by
#' their residual sums of squares, a patch of additive outliers over the run
#' with a level shift at \eqn{T} and additive outliers at the rest: as many
#' coefficients either way, told apart by whether the displacement outlasts
#' the run. A stationary model never adapts to a level shift, so the values
#' after one stay flagged, typed `"LS"`, and the cleaned series holds the
#' model's level through them.
#'
#' **After differencing**, integrating the filtered differences as they stand
#' would carry every change the filter made into all later values (an
#' additive outlier is two opposite outliers in the differences, and
#' replacing both would leave an offset of about two innovations for ever).
#' So the series is cleaned on its own scale, event by event: from a flagged
#' value on it is rebuilt from the cleaned values before it and the
#' differences (the filter's replacements where it flagged, the observed
#' ones elsewhere), until the filter replaces a difference again and the
#' observed value there has come back to the rebuilt one: the gap left is
#' within \eqn{\sqrt 2}{sqrt(2)} `k2` innovation scales (it is the sum of two
#' prediction errors) and nearer nothing than the displacement that was
#' open. The values in between are an additive outlier (`"AO"`), or a patch,
#' and are replaced by the rebuilt ones; the series then keeps its observed
#' values. If the observations do not come back within ten steps (ten and a
#' season under a seasonal difference) the displacement lasts: a level shift
#' (`"LS"`), which an integrated model allows as one large innovation, so
#' the cleaned series keeps it.
#'
#' The type is `NA` where the data cannot tell: the last observation (which
#' is cleaned all the same, forecasts leaning on it most), or after
#' differencing a displacement that has not closed when the series ends; a
#' flagged value that agrees with the series as cleaned through the events
#' before it, which is their echo in the differences (the value after an
#' additive outlier, or twelve months after it under a seasonal difference);
#' or, without differencing, a single flagged value where neither
#' t-statistic exceeds `k2` once the earlier outliers are cleaned. The benchmark
#' (`bench/bench-arima-object.R`) measures how often the types are right.
#'
#' **Forecasts.** `predict()` forecasts the cleaned series under the fitted
#' model with the exact Kalman filter of the ARIMA state-space form
#' ([stats::makeARIMA()], [stats::KalmanRun()], [stats::KalmanForecast()], with
#' a diffuse prior for the differenced states as [stats::arima()] uses), the
#' mean or drift added back as the deterministic trend it implies; the
#' standard errors use the robust innovation variance `sigma2`. A level
#' shift still in effect at the end of a stationary series (a run of flagged
#' values typed `"LS"` that reaches the last observation) is a change of
#' level, not an outlier: the forecasts add it back as a lasting step, its
#' size the median displacement over that run, as forecasts from Chen and
#' Liu's intervention model do. With no outliers and the same coefficients
#' the forecasts are those of [stats::predict.Arima()].
#'
#' @param object,x a `kelvo_arima` fit.
#' @param n.ahead the number of steps ahead to forecast, a whole number of at
#'   least 1.
#' @param se.fit whether to return standard errors.
#' @param digits significant digits to print.
#' @param which what to plot: `"series"` (the observed and the cleaned series,
#'   outliers marked at their times), `"residuals"` (the standardized
#'   prediction residuals with the cut-offs at plus and minus `k2`), or both,
#'   `c("series", "residuals")`, in panels one above the other.
#' @param y unused.
#' @param ... further arguments: for `plot()`, graphics arguments passed to
#'   [graphics::plot()] that override the defaults (`main`, `xlab`, `ylab`,
#'   `ylim`, `col`, `lwd`, ...); ignored elsewhere.
#' @return A fit is a list of class `kelvo_arima` with `coef` (named as
#'   [stats::arima()] names them: `ar1`, ..., `ma1`, ..., `sar1`, ...,
#'   `sma1`, ..., `intercept`, the last being the mean of the differenced
#'   series, the drift after differencing), `sigma2` (the robust innovation
#'   variance), `var.coef` (or `NULL`), `residuals` (the filter's prediction
#'   residuals, `NA` where the differencing consumed the values), `fitted`
#'   (the observed series minus the residuals), `cleaned` (the cleaned series
#'   on the original scale), `scale` (the tau scale of the residuals),
#'   `outliers` (a data frame with `time` (the series' own time), `index`,
#'   `observed`, `cleaned`, `std_residual` and `type`), `filter_model` (the
#'   expanded AR and MA polynomials, `sigma2` and `center` of the differenced
#'   series: what [robust_filter()] needs; white noise is kept as an AR(1)
#'   with coefficient 0, the same model in a form every filter runs), `order`, `seasonal`, `nobs`,
#'   `method`, `tuning`, `call`, `series` and `x`. Residuals, fitted values and
#'   the cleaned series have the class and times of the series fitted (`ts`,
#'   `zoo` or a plain, possibly named, vector).
#'
#'   `predict()` returns, as [stats::predict.Arima()] does, a list with `pred`
#'   and (when `se.fit`) `se`: time series continuing the times of the
#'   series, in its class (see [kelvo_series] for the times of each kind of
#'   index, irregular ones included).
#'   `summary()` returns an object of class `summary.kelvo_arima` with the
#'   coefficient table, the scale and the outlier table; `coef()`, `vcov()`,
#'   `residuals()`, `fitted()` and `nobs()` return the components above.
#'   `vcov()` is an error when the fit gave no covariance matrix, saying why.
#' @references
#' Chen, C. and Liu, L.-M. (1993). Joint estimation of model parameters and
#' outlier effects in time series. *Journal of the American Statistical
#' Association* 88, 284-297.
#'
#' Bianco, A. M., Garcia Ben, M., Martinez, E. J. and Yohai, V. J. (1996).
#' Outlier detection in regression models with ARIMA errors using robust
#' estimates. *Journal of Forecasting* 15, 445-451.
#'
#' Maronna, R. A., Martin, R. D., Yohai, V. J. and Salibian-Barrera, M. (2019).
#' *Robust Statistics: Theory and Methods (with R)*, 2nd ed., Wiley, chapter 8.
#'
#' Durbin, J. and Koopman, S. J. (2012). *Time Series Analysis by State Space
#' Methods*, 2nd ed., Oxford University Press (exact forecasting with diffuse
#' initial states).
#' @name kelvo_arima
#' @examples
#' # a fit built from known coefficients (robust_arima() builds these)
#' y <- LakeHuron
#' y[c(20, 55, 56, 80)] <- y[c(20, 55, 56, 80)] + c(4, -5, -5, 6)
#' fit <- kelvo:::new_kelvo_arima(y, order = c(2, 0, 0),
#'   seasonal = list(order = c(0, 0, 0), period = 1), include.mean = TRUE,
#'   coef = c(ar1 = 1.04, ar2 = -0.25, intercept = 579), sigma2 = 0.48)
#' fit
#' summary(fit)
#' predict(fit, n.ahead = 5)
#' plot(fit)
NULL

#' @importFrom stats coef vcov residuals fitted predict nobs
NULL

new_kelvo_arima <- function(x, order, seasonal, include.mean, coef, sigma2,
                            var.coef = NULL, tuning = filter_tuning(),
                            method = "filtered tau estimate", extras = list(),
                            call = NULL, series = "x") {
  order <- as.integer(order)
  seasonal <- normalise_seasonal(seasonal, x)
  wanted <- arima_coef_names(order, seasonal, include.mean)
  if (!is.null(names(coef)) && setequal(names(coef), wanted)) coef <- coef[wanted]
  coef <- stats::setNames(as.double(coef), wanted)
  d <- order[2]; D <- seasonal$order[2]; s <- seasonal$period
  lost <- d + D * s
  xv <- series_values(x)
  n <- length(xv)
  if (n <= lost) stop("the series is too short for its differencing")

  model <- expand_arima(coef, order, seasonal)
  # white noise is run as an AR(1) with coefficient 0: the same model, and
  # one every filter takes
  if (!length(model$ar) && !length(model$ma)) model$ar <- 0
  center <- if (include.mean) coef[["intercept"]] else 0
  w <- difference_series(xv, d, D, s) - center
  plan <- filter_plan(model$ar, model$ma, sigma2, length(w))
  pass <- run_filter_plan(w, plan, tuning)

  res <- c(rep(NA_real_, lost), pass$residuals)
  std <- pass$residuals / prediction_sd(model, sigma2, length(w), pass$order,
                                        plan$innovation_variances)
  flagged <- lost + which(abs(std) > tuning$k2)
  if (lost) {
    events <- clean_differenced(xv, w + center, pass$filtered + center, flagged,
                                d, D, s, tuning$k2 * sqrt(sigma2))
    cleaned <- events$cleaned
    type <- events$type
  } else {
    cleaned <- pass$filtered + center
    type <- outlier_types(xv, cleaned, flagged, sign(std[flagged]), model,
                          center, sigma2, tuning$k2)
  }

  outliers <- outlier_table(time_at(x, flagged), flagged, xv[flagged],
                            cleaned[flagged], std[flagged - lost], type)
  fit <- list(coef = coef, sigma2 = sigma2, var.coef = var.coef,
              residuals = as_like(res, x), fitted = as_like(xv - res, x),
              cleaned = as_like(cleaned, x), scale = pass$scale,
              outliers = outliers,
              filter_model = list(ar = model$ar, ma = model$ma, sigma2 = sigma2,
                                  center = center),
              order = order, seasonal = seasonal, include.mean = include.mean,
              nobs = length(w), method = method, tuning = tuning, call = call,
              series = series, x = x)
  extras <- extras[setdiff(names(extras), names(fit))]
  structure(c(fit, extras), class = "kelvo_arima")
}

# The outlier table. data.frame()'s argument handling costs more than the
# rest of a small fit's object, so plain columns (the times of a ts or a
# vector) go straight into the frame; other times (a zoo index) take
# data.frame()'s conversions.
outlier_table <- function(time, index, observed, cleaned, std_residual, type) {
  cols <- list(time = time, index = index, observed = unname(observed),
               cleaned = unname(cleaned), std_residual = unname(std_residual),
               type = type)
  if (!is.numeric(time) || !is.null(attributes(time))) {
    return(data.frame(cols, stringsAsFactors = FALSE))
  }
  structure(cols, class = "data.frame", row.names = .set_row_names(length(index)))
}

# The cleaned series of a differenced model, and the types of its flagged
# values. Integrating the filtered differences as they stand would carry
# every change the filter made into all later values (an additive outlier is
# two opposite outliers in the differences; replacing both leaves an offset
# of about two innovations for ever). So the cleaning works on the original
# scale, event by event: from a flagged value on, the series is rebuilt from
# the cleaned values before it, until the displacement closes where the
# filter replaced a difference again (see the help page for the rule). The
# values in between are an additive outlier or a patch and take the rebuilt
# values; the series then keeps its observed values. A displacement that
# does not close soon is a level shift, which an integrated model allows (it
# is one large innovation), so the observed values are kept. A flagged value
# that already agrees with the series rebuilt through the events before it
# is their echo in the differences (the value after an additive outlier, or
# twelve months after it under a seasonal difference), typed NA.
clean_differenced <- function(x, diffs, filtered, flagged, d, D, s, cut) {
  delta <- difference_polynomial(d, D, s)[-1]
  L <- length(delta)
  n <- length(x)
  # an additive outlier closes at the next value, a patch a few values on
  # (a season on, under a seasonal difference alone); a displacement that
  # lasts longer is a level shift, whatever later happens to undo it
  h <- 10L + L
  # on the time axis of x: the filter's replacements where it flagged, the
  # observed differences elsewhere (the psi's smaller moves, added up along
  # a rebuilt stretch, would make it drift back towards the observations)
  use <- c(rep(NA_real_, L), diffs)
  use[flagged] <- c(rep(NA_real_, L), filtered)[flagged]
  is_flagged <- logical(n)
  is_flagged[flagged] <- TRUE
  cleaned <- x
  type <- rep(NA_character_, length(flagged))
  rebuilt_at <- function(t, path) use[t] - sum(delta * path[t - seq_len(L)])
  done <- 0L                                   # end of the last event
  for (k in seq_along(flagged)) {
    T <- flagged[k]
    if (T <= done) next
    if (abs(x[T] - rebuilt_at(T, cleaned)) < cut) next
    if (T == n) {
      # nothing after it to tell by; forecasts lean on the last value most,
      # so it is cleaned as a stationary filter would clean it
      cleaned[n] <- rebuilt_at(n, cleaned)
      break
    }
    path <- cleaned
    E <- min(n, T + h)
    back <- NA_integer_
    path[T] <- rebuilt_at(T, path)
    # the displacement can only close where the filter replaced a difference
    # again; what is left is then the sum of two prediction errors (hence the
    # sqrt(2)), and nearer nothing than the displacement that was open
    open <- x[T] - path[T]
    for (t in (T + 1L):E) {
      path[t] <- rebuilt_at(t, path)
      left <- x[t] - path[t]
      if (is_flagged[t] && abs(left) < sqrt(2) * cut && abs(left) < abs(open - left)) {
        back <- t
        break
      }
    }
    if (is.na(back)) {
      # not back within the window: a level shift, unless the series ended
      # first, and then no one can tell yet
      if (T + h <= n) type[k] <- "LS"
      next
    }
    cleaned[T:(back - 1L)] <- path[T:(back - 1L)]
    type[flagged >= T & flagged < back] <- "AO"
    done <- back
  }
  list(cleaned = cleaned, type = type)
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

# The model's prediction standard deviation at each step of the filter:
# Durbin-Levinson innovation variances of the first steps (the filter
# starts from the stationary covariance), then that of the order the filter
# runs, which is sigma2 for an autoregression. `v`, when the filter's plan
# has them already, are those variances (orders 0..order).
prediction_sd <- function(model, sigma2, n, order, v = NULL) {
  m <- min(n - 1L, order)
  if (m < 1L) return(rep(sqrt(arma_autocovariances(model$ar, model$ma, sigma2, 1L)), n))
  if (length(v) >= m + 1L) {
    v <- v[seq_len(m + 1L)]
  } else {
    g <- arma_autocovariances(model$ar, model$ma, sigma2, m + 1L)
    v <- durbin_levinson(g, m)$v
  }
  sqrt(v[pmin(seq_len(n), m + 1L)])
}

# Additive outlier or level shift at each flagged position, by the Chen and
# Liu (1993) intervention patterns fitted to the innovations of the series
# cleaned before the candidate and observed from it on (see the help page).
# A candidate followed by more flagged values in a row is compared as a
# patch of additive outliers against a level shift followed by additive
# outliers: the same number of coefficients either way, so the residual sums
# of squares compare fairly, and what tells them apart is whether the
# displacement outlasts the run.
outlier_types <- function(x, cleaned, flagged, sign, model, center, sigma2, cut) {
  if (!length(flagged)) return(character())
  n <- length(x)
  phi <- c(1, -model$ar)
  a <- phi                                              # pi(B) numerator
  theta <- model$ma
  A <- length(a) - 1L
  h <- 50L + 2L * (A + length(theta))                  # window after T
  # The innovations start from a zero MA state S steps before T; the error
  # that leaves decays like rho^j, rho the largest inverse MA root, so the
  # burn-in only has to cover the steps until rho^j is far below anything a
  # t-statistic could see (1e-10), and 200 steps at most.
  rho <- inverse_root_modulus(c(1, theta))
  memory <- if (rho <= 0) 0L else if (rho < 1) min(200L, ceiling(log(1e-10) / log(rho))) else 200L
  burn <- A + memory
  level <- center * sum(phi)                            # phi(1) times the mean
  sigma <- sqrt(sigma2)
  # the power series of a(B) / theta(B)
  pi_w <- c(1, -pi_weights(model$ar, theta, h))
  shift_w <- cumsum(pi_w)
  # The MA recursion e = v / theta(B), started from zero, is a product with
  # the lower triangular Toeplitz matrix of the weights of 1 / theta(B); one
  # matrix as long as the longest stretch a candidate runs over serves them
  # all (a loop in R, or stats::filter's argument handling, costs more than
  # the arithmetic on these short stretches).
  if (length(theta)) {
    longest <- burn + h + 1L
    inv_theta <- c(1, -pi_weights(numeric(), theta, longest - 1L))
    lag <- rep(seq_len(longest), longest) - rep(seq_len(longest) - 1L, each = longest)
    toeplitz_inv <- matrix(c(0, inv_theta)[pmax(lag, 0L) + 1L], longest, longest)
  }
  run_end <- run_ends(flagged)
  vapply(seq_along(flagged), function(k) {
    T <- flagged[k]
    E <- min(n, T + h)
    if (E == T) return(NA_character_)
    # flagged to the end of what the window sees: displaced throughout
    if (run_end[k] >= E) return("LS")
    S <- max(1L, T - burn)
    u <- c(if (T > S) cleaned[S:(T - 1L)], x[T:E])
    # later outliers are cleaned out of the way, except those displaced the
    # same way, which may be the same level shift seen again after values
    # that the noise brought back within the cut-off
    later <- flagged[flagged > run_end[k] & flagged <= E & sign != sign[k]]
    u[later - S + 1L] <- cleaned[later]
    # before the start, the series sits at its mean
    pad <- max(0L, A - (T - S))
    u <- c(rep(center, pad), u)
    # v = a(B) u - phi(1) mean where the whole lag polynomial is inside u
    # (the window always is), zero before
    L <- length(u)
    v <- numeric(L)
    if (L > A) {
      inside <- (A + 1L):L
      conv <- a[1] * u[inside]
      for (j in seq_len(A)) conv <- conv + a[j + 1L] * u[inside - j]
      v[inside] <- conv - level
    }
    window <- pad + (T - S + 1L):(E - S + 1L)
    e <- if (length(theta)) {
      as.vector(toeplitz_inv[window, seq_len(L), drop = FALSE] %*% v)
    } else v[window]
    m <- length(e)
    ao <- pi_w[seq_len(m)]
    ls <- shift_w[seq_len(m)]
    t_ao <- sum(ao * e) / sqrt(sum(ao^2)) / sigma
    t_ls <- sum(ls * e) / sqrt(sum(ls^2)) / sigma
    r <- run_end[k] - T                     # flagged values after T in its run
    if (!r) {
      # neither pattern stands out once the earlier outliers are cleaned
      if (max(abs(t_ao), abs(t_ls)) < cut) return(NA_character_)
      return(if (abs(t_ls) > abs(t_ao)) "LS" else "AO")
    }
    rest <- vapply(seq_len(r), function(i) c(numeric(i), ao)[seq_len(m)], numeric(m))
    # (.lm.fit: the same Householder least squares as qr(), without the
    # wrappers, which cost more than these small problems)
    rss <- function(X) sum(stats::.lm.fit(X, e)$residuals^2)
    if (rss(cbind(ls, rest)) < rss(cbind(ao, rest))) "LS" else "AO"
  }, "")
}

# For each flagged position, the last position of the run of consecutive
# flags it belongs to.
run_ends <- function(flagged) {
  breaks <- c(which(diff(flagged) != 1L), length(flagged))
  rep(flagged[breaks], diff(c(0L, breaks)))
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
      "the fit gave no covariance matrix of its coefficients"
    stop(simpleError(paste0("vcov() is not available for this fit: ", why, "."),
                     call))
  }
  object$var.coef
}

#' @rdname kelvo_arima
#' @export
residuals.kelvo_arima <- function(object, ...) object$residuals

#' @rdname kelvo_arima
#' @export
fitted.kelvo_arima <- function(object, ...) object$fitted

#' @rdname kelvo_arima
#' @export
nobs.kelvo_arima <- function(object, ...) object$nobs

#' @rdname kelvo_arima
#' @export
predict.kelvo_arima <- function(object, n.ahead = 1, se.fit = TRUE, ...) {
  call <- dispatched_call()
  n.ahead <- as_number(n.ahead, "n.ahead", call, lower = 1, integer = TRUE)
  se.fit <- as_flag(se.fit, "se.fit", call)
  d <- object$order[2]; D <- object$seasonal$order[2]; s <- object$seasonal$period
  cleaned <- series_values(object$cleaned)
  n <- length(cleaned)
  trend <- mean_trend(object$filter_model$center, d, D, s, n + n.ahead)
  model <- stats::makeARIMA(object$filter_model$ar, object$filter_model$ma,
                            Delta = -difference_polynomial(d, D, s)[-1])
  run <- stats::KalmanRun(cleaned - trend[seq_len(n)], model, update = TRUE)
  fc <- stats::KalmanForecast(n.ahead, attr(run, "mod"))
  shift <- lasting_shift(object, n.ahead)
  pred <- future_like(fc$pred + trend[n + seq_len(n.ahead)] + shift, object$x)
  if (!se.fit) return(pred)
  list(pred = pred, se = future_like(sqrt(fc$var * object$sigma2), object$x))
}

# A level shift still in effect at the end of a stationary series is a
# change of level, not an outlier: the filter never adapts to it, so the
# cleaned series has it taken out, and the forecasts put it back as a
# lasting step (Chen and Liu's intervention model forecasts the same way),
# of the median displacement over the run of flagged values, typed a level
# shift, that reaches the last observation.
lasting_shift <- function(object, n.ahead) {
  o <- object$outliers
  n <- length(object$x)
  none <- numeric(n.ahead)
  # after differencing the cleaned series keeps level shifts already
  if (object$order[2] + object$seasonal$order[2] > 0L) return(none)
  if (!nrow(o) || o$index[nrow(o)] != n) return(none)
  # the run of flagged values that reaches the end, and where it starts
  breaks <- which(diff(o$index) != 1L)
  start <- o$index[if (length(breaks)) max(breaks) + 1L else 1L]
  if (!identical(o$type[o$index == start], "LS")) return(none)
  off <- series_values(object$x) - series_values(object$cleaned)
  rep(stats::median(off[start:n]), n.ahead)
}

model_label <- function(object) arima_label(object$order, object$seasonal)

coef_table <- function(object) {
  est <- object$coef
  se <- if (!is.null(object$var.coef)) sqrt(pmax(diag(object$var.coef), 0)) else NULL
  rbind(est, s.e. = se)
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
    print.default(round(tab, digits), print.gap = 2)
  }
  cat("\nsigma^2 estimated as ", format(x$sigma2, digits = digits),
      " (robust);  tau scale of the residuals: ", format(x$scale, digits = digits),
      "\n", sep = "")
  cat(outlier_line(x), "\n", sep = "")
  if (isFALSE(x$converged)) cat("Warning: the optimiser did not converge\n")
  invisible(x)
}

outlier_line <- function(x, most = 8L) {
  k <- x$outliers$index
  line <- sprintf("%d outlier%s (|standardized residual| > %s)", length(k),
                  if (length(k) == 1L) "" else "s", format(x$tuning$k2))
  if (!length(k)) return(line)
  shown <- time_labels(x$x, k[seq_len(min(length(k), most))])
  paste0(line, " at ", paste(shown, collapse = ", "),
         if (length(k) > most) sprintf(" and %d more", length(k) - most) else "")
}

#' @rdname kelvo_arima
#' @export
summary.kelvo_arima <- function(object, ...) {
  tab <- cbind(Estimate = object$coef)
  if (!is.null(object$var.coef)) {
    se <- sqrt(pmax(diag(object$var.coef), 0))
    z <- object$coef / se
    tab <- cbind(tab, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  }
  out <- object$outliers
  out$time <- time_labels(object$x, out$index)
  structure(list(call = object$call, model = model_label(object),
                 method = object$method, coefficients = tab,
                 sigma2 = object$sigma2, scale = object$scale,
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
    cat("optimiser:", if (isTRUE(x$converged)) "converged" else "did NOT converge",
        if (!is.null(x$message)) paste0("(", x$message, ")"), "\n")
  }
  cat("\nResiduals:\n")
  print(x$residuals, digits = digits)
  if (nrow(x$coefficients)) {
    cat("\nCoefficients:\n")
    stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = ncol(x$coefficients) == 4L,
                        P.values = ncol(x$coefficients) == 4L)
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
  k <- x$outliers$index
  # the legend goes in a widened top margin, above the data
  old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 5.5, 0)))
  on.exit(graphics::par(old))
  if (which == "series") {
    obs <- as.vector(x$x)
    cleaned <- as.vector(x$cleaned)
    defaults <- list(x = t, y = obs, type = "l", col = "grey55", xlab = "Time",
                     ylab = x$series, ylim = range(obs, cleaned),
                     main = paste("Robust", model_label(x), "fit"))
    do.call(graphics::plot, utils::modifyList(defaults, list(...)))
    graphics::lines(t, cleaned, col = "blue", lwd = 1.5)
    graphics::points(t[k], obs[k], col = "red", pch = 19)
    graphics::segments(t[k], obs[k], t[k], cleaned[k], col = "red", lty = 3)
    labels <- c("observed", "cleaned", "outlier")
    cols <- c("grey55", "blue", "red")
    lty <- c(1, 1, NA); pch <- c(NA, NA, 19)
  } else {
    std <- as.vector(x$residuals) / sqrt(x$sigma2)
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
