# robust_filter() on long series against stats::KalmanRun (the classical
# filter, black box) on the same model, and the cost of one criterion-only
# pass of the state-space filter (what a fit pays per candidate model).
# Series: the model, 2% additive outliers of 8 sd; the models are arima()
# fits of the first 2000 clean values, so that both filters run exactly the
# same model (KalmanRun through makeARIMA's form of it, on the centred
# series).

set.seed(77)
contaminate <- function(x, spread) {
  hits <- sample.int(length(x), length(x) %/% 50)
  x[hits] <- x[hits] + 8 * spread
  x
}
bench_models <- list(
  "AR(2)" = list(ar = c(0.5, 0.3), ma = numeric(), order = c(2, 0, 0), seasonal = c(0, 0, 0)),
  "ARMA(1, 1)" = list(ar = 0.5, ma = 0.4, order = c(1, 0, 1), seasonal = c(0, 0, 0)),
  "ARIMA(0, 1, 1)" = list(ar = numeric(), ma = -0.4, order = c(0, 1, 1), seasonal = c(0, 0, 0)),
  "airline" = list(ar = numeric(), ma = c(-0.4, numeric(10), -0.6, 0.24),
                   order = c(0, 1, 1), seasonal = c(0, 1, 1))
)
simulate_model <- function(m, n) {
  w <- as.vector(arima.sim(list(ar = m$ar, ma = m$ma), n = n))
  if (m$order[2] == 0) return(10 + w)
  if (m$seasonal[2] > 0) w <- as.vector(stats::filter(w, c(numeric(11), 1), "recursive"))
  cumsum(w)
}

# Median times of two expressions run in turn, `rounds` times each: on a
# shared machine the load drifts, and alternating exposes both to the same.
paired_times <- function(a, b, rounds = 15, env = parent.frame()) {
  times <- vapply(seq_len(rounds), function(i) {
    c(system.time(eval(a, env))[["elapsed"]], system.time(eval(b, env))[["elapsed"]])
  }, numeric(2))
  apply(times, 1, stats::median)
}

n <- 1e6
rows <- list()
for (nm in names(bench_models)) {
  m <- bench_models[[nm]]
  x0 <- simulate_model(m, n)
  fit <- arima(ts(x0[1:2000], frequency = 12), m$order,
               seasonal = list(order = m$seasonal, period = 12), method = "CSS-ML")
  spread <- sd(if (m$order[2] > 0) diff(x0) else x0)
  x <- contaminate(x0, spread)
  centre <- if ("intercept" %in% names(coef(fit))) coef(fit)[["intercept"]] else 0
  mod <- makeARIMA(fit$model$phi, fit$model$theta, fit$model$Delta)
  slow <- length(fit$model$Delta) > 1L   # KalmanRun's dense steps: tens of seconds
  if (slow) {
    t_rf <- median_time(quote(robust_filter(x, fit)), min_iterations = 10)
    t_kr <- median_time(quote(KalmanRun(x - centre, mod)), min_iterations = 1)
  } else {
    t <- paired_times(quote(robust_filter(x, fit)), quote(KalmanRun(x - centre, mod)))
    t_rf <- t[1]
    t_kr <- t[2]
  }
  rows[[length(rows) + 1]] <- data.frame(
    model = nm, n = "1,000,000", state_dim = length(mod$a),
    robust_filter = format_time(t_rf), KalmanRun = format_time(t_kr),
    vs_KalmanRun = sprintf("%.2fx", t_kr / t_rf))
}
cat("\nrobust_filter(x, fit) against KalmanRun on the same model, 2% outliers of 8 sd;\n",
    "vs_KalmanRun = KalmanRun's time over robust_filter's (above 1: robust_filter faster)\n",
    sep = "")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)

# One criterion-only pass (the tau scale of the standardized residuals and
# the sum of log prediction variances, no per-step output): the unit cost of
# a robust fit's search.
ns <- asNamespace("kelvo")
tuning <- ns$ss_tuning()
what <- ns$ss_what("tau", "sum_log_f")
rows <- list()
for (nm in names(bench_models)) {
  m <- bench_models[[nm]]
  delta <- if (m$seasonal[2] > 0) c(1, numeric(10), 1, -1) else if (m$order[2] > 0) 1 else numeric()
  model <- ns$ss_model(m$ar, m$ma, delta, 1)
  row <- data.frame(model = nm)
  for (len in c(200, 1e3, 1e4, 1e5)) {
    y <- contaminate(simulate_model(m, len), 1)
    t <- median_time(quote(ns$ss_filter(y, model, tuning, what)), min_iterations = 20)
    row[[format(len, big.mark = ",", scientific = FALSE)]] <- format_time(t)
  }
  rows[[length(rows) + 1]] <- row
}
cat("\nOne criterion-only pass of the state-space filter (robust psi, 2% outliers), by n\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
