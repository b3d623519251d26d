# Robust fits in the forecast package's workflow: what the log-likelihood
# that the fit now keeps costs it, and how its forecast objects forecast
# against forecast(Arima()) on the same series: simulated ones of known
# model (clean, and with 5% additive outliers in the part fitted) and real
# ones held out at their ends. Reported: the root mean squared error of the
# forecasts against the true (uncontaminated) future values over the
# horizon, and the share of those values inside the 80% and 95% intervals.
# KELVO_BENCH_REPS sets the series per cell (default 200), KELVO_BENCH_CORES
# the worker processes (default 2).

reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "200"))
cores <- as.integer(Sys.getenv("KELVO_BENCH_CORES", "2"))
have_forecast <- requireNamespace("forecast", quietly = TRUE)

# 1. The log-likelihood's share of a fit's time.
cat("\nThe Gaussian log-likelihood kept by the fit: its cost next to the whole fit\n")
set.seed(1)
cases <- list(
  "AR(2), 200 values" = list(x = arima.sim(list(ar = c(1, -0.5)), 200) + 10, order = c(2, 0, 0),
                             seasonal = c(0, 0, 0)),
  "ARMA(1,1), 200 values" = list(x = arima.sim(list(ar = 0.5, ma = 0.4), 200), order = c(1, 0, 1),
                                 seasonal = c(0, 0, 0)),
  "airline, log AirPassengers" = list(x = log(AirPassengers), order = c(0, 1, 1),
                                      seasonal = c(0, 1, 1)))
rows <- lapply(names(cases), function(nm) {
  cs <- cases[[nm]]
  fit <- robust_arima(cs$x, cs$order, seasonal = cs$seasonal)
  t_fit <- median_time(quote(robust_arima(cs$x, cs$order, seasonal = cs$seasonal)))
  t_ll <- median_time(quote(kelvo:::refined_loglik(cs$x, fit$set_aside, fit$coef, fit$order,
                                                    fit$seasonal, fit$include.mean)))
  data.frame(model = nm, fit = format_time(t_fit), loglik = format_time(t_ll),
             share = sprintf("%.1f%%", 100 * t_ll / t_fit))
})
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)

if (!have_forecast) {
  cat("\n(forecast not installed: the forecast comparisons are skipped)\n")
} else {
  # 2. Simulated series: fit on n values, forecast h ahead.
  designs <- list(
    "AR(2) 1, -0.5" = list(n = 200L, h = 10L, order = c(2, 0, 0), seasonal = c(0, 0, 0),
                           freq = 1, make = function(m) arima.sim(list(ar = c(1, -0.5)), m)),
    "ARMA(1,1) 0.5, 0.4" = list(n = 200L, h = 10L, order = c(1, 0, 1), seasonal = c(0, 0, 0),
                                freq = 1, make = function(m) arima.sim(list(ar = 0.5, ma = 0.4), m)),
    "airline -0.4, -0.6" = list(n = 144L, h = 12L, order = c(0, 1, 1), seasonal = c(0, 1, 1),
                                freq = 12, make = function(m) {
      ma <- kelvo:::expand_arima(c(ma1 = -0.4, sma1 = -0.6), c(0L, 0L, 1L),
                                 list(order = c(0L, 0L, 1L), period = 12L))$ma
      w <- arima.sim(list(ma = ma), m - 13L)
      diffinv(diffinv(w, 12), 1)
    }))

  # 5% additive outliers of 6 standard deviations of the series the model
  # sees (its differences, for an integrated model), random signs, in the
  # part fitted
  contaminate <- function(x, d) {
    n <- length(x)
    w <- if (d$order[2] + d$seasonal[2] > 0) diff(diff(x, 12)) else x
    k <- round(0.05 * n)
    at <- sample(14:(n - 1L), k)
    x[at] <- x[at] + 6 * sd(w) * sample(c(-1, 1), k, replace = TRUE)
    x
  }

  # errors and interval hits of one forecast object against the truth
  score <- function(fc, truth) {
    truth <- as.vector(truth)
    c(rmse = sqrt(mean((as.vector(fc$mean) - truth)^2)),
      in80 = mean(truth >= fc$lower[, "80%"] & truth <= fc$upper[, "80%"]),
      in95 = mean(truth >= fc$lower[, "95%"] & truth <= fc$upper[, "95%"]))
  }

  contenders <- function(train, d) {
    list(kelvo = function() forecast::forecast(robust_arima(train, d$order, seasonal = d$seasonal),
                                              h = d$h, level = c(80, 95)),
         Arima = function() forecast::forecast(forecast::Arima(train, d$order, seasonal = d$seasonal),
                                              h = d$h, level = c(80, 95)))
  }

  one_series <- function(d, kind) {
    x <- ts(as.vector(d$make(d$n + d$h)), frequency = d$freq)
    train <- ts(x[seq_len(d$n)], frequency = d$freq)
    if (kind == "5% outliers") train <- contaminate(train, d)
    truth <- x[d$n + seq_len(d$h)]
    sapply(contenders(train, d), function(f) {
      fc <- tryCatch(suppressWarnings(f()), error = function(e) NULL)
      if (is.null(fc)) c(rmse = NA, in80 = NA, in95 = NA) else score(fc, truth)
    })
  }

  cat(sprintf("\nForecasts of simulated series (%d per cell): RMSE over the horizon, interval coverage\n", reps))
  rows <- list()
  for (nm in names(designs)) {
    for (kind in c("clean", "5% outliers")) {
      res <- parallel::mclapply(seq_len(reps), function(s) {
        set.seed(1000L * s + nchar(nm) + nchar(kind))
        one_series(designs[[nm]], kind)
      }, mc.cores = cores)
      arr <- simplify2array(res)
      for (who in c("kelvo", "Arima")) {
        v <- arr[, who, ]
        rows[[length(rows) + 1L]] <- data.frame(
          model = nm, series = kind, contender = who,
          rmse = sprintf("%.3f", mean(v["rmse", ], na.rm = TRUE)),
          cover80 = sprintf("%.3f", mean(v["in80", ], na.rm = TRUE)),
          cover95 = sprintf("%.3f", mean(v["in95", ], na.rm = TRUE)),
          failed = sum(is.na(v["rmse", ])))
      }
    }
  }
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)

  # 3. Real series, their last values held out; the contaminated version has
  # additive outliers of 6 innovation standard deviations (those of the
  # classical fit of the clean series) planted at fixed times of the part
  # fitted.
  real <- list(
    "LakeHuron, AR(2)" = list(x = LakeHuron, h = 8L, order = c(2, 0, 0), seasonal = c(0, 0, 0),
                              at = c(15, 33, 51, 70, 82)),
    "Nile, ARIMA(0,1,1)" = list(x = Nile, h = 10L, order = c(0, 1, 1), seasonal = c(0, 0, 0),
                                at = c(12, 30, 47, 66, 81)),
    "log AirPassengers, airline" = list(x = log(AirPassengers), h = 12L, order = c(0, 1, 1),
                                        seasonal = c(0, 1, 1), at = c(20, 41, 58, 77, 99, 118)),
    "log UKgas, airline" = list(x = log(UKgas), h = 8L, order = c(0, 1, 1), seasonal = c(0, 1, 1),
                                at = c(9, 25, 37, 52, 66)))
  cat("\nForecasts of real series, last values held out: RMSE, interval coverage\n")
  rows <- list()
  for (nm in names(real)) {
    r <- real[[nm]]
    n <- length(r$x) - r$h
    train <- window(r$x, end = time(r$x)[n])
    truth <- window(r$x, start = time(r$x)[n + 1L])
    sd_e <- sqrt(forecast::Arima(train, r$order, seasonal = r$seasonal)$sigma2)
    dirty <- train
    signs <- rep(c(1, -1), length.out = length(r$at))
    dirty[r$at] <- dirty[r$at] + 6 * sd_e * signs
    for (kind in c("clean", "with outliers")) {
      series <- if (kind == "clean") train else dirty
      d <- list(order = r$order, seasonal = r$seasonal, h = r$h)
      for (who in c("kelvo", "Arima")) {
        s <- score(suppressWarnings(contenders(series, d)[[who]]()), truth)
        rows[[length(rows) + 1L]] <- data.frame(
          series = nm, data = kind, contender = who, rmse = sprintf("%.4f", s[["rmse"]]),
          cover80 = sprintf("%.2f", s[["in80"]]), cover95 = sprintf("%.2f", s[["in95"]]))
      }
    }
  }
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
}
