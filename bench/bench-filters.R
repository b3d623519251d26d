# Robust filters: time per step of filterinit2, filter2 and filter4 on a series
# of 10^5 values, state dimension d = 1, 5, 20, 50, against
#  - "dense": a plain C transcription of the same filters with the two dense
#    d x d products per step (built here with R CMD SHLIB into a temp dir,
#    test-only; it calls kelvo's own smoothpsi3 and scaleTau), whose values
#    are checked to be identical to kelvo's first;
#  - stats::KalmanRun, R's non-robust Kalman filter, on the same AR / ARMA
#    model (black box).
# The O(d^3) contenders are timed on a shorter prefix where a full run would
# take minutes (the `steps` column says how many); every figure is per step.


kelvo_path <- getLoadedDLLs()[["kelvo"]][["path"]]
dcall <- function(name, ...) c_call("bench/dense_filters.c", name, kelvo_path, ...)

set.seed(2024)
n <- 1e5
# A smooth cubic from the identity at k1 = 2 down to 0 at k2 = 3.
psi <- c(solve(rbind(c(1, 2, 4, 8), c(0, 1, 4, 12), c(1, 3, 9, 27), c(0, 1, 6, 27)),
               c(2, 1, 0, 0)), 2, 3)
tau <- c(4.5, 3, 1)
series <- function(m) {
  v <- as.numeric(stats::filter(rnorm(m), 0.5, "recursive"))
  hits <- sample.int(m, m %/% 50)
  v[hits] <- v[hits] + 15
  c(v, numeric(m + 1))
}
y_full <- series(n)
prefix <- function(m) c(y_full[seq_len(m)], numeric(m + 1))
stable <- function(p) {
  phi <- numeric(0)
  for (a in runif(p, -0.6, 0.6)) phi <- c(phi - a * rev(phi), a)
  phi
}

k_filterinit2 <- function(y, m) kcall("filterinit2", y, m$phi, psi[1], psi[2], psi[3], psi[4],
                                      psi[5], psi[6], tau[1], tau[2], tau[3], m$s2)
k_filter2 <- function(y, m) kcall("filter2", y, m$alpha, m$sigma, m$phi, psi[1], psi[2],
                                  psi[3], psi[4], psi[5], psi[6], tau[1], tau[2], tau[3], m$gamma)
k_filter4 <- function(y, m) kcall("filter4", y, m$phi, m$theta, m$s2, psi[1], psi[2],
                                  psi[3], psi[4], psi[5], psi[6], tau[1], tau[2], tau[3], m$gamma)
d_filterinit2 <- function(y, m) dcall("dense_filterinit2", y, m$phi, psi, tau, m$s2)
d_filter2 <- function(y, m) dcall("dense_filter2", y, m$alpha, m$sigma, m$phi, psi, tau, m$gamma)
d_filter4 <- function(y, m) dcall("dense_filter4", y, m$phi, m$theta, m$s2, psi, tau, m$gamma)

models <- list()
models[["filterinit2 d=1"]] <- list(name = "filterinit2", d = 1, phi = 0.5, s2 = 1.2,
                                    ar = 0.5, ma = numeric(0))
for (d in c(1, 5, 20, 50)) {
  ar <- stable(d - 1)
  alpha <- runif(1, -0.5, 0.5)
  f0 <- c(ar - rev(ar) * alpha, alpha)
  models[[sprintf("filter2 d=%d", d)]] <-
    list(name = "filter2", d = d, alpha = alpha, sigma = 1.1, phi = ar,
         gamma = 1.5 * 0.6^(0:(d - 1)), ar = f0, ma = numeric(0))
  phi <- stable(d)
  theta <- stable(min(d - 1, 3))
  models[[sprintf("filter4 d=%d", d)]] <-
    list(name = "filter4", d = d, phi = phi, theta = theta, s2 = 1.2,
         gamma = 1.5 * 0.6^(0:(d - 1)), ar = phi, ma = -theta)
}

# Steps timed for the O(d^3) contenders.
dense_steps <- function(d) if (d >= 50) 2000 else if (d >= 20) 20000 else n
kalman_steps <- function(d) if (d >= 50) 10000 else n

rows <- list()
for (key in names(models)) {
  m <- models[[key]]
  kf <- get(paste0("k_", m$name))
  df <- get(paste0("d_", m$name))
  # the two must agree bit for bit before their times mean anything
  yc <- prefix(min(n, dense_steps(m$d)))
  if (!identical(writeBin(kf(yc, m), raw()), writeBin(df(yc, m), raw())))
    stop(key, ": kelvo and the dense transcription disagree")
  yd <- prefix(dense_steps(m$d))
  yk <- y_full[seq_len(kalman_steps(m$d))]
  mod <- stats::makeARIMA(phi = m$ar, theta = m$ma, Delta = numeric(0))
  here <- environment()
  tk <- median_time(quote(kf(y_full, m)), env = here) / n
  td <- median_time(quote(df(yd, m)), min_iterations = 3, env = here) / dense_steps(m$d)
  tr <- median_time(quote(stats::KalmanRun(yk, mod)), min_iterations = 3, env = here) /
    kalman_steps(m$d)
  rows[[key]] <- data.frame(
    filter = m$name, d = m$d,
    kelvo = sprintf("%.3f us", 1e6 * tk),
    dense = sprintf("%.3f us", 1e6 * td),
    KalmanRun = sprintf("%.3f us", 1e6 * tr),
    "dense/kelvo" = sprintf("%.1fx", td / tk),
    "KalmanRun/kelvo" = sprintf("%.1fx", tr / tk),
    "steps dense, KalmanRun" = sprintf("%d, %d", dense_steps(m$d), kalman_steps(m$d)),
    check.names = FALSE)
}
cat("\nRobust filters, time per step (series of 10^5 values; ratio > 1: kelvo faster)\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
