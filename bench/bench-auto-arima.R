# Automatic orders: forecast::auto.arima beside kelvo's robust_auto_arima.
#
# 1. Simulated ARMA(1,1), ARIMA(0,1,1) and airline series of 200 values,
#    clean and with 5% isolated additive outliers of 5 innovation sd: the
#    share of fits that choose the true orders (p, d, q and P, D, Q).
#    Targets: robust_auto_arima's share at least auto.arima's with outliers,
#    and at least 0.9 times it on clean series.
# 2. The real-series study of bench-arima-real.R (series, hold-out,
#    contamination: arima-study.R), each contender now choosing its own
#    model on the training part it is given: the geometric mean over cases
#    of the forecast RMSE ratio, with the seasonal naive forecast as a
#    yardstick that needs no model. Target: robust_auto_arima's RMSE at most
#    auto.arima's (ratio at most 1) in every contamination setting. A fit
#    that errors is listed and scored with the seasonal naive forecast.
#
# Where kelvo has no robust_auto_arima its columns are skipped with a note.
# KELVO_BENCH_AUTO_REPS sets the simulated series per cell (default 100),
# KELVO_BENCH_AUTO_SEEDS the contaminated cases per real series and setting
# (default 3), KELVO_BENCH_CORES the worker processes (default 2);
# KELVO_BENCH_AUTO_PARTS = "simulated" or "real" runs one part alone.

source("bench/arima-study.R", local = TRUE)
need_forecast()
reps <- bench_count("KELVO_BENCH_AUTO_REPS", 100L)
seeds <- bench_count("KELVO_BENCH_AUTO_SEEDS", 3L)
cores <- bench_cores()
n <- 200L
parts <- Sys.getenv("KELVO_BENCH_AUTO_PARTS", "simulated,real")
parts <- trimws(strsplit(parts, ",", fixed = TRUE)[[1]])
if (!length(parts) || !all(parts %in% c("simulated", "real"))) {
  stop("KELVO_BENCH_AUTO_PARTS must name \"simulated\", \"real\" or both, separated by a comma")
}

has_robust <- exists("robust_auto_arima", envir = asNamespace("kelvo"), inherits = FALSE)
robust_auto_arima <- if (has_robust) get("robust_auto_arima", envir = asNamespace("kelvo"))
note <- "(robust_auto_arima does not exist yet: its columns are skipped)"

# The orders a fit chose, as c(p, d, q, P, D, Q): the one place to change if
# robust_auto_arima's object keeps them elsewhere.
auto_orders <- function(fit) {
  o <- forecast::arimaorder(fit)
  if (length(o) >= 6L) unname(o[1:6]) else c(unname(o[1:3]), 0, 0, 0)
}
robust_orders <- function(fit) c(fit$order, fit$seasonal$order)

order_label <- function(o) {
  if (anyNA(o)) return("failed")
  lab <- sprintf("(%d,%d,%d)", o[1], o[2], o[3])
  if (any(o[4:6] > 0)) lab <- sprintf("%s(%d,%d,%d)", lab, o[4], o[5], o[6])
  lab
}

# ---------------------------------------------------------------------------
# 1. Order choice on simulated series

designs <- list(
  sarima_design("ARMA(1,1) 0.5, 0.4", c(1, 0, 1), coef = c(ar1 = 0.5, ma1 = 0.4)),
  sarima_design("ARIMA(0,1,1) -0.4", c(0, 1, 1), coef = c(ma1 = -0.4)),
  sarima_design("airline -0.4, -0.6", c(0, 1, 1), c(0, 1, 1), 12, coef = c(ma1 = -0.4, sma1 = -0.6)))
kinds <- c("clean", "AO")

choose_orders <- function(y) {
  g_auto <- guarded(auto_orders(forecast::auto.arima(y)))
  out <- list(auto = g_auto)
  if (has_robust) out$robust <- guarded(robust_orders(robust_auto_arima(y)))
  lapply(out, function(g) list(orders = if (is.na(g$error)) g$value else rep(NA_real_, 6),
                               failed = !is.na(g$error), warned = length(g$warnings) > 0L,
                               seconds = g$seconds))
}

one_replicate <- function(design, seed) {
  set.seed(seed)
  x <- simulate_sarima(design, n)
  lo <- max(2L, values_lost(design$order, design$seasonal, design$period) + 1L)
  lapply(stats::setNames(kinds, kinds), function(kind) {
    y <- contaminate(as.vector(x), kind, 1, lo = lo, hi = n - 1L)$y
    choose_orders(stats::ts(y, frequency = stats::frequency(x)))
  })
}

t_start <- proc.time()[["elapsed"]]
cat(sprintf("automatic orders: %d simulated series of %d values per cell, %d worker processes\n",
            reps, n, cores))
if (!has_robust) cat(note, "\n")

order_tab <- NULL
if ("simulated" %in% parts) {
  order_rows <- list()
  for (i in seq_along(designs)) {
    design <- designs[[i]]
    set.seed(52000 + i)
    rs <- sample.int(.Machine$integer.max, reps)
    sims <- par_map(rs, function(s) one_replicate(design, s), cores)
    truth <- c(design$order, design$seasonal)
    for (kind in kinds) {
      cell <- lapply(sims, `[[`, kind)
      summarise <- function(who) {
        if (!who %in% names(cell[[1]])) return(list(share = NA, common = "-", failed = NA, warned = NA,
                                                    seconds = NA))
        o <- lapply(cell, function(r) r[[who]]$orders)
        hit <- vapply(o, function(v) !anyNA(v) && all(v == truth), NA)
        labels <- vapply(o, order_label, "")
        common <- sort(table(labels[!hit]), decreasing = TRUE)
        list(share = mean(hit),
             common = if (length(common)) sprintf("%s %.0f%%", names(common)[1], 100 * common[[1]] / length(hit)) else "-",
             failed = sum(vapply(cell, function(r) r[[who]]$failed, NA)),
             warned = sum(vapply(cell, function(r) r[[who]]$warned, NA)),
             seconds = mean(vapply(cell, function(r) r[[who]]$seconds, 0)))
      }
      au <- summarise("auto")
      ro <- summarise("robust")
      ratio <- ro$share / au$share
      bound <- if (kind == "clean") 0.9 else 1
      order_rows[[length(order_rows) + 1L]] <- data.frame(
        model = design$label, outliers = kind, "auto.arima" = pct(au$share, 0),
        "its commonest miss" = au$common, robust_auto_arima = if (has_robust) pct(ro$share, 0) else "skipped",
        "its commonest miss " = ro$common, "robust / auto" = fmt(ratio, 2),
        target = sprintf(">= %.1f", bound),
        status = if (has_robust) verdict(ro$share >= bound * au$share) else "-",
        "failed auto/robust" = sprintf("%d / %s", au$failed, if (has_robust) ro$failed else "-"),
        "warned auto/robust" = sprintf("%d / %s", au$warned, if (has_robust) ro$warned else "-"),
        "seconds auto/robust" = sprintf("%.2f / %s", au$seconds, if (has_robust) sprintf("%.2f", ro$seconds) else "-"),
        check.names = FALSE)
    }
  }
  order_tab <- do.call(rbind, order_rows)
  cat("\nshare of fits that choose the true orders (commonest miss: the wrong choice made most often,",
      "\nas a share of all fits; seconds: mean elapsed time of one fit)\n")
  print(order_tab, row.names = FALSE, right = FALSE)
}

# ---------------------------------------------------------------------------
# 2. Forecasts on the real-series study, orders chosen by each contender

real_tab <- NULL
if ("real" %in% parts) {
  auto_arima_forecast <- function(train, setup, h) {
    list(pred = as.vector(forecast::forecast(forecast::auto.arima(train), h = h)$mean), se = NULL)
  }
  robust_auto_forecast <- function(train, setup, h) {
    p <- predict(robust_auto_arima(train), n.ahead = h)
    list(pred = as.vector(p$pred), se = as.vector(p$se))
  }
  naive_forecast <- function(train, setup, h) list(pred = seasonal_naive(train, h), se = NULL)

  contenders <- list("auto.arima" = auto_arima_forecast)
  if (has_robust) contenders$robust_auto_arima <- robust_auto_forecast
  contenders$"seasonal naive" <- naive_forecast

  setups <- study_setups()
  res <- run_study(contenders, seeds, setups)
  au <- contender_rows(res, "auto.arima")
  nv <- contender_rows(res, "seasonal naive")
  ro <- if (has_robust) contender_rows(res, "robust_auto_arima")

  real_rows <- lapply(study_settings, function(st) {
    in_st <- au$setting == st
    r_ro <- if (has_robust) geo_mean(ro$rmse[in_st] / au$rmse[in_st]) else NA
    dirty <- st != "clean"
    data.frame(setting = st, cases = sum(in_st),
               "auto.arima / naive" = fmt(geo_mean(au$rmse[in_st] / nv$rmse[in_st])),
               "robust / naive" = if (has_robust) fmt(geo_mean(ro$rmse[in_st] / nv$rmse[in_st])) else "skipped",
               "robust / auto.arima" = if (has_robust) fmt(r_ro) else "skipped",
               target = if (dirty) "<= 1" else "-",
               status = if (has_robust && dirty) verdict(r_ro <= 1) else "-",
               "warn auto" = pct(mean(au$warned[in_st])),
               "robust" = if (has_robust) pct(mean(ro$warned[in_st])) else "-",
               "failed auto" = sum(au$failed[in_st]),
               "robust " = if (has_robust) as.character(sum(ro$failed[in_st])) else "-",
               "seconds auto" = sprintf("%.2f", mean(au$seconds[in_st])),
               "robust  " = if (has_robust) sprintf("%.2f", mean(ro$seconds[in_st])) else "-",
               check.names = FALSE)
  })
  real_tab <- do.call(rbind, real_rows)
  cat(sprintf("\nforecasts on the real-series study, orders chosen on each training part (%d series, %d",
              length(setups), seeds),
      "\ncontaminated cases per setting): geometric mean of the RMSE ratio over cases\n")
  if (!has_robust) cat(note, "\n")
  print(real_tab, row.names = FALSE, right = FALSE)

  # Per series: robust_auto_arima's RMSE over auto.arima's, geometric mean
  # over the cases of each setting (below 1: robust better), and the models
  # each chose on the clean training part.
  if (has_robust) {
    series_rows <- lapply(names(setups), function(nm) {
      mine <- ro$series == nm
      by_setting <- vapply(study_settings, function(st) {
        v <- ro$rmse[mine & ro$setting == st] / au$rmse[mine & au$setting == st]
        if (length(v)) fmt(geo_mean(v)) else "-"
      }, "")
      cbind(data.frame(series = nm, check.names = FALSE), as.data.frame(as.list(by_setting)))
    })
    cat("\nper series: robust_auto_arima's RMSE over auto.arima's (geometric mean over the cases of each setting)\n")
    print(do.call(rbind, series_rows), row.names = FALSE, right = FALSE)
  }

  # what robust_auto_arima warned about, one row per message (cut at its
  # first number, so that the same warning with other values counts once)
  if (has_robust && any(ro$warned)) {
    msgs <- unlist(lapply(which(ro$warned), function(i) {
      m <- unique(sub("[-0-9.]+.*$", "...", strsplit(ro$warning[i], " | ", fixed = TRUE)[[1]]))
      stats::setNames(m, rep(sprintf("%s %s", ro$series[i], ro$setting[i]), length(m)))
    }))
    warn_tab <- do.call(rbind, lapply(unique(msgs), function(m) {
      data.frame(fits = sum(msgs == m),
                 cases = paste(utils::head(unique(names(msgs)[msgs == m]), 4L), collapse = ", "),
                 warning = substr(m, 1L, 110L), check.names = FALSE)
    }))
    cat(sprintf("\nrobust_auto_arima's warnings (%d fits)\n", sum(ro$warned)))
    print(warn_tab, row.names = FALSE, right = FALSE)
  }

  failures <- failure_table(res)
  if (!is.null(failures)) {
    cat(sprintf("\nfailed fits (%d), scored with the seasonal naive forecast; cases: setting and seed\n",
                sum(failures$fits)))
    print(failures, row.names = FALSE, right = FALSE)
  }
}

statuses <- c(order_tab$status, real_tab$status)
cat(sprintf("\ntargets: %d met, %d not met%s (%.0f s)\n", sum(statuses == "met"),
            sum(statuses == "NOT met"), if (has_robust) "" else ", the rest waiting for robust_auto_arima",
            proc.time()[["elapsed"]] - t_start))
