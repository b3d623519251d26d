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
#
# A second table shows what the cutoff trades: the same series fitted with
# outlier_control(cutoff =) raised from the default 3, clean and with the
# shift. On clean series of 240 values the type choice at the true
# coefficients itself finds events beyond 3 (its count per clean series is
# printed beside kelvo's), and each one set aside or taken as a regressor
# removes one of the largest innovations, which carry much of the
# information on the coefficients.
# KELVO_BENCH_DIFF_REPS sets the series per model (default 500, as in
# bench-arima-diff.R), KELVO_BENCH_CORES the worker processes (default 2).

source("bench/arima-study.R", local = TRUE)
reps <- bench_count("KELVO_BENCH_DIFF_REPS", 500L)
cores <- bench_cores()
n <- 240L
cutoff <- 3
raised <- c(3.25, 3.5)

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

# The inverse covariance of the n - 1 differences under the design's ARMA
# part (unit innovation variance), and the information of a step (a pulse
# in the differences) and of an additive outlier (a pulse then its
# negative) at each time 2..n.
difference_precision <- function(design) {
  m <- n - 1L
  ar <- unname(design$coef[grepl("^ar", names(design$coef))])
  ma <- unname(design$coef[grepl("^ma", names(design$coef))])
  gamma0 <- sum(c(1, stats::ARMAtoMA(ar, ma, 1000L))^2)
  Si <- solve(stats::toeplitz(gamma0 * stats::ARMAacf(ar, ma, lag.max = m - 1L)))
  AO <- diag(m)
  AO[cbind(2:m, 1:(m - 1L))] <- -1
  list(Si = Si, AO = AO, info_ls = diag(Si), info_ao = colSums(AO * (Si %*% AO)))
}

# The number of clusters of times (two apart at most) where the step's or
# the outlier's t statistic at the true coefficients exceeds the cutoff on
# the clean series: the events the type choice itself finds where there are
# none.
null_events <- function(x, design, P) {
  s2 <- stats::arima(x, design$order, fixed = design$coef, transform.pars = FALSE)$sigma2
  g <- P$Si %*% diff(as.vector(x))
  t_ls <- g / sqrt(P$info_ls * s2)
  t_ao <- crossprod(P$AO, g) / sqrt(P$info_ao * s2)
  hit <- which(pmax(abs(t_ls), abs(t_ao)) > cutoff)
  if (!length(hit)) 0L else sum(diff(c(-10L, hit)) > 2L)
}

one_series <- function(design, seed, P) {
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
  pick <- names(design$coef)
  # kelvo at each cutoff (NULL: the default), on the series with the shift
  # and on the same series clean
  kelvo_at <- function(cut) {
    ctl <- outlier_control(cutoff = cut)
    fit <- guarded(robust_arima(stats::ts(y), design$order, outliers = ctl))
    clean <- guarded(robust_arima(x, design$order, outliers = ctl))
    ev <- outlier_events(fit$value)
    est <- function(g) if (is.na(g$error)) unname(stats::coef(g$value)[pick]) else NA
    list(ls = any(ev$type %in% "LS" & abs(ev$index - T) <= 2L), est = est(fit), clean = est(clean))
  }
  k <- c(list(kelvo_at(NULL)), lapply(raised, kelvo_at))
  clean_fit <- guarded(robust_arima(x, design$order))
  list(oracle_ls = oracle_ls, kelvo_ls = k[[1]]$ls,
       null = c(oracle = null_events(x, design, P), kelvo = nrow(outlier_events(clean_fit$value))),
       cut_ls = vapply(k, `[[`, NA, "ls"),
       est = rbind(kelvo = k[[1]]$est,
                   oracle = unname(stats::coef(oracle_fit)[pick]),
                   clean = unname(stats::coef(classical_arima(x, design$order,
                                                              list(order = c(0, 0, 0), period = 1)))[pick])),
       cut = lapply(k, function(e) rbind(shift = e$est, clean = e$clean)))
}

cat(sprintf("level shifts of 4 sd in differenced models: %d series of %d values per model, %d worker processes\n",
            reps, n, cores))
t_start <- proc.time()[["elapsed"]]
rows <- list()
trade <- list()
for (d in designs) {
  set.seed(d$seed)
  seeds <- sample.int(.Machine$integer.max, reps)
  P <- difference_precision(d$design)
  res <- par_map(seeds, function(s) one_series(d$design, s, P), cores)
  truth <- unname(d$design$coef)
  rmse <- function(who) sqrt(mean(vapply(res, function(r) mean((r$est[who, ] - truth)^2), 0), na.rm = TRUE))
  rows[[length(rows) + 1L]] <- data.frame(
    model = d$design$label,
    "LS found: kelvo" = pct(mean(vapply(res, `[[`, NA, "kelvo_ls"))),
    "oracle" = pct(mean(vapply(res, `[[`, NA, "oracle_ls"))),
    "RMSE / arima no shift: kelvo" = fmt(rmse("kelvo") / rmse("clean")),
    "oracle " = fmt(rmse("oracle") / rmse("clean")),
    "events per clean series: kelvo" = fmt(mean(vapply(res, function(r) r$null[["kelvo"]], 0)), 2),
    "oracle  " = fmt(mean(vapply(res, function(r) r$null[["oracle"]], 0)), 2),
    check.names = FALSE)
  se_of <- function(est) vapply(res, function(r) mean((est(r) - truth)^2), 0)
  for (j in seq_len(1L + length(raised))) {
    ratio <- function(which) sqrt(mean(se_of(function(r) r$cut[[j]][which, ]), na.rm = TRUE)) / rmse("clean")
    trade[[length(trade) + 1L]] <- data.frame(
      model = d$design$label, cutoff = if (j == 1L) "default" else fmt(raised[j - 1L], 2),
      "LS found" = pct(mean(vapply(res, function(r) r$cut_ls[[j]], NA))),
      "RMSE / arima no shift: with the shift" = fmt(ratio("shift")), "clean" = fmt(ratio("clean")),
      check.names = FALSE)
  }
}
cat("\nthe level shift typed LS within 2 of its time (share of series), and the coefficient RMSE over",
    "\narima's on the same series without the shift; oracle: the type choice of Chen and Liu (1993) at",
    "\nthe true coefficients among AO and LS within 2 of the shift, |t| > 3; events per clean series:",
    "\nkelvo's, and the oracle's clusters of times with an AO or LS t beyond 3 anywhere\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat("\nkelvo with the cutoff raised (outlier_control(cutoff =); the default is 3 at 240 values):",
    "\nthe shift typed LS within 2 of its time, and the coefficient RMSE over arima's on the series",
    "\nwithout the shift, fitted with the shift and without it\n")
print(do.call(rbind, trade), row.names = FALSE, right = FALSE)
cat(sprintf("(%.0f s)\n", proc.time()[["elapsed"]] - t_start))
