psi <- function(x, a = c(3, -1, 0, 0), k1 = 1, k2 = 2) {
  kcall("smoothpsi2", x, a[1], a[2], a[3], a[4], k1, k2)
}
# Evaluation in the fixed order, for the band.
poly_ref <- function(v, a) {
  s <- a[2] * v + a[1]
  s <- s + (a[3] * v) * v
  s + ((a[4] * v) * v) * v
}

test_that("the zone table", {
  a <- c(0.3, 1.7, -0.9, 0.11)
  x <- c(0.5, -0.5, 1, -1, 1.5, -1.5, 1.999, 2, -2, 7, -7, 0, -0)
  want <- c(0.5, -0.5, poly_ref(1, a), -poly_ref(1, a), poly_ref(1.5, a),
            -poly_ref(1.5, a), poly_ref(1.999, a), 0, 0, 0, 0, 0, -0)
  expect_bits(psi(x, a), want)
  # -x gives exactly the negation in the band
  expect_bits(psi(-x[5], a), -psi(x[5], a))
})

test_that("the Part's worked band values and a negative p", {
  expect_bits(psi(c(1.5, -1.5)), c(1.5, -1.5))
  # p(v) = -1 + 0 * v is negative everywhere: the sign of x still decides
  expect_bits(psi(c(1.5, -1.5), a = c(-1, 0, 0, 0)), c(-1, 1))
})

test_that("NaN arguments and thresholds, crossed thresholds, zero in the band", {
  expect_true(is.nan(psi(NaN)))
  r <- psi(NA_real_)
  expect_true(is.na(r) && !is.nan(r))
  x <- c(0.5, 1.5, 3, -3)
  expect_bits(psi(x, k2 = NaN), x)                  # no band, no zero zone
  expect_bits(psi(x, k1 = NaN), c(0.5, 1.5, 0, 0))  # no band only
  expect_bits(psi(x, k1 = 2, k2 = 1), c(0.5, 0, 0, 0))  # crossed: no band
  expect_bits(psi(c(0, -0), k1 = -1, k2 = 1), c(0, -0))
  expect_bits(psi(c(0, -0), k1 = 0, k2 = 1), c(0, -0))
})

test_that("smoothpsi2 returns a new vector and leaves the argument alone", {
  x <- c(a = 1.5, b = -3, c = 0.2)
  before <- bits(x)
  out <- psi(x)
  expect_identical(bits(x), before)
  expect_identical(names(out), names(x))
  expect_identical(psi(numeric(0)), numeric(0))
})

test_that("the plain C routine smoothpsi3 agrees with smoothpsi2", {
  set.seed(7)
  for (i in 1:50) {
    a <- rnorm(4)
    k <- sort(runif(2, 0, 3))
    x <- rnorm(1, sd = 2)
    expect_bits(ccall("cabi_smoothpsi3", c(x, a, k)), psi(x, a, k[1], k[2]))
  }
  expect_bits(ccall("cabi_smoothpsi3", c(-0, 1, 1, 1, 1, -1, 1)), -0)
})
