# Test-only C helpers: a C file is built into a shared object in a temporary
# directory with R CMD SHLIB and loaded, once per file and session. They are
# the plain transcriptions and callers that the tests (and the benchmarks)
# compare kelvo with; none of them is part of the library.
c_helper_env <- new.env()

c_helper <- function(path) {
  key <- normalizePath(path)
  if (is.null(c_helper_env[[key]])) {
    dir <- tempfile("kelvo-c-helper-")
    dir.create(dir)
    src <- file.path(dir, basename(path))
    file.copy(path, src)
    so <- file.path(dir, sub("\\.c$", .Platform$dynlib.ext, basename(path)))
    out <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) {
      stop("could not build ", basename(path), ":\n", paste(out, collapse = "\n"))
    }
    c_helper_env[[key]] <- dyn.load(so)
  }
  c_helper_env[[key]]
}

# .Call of routine `name` in the C helper at `path`.
c_call <- function(path, name, ...) {
  .Call(getNativeSymbolInfo(name, c_helper(path)), ...)
}
