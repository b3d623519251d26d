# Fills a library directory for R CMD check without the suggested packages:
# links to the packages named on the command line after the directory and
# to every package they need (Depends, Imports, LinkingTo, recursively),
# except those of R's own library, which every R session sees anyway.
#   Rscript tools/nosuggests-library.R DIR [PACKAGE ...]
args <- commandArgs(TRUE)
lib <- args[1]
keep <- args[-1]
unlink(lib, recursive = TRUE)
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
if (length(keep)) {
  db <- installed.packages()
  db <- db[!duplicated(db[, "Package"]), , drop = FALSE]
  missing <- setdiff(keep, db[, "Package"])
  if (length(missing)) stop("not installed: ", paste(missing, collapse = ", "))
  need <- unique(c(keep, unlist(tools::package_dependencies(keep, db = db, recursive = TRUE))))
  need <- intersect(need, db[, "Package"])
  own <- normalizePath(.Library)
  for (p in need) {
    from <- file.path(db[p, "LibPath"], p)
    if (normalizePath(db[p, "LibPath"]) != own) file.symlink(from, file.path(lib, p))
  }
}
cat(sprintf("%s: %s\n", lib, paste(list.files(lib), collapse = " ")))
