test_that("robust_filter calls the right recursion with the model's layout", {
  set.seed(5)
  x <- as.vector(arima.sim(list(ar = 0.6), n = 60))
  a <- psi_coefficients(2, 3)
  cons <- tau_consistency(3)
  g <- 1 / (1 - 0.36)
  f <- robust_filter(x, ar = 0.6, sigma2 = 1, gamma = g)
  raw <- kcall("filterinit2", c(x, numeric(61)), 0.6, a[[1]], a[[2]], a[[3]], a[[4]],
               2, 3, 4.5, 3, cons, g)
  expect_bits(f$filtered, raw[1:60])
  expect_bits(f$scale, raw[61])
  expect_bits(f$residuals, raw[62:121])
  expect_equal(robust_filter(x, ar = 0.6, sigma2 = 1)$filtered, f$filtered, tolerance = 1e-12)
  # AR(2) through the recursion that extends AR(1) by one coefficient
  ar <- c(0.5, -0.3)
  x2 <- as.vector(arima.sim(list(ar = ar), n = 80))
  f2 <- robust_filter(x2, ar = ar, sigma2 = 2)
  f4 <- robust_filter(x2, ar = ar, ma = 0, sigma2 = 2)   # same model by the ARMA recursion
  expect_equal(f2$filtered, f4$filtered, tolerance = 1e-9)
  expect_equal(f2$residuals, f4$residuals, tolerance = 1e-9)
})

test_that("the default autocovariances are the model's", {
  g <- kelvo:::arma_autocovariances(c(0.5, -0.3), 0.4, 1.7, 4)
  # against a long simulation-free truncation of the MA(infinity) weights
  w <- c(1, ARMAtoMA(c(0.5, -0.3), 0.4, 2000))
  want <- sapply(0:3, function(k) 1.7 * sum(w[1:(length(w) - k)] * w[(1 + k):length(w)]))
  expect_equal(g, want, tolerance = 1e-10)
})

test_that("robust_filter flags and cleans planted outliers", {
  set.seed(11)
  x <- arima.sim(list(ar = 0.7), n = 300)
  x[c(60, 200)] <- x[c(60, 200)] + c(12, -12)
  f <- robust_filter(x, ar = 0.7, sigma2 = 1)
  expect_true(all(c(60, 200) %in% which(f$outliers)))
  expect_true(mean(f$outliers) < 0.1)
  expect_true(abs(f$filtered[60] - x[60]) > 8)
  expect_s3_class(f$filtered, "ts")
  expect_output(print(f), "Robust AR\\(1\\) filter of 300 values")
  expect_output(print(summary(f)), "observations changed by the filter")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(f))
})

test_that("robust_filter rejects what it cannot use", {
  expect_error(robust_filter(c(1, NA, 2), ar = 0.5, sigma2 = 1), "`x` must be a numeric vector without NA")
  expect_error(robust_filter(1:5, ar = 1.2, sigma2 = 1), "`ar` must be the coefficients of a stationary model")
  expect_error(robust_filter(1:5, ar = 0.5, sigma2 = -1), "`sigma2` must be a single number in \\(0, Inf\\)")
  expect_error(robust_filter(1:5, ar = 0.5), "sigma2")
  expect_error(robust_filter(1:5, sigma2 = 1), "`ar` must be at least one coefficient")
  expect_error(robust_filter(1:5, ar = c(0.2, 0.1), sigma2 = 1, gamma = 1), "`gamma` must be a numeric vector of at least 2")
})
