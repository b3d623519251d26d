# robust_filter() on long series: what the R layer (robust centre, the model's
# AR form, the prediction scale of every step, the result) adds to the one
# pass of the compiled filter, and stats::KalmanRun (the classical filter,
# black box) for scale. Series: the model, 2% additive outliers of 8 sd.

set.seed(77)
contaminate <- function(x) {
  hits <- sample.int(length(x), length(x) %/% 50)
  x[hits] <- x[hits] + 8 * sd(x)
  x
}
models <- list(
  "AR(1) 0.7" = list(ar = 0.7, ma = numeric()),
  "AR(3)" = list(ar = c(0.5, 0.2, -0.1), ma = numeric()),
  "ARMA(1, 1) 0.5, 0.4" = list(ar = 0.5, ma = 0.4)
)
rows <- list()
for (n in c(1e4, 1e6)) {
  for (nm in names(models)) {
    m <- models[[nm]]
    x <- contaminate(as.vector(arima.sim(list(ar = m$ar, ma = m$ma), n = n)))
    tuning <- kelvo:::filter_tuning()
    centre <- median(x)
    t_all <- median_time(quote(robust_filter(x, m$ar, m$ma, sigma2 = 1)), min_iterations = 3)
    t_pass <- median_time(quote(kelvo:::filter_engine(x - centre, m$ar, m$ma, 1, tuning)),
                          min_iterations = 3)
    mod <- makeARIMA(m$ar, m$ma, numeric())
    t_kr <- median_time(quote(KalmanRun(x - centre, mod)), min_iterations = 3)
    rows[[length(rows) + 1]] <- data.frame(
      model = nm, n = format(n, big.mark = ",", scientific = FALSE),
      robust_filter = format_time(t_all), one_pass = format_time(t_pass),
      r_layer = sprintf("%.1fx", t_all / t_pass), KalmanRun = format_time(t_kr),
      vs_KalmanRun = sprintf("%.1fx", t_kr / t_all))
  }
}
cat("\nrobust_filter on long series (2% outliers of 8 sd); r_layer = robust_filter / one pass,\n",
    "vs_KalmanRun = KalmanRun's time over robust_filter's (above 1: robust_filter faster)\n", sep = "")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
