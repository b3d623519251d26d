# Forecasts on real series: a held-out study of 24 series that ship with R
# and with the forecast package (monthly, quarterly, annual, daily and
# others; trend, seasonal and stationary). Each series' last two seasons
# are held out, its model is fixed once on the clean training part, and
# additive outliers, patches or a level shift are planted in the training
# part (the rules are spelled out in arima-study.R). Contenders: kelvo's
# robust_arima, stats::arima, and forecast::tsclean followed by arima, all
# under the same fixed model; arima is refitted by ML when its default
# method fails, as a user would (the retry counts as a warning). A fit that
# errors, or gives no forecasts, is a failure: it is listed and scored with
# the seasonal naive forecast.
#
# Targets, each printed beside its figure:
#   - the geometric mean over cases of kelvo's forecast RMSE over each
#     peer's below 1 for both peers in every contamination setting, and at
#     most 1.02 for arima on the clean series;
#   - no forecast more than twice as far off (RMSE) as the better peer's;
#   - 95% intervals that cover, on the clean series, as often as arima's
#     (pooled over the held-out values; met when kelvo's share is at most
#     two points below arima's: about one standard error of a share pooled
#     over the some 300 held-out values of the clean series);
# and beside them the share of fits that warn and the failures.
# KELVO_BENCH_REAL_SEEDS sets the contaminated cases per series and setting
# (default 10), KELVO_BENCH_CORES the worker processes (default 2).

source("bench/arima-study.R", local = TRUE)
need_forecast()
seeds <- bench_count("KELVO_BENCH_REAL_SEEDS", 10L)
cores <- bench_cores()

t_start <- proc.time()[["elapsed"]]
series <- study_series()
setups <- study_setups(series)
res <- run_study(study_contenders, seeds, setups)

k <- contender_rows(res, "kelvo")
a <- contender_rows(res, "arima")
tc <- contender_rows(res, "tsclean+arima")
k$better_peer <- pmin(a$rmse, tc$rmse)
k$ratio <- k$rmse / k$better_peer
# and arima told where the contamination is (truth_forecast()): no
# contender, but the yardstick of what the data leave to be known
k$truth <- unlist(par_map(seq_len(nrow(k)), function(i) {
  case <- study_case(k$series[i], as.character(k$setting[i]), k$seed[i], setups, series)
  g <- guarded(truth_forecast(case))
  if (!is.na(g$error)) return(NA_real_)
  ok <- !is.na(case$test)
  sqrt(mean((g$value - case$test)[ok]^2))
}, cores = cores))

cat(sprintf("real series: %d series, the clean case and %d contaminated cases per setting, %d worker processes\n",
            length(series), seeds, cores))

# The series and their models, fixed on the clean training parts.
model_tab <- data.frame(
  series = names(series), kind = vapply(series, `[[`, "", "kind"),
  n = vapply(series, function(s) length(s$y), 0L),
  "held out" = vapply(series, function(s) holdout_length(s$y), 0L),
  model = vapply(setups, setup_label, ""),
  "robust innovation sd" = vapply(setups, function(s) formatC(s$scale, digits = 3, format = "g"), ""),
  row.names = names(series), check.names = FALSE)

# Per setting: geometric-mean ratios, forecasts far off, warnings, failures.
summary_rows <- lapply(study_settings, function(st) {
  in_st <- k$setting == st
  clean <- st == "clean"
  r_a <- geo_mean(k$rmse[in_st] / a$rmse[in_st])
  r_t <- geo_mean(k$rmse[in_st] / tc$rmse[in_st])
  far <- sum(k$ratio[in_st] > 2)
  data.frame(setting = st, cases = sum(in_st),
             "kelvo / arima" = fmt(r_a), target = if (clean) "<= 1.02" else "< 1",
             status = verdict(if (clean) r_a <= 1.02 else r_a < 1),
             "kelvo / tsclean+arima" = fmt(r_t), "target " = if (clean) "-" else "< 1",
             "status " = if (clean) "-" else verdict(r_t < 1),
             "> 2x better peer" = far, "status  " = verdict(far == 0L),
             "kelvo / truth known" = fmt(geo_mean(stats::na.omit(k$rmse[in_st] / k$truth[in_st]))),
             "warn kelvo" = pct(mean(k$warned[in_st])), arima = pct(mean(a$warned[in_st])),
             "tsclean+arima" = pct(mean(tc$warned[in_st])),
             "failed kelvo" = sum(k$failed[in_st]), "arima " = sum(a$failed[in_st]),
             "tsclean+arima " = sum(tc$failed[in_st]), check.names = FALSE)
})
summary_tab <- do.call(rbind, summary_rows)

# The same ratios over the cases kelvo fitted: what the estimation does where
# it runs, apart from the series it refuses.
fitted_tab <- do.call(rbind, lapply(study_settings, function(st) {
  in_st <- k$setting == st & !k$failed
  data.frame(setting = st, cases = sum(in_st),
             "kelvo / arima" = fmt(geo_mean(k$rmse[in_st] / a$rmse[in_st])),
             "kelvo / tsclean+arima" = fmt(geo_mean(k$rmse[in_st] / tc$rmse[in_st])),
             "> 2x better peer" = sum(k$ratio[in_st] > 2), check.names = FALSE)
}))

# Coverage of the 95% intervals, pooled over held-out values of the fits
# that gave intervals.
coverage <- function(rows, st) {
  in_st <- rows$setting == st & !is.na(rows$covered)
  sum(rows$covered[in_st]) / sum(rows$scored[in_st])
}
cover_tab <- do.call(rbind, lapply(study_settings, function(st) {
  ck <- coverage(k, st)
  ca <- coverage(a, st)
  data.frame(setting = st, kelvo = pct(ck), arima = pct(ca), "tsclean+arima" = pct(coverage(tc, st)),
             target = if (st == "clean") ">= arima - 2 points" else "-",
             status = if (st == "clean") verdict(ck >= ca - 0.02) else "-", check.names = FALSE)
}))

# Per series: the geometric mean over its cases of kelvo's RMSE over the
# better peer's, by setting, and its worst case.
series_tab <- do.call(rbind, lapply(names(series), function(nm) {
  mine <- k[k$series == nm, ]
  by_setting <- vapply(study_settings, function(st) {
    v <- mine$ratio[mine$setting == st]
    if (length(v)) fmt(geo_mean(v)) else "-"
  }, "")
  worst <- mine[which.max(mine$ratio), ]
  cbind(model_tab[nm, ], as.data.frame(as.list(by_setting)),
        data.frame("worst case" = sprintf("%s seed %d: %.2f", worst$setting, worst$seed, worst$ratio),
                   "kelvo warned" = sum(mine$warned), failed = sum(mine$failed), check.names = FALSE))
}))

cat("\nforecast RMSE, kelvo over each peer: geometric mean over cases (below 1: kelvo better);",
    "\n> 2x better peer: cases where kelvo's RMSE is more than twice the better peer's;",
    "\ntruth known: arima with the planted outliers missing and a planted shift as a regressor\n")
print(summary_tab, row.names = FALSE, right = FALSE)
cat("\nthe same over the cases kelvo fitted (its failures left out; no targets)\n")
print(fitted_tab, row.names = FALSE, right = FALSE)

cat("\ncoverage of the 95% intervals, pooled over the held-out values\n")
print(cover_tab, row.names = FALSE, right = FALSE)

cat("\nper series: the model fixed on the clean training part (auto.arima), and kelvo's RMSE",
    "\nover the better peer's, geometric mean over the cases of each setting, and the worst case\n")
print(series_tab, row.names = FALSE, right = FALSE)

worst <- k[order(-k$ratio), ][seq_len(min(15L, nrow(k))), ]
truth <- k$truth[match(rownames(worst), rownames(k))]
cat("\nthe worst cases (ratio: kelvo's RMSE over the better peer's; truth known: arima with the",
    "\nplanted outliers missing and a planted shift as a regressor; rebuild one with study_case())\n")
print(data.frame(series = worst$series, setting = worst$setting, seed = worst$seed,
                 kelvo = formatC(worst$rmse, digits = 4, format = "g"),
                 arima = formatC(a$rmse[match(rownames(worst), rownames(k))], digits = 4, format = "g"),
                 "tsclean+arima" = formatC(tc$rmse[match(rownames(worst), rownames(k))], digits = 4, format = "g"),
                 ratio = fmt(worst$ratio, 2),
                 "truth known" = formatC(truth, digits = 4, format = "g"),
                 "kelvo / truth known" = fmt(worst$rmse / truth, 2),
                 "kelvo's warning or error" = excerpt(ifelse(worst$failed, paste("error:", worst$error),
                                                             ifelse(worst$warned, worst$warning, "")), 80L),
                 check.names = FALSE), row.names = FALSE, right = FALSE)

failures <- failure_table(res)
if (!is.null(failures)) {
  cat(sprintf("\nfailed fits (%d), scored with the seasonal naive forecast; cases: setting and seed\n",
              sum(failures$fits)))
  print(failures, row.names = FALSE, right = FALSE)
}

warned <- res[res$warned, ]
if (nrow(warned)) {
  msgs <- unlist(lapply(seq_len(nrow(warned)), function(i) {
    paste0(warned$contender[i], ": ",
           excerpt(message_kind(strsplit(warned$warning[i], " | ", fixed = TRUE)[[1]]), 100L))
  }))
  counts <- sort(table(msgs), decreasing = TRUE)
  cat("\nwarnings, by contender and message, numbers blanked (fits)\n")
  print(data.frame(fits = as.vector(counts), message = names(counts))[seq_len(min(12L, length(counts))), ],
        row.names = FALSE, right = FALSE)
}

statuses <- c(summary_tab$status, summary_tab[["status "]], summary_tab[["status  "]], cover_tab$status)
cat(sprintf("\ntargets: %d met, %d not met (%d fits of each contender, %.0f s)\n",
            sum(statuses == "met"), sum(statuses == "NOT met"), nrow(k),
            proc.time()[["elapsed"]] - t_start))
