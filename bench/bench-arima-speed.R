# Speed of the robust fits against the classical ones on long series:
# robust_arima against stats::arima's own time (its default method, not
# tsclean + arima) at n = 200, 1e3, 1e4 and 1e5 for AR(2), ARMA(1,1),
# ARIMA(0,1,1) and the airline model, and robust_ar against stats::ar at
# n = 1e5, both choosing among orders 0 to 10 (ar's default order.max there
# would be 50). The series carry 1% additive outliers of 5 innovation sd,
# the data robust fits are for; both contenders fit the same series.
# Targets: robust_arima at most 2 times arima's time; robust_ar within 10
# times ar's.
#
# Times are medians of elapsed seconds over a number of runs that falls with
# n: KELVO_BENCH_SPEED_RUNS (default 20) at n = 200, half as many at 1e3,
# then 3 at 1e4 and 1e5 (at least 1); each run of a fast fit repeats it until it has
# taken 50 ms, so that short times are not lost in the clock's resolution.
# Warnings are counted, not shown; a fit that errors is reported as such.

source("bench/arima-study.R", local = TRUE)
runs <- bench_count("KELVO_BENCH_SPEED_RUNS", 20L)
# KELVO_BENCH_SPEED_MAX_N leaves out the longer series (and robust_ar's row
# at 1e5 when it is below that), for a quick look
max_n <- bench_count("KELVO_BENCH_SPEED_MAX_N", 100000L)
sizes <- c(200L, 1000L, 10000L, 100000L)
sizes <- sizes[sizes <= max_n]
runs_at <- function(n) max(1L, switch(as.character(n), "200" = runs, "1000" = runs %/% 2L,
                                      "10000" = min(3L, runs), min(3L, runs)))

designs <- list(
  sarima_design("AR(2) 1, -0.5", c(2, 0, 0), coef = c(ar1 = 1, ar2 = -0.5)),
  sarima_design("ARMA(1,1) 0.5, 0.4", c(1, 0, 1), coef = c(ar1 = 0.5, ma1 = 0.4)),
  sarima_design("ARIMA(0,1,1) -0.4", c(0, 1, 1), coef = c(ma1 = -0.4)),
  sarima_design("airline -0.4, -0.6", c(0, 1, 1), c(0, 1, 1), 12, coef = c(ma1 = -0.4, sma1 = -0.6)))

# Seconds per evaluation of each of `exprs` (quoted calls evaluated in
# `env`): the median over `runs` runs, a run repeating a call until 50 ms
# have passed. The contenders take turns run by run, so that a change in the
# load of a shared machine falls on both alike. NA with the error's message
# for a call that fails; `warned` counts the runs that gave a warning.
seconds_per_fit <- function(exprs, env, runs) {
  times <- matrix(NA_real_, runs, length(exprs))
  out <- lapply(exprs, function(e) list(seconds = NA_real_, error = NA_character_, warned = 0L))
  for (r in seq_len(runs)) for (j in seq_along(exprs)) {
    if (!is.na(out[[j]]$error)) next
    k <- 0L
    t0 <- proc.time()[["elapsed"]]
    repeat {
      g <- guarded(eval(exprs[[j]], env))
      k <- k + 1L
      spent <- proc.time()[["elapsed"]] - t0
      if (!is.na(g$error) || spent >= 0.05) break
    }
    if (!is.na(g$error)) {
      out[[j]]$error <- g$error
      next
    }
    out[[j]]$warned <- out[[j]]$warned + (length(g$warnings) > 0L)
    times[r, j] <- spent / k
  }
  for (j in seq_along(exprs)) {
    if (is.na(out[[j]]$error)) out[[j]]$seconds <- stats::median(times[, j])
  }
  out
}

series_for <- function(design, n, seed) {
  set.seed(seed)
  x <- simulate_sarima(design, n)
  lo <- max(2L, values_lost(design$order, design$seasonal, design$period) + 1L)
  stats::ts(contaminate(as.vector(x), "AO", 1, lo = lo, hi = n - 1L, share = 0.01)$y,
            frequency = stats::frequency(x))
}

shown_time <- function(t) if (is.na(t$seconds)) paste("error:", excerpt(t$error, 40L)) else format_time(t$seconds)

cat(sprintf("robust_arima against stats::arima's own time (runs at n = 200: %d; 1%% additive outliers)\n", runs))
t_start <- proc.time()[["elapsed"]]
rows <- list()
for (i in seq_along(designs)) for (n in sizes) {
  design <- designs[[i]]
  y <- series_for(design, n, 4000L + 10L * i + which(sizes == n))
  seasonal <- list(order = design$seasonal, period = design$period)
  here <- environment()
  t <- seconds_per_fit(list(quote(robust_arima(y, design$order, seasonal = seasonal)),
                            quote(stats::arima(y, design$order, seasonal = seasonal))),
                       here, runs_at(n))
  tk <- t[[1]]
  ta <- t[[2]]
  ratio <- tk$seconds / ta$seconds
  rows[[length(rows) + 1L]] <- data.frame(
    model = design$label, n = format(n, big.mark = ",", scientific = FALSE), runs = runs_at(n),
    robust_arima = shown_time(tk), "stats::arima" = shown_time(ta), "kelvo / arima" = fmt(ratio, 2),
    target = "<= 2", status = if (is.na(tk$seconds)) "NOT met" else verdict(ratio <= 2),
    "runs warned" = sprintf("%d / %d", tk$warned, ta$warned), check.names = FALSE)
}
speed_tab <- do.call(rbind, rows)
print(speed_tab, row.names = FALSE, right = FALSE)

# robust_ar against ar at 1e5 (or the longest size asked for): the same
# orders, ar's default method.
n <- min(100000L, max(sizes))
y <- series_for(designs[[1]], n, 4100L)
here <- environment()
runs_ar <- max(1L, min(3L, runs))
t <- seconds_per_fit(list(quote(robust_ar(y, order.max = 10)), quote(stats::ar(y, order.max = 10))),
                     here, runs_ar)
tk <- t[[1]]
ta <- t[[2]]
ratio <- tk$seconds / ta$seconds
ar_tab <- data.frame(model = "AR(2) 1, -0.5, orders 0 to 10", n = format(n, big.mark = ","),
                     runs = runs_ar,
                     robust_ar = shown_time(tk), "stats::ar" = shown_time(ta),
                     "kelvo / ar" = fmt(ratio, 1), target = "<= 10",
                     status = if (n < 100000L) "-" else if (is.na(tk$seconds)) "NOT met"
                              else verdict(ratio <= 10),
                     check.names = FALSE)
cat("\nrobust_ar against stats::ar (Yule-Walker, AIC)\n")
print(ar_tab, row.names = FALSE, right = FALSE)

statuses <- c(speed_tab$status, ar_tab$status)
cat(sprintf("\ntargets: %d met, %d not met (%.0f s)\n", sum(statuses == "met"),
            sum(statuses == "NOT met"), proc.time()[["elapsed"]] - t_start))
