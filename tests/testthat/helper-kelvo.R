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

# The plain C routines of kelvo.so, called through dlsym by a test-only
# shared object, so that they are tested as C functions.
ccall <- function(name, ...) {
  c_call(test_path("cabi", "kelvo_cabi.c"), name, kelvo_so(), ...)
}
