# Robust ARIMA fits against the classical fit and two robust recipes, on
# simulated series of 200 values with known coefficients: clean, with
# isolated additive outliers, and with outliers in patches of three. Prints
# the root mean squared error of the coefficients (the mean excluded: every
# contender estimates it, none is judged on it) and the fitting times, then
# says whether each target is met:
#   - with outliers, kelvo's error is no larger than every peer's;
#   - on clean series it is within 1.25 times that of arima;
#   - kelvo's total fitting time is no longer than tsclean followed by arima.
# KELVO_BENCH_REPS sets the series per cell (default 200), KELVO_BENCH_CORES
# the worker processes (default 2).

reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "200"))
cores <- as.integer(Sys.getenv("KELVO_BENCH_CORES", "2"))
have_forecast <- requireNamespace("forecast", quietly = TRUE)
have_robustbase <- requireNamespace("robustbase", quietly = TRUE)

models <- list(
  "AR(1) 0.5" = list(order = c(1, 0, 0), model = list(ar = 0.5)),
  "AR(1) 0.9" = list(order = c(1, 0, 0), model = list(ar = 0.9)),
  "AR(2) 1, -0.5" = list(order = c(2, 0, 0), model = list(ar = c(1, -0.5))),
  "ARMA(1,1) 0.5, 0.4" = list(order = c(1, 0, 1), model = list(ar = 0.5, ma = 0.4)))

# Additive outliers of 6 marginal standard deviations with random signs: 10
# isolated ones (5%), or 5 patches of three sharing a sign (7.5%), placed
# so that patches neither touch nor overlap.
contaminate <- function(x, kind) {
  n <- length(x)
  size <- 6 * sqrt(marginal_variance(x))
  if (kind == "clean") return(x)
  if (kind == "isolated") {
    at <- sort(sample(seq(2, n - 1, by = 3), 10))
    x[at] <- x[at] + size * sample(c(-1, 1), 10, replace = TRUE)
  } else {
    starts <- sort(sample(seq(2, n - 3, by = 8), 5))
    for (s in starts) x[s:(s + 2)] <- x[s:(s + 2)] + size * sample(c(-1, 1), 1)
  }
  x
}

marginal_variance <- function(x) attr(x, "marginal")

simulate <- function(design, n = 200) {
  x <- as.vector(arima.sim(design$model, n = n))
  psi <- c(1, ARMAtoMA(design$model$ar, design$model$ma, 2000))
  structure(x, marginal = sum(psi^2))
}

# The estimate of each contender: the ARMA coefficients only, or NA when the
# fit fails; and its elapsed time.
timed <- function(expr) {
  t0 <- Sys.time()
  value <- tryCatch(suppressWarnings(expr), error = function(e) NULL)
  list(value = value, time = as.numeric(Sys.time() - t0, units = "secs"))
}

arma_part <- function(coef, k) if (is.null(coef)) rep(NA_real_, k) else unname(coef[seq_len(k)])

lag_matrix_fit <- function(y, p) {
  n <- length(y)
  X <- sapply(seq_len(p), function(j) y[(p + 1 - j):(n - j)])
  d <- data.frame(y = y[(p + 1):n], X)
  fit <- robustbase::lmrob(y ~ ., data = d, control = robustbase::lmrob.control(max.it = 200))
  unname(coef(fit)[-1])
}

one_series <- function(design, kind) {
  x <- simulate(design)
  y <- contaminate(x, kind)
  attr(y, "marginal") <- NULL
  k <- length(unlist(design$model))
  order <- design$order
  kel <- timed(robust_arima(y, order)$coef)
  ari <- timed(coef(arima(y, order)))
  out <- list(kelvo = kel, arima = ari)
  if (have_forecast) {
    out$tsclean <- timed(coef(arima(forecast::tsclean(ts(y)), order)))
  }
  if (have_robustbase && order[3] == 0) {
    out$lmrob <- timed(lag_matrix_fit(y, order[1]))
  }
  lapply(out, function(o) list(est = arma_part(o$value, k), time = o$time))
}

truth_of <- function(design) unlist(design$model, use.names = FALSE)

contenders <- c("kelvo", "arima", "tsclean", "lmrob")
labels <- c(kelvo = "kelvo", arima = "arima", tsclean = "tsclean+arima",
            lmrob = "lmrob lags")

run_cell <- function(name, kind, seed) {
  design <- models[[name]]
  set.seed(seed)
  seeds <- sample.int(.Machine$integer.max, reps)
  res <- parallel::mclapply(seeds, function(s) { set.seed(s); one_series(design, kind) },
                            mc.cores = cores, mc.set.seed = FALSE)
  truth <- truth_of(design)
  row <- data.frame(model = name, outliers = kind)
  sq <- list()  # squared error of each series, by contender
  for (cn in contenders) {
    est <- lapply(res, function(r) r[[cn]]$est)
    if (all(vapply(est, is.null, NA))) {
      row[[paste0("rmse_", cn)]] <- NA_real_
      row[[paste0("fail_", cn)]] <- NA_integer_
      row[[paste0("time_", cn)]] <- NA_real_
      next
    }
    m <- do.call(rbind, est)
    ok <- stats::complete.cases(m)
    err <- sweep(m[ok, , drop = FALSE], 2, truth)
    row[[paste0("rmse_", cn)]] <- sqrt(mean(err^2))
    sq[[cn]] <- ifelse(ok, rowMeans(sweep(m, 2, truth)^2), NA)
    row[[paste0("fail_", cn)]] <- sum(!ok)
    row[[paste0("time_", cn)]] <- sum(vapply(res, function(r) r[[cn]]$time, 0))
  }
  # The Monte Carlo error of the comparison with the best peer: the paired
  # difference of squared errors over the same series, in standard errors
  # (negative: kelvo better).
  peers <- intersect(setdiff(contenders, "kelvo"), names(sq))
  best <- peers[which.min(vapply(peers, function(cn) row[[paste0("rmse_", cn)]], 0))]
  dsq <- sq$kelvo - sq[[best]]
  row$z_best <- mean(dsq, na.rm = TRUE) / (stats::sd(dsq, na.rm = TRUE) / sqrt(sum(!is.na(dsq))))
  row
}

cat(sprintf("robust ARIMA fits: %d series of 200 values per cell, %d worker processes\n",
            reps, cores))
kinds <- c("clean", "isolated", "patches")
rows <- list()
seed <- 20240
for (name in names(models)) for (kind in kinds) {
  seed <- seed + 1
  rows[[length(rows) + 1L]] <- run_cell(name, kind, seed)
}
tab <- do.call(rbind, rows)

fmt <- function(v, digits = 3) ifelse(is.na(v), "-", formatC(v, digits = digits, format = "f"))
shown <- data.frame(model = tab$model, outliers = tab$outliers)
for (cn in contenders) shown[[labels[[cn]]]] <- fmt(tab[[paste0("rmse_", cn)]], 4)
peers <- setdiff(contenders, "kelvo")
best_peer <- apply(tab[paste0("rmse_", peers)], 1, min, na.rm = TRUE)
shown[["kelvo / best peer"]] <- fmt(tab$rmse_kelvo / best_peer, 3)
shown[["kelvo / arima"]] <- fmt(tab$rmse_kelvo / tab$rmse_arima, 3)
shown[["z vs best"]] <- fmt(tab$z_best, 1)
cat("\nRMSE of the ARMA coefficients (z vs best: the paired difference of squared errors",
    "\nbetween kelvo and the best peer over the same series, in Monte Carlo standard errors)\n")
print(shown, row.names = FALSE, right = FALSE)

fails <- colSums(tab[paste0("fail_", contenders)], na.rm = TRUE)
if (any(fails > 0)) {
  cat("\nfailed fits (left out of the RMSE):",
      paste(labels[contenders], fails, sep = " ", collapse = ", "), "\n")
}

times <- data.frame(model = tab$model, outliers = tab$outliers)
for (cn in contenders) times[[labels[[cn]]]] <- fmt(1e3 * tab[[paste0("time_", cn)]] / reps, 2)
cat("\nmean fitting time per series (ms)\n")
print(times, row.names = FALSE, right = FALSE)

total <- vapply(contenders, function(cn) sum(tab[[paste0("time_", cn)]], na.rm = TRUE), 0)
cat(sprintf("\ntotal fitting time: kelvo %.2f s, arima %.2f s, tsclean + arima %.2f s, lmrob %.2f s (AR cells only)\n",
            total[["kelvo"]], total[["arima"]], total[["tsclean"]], total[["lmrob"]]))

dirty <- tab$outliers != "clean"
verdict <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
cat("\ntargets\n")
cat(sprintf("  with outliers, RMSE no larger than every peer's: %s (worst kelvo / best peer %.3f)\n",
            verdict(all(tab$rmse_kelvo[dirty] <= best_peer[dirty])),
            max(tab$rmse_kelvo[dirty] / best_peer[dirty])))
missed <- which(dirty & tab$rmse_kelvo > best_peer)
for (i in missed) {
  cat(sprintf("    missed in %s, %s: ratio %.3f, %.1f Monte Carlo standard errors%s\n",
              tab$model[i], tab$outliers[i], tab$rmse_kelvo[i] / best_peer[i], tab$z_best[i],
              if (abs(tab$z_best[i]) < 2) " (a tie within the simulation's error)" else ""))
}
cat(sprintf("  clean, RMSE within 1.25x of arima's: %s (worst ratio %.3f)\n",
            verdict(all(tab$rmse_kelvo[!dirty] <= 1.25 * tab$rmse_arima[!dirty])),
            max(tab$rmse_kelvo[!dirty] / tab$rmse_arima[!dirty])))
if (have_forecast) {
  cat(sprintf("  total time no longer than tsclean + arima: %s (%.2f s against %.2f s)\n",
              verdict(total[["kelvo"]] <= total[["tsclean"]]), total[["kelvo"]],
              total[["tsclean"]]))
}

# Order selection: robust_ar against stats::ar (AIC) on AR(2) series, clean
# and with isolated outliers; how often each picks the true order 2.
orders <- parallel::mclapply(seq_len(reps), function(i) {
  set.seed(7000 + i)
  design <- models[["AR(2) 1, -0.5"]]
  x <- simulate(design)
  y <- contaminate(x, "isolated")
  attr(x, "marginal") <- attr(y, "marginal") <- NULL
  fx <- robust_ar(x)
  fy <- robust_ar(y)
  c(clean_bic = fx$order[1], clean_aic = unname(which.min(fx$aic)) - 1, clean_ar = ar(x)$order,
    dirty_bic = fy$order[1], dirty_aic = unname(which.min(fy$aic)) - 1, dirty_ar = ar(y)$order)
}, mc.cores = cores)
hits <- colMeans(do.call(rbind, orders) == 2)
cat(sprintf("\norder selection, AR(2), %d series: share choosing order 2\n", reps))
print(data.frame(series = c("clean", "isolated outliers"),
                 "robust_ar (robust BIC)" = fmt(hits[c("clean_bic", "dirty_bic")], 2),
                 "robust AIC" = fmt(hits[c("clean_aic", "dirty_aic")], 2),
                 "stats::ar (AIC)" = fmt(hits[c("clean_ar", "dirty_ar")], 2),
                 check.names = FALSE), row.names = FALSE, right = FALSE)
