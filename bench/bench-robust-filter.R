# robust_filter() on long series: what the R layer (robust centre, the model's
# AR form, the prediction scale of every step, the result) adds to the one
# pass of the compiled filter, and stats::KalmanRun (the classical filter,
# black box) for scale. Series: the model, 2% additive outliers of 8 sd. The
# ARIMA(1, 1, 1) row is filtered in levels after a pass over the
# differences, so it has two passes; its model is an arima() fit of the
# first 2000 clean values.

set.seed(77)
contaminate <- function(x, spread = sd(x)) {
  hits <- sample.int(length(x), length(x) %/% 50)
  x[hits] <- x[hits] + 8 * spread
  x
}
models <- list(
  "AR(1) 0.7" = list(ar = 0.7, ma = numeric()),
  "AR(3)" = list(ar = c(0.5, 0.2, -0.1), ma = numeric()),
  "ARMA(1, 1) 0.5, 0.4" = list(ar = 0.5, ma = 0.4),
  "ARIMA(1, 1, 1) 0.5, 0.4" = list(ar = 0.5, ma = 0.4, d = 1)
)
rows <- list()
for (n in c(1e4, 1e6)) {
  for (nm in names(models)) {
    m <- models[[nm]]
    differenced <- !is.null(m$d)
    x <- as.vector(arima.sim(list(ar = m$ar, ma = m$ma), n = n))
    if (differenced) {
      x <- cumsum(x)
      fit <- arima(x[1:2000], c(1, 1, 1))
    }
    x <- contaminate(x, if (differenced) sd(diff(x)) else sd(x))
    tuning <- kelvo:::filter_tuning()
    centre <- median(x)
    if (differenced) {
      t_all <- median_time(quote(robust_filter(x, fit)), min_iterations = 3)
      y <- diff(x)
      t_pass <- median_time(quote(kelvo:::filter_engine(y, m$ar, m$ma, 1, tuning)),
                            min_iterations = 3)
      mod <- makeARIMA(m$ar, m$ma, Delta = 1)
    } else {
      t_all <- median_time(quote(robust_filter(x, m$ar, m$ma, sigma2 = 1)), min_iterations = 3)
      t_pass <- median_time(quote(kelvo:::filter_engine(x - centre, m$ar, m$ma, 1, tuning)),
                            min_iterations = 3)
      mod <- makeARIMA(m$ar, m$ma, numeric())
    }
    t_kr <- median_time(quote(KalmanRun(x - centre, mod)), min_iterations = 3)
    rows[[length(rows) + 1]] <- data.frame(
      model = nm, n = format(n, big.mark = ",", scientific = FALSE),
      robust_filter = format_time(t_all), one_pass = format_time(t_pass),
      r_layer = sprintf("%.1fx", t_all / t_pass), KalmanRun = format_time(t_kr),
      vs_KalmanRun = sprintf("%.2fx", t_kr / t_all))
  }
}
cat("\nrobust_filter on long series (2% outliers of 8 sd); r_layer = robust_filter / one pass,\n",
    "vs_KalmanRun = KalmanRun's time over robust_filter's (above 1: robust_filter faster)\n", sep = "")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
