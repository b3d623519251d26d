test_that("the library's only dynamic symbols are its exports", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  skip_on_os("windows")  # a DLL's exports are not in nm -D's table
  out <- system2(nm, c("-D", "--defined-only", shQuote(kelvo_so())),
                 stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  symbols <- vapply(fields, function(f) f[length(f)], "")
  expect_setequal(symbols, kelvo_exports())
})

test_that("compare and compare2 order doubles and call NaN pairs equal", {
  cases <- list(
    list(1, 2, -1L), list(2, 1, 1L), list(3, 3, 0L), list(0, -0, 0L),
    list(-0, 0, 0L), list(NaN, 1, 0L), list(1, NaN, 0L), list(NA_real_, NaN, 0L),
    list(-Inf, Inf, -1L), list(Inf, -Inf, 1L), list(Inf, Inf, 0L)
  )
  for (fn in c("compare", "compare2")) {
    for (k in cases) {
      expect_identical(ccall("cabi_compare", fn, k[[1]], k[[2]]), k[[3]],
                       info = paste(fn, k[[1]], k[[2]]))
    }
  }
})

test_that("the wrong vector type gets R's own error, before any work", {
  expect_error(kcall("scaleTau2", 1:5, 4.5, 3, 1), "REAL")
  expect_error(kcall("smoothpsi2", 1:5, 0, 0, 0, 0, 1, 2), "REAL")
  expect_error(kcall("scaleTau2", "a", 4.5, 3, 1), "REAL")
})

test_that("a scalar argument counts through its first element only", {
  x <- c(1, 2, 3, 4, 100)
  expect_bits(kcall("scaleTau2", x, c(4.5, 99), c(3, 0), c(1, 7)),
              kcall("scaleTau2", x, 4.5, 3, 1))
  # integer and logical scalars are coerced
  expect_bits(kcall("scaleTau2", x, 4.5, 3L, TRUE),
              kcall("scaleTau2", x, 4.5, 3, 1))
})
