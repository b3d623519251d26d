# Series classes: what a zoo or xts costs over the same values as a plain
# vector, in a fit and in its forecasts, and what fit_many() adds to fitting
# the series one by one. Run by bench/run.R (make bench).

here <- environment()
set.seed(12)
v <- as.vector(arima.sim(list(ar = 0.7), n = 500)) + 20
v[c(60, 200, 333)] <- v[c(60, 200, 333)] + c(8, -8, 8)
classes <- list(vector = v, ts = ts(v, start = c(1980, 1), frequency = 12))
if (requireNamespace("zoo", quietly = TRUE)) {
  classes$`zoo (yearmon)` <- zoo::zoo(v, zoo::as.yearmon(1980 + (0:499) / 12))
  classes$`zoo (month-end Date)` <- zoo::zoo(v, seq(as.Date("1980-02-01"), by = "month", length.out = 500) - 1)
  classes$`zoo (irregular)` <- zoo::zoo(v, cumsum(rep(c(1, 2, 5), length.out = 500)))
}
if (requireNamespace("xts", quietly = TRUE)) {
  classes$`xts (POSIXct)` <- xts::xts(v, as.POSIXct("2020-01-01", tz = "UTC") + 3600 * (0:499))
}

t_fit <- t_pred <- numeric()
for (nm in names(classes)) {
  x <- classes[[nm]]
  fit <- robust_arima(x, c(1, 0, 0))
  t_fit[nm] <- median_time(quote(robust_arima(x, c(1, 0, 0))), env = here)
  t_pred[nm] <- median_time(quote(predict(fit, 12)), env = here)
}
cat("\nrobust_arima(x, c(1, 0, 0)) and predict(fit, 12) on the same 500 values in each class\n")
print(data.frame(class = names(classes), fit = vapply(t_fit, format_time, ""),
                 `fit / vector` = sprintf("%.2f", t_fit / t_fit[["vector"]]),
                 predict = vapply(t_pred, format_time, ""),
                 `predict / vector` = sprintf("%.2f", t_pred / t_pred[["vector"]]),
                 check.names = FALSE), row.names = FALSE, right = FALSE)

# long series: the class must not cost a multiple of the work
set.seed(14)
long <- as.vector(arima.sim(list(ar = 0.6), n = 1e5))
long[seq(500, 1e5, by = 1000)] <- long[seq(500, 1e5, by = 1000)] + 8
long_classes <- list(vector = long)
if (requireNamespace("zoo", quietly = TRUE)) {
  long_classes$`zoo (Date)` <- zoo::zoo(long, as.Date("1800-01-01") + seq_along(long))
}
if (requireNamespace("xts", quietly = TRUE)) {
  long_classes$`xts (POSIXct)` <- xts::xts(long, as.POSIXct("2000-01-01", tz = "UTC") + 60 * seq_along(long))
}
t_long <- t_filter <- numeric()
for (nm in names(long_classes)) {
  x <- long_classes[[nm]]
  t_long[nm] <- median_time(quote(robust_arima(x, c(1, 0, 0))), 3, env = here)
  t_filter[nm] <- median_time(quote(robust_filter(x, ar = 0.6, sigma2 = 1)), 3, env = here)
}
cat("\n1e5 values (1% outliers) in each class\n")
print(data.frame(class = names(long_classes),
                 `robust_arima(x, c(1, 0, 0))` = vapply(t_long, format_time, ""),
                 `/ vector` = sprintf("%.2f", t_long / t_long[["vector"]]),
                 `robust_filter(x, 0.6)` = vapply(t_filter, format_time, ""),
                 `/ vector ` = sprintf("%.2f", t_filter / t_filter[["vector"]]),
                 check.names = FALSE), row.names = FALSE, right = FALSE)

# fit_many's bookkeeping (splitting, per-series calls, warnings, the result
# object) against a bare lapply() over the same fits
set.seed(13)
many <- ts(sapply(1:50, function(i) as.vector(arima.sim(list(ar = 0.5), n = 200))),
           start = c(2000, 1), frequency = 12)
colnames(many) <- paste0("s", 1:50)
columns <- lapply(seq_len(ncol(many)), function(j) many[, j])
t_bare <- median_time(quote(lapply(columns, robust_arima, order = c(1, 0, 0))), 3, env = here)
t_many <- median_time(quote(robust_arima(many, c(1, 0, 0))), 3, env = here)
fits <- robust_arima(many, c(1, 0, 0))
t_summary <- median_time(quote(summary(fits)), env = here)
t_predict <- median_time(quote(predict(fits, 12)), env = here)
cat("\n50 monthly series of 200 values, ARIMA(1,0,0)\n")
print(data.frame(
  run = c("lapply(robust_arima) on the columns", "robust_arima(many)", "summary(fits)", "predict(fits, 12)"),
  median = vapply(c(t_bare, t_many, t_summary, t_predict), format_time, ""),
  `per series` = vapply(c(t_bare, t_many, t_summary, t_predict) / 50, format_time, ""),
  check.names = FALSE), row.names = FALSE, right = FALSE)
