# What the model methods (R/arima-methods.R) and the methods for other
# packages' generics (R/arima-interop.R) read of a fit, in one place: they
# stand on the components every fit holds under stats::arima's names (coef,
# sigma2, var.coef, residuals, fitted, cleaned, outliers, x, order,
# seasonal, call, nobs, loglik), and on nothing else of the object's layout.

# The series fitted, in the class and with the times it came in.
fit_series <- function(fit) fit$x

# The ARMA coefficients estimated (p + q + P + Q): what the Ljung-Box test
# of the residuals takes off its degrees of freedom (a mean or drift does
# not change the residuals' autocorrelations to first order).
fit_arma_df <- function(fit) {
  as.integer(sum(fit$order[c(1L, 3L)]) + sum(fit$seasonal$order[c(1L, 3L)]))
}

# The parameters of the likelihood: the coefficients estimated (not fixed),
# the effects of the level shifts and temporary changes, which enter it as
# regressors, and the innovation variance, as logLik() counts them for
# stats::arima().
fit_npar <- function(fit) if (!is.null(fit$npar)) fit$npar else length(fit$coef) + 1

# The differencing polynomial's lags: the values of x before the first
# difference, which the likelihood conditions on.
fit_lost <- function(fit) {
  as.integer(fit$order[2L] + fit$seasonal$order[2L] * fit$seasonal$period)
}

# The Gaussian log-likelihood of the refined fit, or NA where the fit has
# none.
fit_loglik <- function(fit) {
  ll <- fit$loglik
  if (is.null(ll) || length(ll) != 1L) NA_real_ else as.double(ll)
}

# The observations the log-likelihood is of: those of x that were not set
# aside as outliers, less the values the differencing consumed (which is how
# stats::arima() counts them with missing values).
fit_loglik_nobs <- function(fit) {
  if (!is.null(fit$loglik_nobs) && !is.na(fit$loglik_nobs)) return(fit$loglik_nobs)
  n <- sum(!is.na(series_values(fit$x)))
  as.integer(n - length(fit$set_aside) - fit_lost(fit))
}

# Why a fit has no log-likelihood, for the errors of logLik(), AIC() and
# BIC().
fit_loglik_reason <- function(fit) {
  paste("it is the filtered tau estimate, which minimises a robust scale of the",
        "prediction residuals and maximises no likelihood (the fit was not refined:",
        "refine = FALSE, or the refinement failed); refit with refine = TRUE for",
        "the Gaussian likelihood of the refined fit")
}

# The estimated effects of the events at each time, from the table: each
# additive outlier's displacement at its time, each level shift's from its
# time on, each temporary change's decaying from its time (end values kept
# as observed have none).
fit_outlier_effects <- function(fit) {
  n <- length(series_values(fit$x))
  o <- fit$outliers
  o <- o[o$type %in% c("AO", "LS", "TC") | (o$type == "end" & o$index %in% fit$set_aside), ,
         drop = FALSE]
  if (!nrow(o)) return(numeric(n))
  type <- ifelse(o$type == "end", "AO", o$type)
  event_effects(data.frame(index = o$index, type = type, effect = o$effect,
                           stringsAsFactors = FALSE), n, fit$control$tc.delta)
}

# The regression part of the model at the series' times (the mean or the
# drift's trend, and the regressors), in the units of x.
fit_regression_level <- function(fit) {
  st <- fit$standardized
  n <- length(series_values(fit$x))
  setup <- st$setup
  out <- numeric(n)
  cf <- fit$coef
  if (setup$include.mean) {
    o <- setup$order; so <- setup$seasonal
    out <- out + cf[["intercept"]] * mean_trend(1, o[2], so$order[2], so$period, n)
  }
  if (!is.null(fit$xreg)) out <- out + drop(fit$xreg %*% cf[colnames(fit$xreg)])
  out
}

# The innovation standard deviation, from the standardized fit: sigma2
# itself under- or overflows for series in units near the ends of the
# doubles, where the sd is still a double.
fit_innovation_sd <- function(fit) {
  fm <- fit$filter_model
  if (is.null(fm$unit)) return(sqrt(fit$sigma2))
  sqrt(fm$sigma2_z) * fm$unit$scale
}

# Does the model hold regressors?
fit_has_xreg <- function(fit) !is.null(fit$xreg)

# "Robust ARIMA(2,0,0) with non-zero mean", as the forecast package names an
# ARIMA model: a mean of a stationary series, a drift of a differenced one.
fit_method_label <- function(fit) {
  differenced <- fit$order[2L] + fit$seasonal$order[2L] > 0L
  tail <- if (fit$include.mean) {
    if (differenced) " with drift" else " with non-zero mean"
  } else if (!differenced) " with zero mean" else ""
  paste0("Robust ", model_label(fit), tail)
}
