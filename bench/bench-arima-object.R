# The fit object: how well it tells an additive outlier from a level shift,
# what building it costs, and what spreading many fits over workers gains.

old_width <- options(width = 150)
new_fit <- kelvo:::new_kelvo_arima
no_season <- list(order = c(0, 0, 0))

# 1. AO or LS: one of either planted in the middle of 200 values of a known
# model, the object built with the true coefficients. The size is 6 standard
# deviations of the series the filter sees (the differences, after
# differencing). Reported: how often the planted time is flagged, and how
# often it is then typed right (for a patch: all three flagged, all typed
# AO; after differencing, where only its ends are flagged, its first typed
# AO), and how much of the displacement the cleaned series still has.
typing_case <- function(label, order, coef, size = 6, reps = 200L, n = 200L, at = 100L) {
  ar <- coef[grep("^ar", names(coef))]
  ma <- coef[grep("^ma", names(coef))]
  d <- order[2]
  sd_w <- sqrt(kelvo:::arma_autocovariances(unname(ar), unname(ma), 1, 1L))
  kinds <- c("AO", "AO patch of 3", "LS")
  rates <- sapply(kinds, function(kind) {
    hit <- right <- 0L
    left <- numeric(reps)
    where <- if (kind == "AO patch of 3") at + 0:2 else at
    for (r in seq_len(reps)) {
      w <- as.vector(arima.sim(list(ar = ar, ma = ma), n = n + 50L))[-(1:50)]
      truth <- x <- if (d) cumsum(w) else w
      bump <- size * sd_w * sample(c(-1, 1), 1L)
      moved <- if (kind == "LS") at:n else where
      x[moved] <- x[moved] + bump
      fit <- new_fit(x, order, no_season, FALSE, coef, 1)
      left[r] <- sqrt(mean((as.vector(fit$cleaned) - truth)[moved]^2)) / abs(bump)
      # after differencing only the jumps into and out of a patch are flagged
      row <- match(if (d) at else where, fit$outliers$index)
      if (!anyNA(row)) {
        hit <- hit + 1L
        right <- right + all(fit$outliers$type[row] %in% substr(kind, 1, 2))
      }
    }
    # an integrated model keeps a level shift in its cleaned series
    c(flagged = hit / reps, typed = if (hit) right / hit else NA,
      left = if (d && kind == "LS") NA else mean(left))
  })
  data.frame(model = label, size = size, planted = kinds, flagged = rates["flagged", ],
             typed_right = rates["typed", ], left_after_cleaning = rates["left", ],
             row.names = NULL)
}

set.seed(2024)
models <- list(
  list("AR(1) 0.5", c(1, 0, 0), c(ar1 = 0.5)),
  list("AR(1) 0.9", c(1, 0, 0), c(ar1 = 0.9)),
  list("AR(2) (1, -0.5)", c(2, 0, 0), c(ar1 = 1, ar2 = -0.5)),
  list("ARMA(1, 1) (0.5, 0.4)", c(1, 0, 1), c(ar1 = 0.5, ma1 = 0.4)),
  list("ARIMA(0, 1, 1) 0.4", c(0, 1, 1), c(ma1 = 0.4)),
  list("ARIMA(1, 1, 0) 0.5", c(1, 1, 0), c(ar1 = 0.5))
)
typing <- do.call(rbind, lapply(c(4, 6), function(size) {
  do.call(rbind, lapply(models, function(m) typing_case(m[[1]], m[[2]], m[[3]], size)))
}))
cat("\nAdditive outlier or level shift of 4 or 6 sd at t = 100 of 200 (200 series each, true model)\n")
print(transform(typing, flagged = sprintf("%.0f%%", 100 * flagged),
                typed_right = sprintf("%.0f%%", 100 * typed_right),
                left_after_cleaning = sprintf("%.2f", left_after_cleaning)), row.names = FALSE)
cat("(flagged: all three values of a patch, or after differencing its first; left_after_cleaning:\n",
    " root mean square of cleaned minus true values over the displaced values, as a fraction of\n",
    " the displacement, 1 being no cleaning at all; after differencing a level shift is kept)\n", sep = "")

# 2. The cost of one object (filter pass, outlier table, typing) and of one
# forecast, 1% outliers of 8 innovation sd.
cost <- do.call(rbind, lapply(c(200, 1e4, 1e5), function(n) {
  set.seed(1)
  x <- arima.sim(list(ar = c(0.6, -0.3), ma = 0.4), n)
  k <- sample(n, n / 100)
  x[k] <- x[k] + sample(c(-8, 8), length(k), TRUE)
  air <- ts(cumsum(x), frequency = 12)
  f_ar <- quote(new_fit(x, c(2, 0, 0), no_season, FALSE, c(0.6, -0.3), 1))
  f_arma <- quote(new_fit(x, c(2, 0, 1), no_season, FALSE, c(0.6, -0.3, 0.4), 1))
  f_air <- quote(new_fit(air, c(0, 1, 1), list(order = c(0, 1, 1)), FALSE, c(0.4, -0.6), 1))
  fit_air <- eval(f_air)
  here <- environment()
  data.frame(n = format(n, big.mark = ",", scientific = FALSE),
             `AR(2)` = format_time(median_time(f_ar, 3, env = here)),
             `ARMA(2,1)` = format_time(median_time(f_arma, 3, env = here)),
             airline = format_time(median_time(f_air, 3, env = here)),
             `airline predict(24)` = format_time(median_time(quote(predict(fit_air, 24)), 3, env = here)),
             check.names = FALSE)
}))
cat("\nBuilding the fit object (1% outliers), median time; airline: ARIMA(0,1,1)(0,1,1)[12]\n")
print(cost, row.names = FALSE, right = FALSE)

# 3. Many series: 200 series of 300 values, serial and on two workers.
fitter <- if (exists("robust_arima", asNamespace("kelvo"))) {
  function(x) kelvo::robust_arima(x, order = c(1, 0, 0))
} else {
  function(x) {
    a <- stats::arima(x, order = c(1, 0, 0))
    kelvo:::new_kelvo_arima(x, c(1, 0, 0), list(order = c(0, 0, 0)), TRUE,
                            stats::coef(a), a$sigma2)
  }
}
set.seed(5)
many <- sapply(1:200, function(i) as.vector(arima.sim(list(ar = 0.6), n = 300)))
t_serial <- system.time(serial <- fit_many(many, fitter))[["elapsed"]]
rows <- data.frame(run = "serial", seconds = t_serial, identical = "")
if (.Platform$OS.type != "windows") {
  old <- options(mc.cores = 2)
  t_fork <- system.time(forked <- fit_many(many, fitter, parallel = "multicore"))[["elapsed"]]
  options(old)
  rows <- rbind(rows, data.frame(run = "multicore, 2 cores", seconds = t_fork,
                                 identical = as.character(identical(forked, serial))))
}
if (requireNamespace("future.apply", quietly = TRUE)) {
  oplan <- future::plan(future::multisession, workers = 2)
  t_future <- system.time(fut <- fit_many(many, fitter, parallel = "future"))[["elapsed"]]
  future::plan(oplan)
  rows <- rbind(rows, data.frame(run = "future multisession, 2 workers", seconds = t_future,
                                 identical = as.character(identical(fut, serial))))
}
cat("\nfit_many on 200 series of 300 values (",
    if (exists("robust_arima", asNamespace("kelvo"))) "robust_arima" else "arima coefficients",
    " fitter)\n", sep = "")
rows$seconds <- sprintf("%.2f", rows$seconds)
print(rows, row.names = FALSE, right = FALSE)
options(old_width)
