# Helpers shared by the test files.

# .Call into the installed library by symbol name, as R code built on kelvo does.
kcall <- function(name, ...) .Call(name, ..., PACKAGE = "kelvo")

# The path of the loaded shared library.
kelvo_so <- function() getLoadedDLLs()[["kelvo"]][["path"]]

# The exact bits of a double vector, so that NaN payloads and signed zeros
# take part in a comparison.
bits <- function(x) writeBin(as.double(x), raw(), endian = "little")
expect_bits <- function(object, expected) {
  expect_identical(bits(object), bits(expected))
}

# Every export of the library, by the family that provides it. The dynamic
# symbol table must hold exactly these.
kelvo_exports <- c(
  "compare", "compare2", "scaleTau", "scaleTau2", "smoothpsi3", "smoothpsi2",
  "filterinit2", "filter2", "filter4",
  "wilcoxsukz", "meddiffneu", "runmean",
  "pKolmogorov2x", "pSmirnov2x", "pKS2"
)

# A test-only shared object that calls the plain C routines of kelvo.so
# through dlsym, so that they are tested as C functions. Built once per run.
cabi_env <- new.env()
cabi <- function() {
  if (is.null(cabi_env$dll)) {
    src <- test_path("cabi", "kelvo_cabi.c")
    dir <- tempfile("kelvo-cabi-")
    dir.create(dir)
    file.copy(src, dir)
    so <- file.path(dir, paste0("kelvo_cabi", .Platform$dynlib.ext))
    out <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", "-o", shQuote(so),
                     shQuote(file.path(dir, "kelvo_cabi.c"))),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("could not build the C test helper:\n",
                               paste(out, collapse = "\n"))
    cabi_env$dll <- dyn.load(so)
  }
  cabi_env$dll
}
ccall <- function(name, ...) {
  .Call(getNativeSymbolInfo(name, cabi()), kelvo_so(), ...)
}
