# Runs every benchmark script under bench/ and prints their tables.
lib <- Sys.getenv("KELVO_LIB", ".rlib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(kelvo))
if (!requireNamespace("bench", quietly = TRUE)) {
  stop("the benchmarks need the bench package (Debian: r-cran-bench)")
}
source("bench/common.R")
options(width = 200)  # tables on one line each
for (f in sort(list.files("bench", pattern = "^bench-.*\\.R$", full.names = TRUE))) {
  cat("\n==", basename(f), "==\n")
  source(f, local = new.env())
}
