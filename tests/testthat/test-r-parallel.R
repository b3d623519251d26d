test_that("results computed in parallel equal the serial ones", {
  skip_on_os("windows")
  set.seed(8)
  series <- replicate(12, as.vector(arima.sim(list(ar = 0.5), n = 200)), simplify = FALSE)
  work <- function(x) {
    list(tau = tau_scale(x), wil = wilcoxon_splits(x)$statistic,
         sums = window_sums(x, 7), filt = robust_filter(x, ar = 0.5, sigma2 = 1)$filtered,
         ks = ks_exact_test(x, "pnorm", sd = 1.15)$p.value)
  }
  serial <- lapply(series, work)
  parallel <- parallel::mclapply(series, work, mc.cores = 2)
  expect_identical(parallel, serial)
})
