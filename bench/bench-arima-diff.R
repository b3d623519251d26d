# Robust fits of differenced and seasonal ARIMA models, simulated: 240
# values of unit innovation variance, each series fitted clean and with three
# kinds of contamination, against stats::arima and forecast::tsclean followed
# by arima (refitted by ML when its default method fails, as a user would;
# the retry counts as a warning). The same simulated series carries every
# contamination, so the comparisons between settings are paired.
#
# Contamination (sizes in innovation sd, see contaminate() in arima-study.R):
#   AO     12 isolated additive outliers of 5 (5%), random signs;
#   pairs  6 pairs of adjacent additive outliers of 5 (5%), one sign a pair;
#   LS     one level shift of 4 at a time drawn from 60 to 180.
# Outliers go after the values the differencing uses up (a filter has no
# prediction to check them against) and before the last value (where an
# additive outlier and a level shift cannot be told apart).
#
# Targets, each printed beside its figure:
#   - coefficient RMSE (the ARMA coefficients; the mean is left out) at most
#     0.8 times the best peer's under contamination; for the level shift in
#     a differenced model, which differencing turns into one large
#     innovation that arima hardly minds, at most 1.1 times arima's on the
#     same series without the shift; at most 1.1 times arima's when clean;
#   - sigma2 within 15% of the truth on average;
#   - additive outliers found at their own times in the levels, typed "AO":
#     recall and precision at least 0.9 (precision over every event the fit
#     reports, whatever its type);
#   - the level shift found as such ("LS" within 2 of its time) in at least
#     85% of series;
#   - at most 2% of kelvo's fits warn.
# KELVO_BENCH_DIFF_REPS sets the series per model (default 500),
# KELVO_BENCH_CORES the worker processes (default 2).

source("bench/arima-study.R", local = TRUE)
need_forecast()
reps <- bench_count("KELVO_BENCH_DIFF_REPS", 500L)
cores <- bench_cores()
n <- 240L

designs <- list(
  sarima_design("ARIMA(0,1,1) ma -0.4", c(0, 1, 1), coef = c(ma1 = -0.4)),
  sarima_design("ARIMA(1,1,0) ar 0.5", c(1, 1, 0), coef = c(ar1 = 0.5)),
  sarima_design("airline -0.4, -0.6", c(0, 1, 1), c(0, 1, 1), 12, coef = c(ma1 = -0.4, sma1 = -0.6)),
  sarima_design("(1,0,0)(1,0,0)[12] 0.5, 0.5", c(1, 0, 0), c(1, 0, 0), 12,
                coef = c(ar1 = 0.5, sar1 = 0.5)))
kinds <- c("clean", "AO", "pairs", "LS")
contenders <- c("kelvo", "arima", "tsclean+arima")

fit_contenders <- function(y, design) {
  seasonal <- list(order = design$seasonal, period = design$period)
  list(kelvo = guarded(robust_arima(y, design$order, seasonal = seasonal)),
       arima = guarded(classical_arima(y, design$order, seasonal)),
       "tsclean+arima" = guarded(classical_arima(forecast::tsclean(y), design$order, seasonal)))
}

# What kelvo's outlier table says about the planted events.
event_counts <- function(fit, planted) {
  ev <- outlier_events(fit)
  typed_ao <- ev$index[ev$type %in% "AO"]
  c(planted = length(planted$ao),
    ao_found = sum(planted$ao %in% typed_ao),
    any_found = sum(planted$ao %in% ev$index),
    events = nrow(ev),
    right_events = sum(typed_ao %in% planted$ao),
    ls_found = !is.na(planted$ls) &&
      any(ev$type %in% "LS" & abs(ev$index - planted$ls) <= 2L))
}

one_replicate <- function(design, seed) {
  set.seed(seed)
  x <- simulate_sarima(design, n)
  lo <- max(2L, values_lost(design$order, design$seasonal, design$period) + 1L)
  k <- length(design$coef)
  lapply(stats::setNames(kinds, kinds), function(kind) {
    planted <- contaminate(as.vector(x), kind, 1, lo = lo, hi = n - 1L,
                           ls_times = seq(n %/% 4L, 3L * n %/% 4L))
    y <- stats::ts(planted$y, frequency = stats::frequency(x))
    fits <- fit_contenders(y, design)
    ok <- vapply(fits, function(g) is.na(g$error), NA)
    list(est = lapply(names(fits), function(cn) {
           if (ok[[cn]]) unname(stats::coef(fits[[cn]]$value)[names(design$coef)]) else rep(NA_real_, k)
         }),
         sigma2 = vapply(names(fits), function(cn) if (ok[[cn]]) fits[[cn]]$value$sigma2 else NA_real_, 0),
         failed = !ok,
         warned = vapply(fits, function(g) length(g$warnings) > 0L, NA),
         messages = c(fits$kelvo$warnings, if (!ok[["kelvo"]]) paste("error:", fits$kelvo$error)),
         # a failed fit (value NULL) finds nothing
         events = event_counts(fits$kelvo$value, planted))
  })
}

cat(sprintf("differenced and seasonal models: %d series of %d values per model, %d worker processes\n",
            reps, n, cores))
t_start <- proc.time()[["elapsed"]]
results <- list()
for (i in seq_along(designs)) {
  design <- designs[[i]]
  set.seed(31000 + i)
  seeds <- sample.int(.Machine$integer.max, reps)
  results[[i]] <- par_map(seeds, function(s) one_replicate(design, s), cores)
}

# Squared coefficient error of each series (NA for a failed fit), by
# contender, in one cell.
squared_errors <- function(res, kind, j, truth) {
  vapply(res, function(r) mean((r[[kind]]$est[[j]] - truth)^2), 0)
}

rmse_of <- function(sq) sqrt(mean(sq, na.rm = TRUE))

# The paired difference of squared errors between kelvo and the reference
# over the same series, in Monte Carlo standard errors (negative: kelvo
# better).
paired_z <- function(a, b) {
  d <- a - b
  d <- d[!is.na(d)]
  if (length(d) < 2L || stats::sd(d) == 0) return(NA_real_)
  mean(d) / (stats::sd(d) / sqrt(length(d)))
}

coef_rows <- list()
other_rows <- list()
warn_rows <- list()
messages <- character()
for (i in seq_along(designs)) {
  design <- designs[[i]]
  res <- results[[i]]
  truth <- unname(design$coef)
  differenced <- design$order[2] + design$seasonal[2] > 0L
  sq_clean_arima <- squared_errors(res, "clean", 2L, truth)
  for (kind in kinds) {
    sq <- lapply(seq_along(contenders), function(j) squared_errors(res, kind, j, truth))
    names(sq) <- contenders
    rmse <- vapply(sq, rmse_of, 0)
    if (kind == "clean") {
      ref <- "arima"; ref_sq <- sq$arima; bound <- 1.1
    } else if (kind == "LS" && differenced) {
      ref <- "arima, no shift"; ref_sq <- sq_clean_arima; bound <- 1.1
    } else {
      best <- names(which.min(rmse[-1]))
      ref <- paste("best:", best); ref_sq <- sq[[best]]; bound <- 0.8
    }
    ratio <- rmse[["kelvo"]] / rmse_of(ref_sq)
    coef_rows[[length(coef_rows) + 1L]] <- data.frame(
      model = design$label, outliers = kind, kelvo = fmt(rmse[1], 4), arima = fmt(rmse[2], 4),
      "tsclean+arima" = fmt(rmse[3], 4), "kelvo / best peer" = fmt(rmse[[1]] / min(rmse[-1])),
      reference = ref, "kelvo / ref" = fmt(ratio),
      target = sprintf("<= %.1f", bound), z = fmt(paired_z(sq$kelvo, ref_sq), 1),
      status = verdict(ratio <= bound), check.names = FALSE)

    cell <- lapply(res, `[[`, kind)
    s2 <- do.call(rbind, lapply(cell, `[[`, "sigma2"))
    rel <- colMeans(s2, na.rm = TRUE) - 1
    ev <- colSums(do.call(rbind, lapply(cell, `[[`, "events")))
    has_ao <- kind %in% c("AO", "pairs")
    recall <- if (has_ao) ev[["ao_found"]] / ev[["planted"]] else NA
    precision <- if (has_ao) ev[["right_events"]] / max(1, ev[["events"]]) else NA
    ls_share <- if (kind == "LS") ev[["ls_found"]] / length(cell) else NA
    other_rows[[length(other_rows) + 1L]] <- data.frame(
      model = design$label, outliers = kind,
      "sigma2 kelvo" = sprintf("%+.3f", rel[[1]]), arima = sprintf("%+.3f", rel[[2]]),
      "tsclean+arima" = sprintf("%+.3f", rel[[3]]), "<= 15%" = verdict(abs(rel[[1]]) <= 0.15),
      "AO recall" = fmt(recall), "any type" = fmt(if (has_ao) ev[["any_found"]] / ev[["planted"]] else NA),
      precision = fmt(precision), ">= 0.9" = verdict(if (has_ao) min(recall, precision) >= 0.9 else NA),
      "events/series" = fmt(ev[["events"]] / length(cell), 2),
      "LS found" = pct(ls_share), ">= 85%" = verdict(if (kind == "LS") ls_share >= 0.85 else NA),
      check.names = FALSE)

    warned <- colMeans(do.call(rbind, lapply(cell, `[[`, "warned")))
    failed <- colSums(do.call(rbind, lapply(cell, `[[`, "failed")))
    warn_rows[[length(warn_rows) + 1L]] <- data.frame(
      model = design$label, outliers = kind, "warn kelvo" = pct(warned[[1]]),
      arima = pct(warned[[2]]), "tsclean+arima" = pct(warned[[3]]),
      "<= 2%" = verdict(warned[[1]] <= 0.02),
      "failed kelvo" = failed[[1]], arima = failed[[2]], "tsclean+arima" = failed[[3]],
      check.names = FALSE)
    messages <- c(messages, unlist(lapply(cell, `[[`, "messages")))
  }
}

coef_tab <- do.call(rbind, coef_rows)
other_tab <- do.call(rbind, other_rows)
warn_tab <- do.call(rbind, warn_rows)

cat("\nRMSE of the ARMA coefficients (kelvo / ref: the ratio that the target bounds; z: the paired",
    "\ndifference of squared errors between kelvo and the reference over the same series, in",
    "\nMonte Carlo standard errors, negative when kelvo is better; failed fits left out)\n")
print(coef_tab, row.names = FALSE, right = FALSE)

cat("\nsigma2 (mean estimate over the truth, minus 1) and kelvo's outlier table (AO recall: planted",
    "\nadditive outliers reported at their own time typed AO; any type: reported at all; precision:",
    "\nthe share of reported events that are planted additive outliers typed AO; LS found: typed LS",
    "\nwithin 2 of the shift, share of series)\n")
print(other_tab, row.names = FALSE, right = FALSE)

cat("\nfits that warn (share) and fits that fail (count)\n")
print(warn_tab, row.names = FALSE, right = FALSE)

if (length(messages)) {
  counts <- sort(table(excerpt(message_kind(messages), 100L)), decreasing = TRUE)
  cat("\nkelvo's warnings and errors, by message, numbers blanked (fits; a fit may give several)\n")
  print(data.frame(fits = as.vector(counts), message = names(counts))[seq_len(min(10L, length(counts))), ],
        row.names = FALSE, right = FALSE)
}

statuses <- c(coef_tab$status, other_tab[["<= 15%"]], other_tab[[">= 0.9"]],
              other_tab[[">= 85%"]], warn_tab[["<= 2%"]])
cat(sprintf("\ntargets: %d met, %d not met (%d series per model, %.0f s)\n",
            sum(statuses == "met"), sum(statuses == "NOT met"), reps,
            proc.time()[["elapsed"]] - t_start))
