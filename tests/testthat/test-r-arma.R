# The ARMA algebra on worked cases whose values are exact in binary.

arma <- function(name) get(name, asNamespace("kelvo"))

test_that("step-up and step-down are inverse, and the step-down knows stationarity", {
  # phi1 = a1 - a2 a1, phi2 = a2
  expect_identical(arma("pacf_to_coef")(c(0.5, 0.25)), c(0.375, 0.25))
  expect_identical(arma("coef_to_pacf")(c(0.375, 0.25)), c(0.5, 0.25))
  expect_identical(arma("dl_step_down")(c(0.375, 0.25)), 0.5)
  expect_null(arma("coef_to_pacf")(1.25))
  expect_null(arma("coef_to_pacf")(c(0.5, 1)))            # a unit root
  expect_null(arma("coef_to_pacf")(c(0.5, NaN)))
  # AR(1) autocorrelations 1, a; AR(2) from Yule-Walker: rho1 = phi1 / (1 - phi2)
  expect_identical(arma("acf_of_pacf")(0.5), c(1, 0.5))
  expect_equal(arma("acf_of_pacf")(c(0.5, 0.25))[2], 0.375 / 0.75)
})

test_that("polynomials: products, seasonal expansion, differencing", {
  expect_identical(arma("poly_mul")(c(1, -0.5), c(1, 0.25)), c(1, -0.25, -0.125))
  expect_identical(arma("difference_polynomial")(1, 1, 4), c(1, -1, 0, 0, -1, 1))
  expect_identical(arma("differencing_coefficients")(2, 0, 1), c(2, -1))
  e <- arma("expand_arima")(c(ar1 = 0.5, sar1 = 0.25, ma1 = 0.5, sma1 = -0.5),
                            c(1, 0, 1), list(order = c(1, 0, 1), period = 2))
  expect_identical(e$ar, c(0.5, 0.25, -0.125))             # (1 - .5B)(1 - .25B^2)
  expect_identical(e$ma, c(0.5, -0.5, -0.25))              # (1 + .5B)(1 - .5B^2)
  expect_identical(arma("trim_zeros")(c(1, 0, 2, 0, 0)), c(1, 0, 2))
})

test_that("MA(infinity) and AR(infinity) weights, and roots", {
  # x = e + 0.5 e_1: psi = 0.5, then 0; e = x - 0.5 e_1 gives pi_j = -(-0.5)^j
  expect_identical(arma("psi_weights")(numeric(), 0.5, 3), c(0.5, 0, 0))
  expect_identical(arma("pi_weights")(numeric(), 0.5, 4), -(-0.5)^(1:4))
  # AR(1): psi_j = 0.5^j, pi = (0.5, 0, ...)
  expect_identical(arma("psi_weights")(0.5, numeric(), 3), 0.5^(1:3))
  expect_identical(arma("pi_weights")(0.5, numeric(), 3), c(0.5, 0, 0))
  expect_equal(arma("inverse_root_modulus")(c(1, -0.5)), 0.5)
  expect_identical(arma("inverse_root_modulus")(1), 0)
  expect_true(arma("roots_outside")(c(1, -0.5)))
  expect_false(arma("roots_outside")(c(1, -1 + 1e-10), margin = 1e-8))
})
