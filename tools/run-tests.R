# Runs the testthat suite against the installed package and ends with one
# line of counts. Exit status is non-zero on any failure or error.
lib <- Sys.getenv("KELVO_LIB", ".rlib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(kelvo)
})

results <- testthat::test_dir(
  "tests/testthat",
  reporter = testthat::SummaryReporter$new(show_praise = FALSE),
  load_package = "none",
  stop_on_failure = FALSE,
  stop_on_warning = FALSE
)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
