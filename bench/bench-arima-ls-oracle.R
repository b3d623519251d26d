# How often a level shift of 4 innovation sd in a differenced model can be
# found as such at all: the series of the LS cells of bench-arima-diff.R
# (the same seeds and the same draws, so the rows compare with its table),
# fitted by robust_arima beside an oracle that knows the true coefficients.
#
# The oracle makes the type choice of Chen and Liu (1993) on the exact
# Gaussian likelihood: the t statistic of an additive outlier (a pulse) and
# of a level shift (a step), each alone as a regressor of stats::arima with
# the ARMA coefficients fixed at their true values, at each of the five
# times within 2 of the shift; the event is the one of largest |t|, kept
# when |t| exceeds 3 (robust_arima's cutoff at 240 values). The shift is
# found as such when that event is a level shift. The oracle never reports
# an event elsewhere, so its coefficient RMSE (arima refitted with the
# chosen event: a step regressor, the value missing, or nothing) is a floor
# for a fit that has to look for events everywhere.
#
# In an integrated series the two explanations of one jump differ only by
# whether the next difference gives the jump back, so one noise draw can
# turn a shift into an outlier's shape: under ARIMA(1,1,0) with ar 0.5 the
# two t statistics correlate by about 0.84 and a shift of 4 sd beats its
# own outlier by only about 1.3 sd of their difference.
# KELVO_BENCH_DIFF_REPS sets the series per model (default 500, as in
# bench-arima-diff.R), KELVO_BENCH_CORES the worker processes (default 2).

source("bench/arima-study.R", local = TRUE)
reps <- bench_count("KELVO_BENCH_DIFF_REPS", 500L)
cores <- bench_cores()
n <- 240L
cutoff <- 3

# the designs of bench-arima-diff.R, with its seed of each
designs <- list(
  list(design = sarima_design("ARIMA(0,1,1) ma -0.4", c(0, 1, 1), coef = c(ma1 = -0.4)), seed = 31001L),
  list(design = sarima_design("ARIMA(1,1,0) ar 0.5", c(1, 1, 0), coef = c(ar1 = 0.5)), seed = 31002L))

# The t statistic of the regressor X under the model with its ARMA
# coefficients held at the truth.
fixed_t <- function(y, design, X) {
  f <- stats::arima(y, design$order, xreg = X, fixed = c(design$coef, NA),
                    transform.pars = FALSE, method = "ML")
  unname(stats::coef(f)[[length(design$coef) + 1L]] / sqrt(f$var.coef[1L, 1L]))
}

one_series <- function(design, seed) {
  set.seed(seed)
  x <- simulate_sarima(design, n)
  lo <- max(2L, values_lost(design$order, design$seasonal, design$period) + 1L)
  # the draws of bench-arima-diff.R, whose LS series comes after three others
  for (kind in c("clean", "AO", "pairs", "LS")) {
    planted <- contaminate(as.vector(x), kind, 1, lo = lo, hi = n - 1L,
                           ls_times = seq(n %/% 4L, 3L * n %/% 4L))
  }
  y <- planted$y
  T <- planted$ls
  lags <- -2:2
  t_ls <- vapply(lags, function(k) fixed_t(y, design, as.double(seq_len(n) >= T + k)), 0)
  t_ao <- vapply(lags, function(k) fixed_t(y, design, as.double(seq_len(n) == T + k)), 0)
  a <- abs(c(t_ls, t_ao))
  j <- which.max(a)
  oracle_ls <- a[j] > cutoff && j <= length(lags)
  oracle_fit <- if (!(a[j] > cutoff)) {
    classical_arima(y, design$order, list(order = c(0, 0, 0), period = 1))
  } else if (j <= length(lags)) {
    stats::arima(y, design$order, xreg = as.double(seq_len(n) >= T + lags[j]))
  } else {
    yy <- y
    yy[T + lags[j - length(lags)]] <- NA
    stats::arima(yy, design$order)
  }
  fit <- guarded(robust_arima(stats::ts(y), design$order))
  ev <- outlier_events(fit$value)
  pick <- names(design$coef)
  list(oracle_ls = oracle_ls,
       kelvo_ls = any(ev$type %in% "LS" & abs(ev$index - T) <= 2L),
       est = rbind(kelvo = if (is.na(fit$error)) unname(stats::coef(fit$value)[pick]) else NA,
                   oracle = unname(stats::coef(oracle_fit)[pick]),
                   clean = unname(stats::coef(classical_arima(x, design$order,
                                                              list(order = c(0, 0, 0), period = 1)))[pick])))
}

cat(sprintf("level shifts of 4 sd in differenced models: %d series of %d values per model, %d worker processes\n",
            reps, n, cores))
t_start <- proc.time()[["elapsed"]]
rows <- list()
for (d in designs) {
  set.seed(d$seed)
  seeds <- sample.int(.Machine$integer.max, reps)
  res <- par_map(seeds, function(s) one_series(d$design, s), cores)
  truth <- unname(d$design$coef)
  rmse <- function(who) sqrt(mean(vapply(res, function(r) mean((r$est[who, ] - truth)^2), 0), na.rm = TRUE))
  rows[[length(rows) + 1L]] <- data.frame(
    model = d$design$label,
    "LS found: kelvo" = pct(mean(vapply(res, `[[`, NA, "kelvo_ls"))),
    "oracle" = pct(mean(vapply(res, `[[`, NA, "oracle_ls"))),
    "RMSE / arima no shift: kelvo" = fmt(rmse("kelvo") / rmse("clean")),
    "oracle " = fmt(rmse("oracle") / rmse("clean")),
    check.names = FALSE)
}
cat("\nthe level shift typed LS within 2 of its time (share of series), and the coefficient RMSE over",
    "\narima's on the same series without the shift; oracle: the type choice of Chen and Liu (1993) at",
    "\nthe true coefficients among AO and LS within 2 of the shift, |t| > 3\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat(sprintf("(%.0f s)\n", proc.time()[["elapsed"]] - t_start))
