test_that("errors name the user's own call, wherever it is made from", {
  f <- function() robust_filter(1:5, sigma2 = 1)
  e <- tryCatch(f(), error = identity)
  expect_identical(conditionCall(e)[[1]], as.name("robust_filter"))
  e <- tryCatch(tau_scale("a"), error = identity)
  expect_identical(conditionCall(e)[[1]], as.name("tau_scale"))
  e <- tryCatch(psi_coefficients(3, 2), error = identity)
  expect_identical(conditionCall(e)[[1]], as.name("psi_coefficients"))
})

test_that("error messages say what was given precisely", {
  cases <- list(
    list(quote(robust_filter(1:5, ar = 1 - 1e-9, sigma2 = 1)), "got 0.999999999\\."),
    list(quote(robust_filter(1:5, ar = c(1.5, -0.5), sigma2 = 1)), "got c\\(1.5, -0.5\\)\\."),
    list(quote(pkolmogorov_exact(0.5, matrix(1:4, 2))), "got an integer matrix\\."),
    list(quote(tau_scale(c(1, 2) > 1)), "got a logical vector of length 2\\."),
    list(quote(hl_splits(c(1, NA, 3, NA))), "NA at positions 2, 4")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
