# Automatic orders for robust ARIMA fits: the differencing chosen by robust
# tests first, then the ARMA orders and the constant by a robust information
# criterion over the stepwise search of Hyndman and Khandakar (2008).
#
# Everything here goes through robust_arima() as a user would call it (its
# fit, residuals and coefficients), so that the search does not depend on
# how the fit is computed inside.

#' Robust ARIMA with automatic orders
#'
#' Chooses the differencing, the ARMA orders and the constant of a robust
#' (seasonal) ARIMA model, as `forecast::auto.arima()` does for the classical
#' fit and with its argument names, and returns the [robust_arima()] fit of
#' the model chosen. Outliers are kept from steering any of the choices: the
#' tests that choose `d` and `D` work on ranks and on robust scales, and the
#' criterion that chooses the rest counts only the values that each robust
#' fit keeps.
#'
#' @section Differencing:
#' `D`, the seasonal differencing (0 or 1), comes first, for a series with
#' a period of at least 2 and at least two full periods plus one more value:
#' the series is seasonally differenced when its seasonal strength is at
#' least `0.64`. The strength is that of Wang, Smith and Hyndman (2006),
#' \eqn{F_S = \max(0, 1 - \mathrm{var}(R_t) / \mathrm{var}(S_t + R_t))}{F_S =
#' max(0, 1 - var(R) / var(S + R))}, from the seasonal part \eqn{S_t}{S} and
#' remainder \eqn{R_t}{R} of a decomposition, made robust twice: the
#' decomposition is the robust STL of Cleveland et al. (1990)
#' ([stats::stl()] with `robust = TRUE`, `s.window = 13`), which gives
#' outliers to the remainder, and the variances are squared tau scales
#' ([tau_scale()]), which a few large remainders do not move.
#'
#' `d` is then chosen on the seasonally differenced series by a sequence of
#' KPSS tests of level stationarity (Kwiatkowski et al., 1992), each on the
#' series differenced once more, until the test does not reject at level
#' `alpha` or `max.d` is reached. The test is computed on the ranks of the
#' series, as in the rank tests for unit roots of Breitung and Gourieroux
#' (1997): an outlier moves a rank by at most the length of the series, and
#' the ranks of a stationary series are a stationary series (of the
#' probability transforms of the values), so that the statistic keeps the
#' null distribution of KPSS, whose critical values (0.347, 0.463, 0.574 and
#' 0.739 at 10, 5, 2.5 and 1 percent) are used. The long-run variance is the
#' Bartlett-weighted estimate with \eqn{\lfloor 4 (n/100)^{1/4} \rfloor}{floor(4
#' (n/100)^(1/4))} lags, the shorter of KPSS's two choices. Missing values
#' are left out of the tests (linearly interpolated for the decomposition).
#' With `xreg`, the tests are made on the residuals of the least squares
#' regression of the series on the regressors.
#'
#' @section Orders and constant:
#' With `d` and `D` fixed, models are compared by Akaike's criterion, its
#' small-sample correction or Schwarz's, computed so that outliers do not
#' drive them. Two refined [robust_arima()] fits are compared on the same
#' observations, those that neither of them sets aside:
#' \deqn{\mathrm{RIC} = -2 \log L_{S} + \mathrm{penalty}(k, m),}{RIC = -2 log L[S] + penalty(k, m),}
#' where \eqn{\log L_{S}}{log L[S]} is the exact Gaussian log-likelihood of a
#' fit, at its estimates and with its level shifts and temporary changes,
#' of the series with \eqn{S}{S}, the values set aside by either fit,
#' missing. An outlier set aside by one model is then missing to both, so it
#' neither hides the gain of the right model nor lends one to a model that
#' flags it; the likelihood of the values each fit kept would instead
#' reward a model for every value it sets aside (a value beyond the cutoff
#' weighs more than an average one), so that the model that flags more
#' would win. \eqn{m}{m} is the number of observations after differencing
#' and \eqn{k}{k} the number of coefficients, plus one for the innovation
#' variance and two for each level shift or temporary change (its time is
#' chosen from the data as well as its size; one parameter per change point
#' is too little for Schwarz's criterion, Zhang and Siegmund, 2007). The
#' penalty is \eqn{2k}{2 k} (`"aic"`), \eqn{2k + 2k(k+1)/(m-k-1)}{2 k + 2 k
#' (k + 1) / (m - k - 1)} (`"aicc"`) or \eqn{k \log m}{k log(m)} (`"bic"`,
#' the default). With `refine = FALSE` (passed on to [robust_arima()]) the
#' fits have no likelihood, and \eqn{-2 \log L_S}{-2 log L[S]} is replaced
#' by \eqn{m \log \hat\tau^2}{m log(tau^2)}, with \eqn{\hat\tau}{tau} the
#' tau scale about zero of the filter residuals (compare [robust_ar()]).
#'
#' The fits of the search flag outliers beyond the Bonferroni bound
#' \eqn{\Phi^{-1}(1 - 0.05/n)}{qnorm(1 - 0.05 / n)} for a series of
#' \eqn{n}{n} observed values (3.48 at \eqn{n = 200}{n = 200}) instead of
#' `k2`, unless `outliers` gives a cutoff: at `k2 = 3` a clean series of a
#' few hundred values has about one chance exceedance per fit, each model
#' has its own, and the values set aside then decide between models more
#' than the models do. Chen and Liu (1993) raise their critical value with
#' the length of the series for the same reason. The chosen model is then
#' fitted again with the settings given, so that the result is the fit that
#' [robust_arima()] gives for that model.
#'
#' The search is the stepwise one of Hyndman and Khandakar (2008). It fits
#' ARIMA(2,d,2)(1,D,1), (0,d,0)(0,D,0), (1,d,0)(1,D,0) and (0,d,1)(0,D,1) (without seasonal parts when there is no
#' period), with the constant when `d + D` is at most 1 (a mean for `d + D
#' = 0` if `allowmean`, a drift for `d + D = 1` if `allowdrift`), and takes
#' the best as the current model. It then tries the models that differ from
#' the current one by one in one of p, q, P and Q, by one in both p and q,
#' by one in both P and Q, and by the constant; the first that improves the
#' criterion becomes the current model and its neighbours are tried in
#' turn, until none improves it. Orders stay within `max.p`, `max.q`,
#' `max.P` and `max.Q`. As in Hyndman and
#' Khandakar, a model whose fitted AR or MA polynomial has a root within
#' 1.01 of the unit circle is not taken, nor a model whose fit fails; both
#' stay in the path with the reason. With `stepwise = FALSE` every model
#' within the bounds and with `p + q + P + Q <= max.order` is fitted instead
#' (many more fits).
#'
#' Every fit is a full [robust_arima()] fit (robust estimate and
#' refinement), except that the refinement of a model tried stops at its
#' quasi-Newton maximum, without the covariance matrix and, when that
#' maximum has converged with every root beyond 1.05 of the unit circle,
#' without the final Newton steps, which only the chosen model needs (its
#' refit has them): its -2 log-likelihood is then within about 1e-3 of the
#' full fit's, far below any criterion's penalty for a parameter. Nearer
#' the circle the steps are taken, so that the test for roots within 1.01
#' sees the point the fit would reach. A stepwise search takes 10 to 40
#' fits, and a comparison of two fits that set aside different values one
#' evaluation of the likelihood of each.
#'
#' @section Performance:
#' In the package's benchmark (simulated series of 200 values, 40 per case,
#' clean and with 5 percent additive outliers of 5 innovation standard
#' deviations) the share of searches that chose the true orders was, clean
#' and with outliers, 62 and 55 percent for an ARMA(1,1) (auto.arima: 40
#' and 8), 90 and 82 for an ARIMA(0,1,1) (70 and 78) and 65 and 62 for the
#' airline model (15 and 30). A search took on average 0.3 to 0.4 seconds
#' for the nonseasonal series and 1.3 to 1.4 for the monthly airline series
#' (auto.arima: 0.06 to 1.0). On the package's study of 24 real series
#' (forecasts of a held-out end after a search on the rest, clean and with
#' additive outliers, patches of them or a level shift put in), the
#' geometric mean of its forecast RMSE over auto.arima's was 0.95 on the
#' clean series, 0.89 with additive outliers, 0.95 with patches and 0.97
#' with a level shift, from 0.37 to 2.2 series by series (worst on the one
#' clean case of ldeaths, whose 48 training months give nearly auto.arima's
#' orders but other estimates, and on log uspop with outliers, 16 training
#' values); a search there took 1.2 to 4.2 seconds on average (auto.arima:
#' 0.7 to 2.0).
#'
#' @param x a numeric vector, `ts`, `zoo` or one-column `xts` series (see
#'   [kelvo_series]); a matrix, a multi-column series, a data frame or a
#'   list of series is treated series by series ([fit_many()]).
#' @param d,D the orders of differencing, or `NA` (the default) to choose
#'   them by the tests above.
#' @param max.p,max.q,max.P,max.Q the largest orders searched.
#' @param max.order the largest p + q + P + Q when `stepwise = FALSE`.
#' @param max.d,max.D the largest differencing that the tests may choose.
#' @param start.p,start.q,start.P,start.Q the orders of the first model of the
#'   stepwise search (reduced to the bounds).
#' @param stationary restrict the search to stationary models (`d = D = 0`)?
#' @param seasonal allow seasonal models? With `FALSE`, `D = 0` and no
#'   seasonal ARMA terms.
#' @param ic the criterion: `"bic"` (the default), `"aicc"` or `"aic"`, in the
#'   robust forms above.
#' @param stepwise the stepwise search (`TRUE`) or every model within the
#'   bounds (`FALSE`)?
#' @param trace print each model as it is fitted, with its criterion?
#' @param xreg optional regressors, passed to [robust_arima()] where it takes
#'   them.
#' @param allowdrift,allowmean may the search include a drift (when `d + D
#'   = 1`) or a mean (when `d + D = 0`)?
#' @param alpha the level of the KPSS tests that choose `d`: 0.01, 0.025,
#'   0.05 (the default) or 0.1.
#' @param period the seasonal period; by default the frequency of `x`.
#' @param ... further arguments of [robust_arima()] for every fit (`k1`,
#'   `k2`, `refine`, `na.action`, ...); not `order`, `seasonal` or
#'   `include.mean`, which the search sets.
#' @param parallel for many series, as in [robust_arima()].
#' @return The [robust_arima()] fit of the chosen model: an object of class
#'   `c("kelvo_auto_arima", "kelvo_arima")`, with every method of a
#'   `kelvo_arima` fit ([predict()][predict.kelvo_arima], `forecast()`,
#'   `tidy()`, `logLik()`, ...), the call of `robust_auto_arima()` (so that
#'   `update()` searches again), and in addition
#'   * `search`: the path of the search, one row per model tried in the
#'     order tried, with its orders, `constant`, the criterion (named after
#'     `ic`; `NA` where the fit failed) on the values kept by both this
#'     model and the current model it was compared with, `current` (that
#'     current model's criterion on the same values; `NA` for the first
#'     model and for models not compared) and `status` (`"chosen"`,
#'     `"fitted"`, `"near unit root"`, `"no likelihood"` where the
#'     refinement of the fit failed, or the error of a failed fit);
#'   * `ic`: the criterion's name;
#'   * `differencing`: how `d` and `D` were chosen: a data frame with a row
#'     per test (`test`, the differencing it tested, `statistic`,
#'     `threshold`, `differenced`), empty where both were given.
#'
#'   `print()` and `summary()` show the search after the fit.
#' @references
#' Breitung, J. and Gourieroux, C. (1997). Rank tests for unit roots.
#' *Journal of Econometrics* 81, 7-27.
#'
#' Chen, C. and Liu, L.-M. (1993). Joint estimation of model parameters and
#' outlier effects in time series. *Journal of the American Statistical
#' Association* 88, 284-297.
#'
#' Cleveland, R. B., Cleveland, W. S., McRae, J. E. and Terpenning, I.
#' (1990). STL: A seasonal-trend decomposition procedure based on loess.
#' *Journal of Official Statistics* 6, 3-73.
#'
#' Hyndman, R. J. and Khandakar, Y. (2008). Automatic time series
#' forecasting: the forecast package for R. *Journal of Statistical
#' Software* 27(3), 1-22.
#'
#' Kwiatkowski, D., Phillips, P. C. B., Schmidt, P. and Shin, Y. (1992).
#' Testing the null hypothesis of stationarity against the alternative of a
#' unit root. *Journal of Econometrics* 54, 159-178.
#'
#' Maronna, R. A., Martin, R. D., Yohai, V. J. and Salibian-Barrera, M.
#' (2019). *Robust Statistics: Theory and Methods (with R)*, 2nd ed. Wiley.
#' Chapter 8, Time series.
#'
#' Wang, X., Smith, K. and Hyndman, R. (2006). Characteristic-based
#' clustering for time series data. *Data Mining and Knowledge Discovery* 13,
#' 335-364.
#'
#' Zhang, N. R. and Siegmund, D. O. (2007). A modified Bayes information
#' criterion with applications to the analysis of comparative genomic
#' hybridization data. *Biometrics* 63, 22-32.
#' @seealso [robust_arima()] for a model of given orders, [robust_ar()] for
#'   the order of an autoregression.
#' @examples
#' x <- log(AirPassengers)
#' x[c(30, 80)] <- x[c(30, 80)] + c(0.3, -0.3)
#' fit <- robust_auto_arima(x)
#' fit
#' fit$search
#' predict(fit, n.ahead = 12)$pred
#' @export
robust_auto_arima <- function(x, d = NA, D = NA, max.p = 5, max.q = 5,
                              max.P = 2, max.Q = 2, max.order = 5, max.d = 2,
                              max.D = 1, start.p = 2, start.q = 2, start.P = 1,
                              start.Q = 1, stationary = FALSE, seasonal = TRUE,
                              ic = c("bic", "aicc", "aic"), stepwise = TRUE,
                              trace = FALSE, xreg = NULL, allowdrift = TRUE,
                              allowmean = TRUE, alpha = 0.05, period = NA, ...,
                              parallel = c("no", "future", "multicore")) {
  call <- sys.call()
  series <- deparse1(substitute(x))
  # regressors without column names are named after the expression the
  # user wrote, as robust_arima() names them (the fits get their values)
  if (is.numeric(xreg) && length(dim(xreg)) <= 2L && is.null(colnames(xreg))) {
    label <- deparse1(substitute(xreg))
    xreg <- as.matrix(xreg)
    colnames(xreg) <- if (ncol(xreg) == 1L) label else paste0(label, seq_len(ncol(xreg)))
  }
  parallel <- check_parallel(parallel, call)
  fit_args <- check_fit_args(list(...), !is.null(xreg), call)
  if (is_many_series(x)) {
    own <- setdiff(names(formals(sys.function())), c("x", "...", "parallel"))
    args <- c(mget(own), fit_args)
    return(fit_each_series(x, "robust_auto_arima", args, parallel, call))
  }
  x <- single_column(x)
  values <- as_series(x, "x", call, min_length = 1L, na = TRUE, finite = TRUE)
  if (all(is.na(values))) stop_arg("x", "a series with observed values", "only NA", call)
  limits <- check_search_limits(list(max.p = max.p, max.q = max.q, max.P = max.P,
                                     max.Q = max.Q, max.order = max.order,
                                     max.d = max.d, max.D = max.D,
                                     start.p = start.p, start.q = start.q,
                                     start.P = start.P, start.Q = start.Q), call)
  stationary <- as_flag(stationary, "stationary", call)
  seasonal <- as_flag(seasonal, "seasonal", call)
  stepwise <- as_flag(stepwise, "stepwise", call)
  trace <- as_flag(trace, "trace", call)
  allowdrift <- as_flag(allowdrift, "allowdrift", call)
  allowmean <- as_flag(allowmean, "allowmean", call)
  ic <- as_choice(ic, "ic", c("bic", "aicc", "aic"), call)
  critical <- kpss_critical(alpha, call)
  m <- search_period(period, x, call)
  if (!seasonal) m <- 1L
  if (m < 2L) limits[c("max.P", "max.Q", "max.D")] <- 0L
  if (stationary) limits[c("max.d", "max.D")] <- 0L
  given <- list(d = check_given_order(d, "d", limits$max.d, call),
                D = check_given_order(D, "D", limits$max.D, call))
  if (!is.na(given$D) && given$D > 0L && m < 2L) {
    stop_arg("D", "0 or NA for a series without a seasonal period (give `period`, or a ts with frequency above 1)",
             format_values(given$D), call)
  }
  w <- test_series(values, xreg, call)
  diffs <- choose_differencing(w, m, given, limits, critical)
  screen_args <- search_fit_args(fit_args, sum(!is.na(values)))
  search <- search_orders(x, diffs$d, diffs$D, m, limits, ic, stepwise, trace,
                          allowdrift, allowmean, xreg, screen_args, call)
  fit <- search$fit
  if (!identical(screen_args, fit_args)) {
    final <- refit_chosen(x, search, xreg, fit_args)
    fit <- final$fit
    search$warnings <- final$warnings
  }
  fit$search <- search$path
  fit$ic <- ic
  fit$differencing <- diffs$tests
  fit$call <- match.call()
  fit$series <- series
  for (w in search$warnings) warning(simpleWarning(w, call))
  class(fit) <- unique(c("kelvo_auto_arima", class(fit)))
  fit
}

# ---------------------------------------------------------------------------
# Arguments

# The arguments passed on to every robust_arima() fit: named, known to
# robust_arima(), and none of those the search sets itself.
check_fit_args <- function(args, has_xreg, call) {
  if (has_xreg && !"xreg" %in% names(formals(robust_arima))) {
    stop_arg("xreg", "NULL: this version of robust_arima() takes no regressors", "regressors", call)
  }
  if (!length(args)) return(args)
  nms <- names(args)
  if (is.null(nms) || any(nms == "")) {
    stop_arg("...", "named arguments of robust_arima()", "an unnamed argument", call)
  }
  own <- c("x", "order", "seasonal", "include.mean", "xreg", "parallel")
  set_here <- intersect(nms, own)
  if (length(set_here)) {
    stop_arg(set_here[1], "left to the search (robust_auto_arima() chooses the orders and the constant)",
             "a value", call)
  }
  known <- setdiff(names(formals(robust_arima)), own)
  unknown <- setdiff(nms, known)
  if (length(unknown)) {
    stop_arg("...", sprintf("arguments of robust_arima() (%s)", paste(known, collapse = ", ")),
             paste0("`", unknown[1], "`"), call)
  }
  args
}

# The settings of the fits compared by the search. Unless the user set the
# outlier model's cutoff, the search's fits flag a value only beyond the
# Bonferroni bound qnorm(1 - 0.05 / n) (3.48 at n = 200): at the fit's
# default cutoff of k2 = 3 a clean series of a few hundred values has
# about one chance exceedance per fit among its standardized residuals,
# each model flags its own, and the values set aside then decide between
# models more than the fit does. At the bound, a clean series has a false
# flag in about one fit in ten, while a gross outlier (5 scales and more) is
# flagged as before. Chen and Liu (1993) raise their critical value with the
# length of the series for the same reason. The model chosen is then
# fitted with the user's settings.
#
# A refined candidate's likelihood is compared, not its standard errors:
# its refinement stops at BFGS's maximum inside the region, without the
# Newton steps and the covariance matrix, which cost as much as the rest of
# its refinement (the chosen model's refit has them). The gain they bring
# to -2 log-likelihood is below the 0.01 the refinement counts as its
# maximum, far below any criterion's penalty for a parameter.
search_fit_args <- function(fit_args, n) {
  oc <- fit_args$optim.control
  if (!isFALSE(fit_args$refine) && (is.null(oc) || is.list(oc))) {
    fit_args$optim.control <- structure(if (is.null(oc)) list() else oc,
                                        class = "kelvo_search_control")
  }
  ctl <- fit_args$outliers
  if (!is.null(ctl) && (!is.list(ctl) || !is.null(ctl$cutoff))) return(fit_args)
  k2 <- if (is.null(fit_args$k2)) formals(robust_arima)$k2 else fit_args$k2
  if (!is_numeric_vector(k2) || length(k2) != 1L || is.na(k2)) return(fit_args)
  bound <- stats::qnorm(1 - 0.05 / max(n, 1))
  if (is.null(ctl)) ctl <- list()
  ctl$cutoff <- max(k2, bound)
  fit_args$outliers <- ctl
  fit_args
}

# The chosen model (a row of the path) fitted with the user's settings; the
# search's fit, with a warning, should that fit fail.
refit_chosen <- function(x, search, xreg, fit_args) {
  row <- search$path[search$path$status == "chosen", ]
  args <- c(list(x, order = c(row$p, row$d, row$q),
                 seasonal = list(order = c(row$P, row$D, row$Q), period = row$period),
                 include.mean = row$constant), fit_args)
  if (!is.null(xreg)) args$xreg <- xreg
  warns <- character()
  fit <- capture_fit(do.call(robust_arima, args), function(w) warns <<- c(warns, w))
  if (!inherits(fit, "error")) return(list(fit = fit, warnings = warns))
  list(fit = search$fit, warnings = c(search$warnings, sprintf(
    "the chosen model %s could not be fitted with the outlier settings given: the fit is that of the search, whose outlier model flags values beyond %s scales",
    row$model, format(search$fit$control$cutoff, digits = 3))))
}

check_search_limits <- function(limits, call) {
  # differencing beyond twice, or seasonally beyond once, is never what a
  # series needs; orders beyond 100 could not be fitted to any real series
  upper <- c(max.d = 2, max.D = 1)
  for (nm in names(limits)) {
    top <- if (nm %in% names(upper)) upper[[nm]] else 100
    limits[[nm]] <- as.integer(as_number(limits[[nm]], nm, call, lower = 0, upper = top,
                                         integer = TRUE))
  }
  limits
}

# d or D as given: NA (to be chosen) or a whole number within its bound.
check_given_order <- function(value, arg, most, call) {
  if (is.atomic(value) && length(value) == 1L && is.na(value) && !is.character(value)) {
    return(NA_integer_)
  }
  as.integer(as_number(value, arg, call, lower = 0, upper = max(most, if (arg == "d") 2 else 1),
                       integer = TRUE))
}

# The critical value of the KPSS level test at level alpha (Kwiatkowski et
# al., 1992, table 1).
kpss_critical <- function(alpha, call) {
  table <- c("0.1" = 0.347, "0.05" = 0.463, "0.025" = 0.574, "0.01" = 0.739)
  ok <- is_numeric_vector(alpha) && length(alpha) == 1L && !is.na(alpha) &&
    any(abs(alpha - as.numeric(names(table))) < 1e-12)
  if (!ok) {
    got <- if (is_numeric_vector(alpha)) format_values(alpha) else describe_value(alpha)
    stop_arg("alpha", "one of 0.01, 0.025, 0.05 and 0.1 (the levels of the KPSS table)", got, call)
  }
  unname(table[which.min(abs(alpha - as.numeric(names(table))))])
}

search_period <- function(period, x, call) {
  if (is.atomic(period) && length(period) == 1L && is.na(period) && !is.character(period)) {
    return(series_frequency(x))
  }
  as.integer(as_number(period, "period", call, lower = 1, upper = length(x), integer = TRUE))
}

# The series the differencing tests look at: its values, or with regressors
# the residuals of their least squares fit.
test_series <- function(x, xreg, call) {
  v <- series_values(x)
  if (is.null(xreg)) return(v)
  X <- as.matrix(xreg)
  if (!is.numeric(X) || nrow(X) != length(v)) {
    stop_arg("xreg", sprintf("a numeric vector or matrix with %d rows, one per value of x", length(v)),
             describe_value(xreg), call)
  }
  ok <- stats::complete.cases(X) & !is.na(v)
  res <- rep(NA_real_, length(v))
  res[ok] <- stats::lm.fit(cbind(1, X[ok, , drop = FALSE]), v[ok])$residuals
  res
}

# ---------------------------------------------------------------------------
# Differencing

choose_differencing <- function(w, m, given, limits, critical) {
  tests <- data.frame(test = character(), differencing = character(),
                      statistic = numeric(), threshold = numeric(),
                      differenced = logical(), stringsAsFactors = FALSE)
  add <- function(test, what, stat, threshold) {
    tests[nrow(tests) + 1L, ] <<- list(test, what, stat, threshold,
                                       is.finite(stat) && stat >= threshold)
    is.finite(stat) && stat >= threshold
  }
  D <- given$D
  if (is.na(D)) {
    D <- 0L
    if (limits$max.D > 0L && m >= 2L && sum(!is.na(w)) > 2L * m) {
      strength <- robust_seasonal_strength(w, m)
      if (add("seasonal strength", sprintf("D = 1 (period %d)", m), strength, 0.64)) D <- 1L
    }
  }
  if (D > 0L && is.na(given$D) && !varies(lagged_difference(w, m))) {
    D <- 0L
    tests$differenced[nrow(tests)] <- FALSE
  }
  if (D > 0L) w <- lagged_difference(w, m)
  d <- given$d
  if (is.na(d)) {
    d <- 0L
    while (d < limits$max.d) {
      stat <- rank_kpss(w)
      if (!add("rank KPSS", sprintf("d = %d", d + 1L), stat, critical)) break
      # a series whose differences are mostly equal (a trend line with a
      # few breaks, or a series that alternates between two values, where
      # the test's long-run variance all but vanishes) has no model once
      # differenced: it is left as it is
      next_w <- lagged_difference(w, 1L)
      if (!varies(next_w)) {
        tests$differenced[nrow(tests)] <- FALSE
        break
      }
      d <- d + 1L
      w <- next_w
    }
  }
  list(d = d, D = D, tests = tests)
}

varies <- function(w) {
  s <- tau_scale(w, na.rm = TRUE)
  is.finite(s) && s > 0
}

lagged_difference <- function(w, lag) {
  if (length(w) <= lag) return(numeric())
  w[-seq_len(lag)] - w[seq_len(length(w) - lag)]
}

# The KPSS statistic of level stationarity on the ranks of the observed
# values: eta = sum(S_t^2) / (n^2 s^2), S_t the partial sums of the centred
# ranks, s^2 their Bartlett-weighted long-run variance. Ranks need no
# scale, so the statistic is the same for any increasing transform of the
# series; ties get their average rank. NA for a series too short to test
# or whose ranks do not vary.
rank_kpss <- function(w) {
  w <- w[!is.na(w)]
  n <- length(w)
  if (n < 10L) return(NA_real_)
  e <- rank(w) - (n + 1) / 2
  lags <- min(n - 1L, floor(4 * (n / 100)^0.25))
  s2 <- sum(e * e) / n
  for (j in seq_len(lags)) {
    s2 <- s2 + 2 * (1 - j / (lags + 1)) * sum(e[-seq_len(j)] * e[seq_len(n - j)]) / n
  }
  if (!is.finite(s2) || s2 <= 0) return(NA_real_)
  sum(cumsum(e)^2) / (n * n * s2)
}

# Seasonal strength (Wang, Smith and Hyndman, 2006) from a robust STL
# decomposition, with squared tau scales for the variances. Missing values
# are interpolated for the decomposition only (stl() takes none).
robust_seasonal_strength <- function(w, m) {
  keep <- which(!is.na(w))
  w <- w[min(keep):max(keep)]
  if (anyNA(w)) w <- stats::approx(seq_along(w), w, seq_along(w))$y
  parts <- stats::stl(stats::ts(w, frequency = m), s.window = 13, robust = TRUE)$time.series
  remainder <- parts[, "remainder"]
  deseason <- parts[, "seasonal"] + remainder
  s_all <- tau_scale(deseason)
  if (!is.finite(s_all) || s_all <= 0) return(0)
  max(0, 1 - (tau_scale(remainder) / s_all)^2)
}

# ---------------------------------------------------------------------------
# The search

# One model of the search: orders and constant.
search_model <- function(p, q, P, Q, constant) {
  list(p = as.integer(p), q = as.integer(q), P = as.integer(P), Q = as.integer(Q),
       constant = constant)
}

model_key <- function(mod) sprintf("%d,%d,%d,%d,%d", mod$p, mod$q, mod$P, mod$Q, mod$constant)

search_orders <- function(x, d, D, m, limits, ic, stepwise, trace, allowdrift,
                          allowmean, xreg, fit_args, call) {
  constant_ok <- (d + D == 0L && allowmean) || (d + D == 1L && allowdrift)
  # refined fits are compared by their likelihood, unrefined ones by the tau
  # scale of their residuals
  kind <- if (isFALSE(fit_args$refine)) "tau" else "likelihood"
  within <- function(mod) {
    mod$p >= 0L && mod$q >= 0L && mod$P >= 0L && mod$Q >= 0L &&
      mod$p <= limits$max.p && mod$q <= limits$max.q && mod$P <= limits$max.P &&
      mod$Q <= limits$max.Q && (constant_ok || !mod$constant) &&
      (stepwise || mod$p + mod$q + mod$P + mod$Q <= limits$max.order)
  }
  tried <- list()
  rows <- list()
  try_model <- function(mod) {
    key <- model_key(mod)
    if (!is.null(tried[[key]])) return(NULL)
    out <- fit_candidate(x, mod, d, D, m, ic, kind, xreg, fit_args)
    out$model <- mod
    out$row <- length(rows) + 1L
    tried[[key]] <<- out
    rows[[out$row]] <<- data.frame(
      model = arima_label(c(mod$p, d, mod$q), list(order = c(mod$P, D, mod$Q), period = m)),
      p = mod$p, d = d, q = mod$q, P = mod$P, D = D, Q = mod$Q, period = m,
      constant = mod$constant, ic = out$ic, current = NA_real_, status = out$status,
      stringsAsFactors = FALSE)
    out
  }
  # Is the candidate better than the current model? Both are judged on the
  # values that both kept (see compare_on_common_values); the path records
  # the two criteria of that comparison.
  improves <- function(cand, best) {
    if (is.null(best)) {
      show(cand, NA_real_)
      return(is.finite(cand$value))
    }
    if (!is.finite(cand$value)) {
      show(cand, NA_real_)
      return(FALSE)
    }
    if (!is.finite(best$value)) {
      show(cand, NA_real_)
      return(TRUE)
    }
    v <- if (kind == "likelihood") compare_on_common_values(cand, best, ic, fit_args)
         else c(cand$value, best$value)
    rows[[cand$row]]$ic <<- v[1]
    show(cand, v[2])
    isTRUE(v[1] < v[2])
  }
  show <- function(cand, current) {
    rows[[cand$row]]$current <<- current
    if (trace) {
      r <- rows[[cand$row]]
      cat(sprintf(" %-26s %-10s : %s%s\n", r$model,
                  if (r$constant) if (d + D) "with drift" else "with mean" else "",
                  if (is.finite(r$ic) && cand$status == "fitted") format(r$ic, nsmall = 2) else cand$status,
                  if (is.finite(current)) sprintf(" (current model %s)", format(current, nsmall = 2)) else ""))
    }
  }
  start <- if (stepwise) {
    sp <- min(limits$start.p, limits$max.p); sq <- min(limits$start.q, limits$max.q)
    sP <- min(limits$start.P, limits$max.P); sQ <- min(limits$start.Q, limits$max.Q)
    list(search_model(sp, sq, sP, sQ, constant_ok),
         search_model(0, 0, 0, 0, constant_ok),
         search_model(1, 0, min(1L, limits$max.P), 0, constant_ok),
         search_model(0, 1, 0, min(1L, limits$max.Q), constant_ok))
  } else {
    every_model(limits, constant_ok)
  }
  start <- Filter(within, start)
  best <- NULL
  for (mod in start) {
    out <- try_model(mod)
    if (!is.null(out) && improves(out, best)) best <- out
  }
  if (stepwise && !is.null(best)) {
    repeat {
      moved <- FALSE
      for (mod in Filter(within, neighbours(best$model))) {
        out <- try_model(mod)
        if (!is.null(out) && improves(out, best)) {
          best <- out
          moved <- TRUE
          break
        }
      }
      if (!moved || length(tried) >= 200L) break
    }
  }
  path <- do.call(rbind, rows)
  names(path)[names(path) == "ic"] <- ic
  if (is.null(best)) {
    fails <- unique(path$status)
    stop(simpleError(sprintf("no model could be fitted: %s%s",
                             paste(utils::head(fails, 3L), collapse = "; "),
                             if (length(fails) > 3L) "; ..." else ""), call))
  }
  path$status[best$row] <- "chosen"
  list(fit = best$fit, path = path, warnings = best$warnings)
}

# Hyndman and Khandakar's variations of the current model: each of p, q,
# P, Q by one, p and q together by one, P and Q together by one, the
# constant switched.
neighbours <- function(mod) {
  out <- list()
  step <- function(dp = 0, dq = 0, dP = 0, dQ = 0, constant = mod$constant) {
    out[[length(out) + 1L]] <<- search_model(mod$p + dp, mod$q + dq, mod$P + dP,
                                             mod$Q + dQ, constant)
  }
  for (s in c(-1, 1)) {
    step(dp = s); step(dq = s); step(dP = s); step(dQ = s)
  }
  for (s in c(-1, 1)) for (t in c(-1, 1)) step(dp = s, dq = t)
  for (s in c(-1, 1)) for (t in c(-1, 1)) step(dP = s, dQ = t)
  step(constant = !mod$constant)
  out
}

every_model <- function(limits, constant_ok) {
  out <- list()
  for (p in 0:limits$max.p) for (q in 0:limits$max.q) for (P in 0:limits$max.P) {
    for (Q in 0:limits$max.Q) for (constant in unique(c(constant_ok, FALSE))) {
      if (p + q + P + Q <= limits$max.order) out[[length(out) + 1L]] <- search_model(p, q, P, Q, constant)
    }
  }
  out
}

# One fit of the search and its criterion. A fit that fails, or whose AR or
# MA polynomial has a root within 1.01 of the unit circle (a model on the
# edge of stationarity or invertibility, whose terms nearly cancel or
# should have been a difference), gets an infinite value and so is never
# taken. Errors of the fit are a candidate's failure; a time limit is not,
# and stops the search.
fit_candidate <- function(x, mod, d, D, m, ic, kind, xreg, fit_args) {
  args <- c(list(x, order = c(mod$p, d, mod$q),
                 seasonal = list(order = c(mod$P, D, mod$Q), period = m),
                 include.mean = mod$constant), fit_args)
  if (!is.null(xreg)) args$xreg <- xreg
  warns <- character()
  fit <- capture_fit(do.call(robust_arima, args), function(w) warns <<- c(warns, w))
  if (inherits(fit, "error")) {
    return(list(value = Inf, ic = NA_real_, status = paste("failed:", conditionMessage(fit)),
                fit = NULL, warnings = warns))
  }
  size <- criterion_size(fit)
  value <- if (size$m <= size$k + 1L) NA_real_
           else if (kind == "likelihood") -2 * fit$loglik + ic_penalty(ic, size)
           else tau_term(as.vector(stats::residuals(fit)), size$m) + ic_penalty(ic, size)
  if (length(value) != 1L || !is.finite(value)) value <- NA_real_
  status <- if (is.na(value)) if (kind == "tau") "no residual scale" else "no likelihood"
            else if (near_unit_root(fit)) "near unit root" else "fitted"
  list(value = if (status == "fitted") value else Inf, ic = value, status = status,
       fit = fit, warnings = warns, size = size)
}

# A robust_arima() fit, its warnings handed to `warned` and muffled, its
# error returned as the condition; a time limit is not a fit's failure, and
# goes on up.
capture_fit <- function(expr, warned) {
  limits <- time_limit_messages()
  withCallingHandlers(
    tryCatch(expr, error = function(e) {
      if (conditionMessage(e) %in% limits) stop(e)
      e
    }),
    warning = function(w) {
      warned(conditionMessage(w))
      invokeRestart("muffleWarning")
    })
}

# The sizes a criterion's penalty needs: m, the values after differencing,
# and k, the parameters estimated: the coefficients, the innovation
# variance, and two for each level shift or temporary change of the outlier
# model, whose time is chosen from the data as well as its effect (with one,
# a model without a mean could take an early level shift for its mean at
# no cost; Zhang and Siegmund, 2007, show that one parameter per change
# point is too little for Schwarz's criterion).
criterion_size <- function(fit) {
  res <- as.vector(stats::residuals(fit))
  events <- sum(fit$outliers$type %in% c("LS", "TC"))
  list(m = sum(is.finite(res)), k = length(stats::coef(fit)) + 1L + 2L * events)
}

ic_penalty <- function(ic, size) {
  k <- size$k
  m <- size$m
  switch(ic,
    aic = 2 * k,
    aicc = 2 * k + 2 * k * (k + 1) / (m - k - 1),
    bic = k * log(m))
}

# Two refined fits compared on the same observations: those that neither
# sets aside. A model's likelihood from only the values it kept would reward
# it for each value it sets aside (a value beyond the cutoff costs more than
# the average value kept, whatever scaling per value kept), so that of two
# models the one that flags more values would look better, on clean series
# too, where its flags are chance exceedances of the cutoff. Each fit's
# likelihood is evaluated again, at its own estimates and with its own level
# shifts and temporary changes, with the values set aside by either model
# missing. Returns the two criteria, NA for a fit whose evaluation failed.
compare_on_common_values <- function(a, b, ic, fit_args) {
  aside <- sort(union(a$fit$set_aside, b$fit$set_aside))
  c(common_minus2ll(a$fit, aside, fit_args) + ic_penalty(ic, a$size),
    common_minus2ll(b$fit, aside, fit_args) + ic_penalty(ic, b$size))
}

# -2 log-likelihood of a refined fit at its estimates, with the values at
# `aside` missing (its own set-aside values among them). The series is the
# one the fit saw, less the effects of its level shifts and temporary
# changes; robust_arima() with every coefficient fixed and an outlier model
# that flags nothing then evaluates the likelihood once.
common_minus2ll <- function(fit, aside, fit_args) {
  if (setequal(aside, fit$set_aside)) return(-2 * fit$loglik)
  y <- series_values(fit$x)
  events <- fit$outliers[fit$outliers$type %in% c("LS", "TC"), , drop = FALSE]
  y <- y - event_effects(events, length(y), fit$control$tc.delta)
  y[aside] <- NA
  # (a cutoff no standardized residual reaches; the largest double would
  # overflow the outlier model's penalty, which grows with its square)
  never <- 1e8
  args <- list(y, order = fit$order, seasonal = fit$seasonal, include.mean = fit$include.mean,
               fixed = unname(stats::coef(fit)), na.action = stats::na.pass, refine = TRUE,
               outliers = list(types = "AO", cutoff = never, end.cutoff = never))
  if (!is.null(fit$xreg)) args$xreg <- fit$xreg
  for (a in intersect(names(fit_args), c("k1", "k2"))) args[[a]] <- fit_args[[a]]
  again <- capture_fit(do.call(robust_arima, args), function(w) NULL)
  if (inherits(again, "error") || !is.finite(again$loglik)) return(NA_real_)
  -2 * again$loglik
}

# m log of the squared tau scale of the residuals about zero, not about
# their own centre: a model without its mean or drift leaves residuals that
# are off centre, and a scale that re-centres them would never see the
# constant's gain. The tau scale of the sample reflected about zero is that
# scale (its median and weighted centre are zero by symmetry, its MAD the
# median of |r|).
tau_term <- function(res, m) {
  res <- res[is.finite(res)]
  s <- tau_scale(c(res, -res))
  if (!is.finite(s) || s <= 0) return(NA_real_)
  m * log(s^2)
}

# Does any of the model's AR or MA polynomials (nonseasonal or seasonal, in
# the coefficients' names of stats::arima) have a root of modulus below 1.01?
near_unit_root <- function(fit) has_root_within(stats::coef(fit), 1.01)

# ---------------------------------------------------------------------------
# Methods: the fit's own, then the search

#' @export
print.kelvo_auto_arima <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  print_search(x, digits)
  invisible(x)
}

#' @export
summary.kelvo_auto_arima <- function(object, ...) {
  out <- NextMethod()
  out$search <- object$search
  out$differencing <- object$differencing
  out$ic <- object$ic
  class(out) <- c("summary.kelvo_auto_arima", class(out))
  out
}

#' @export
print.summary.kelvo_auto_arima <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  NextMethod()
  if (!is.null(x$differencing) && nrow(x$differencing)) {
    cat("\nDifferencing tests:\n")
    print(x$differencing, digits = digits, row.names = FALSE)
  }
  print_search(x, digits)
  invisible(x)
}

print_search <- function(x, digits) {
  path <- x$search
  if (is.null(path) || !nrow(path)) return(invisible())
  cat(sprintf("\nSearch (robust %s, %d model%s):\n", toupper(x$ic), nrow(path),
              if (nrow(path) == 1L) "" else "s"))
  # the current model's criterion on the values both kept, blank where no
  # comparison was made
  current <- if (is.null(path$current)) rep(NA_real_, nrow(path)) else path$current
  shown <- data.frame(model = path$model,
                      constant = ifelse(path$constant, "yes", "no"),
                      value = format(round(path[[x$ic]], 2), nsmall = 2),
                      current = ifelse(is.na(current), "", format(round(current, 2), nsmall = 2)),
                      status = path$status, stringsAsFactors = FALSE)
  names(shown)[3] <- x$ic
  print(shown, row.names = FALSE, right = FALSE)
  invisible()
}
