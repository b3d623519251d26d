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

# Every export of the library, as configure read it from the KELVO_EXPORT
# markers in the sources and installed it with the package.
kelvo_exports <- function() {
  readLines(system.file("kelvo-exports.txt", package = "kelvo", mustWork = TRUE))
}

# The plain C routines of kelvo.so, called through dlsym by a test-only
# shared object, so that they are tested as C functions. Skips the calling
# test where the platform has no dlfcn.h.
ccall <- function(name, ...) {
  cabi <- test_path("cabi", "kelvo_cabi.c")
  skip_if_not(c_call(cabi, "cabi_available"), "no dlfcn.h on this platform")
  c_call(cabi, name, kelvo_so(), ...)
}

# Each case is list(call, pattern): the call, evaluated, must fail with an
# error matching the pattern, raised from that very call (the user's own).
expect_refusals <- function(cases) {
  for (k in cases) {
    e <- tryCatch(eval(k[[1]], parent.frame()), error = identity)
    info <- deparse(k[[1]])
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), k[[2]], info = info)
    expect_identical(conditionCall(e), k[[1]], info = info)
  }
}

# Doubles from the 16 hexadecimal digits of their bits, most significant
# first, as the oracles write them.
from_bits <- function(h) {
  bytes <- as.raw(strtoi(substring(rep(h, each = 8), seq(1, 15, 2), seq(2, 16, 2)), 16L))
  readBin(bytes, "double", n = length(h), size = 8, endian = "big")
}
