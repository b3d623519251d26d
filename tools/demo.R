# The main job: kelvo on data sets that ship with R. Prints a short report
# and writes PNG plots into demo-output/. Each section is a file in
# tools/demo/, run in the order of its name, in one shared environment.
lib <- Sys.getenv("KELVO_LIB", ".rlib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(kelvo))

out_dir <- Sys.getenv("KELVO_DEMO_OUT", "demo-output")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- function(name) file.path(out_dir, name)
rule <- function(title) cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")

for (section in sort(list.files("tools/demo", pattern = "\\.R$", full.names = TRUE))) {
  source(section, local = environment())
}

cat("\nPlots written to", normalizePath(out_dir), "\n")
