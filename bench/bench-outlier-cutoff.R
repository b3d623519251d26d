# The outlier model's cutoff against the length of the series. Among n
# clean values about n * 2 * pnorm(-c) have a t statistic beyond a fixed
# cutoff c, so with c = 3 a series of 10^4 values gets some 27 false events
# and one of 10^5 some 270, each one a regression column in every later
# pass. The rules compared, each with a floor at the filter's k2 = 3:
#   fixed 3        3 at every length;
#   sqrt(2 log n)  the universal threshold of Donoho and Johnstone (1994),
#                  which the largest of n independent |N(0, 1)| stays below
#                  with a probability that tends to 1;
#   Bonferroni m   -qnorm(pnorm(-3) * m / n): as many false values
#                  expected beyond it at every length as beyond 3 in m
#                  values (0.67 for m = 250, 5.4 for m = 2000), the
#                  Bonferroni bound qnorm(1 - a / (2 n)) with a = 2 m pnorm(-3);
# and the package's default (NULL), whatever it is today (Bonferroni 2000
# when this was written: the real-series study, bench-arima-real.R, got
# worse with patches of outliers when the cutoff rose on series of 450 to
# 1900 values).
#
# Models: AR(1) 0.5, ARIMA(0,1,1) -0.4, the airline model (-0.4, -0.6);
# unit innovation variance. Each simulated series is fitted clean, with 1%
# additive outliers of 5 sd (at least one) and with one level shift of 4 sd
# in its middle third, under every rule (paired). Columns:
#   false AO/LS/TC  events per clean series, by type;
#   AO recall       planted outliers reported as AO at their own time;
#   AO precision    of every event reported on the AO series, whatever its
#                   type, the share at a planted outlier's time;
#   LS found        series whose shift is reported as LS within 2 of it;
#   sec             mean seconds per fit over the three settings.
# Target: false events per series low and roughly constant in n, AO recall
# at least 0.9.
#
# KELVO_BENCH_CUTOFF_REPS (default 40) series per model at n <= 240, a
# quarter as many at 1000 and a twentieth at 10^4 (at least 2);
# KELVO_BENCH_CUTOFF_NMAX (default 10000) the longest length run (100000
# adds one ARIMA(0,1,1) row per rule); KELVO_BENCH_CORES the workers.

source("bench/arima-study.R", local = TRUE)
reps <- bench_count("KELVO_BENCH_CUTOFF_REPS", 40L)
nmax <- bench_count("KELVO_BENCH_CUTOFF_NMAX", 10000L)
cores <- bench_cores()

designs <- list(
  sarima_design("AR(1) 0.5", c(1, 0, 0), coef = c(ar1 = 0.5)),
  sarima_design("ARIMA(0,1,1) -0.4", c(0, 1, 1), coef = c(ma1 = -0.4)),
  sarima_design("airline -0.4, -0.6", c(0, 1, 1), c(0, 1, 1), 12,
                coef = c(ma1 = -0.4, sma1 = -0.6)))

rules <- list(
  "default (NULL)" = function(n) NULL,
  "fixed 3" = function(n) 3,
  "sqrt(2 log n)" = function(n) max(3, sqrt(2 * log(n))),
  "Bonferroni 250" = function(n) max(3, -stats::qnorm(stats::pnorm(-3) * 250 / n)),
  "Bonferroni 2000" = function(n) max(3, -stats::qnorm(stats::pnorm(-3) * 2000 / n)))

reps_at <- function(n) {
  if (n <= 240L) reps else if (n <= 1000L) max(2L, reps %/% 4L) else max(2L, reps %/% 20L)
}
sizes <- c(100L, 240L, 1000L, 10000L)
sizes <- sizes[sizes <= nmax]
tasks <- list()
for (i in seq_along(designs)) for (n in sizes) for (r in seq_len(reps_at(n))) {
  tasks[[length(tasks) + 1L]] <- list(design = i, n = n, rep = r)
}
if (nmax >= 100000L) tasks[[length(tasks) + 1L]] <- list(design = 2L, n = 100000L, rep = 1L)

one_task <- function(task) {
  design <- designs[[task$design]]
  n <- task$n
  set.seed(7000L + 1000L * task$design + task$rep + n)
  x <- as.vector(simulate_sarima(design, n))
  lo <- max(2L, values_lost(design$order, design$seasonal, design$period) + 1L)
  ao <- contaminate(x, "AO", 1, lo = lo, hi = n - 1L, share = 0.01)
  ls <- contaminate(x, "LS", 1, ls_times = seq(n %/% 3L, 2L * n %/% 3L))
  seasonal <- list(order = design$seasonal, period = design$period)
  fit_events <- function(y, rule) {
    ctl <- outlier_control(cutoff = rules[[rule]](n))
    g <- guarded(robust_arima(stats::ts(y, frequency = design$period), design$order,
                              seasonal = seasonal, outliers = ctl))
    ev <- if (is.na(g$error)) outlier_events(g$value) else data.frame(index = integer(), type = character())
    list(ev = ev, seconds = g$seconds, failed = !is.na(g$error))
  }
  rows <- list()
  for (rule in names(rules)) {
    clean <- fit_events(x, rule)
    fa <- fit_events(ao$y, rule)
    fl <- fit_events(ls$y, rule)
    hit <- fa$ev$index[fa$ev$type %in% "AO"]
    rows[[rule]] <- data.frame(
      model = design$label, n = n, rule = rule,
      false_ao = sum(clean$ev$type %in% "AO"), false_ls = sum(clean$ev$type %in% "LS"),
      false_tc = sum(clean$ev$type %in% "TC"), false_other = sum(!clean$ev$type %in% c("AO", "LS", "TC")),
      planted = length(ao$ao), recalled = sum(ao$ao %in% hit),
      reported = nrow(fa$ev), true_reported = sum(fa$ev$index %in% ao$ao),
      ls_found = any(fl$ev$type %in% "LS" & abs(fl$ev$index - ls$ls) <= 2L),
      seconds = (clean$seconds + fa$seconds + fl$seconds) / 3,
      failed = clean$failed + fa$failed + fl$failed, stringsAsFactors = FALSE)
  }
  do.call(rbind, rows)
}

t_start <- proc.time()[["elapsed"]]
res <- do.call(rbind, par_map(tasks, one_task, cores))

cutoff_shown <- function(rule, n) {
  v <- rules[[rule]](n)
  if (is.null(v)) "-" else formatC(v, digits = 2, format = "f")
}
summarise <- function(d) {
  data.frame(
    model = d$model[1], n = format(d$n[1], big.mark = ",", scientific = FALSE),
    series = nrow(d), rule = d$rule[1], cutoff = cutoff_shown(d$rule[1], d$n[1]),
    "false AO" = fmt(mean(d$false_ao), 2), "false LS" = fmt(mean(d$false_ls), 2),
    "false TC" = fmt(mean(d$false_tc), 2),
    "AO recall" = fmt(sum(d$recalled) / sum(d$planted)),
    "AO precision" = fmt(sum(d$true_reported) / max(1, sum(d$reported))),
    "LS found" = pct(mean(d$ls_found), 0), sec = fmt(mean(d$seconds), 2),
    failed = sum(d$failed), check.names = FALSE)
}
key <- interaction(match(res$model, vapply(designs, `[[`, "", "label")), res$n,
                   match(res$rule, names(rules)), lex.order = TRUE, drop = TRUE)
tab <- do.call(rbind, lapply(split(res, key), summarise))
cat("Outlier model: false events on clean series and recall of planted ones, by cutoff rule\n")
print(tab, row.names = FALSE, right = FALSE)
cat(sprintf("\n(%d fits, %.0f s with %d workers)\n", 3L * nrow(res), proc.time()[["elapsed"]] - t_start,
            cores))
