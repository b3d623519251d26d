# The change-point analysis as a user meets it: the size of the long-run
# variance estimates the default was chosen from, the size and power of the
# defaults of change_test and change_points against strucchange's OLS-CUSUM
# test, the coverage of the interval for the change time, what they find in
# real series, and their speed on long series.
#
# KELVO_BENCH_REPS sets the series per cell (default 2000), KELVO_BENCH_CORES
# the cores the simulations use (default 4, at most 4).

library(parallel)
cores <- max(1L, min(4L, as.integer(Sys.getenv("KELVO_BENCH_CORES", "4"))))
reps <- as.integer(Sys.getenv("KELVO_BENCH_REPS", "2000"))
have_sc <- requireNamespace("strucchange", quietly = TRUE)

# AR(1) noise with unit-variance innovations (normal, or t(3) scaled), after
# a burn-in of 100 values.
innovations <- list(normal = function(n) rnorm(n), "t(3)" = function(n) rt(n, 3) / sqrt(3))
ar_noise <- function(n, phi, innov) {
  e <- innovations[[innov]](n + 100)
  as.vector(stats::filter(e, phi, "recursive"))[-(1:100)]
}

# Each cell of a table: `reps` series, seeded by their number, on `cores`
# forked processes; `f` returns a logical or numeric vector per series.
simulate <- function(f) {
  chunks <- split(seq_len(reps), cut(seq_len(reps), cores, labels = FALSE))
  rows <- mclapply(chunks, function(seeds) {
    lapply(seeds, function(s) {
      set.seed(s)
      f()
    })
  }, mc.cores = cores, mc.set.seed = FALSE)
  failed <- vapply(rows, inherits, NA, what = "try-error")
  if (any(failed)) stop("a simulation worker failed: ", rows[failed][[1]])
  do.call(rbind, unlist(rows, recursive = FALSE))
}

percent <- function(x) setNames(sprintf("%.1f%%", 100 * x), names(x))
grid <- expand.grid(n = c(30L, 50L, 100L, 200L, 500L), phi = c(0, 0.5, 0.8, 0.9),
                    innovations = names(innovations), stringsAsFactors = FALSE)

# --- the candidates for the long-run variance ---------------------------------
# All on the same rank CUSUM statistic and the same boundary-corrected tail,
# but the self-normalized one, which has its own limit.
siegmund <- 0.5825971579390106
upper_tail <- function(t, n) pkolmogorov_limit(t + siegmund / sqrt(n), lower.tail = FALSE)
qs_kernel <- function(x) {
  r <- 6 * pi * x / 5
  25 / (12 * pi^2 * x^2) * (sin(r) / r - cos(r))
}
lag_one <- function(e) sum(e[-1] * e[-length(e)]) / sum(e^2)
candidates <- function(x) {
  n <- length(x)
  e <- rank(x) - (n + 1) / 2
  s <- cumsum(e)[-n]
  k <- which.max(abs(s))
  seg <- e
  seg[1:k] <- e[1:k] - mean(e[1:k])
  seg[-(1:k)] <- e[-(1:k)] - mean(e[-(1:k)])
  rho <- lag_one(seg)
  autocov <- function(u, h) sum(u[(h + 1):length(u)] * u[1:(length(u) - h)]) / length(u)
  # Bartlett with Andrews' (1991) AR(1) bandwidth
  a <- min(max(rho, -0.9), 0.9)
  b <- max(1, min(1.1447 * (4 * a^2 / ((1 - a)^2 * (1 + a)^2) * n)^(1 / 3), n - 1))
  lags <- seq_len(ceiling(b) - 1L)
  bartlett <- max(autocov(e, 0) + 2 * sum((1 - lags / b) * vapply(lags, autocov, 0, u = e)), 0)
  # Andrews and Monahan (1992): AR(1) prewhitening, quadratic-spectral
  # kernel on the residuals with Andrews' bandwidth, recoloured
  p <- min(max(rho, -0.97), 0.97)
  u <- e[-1] - p * e[-n]
  ru <- min(max(lag_one(u), -0.97), 0.97)
  bw <- 1.3221 * (4 * ru^2 / (1 - ru)^4 * length(u))^(1 / 5)
  h <- seq_len(min(length(u) - 1L, 200L))
  w <- if (bw > 0) qs_kernel(h / bw) else 0 * h
  pw <- max(autocov(u, 0) + 2 * sum(w * vapply(h, autocov, 0, u = u)), 0) / (1 - p)^2
  stat <- max(abs(s))
  # Shao and Zhang (2010): self-normalized, 5% critical value 40.1
  S <- cumsum(e)
  j <- seq_len(n - 1L)
  cs2 <- cumsum(S^2)[j]
  ctS <- cumsum(seq_len(n) * S)[j]
  ct2 <- cumsum(as.double(seq_len(n))^2)[j]
  left <- cs2 - 2 * (S[j] / j) * ctS + (S[j] / j)^2 * ct2
  Q <- rev(cumsum(rev(e)))          # Q[t] = e_t + ... + e_n
  m <- n - j
  rq2 <- rev(cumsum(rev(Q^2)))      # sum over t >= k of Q_t^2
  rjq <- rev(cumsum(rev((n - seq_len(n) + 1) * Q)))
  rj2 <- cumsum(as.double(seq_len(n))^2)
  right <- rq2[j + 1] - 2 * (Q[j + 1] / m) * rjq[j + 1] + (Q[j + 1] / m)^2 * rj2[m]
  sn <- max(S[j]^2 * n / (left + right))
  c(bartlett = upper_tail(stat / sqrt(n * bartlett), n) < 0.05,
    "prewhitened QS" = upper_tail(stat / sqrt(n * pw), n) < 0.05,
    "self-normalized" = sn > 40.1,
    "AR(1), corrected (default)" = change_test(x)$p.value < 0.05)
}

cat(sprintf(paste0(
  "\nLong-run variance of the ranks: size at 5%% of the Wilcoxon change test, no change,\n",
  "AR(1) noise, %d series a cell (Monte Carlo se about %.1f%%)\n"), reps, 100 * sqrt(0.05 * 0.95 / reps)))
cat("(targets: 3-7% for phi <= 0.8 and n >= 50; 2-9% at n = 30 and for phi = 0.9)\n")
cand <- NULL
for (i in seq_len(nrow(grid))) {
  g <- grid[i, ]
  r <- simulate(function() candidates(ar_noise(g$n, g$phi, g$innovations)))
  cand <- rbind(cand, cbind(g, as.data.frame(as.list(percent(colMeans(r))), check.names = FALSE)))
}
print(cand, row.names = FALSE, right = FALSE)

# --- the defaults: size --------------------------------------------------------
cat(sprintf("\nSize at 5%% of the defaults, no change, AR(1) noise, %d series a cell;\n", reps))
cat("change_points: share of series with any change reported\n")
size <- NULL
for (i in seq_len(nrow(grid))) {
  g <- grid[i, ]
  r <- simulate(function() {
    x <- ar_noise(g$n, g$phi, g$innovations)
    c(change_test(x)$p.value < 0.05,
      change_test(x, method = "hodges-lehmann")$p.value < 0.05,
      nrow(change_points(x)$changes) > 0,
      change_test(x, dependence = "none")$p.value < 0.05)
  })
  m <- percent(colMeans(r))
  size <- rbind(size, cbind(g, data.frame("change_test, wilcoxon" = m[1],
                                          "change_test, hodges-lehmann" = m[2],
                                          "change_points" = m[3],
                                          "wilcoxon, dependence = \"none\"" = m[4],
                                          check.names = FALSE)))
}
print(size, row.names = FALSE, right = FALSE)

# --- power ----------------------------------------------------------------------
n <- 200L
noises <- list(
  "AR(1) 0.5, normal" = function(n) ar_noise(n, 0.5, "normal"),
  "AR(1) 0.5, t(3)" = function(n) ar_noise(n, 0.5, "t(3)"),
  "t(3)" = function(n) rt(n, 3) / sqrt(3),
  # 10% of the values with five times the scale, scaled to unit sd
  "contaminated normal" = function(n) {
    z <- rnorm(n)
    wild <- runif(n) < 0.1
    z[wild] <- 5 * z[wild]
    z / sqrt(0.9 + 0.1 * 25)
  },
  "normal" = function(n) rnorm(n))
cat(sprintf(paste0("\nPower at 5%%, a shift of 1 innovation sd after %d of %d values, %d series a cell;\n",
                   "coverage of the 95%% interval for the change time; the change placed within 5\n"),
            n / 2, n, reps))
cat("(targets: power at least 80% under AR(1) 0.5, at least OLS-CUSUM's under independent noise;\n")
cat(" coverage 93-97% for independent and AR(1) 0.5 noise)\n")
power <- NULL
for (g in names(noises)) {
  r <- simulate(function() {
    x <- noises[[g]](n) + (seq_len(n) > n / 2)
    w <- change_test(x)
    h <- change_test(x, method = "hodges-lehmann")
    cp <- change_points(x)
    cusum <- if (have_sc) {
      strucchange::sctest(strucchange::efp(x ~ 1, type = "OLS-CUSUM"))$p.value < 0.05
    } else NA
    c(w$p.value < 0.05, h$p.value < 0.05, nrow(cp$changes) > 0, cusum,
      w$split.int[1] <= n / 2 && n / 2 <= w$split.int[2], diff(w$split.int) + 1,
      abs(w$split - n / 2) <= 5)
  })
  m <- colMeans(r)
  power <- rbind(power, data.frame(
    noise = g, "wilcoxon" = percent(m[1]), "hodges-lehmann" = percent(m[2]),
    "change_points" = percent(m[3]),
    "OLS-CUSUM" = if (have_sc) percent(m[4]) else "skipped",
    "interval covers" = percent(m[5]), "median width" = median(r[, 6]),
    "within 5" = percent(m[7]), check.names = FALSE))
}
print(power, row.names = FALSE, right = FALSE)
if (!have_sc) cat("(strucchange not installed: OLS-CUSUM skipped)\n")

# --- real series -------------------------------------------------------------------
cat("\nReal series: what the defaults find (strucchange's least-squares breakpoints and\n")
cat("their 95% intervals beside them, for one break in the mean)\n")
real <- list("Nile" = Nile, "log Seatbelts drivers" = log(Seatbelts[, "drivers"]),
             "Seatbelts front" = Seatbelts[, "front"], "LakeHuron" = LakeHuron,
             "log UKgas" = log(UKgas))
rows <- NULL
for (nm in names(real)) {
  x <- real[[nm]]
  ct <- change_test(x)
  cp <- change_points(x)
  ls <- if (have_sc) {
    bp <- strucchange::breakpoints(x ~ 1, breaks = 1)
    ci <- confint(bp)$confint
    tt <- kelvo:::time_labels(x, ci)
    sprintf("%s (%s to %s)", tt[2], tt[1], tt[3])
  } else "skipped"
  rows <- rbind(rows, data.frame(
    series = nm, season = if (is.null(ct$season)) 1L else length(ct$season),
    "change_test" = sprintf("after %s (%s), p = %.2g", ct$time.label, ct$time.int.label, ct$p.value),
    "change_points" = if (nrow(cp$changes)) paste(cp$changes$label, collapse = ", ") else "none",
    "strucchange, 1 break" = ls, check.names = FALSE))
}
print(rows, row.names = FALSE, right = FALSE)

# --- speed ---------------------------------------------------------------------
set.seed(7)
one <- c(rnorm(5e5), rnorm(5e5, 0.2))
five <- rnorm(1e6) + rep(c(0, 1, 0.3, -0.5, 0.5, -0.2), c(rep(166667, 5), 166665))
cat("\nspeed on 10^6 values (targets: change_test under 0.5 s, change_points with 5 changes under 2 s)\n")
speed <- data.frame(
  call = c("change_test(x), one shift of 0.2 sd", "change_test(x, dependence = \"hac\")",
           "change_points(x), 5 changes"),
  median = c(format_time(median_time(quote(change_test(one)), env = environment())),
             format_time(median_time(quote(change_test(one, dependence = "hac")), env = environment())),
             format_time(median_time(quote(change_points(five)), env = environment()))))
print(speed, row.names = FALSE, right = FALSE)
cp <- change_points(five)
cat("change_points found changes after", paste(cp$changes$after, collapse = ", "),
    "(true: 166667, 333334, 500001, 666668, 833335)\n")

# --- hl_splits: time and memory at its limit --------------------------------
s3000 <- c(rnorm(1500), rnorm(1500, 1))
m <- bench::mark(hl_splits(s3000), iterations = 3, check = FALSE, filter_gc = FALSE)
cat(sprintf("\nhl_splits at its limit of 3000 values: %s, %s allocated by R\n",
            format_time(as.numeric(m$median)), format(m$mem_alloc, units = "MB")))
