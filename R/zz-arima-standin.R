# Temporary constructor of the fit object, to be replaced by the real one:
# it keeps the fields the fits and their tests rely on.
new_kelvo_arima <- function(x, order, seasonal, include.mean, coef, sigma2,
                            var.coef = NULL, tuning = filter_tuning(),
                            method = "filtered tau", extras = list(),
                            call = NULL, series = "x") {
  model <- expand_arima(coef, order, seasonal)
  center <- if (include.mean) unname(coef[["intercept"]]) else 0
  w <- difference_series(x, order[2], seasonal$order[2], seasonal$period)
  # white noise is filtered as the AR(1) model with coefficient 0
  ar <- if (length(model$ar) + length(model$ma)) model$ar else 0
  pass <- filter_engine(w - center, ar, model$ma, sigma2, tuning)
  nd <- length(x) - length(w)
  cleaned <- integrate_series(pass$filtered + center, x, order[2],
                              seasonal$order[2], seasonal$period)
  obj <- c(list(coef = coef, sigma2 = sigma2, var.coef = var.coef,
                order = order, seasonal = seasonal, nobs = length(w),
                filter_model = list(ar = model$ar, ma = model$ma,
                                    sigma2 = sigma2, center = center),
                residuals = as_like(c(rep(NA_real_, nd), pass$residuals), x),
                cleaned = as_like(cleaned, x), scale = pass$scale,
                call = call, series = series, method = method,
                tuning = tuning, x = x), extras)
  structure(obj, class = "kelvo_arima")
}

fit_many <- function(x, fitter, parallel = c("no", "future", "multicore")) {
  cols <- if (is.list(x)) x else lapply(seq_len(ncol(x)), function(j) x[, j])
  lapply(cols, fitter)
}
