# The change-point analysis as a user meets it: size and power of
# change_test against strucchange's OLS-CUSUM test, how close the estimated
# change is to the truth, and the speed of change_test and change_points on
# long series. The simulations run on several cores (parallel::mclapply).

library(parallel)
cores <- max(1L, min(10L, detectCores() - 2L))
reps <- 1000L
n <- 200L

noises <- list(
  "normal" = function(n) rnorm(n),
  "t(3)" = function(n) rt(n, 3) / sqrt(3),
  # 10% of the values with five times the scale, scaled to unit sd
  "contaminated normal" = function(n) {
    z <- rnorm(n)
    wild <- runif(n) < 0.1
    z[wild] <- 5 * z[wild]
    z / sqrt(0.9 + 0.1 * 25)
  },
  "AR(1) 0.5" = function(n) as.vector(arima.sim(list(ar = 0.5), n))
)

simulate <- function(f) do.call(rbind, mclapply(seq_len(reps), function(s) {
  set.seed(s)
  f()
}, mc.cores = cores, mc.set.seed = FALSE))

# --- size --------------------------------------------------------------------
cat(sprintf("\nchange_test: size at the 5%% level, no change, %d series of %d values\n", reps, n))
cat("(targets: 3-6.5% for independent noise, 2.5-8% for AR(1) 0.5 with \"auto\" or \"hac\")\n")
size <- NULL
for (g in names(noises)) {
  r <- simulate(function() {
    x <- noises[[g]](n)
    c(vapply(c("none", "auto", "hac"), function(d) change_test(x, dependence = d)$p.value < 0.05, NA),
      change_test(x, method = "hodges-lehmann")$p.value < 0.05)
  })
  rates <- sprintf("%.1f%%", 100 * colMeans(r))
  size <- rbind(size, data.frame(noise = g, "wilcoxon, none" = rates[1],
                                 "wilcoxon, auto" = rates[2], "wilcoxon, hac" = rates[3],
                                 "hodges-lehmann, auto" = rates[4], check.names = FALSE))
}
print(size, row.names = FALSE, right = FALSE)

# --- power and location ------------------------------------------------------
cat(sprintf("\nchange_test: power at the 5%% level and location, a shift at %d of %d values,\n", n / 2, n))
cat(sprintf("%d series each; shift in noise standard deviations; location: change within 5 of the truth\n", reps))
have_sc <- requireNamespace("strucchange", quietly = TRUE)
power <- NULL
for (g in c("t(3)", "contaminated normal")) for (shift in c(0.5, 1)) {
  r <- simulate(function() {
    x <- noises[[g]](n) + shift * (seq_len(n) > n / 2)
    w <- change_test(x)
    h <- change_test(x, method = "hodges-lehmann")
    cusum <- if (have_sc) {
      strucchange::sctest(strucchange::efp(x ~ 1, type = "OLS-CUSUM"))$p.value < 0.05
    } else NA
    c(w$p.value < 0.05, h$p.value < 0.05, cusum, abs(w$parameter - n / 2) <= 5)
  })
  m <- colMeans(r)
  power <- rbind(power, data.frame(
    noise = g, shift = shift,
    "wilcoxon" = sprintf("%.1f%%", 100 * m[1]), "hodges-lehmann" = sprintf("%.1f%%", 100 * m[2]),
    "OLS-CUSUM" = if (have_sc) sprintf("%.1f%%", 100 * m[3]) else "skipped",
    "location within 5" = sprintf("%.1f%%", 100 * m[4]), check.names = FALSE))
}
print(power, row.names = FALSE, right = FALSE)
if (!have_sc) cat("(strucchange not installed: OLS-CUSUM skipped)\n")

# --- speed ---------------------------------------------------------------------
set.seed(7)
one <- c(rnorm(5e4), rnorm(5e4, 0.2))
few <- rnorm(1e5) + rep(c(0, 1, 0.3, -0.5, 0.5), each = 2e4)
cat("\nspeed on 10^5 values\n")
speed <- data.frame(
  call = c("change_test(x), one shift of 0.2 sd", "change_test(x, dependence = \"hac\")",
           "change_points(x), 4 changes"),
  median = c(format_time(median_time(quote(change_test(one)), env = environment())),
             format_time(median_time(quote(change_test(one, dependence = "hac")), env = environment())),
             format_time(median_time(quote(change_points(few)), env = environment()))))
print(speed, row.names = FALSE, right = FALSE)
cp <- change_points(few)
cat("change_points found changes after", paste(cp$changes$after, collapse = ", "),
    "(true: 20000, 40000, 60000, 80000)\n")

# --- hl_splits: time and memory at its limit --------------------------------
s3000 <- c(rnorm(1500), rnorm(1500, 1))
m <- bench::mark(hl_splits(s3000), iterations = 3, check = FALSE, filter_gc = FALSE)
cat(sprintf("\nhl_splits at its limit of 3000 values: %s, %s allocated by R\n",
            format_time(as.numeric(m$median)), format(m$mem_alloc, units = "MB")))
