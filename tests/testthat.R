# The tests need testthat, a suggested package: without it they are skipped.
if (requireNamespace("testthat", quietly = TRUE)) {
  library(testthat)
  library(kelvo)
  test_check("kelvo")
}
