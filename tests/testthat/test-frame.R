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

# A valid call of every entry point with a vector argument, and the
# positions of its vector arguments.
psi_args <- list(0, 1, 0, 0, 1.5, 3)  # a0 to a3, k1, k2: identity below 1.5
tau_args <- list(4.5, 3, 1)
series <- c(1, 2, 3, numeric(4))      # three values and room for the result
vector_calls <- list(
  list("scaleTau2", list(c(1, 2, 3), 4.5, 3, 1), 1),
  list("smoothpsi2", c(list(c(0.5, 2)), psi_args), 1),
  list("filterinit2", c(list(series, 0.5), psi_args, tau_args, list(1)), 1),
  list("filter2", c(list(series, 0.5, 1, 0.2), psi_args, tau_args,
                    list(c(1, 0.5))), c(1, 4, 14)),
  list("filter4", c(list(series, 0.5, 0.2, 1), psi_args, tau_args,
                    list(c(1, 0.5))), c(1, 2, 3, 14)),
  list("pKS2", list(c(0.5, 1), 1e-6), 1),
  list("wilcoxsukz", list(c(2, 1, 3)), 1),
  list("meddiffneu", list(c(1, 2, 3, 4, 5, 6), c(1, 1, 1, 2, 2, 3),
                          c(2, 3, 4, 3, 4, 4), numeric(3)), 1:4),
  list("runmean", list(c(1, 2, 3), 2L), 1)
)

test_that("every vector argument must hold doubles: R's own error, before any work", {
  not_doubles <- list(integer = as.integer, character = as.character,
                      logical = function(v) v > 0)
  for (call in vector_calls) {
    name <- call[[1]]
    args <- call[[2]]
    expect_type(do.call(kcall, c(name, args)), "double")
    for (at in call[[3]]) {
      for (kind in names(not_doubles)) {
        bad <- args
        bad[[at]] <- not_doubles[[kind]](args[[at]])
        expect_error(do.call(kcall, c(name, bad)), "REAL",
                     info = sprintf("%s, argument %d %s", name, at, kind))
      }
    }
  }
})

test_that("a routine's failure is an R error, and the library goes on working", {
  run <- function(call) do.call(kcall, c(call[[1]], call[[2]]))
  before <- lapply(vector_calls, run)
  # Scratch memory no machine has: a state dimension of five million needs
  # 2e14 bytes for its covariance.
  p <- 5e6
  expect_error(kcall("filter2", c(1, 0, 0), 0, 1, numeric(p), 0, 1, 0, 0, 1.5, 3,
                     4.5, 3, 1, c(1, numeric(p))),
               "filter2: cannot allocate the scratch memory")
  # An interrupt (here a time limit) in the middle of a long filter: R's own
  # condition, raised once the routine's memory is released.
  p <- 999
  long <- c(sin(seq_len(5000)), numeric(5001))
  started <- proc.time()[["elapsed"]]
  res <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    kcall("filter2", long, 0, 1, numeric(p), 0, 1, 0, 0, 1.5, 3, 4.5, 3, 1,
          c(1, numeric(p)))
  }, error = function(e) conditionMessage(e))
  setTimeLimit()
  expect_match(res, "time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 60)
  # after both, every call gives what it gave before
  expect_identical(lapply(vector_calls, run), before)
})

test_that("a scalar argument counts through its first element only", {
  x <- c(1, 2, 3, 4, 100)
  expect_bits(kcall("scaleTau2", x, c(4.5, 99), c(3, 0), c(1, 7)),
              kcall("scaleTau2", x, 4.5, 3, 1))
  # integer and logical scalars are coerced
  expect_bits(kcall("scaleTau2", x, 4.5, 3L, TRUE),
              kcall("scaleTau2", x, 4.5, 3, 1))
})

test_that("the second library shows only its initialiser and is reached by registration", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  skip_on_os("windows")
  so <- getLoadedDLLs()[["kelvoengine"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  expect_identical(vapply(fields, function(f) f[length(f)], ""), "R_init_kelvoengine")
  dll <- getLoadedDLLs()[["kelvoengine"]]
  expect_false(dll[["dynamicLookup"]])
  # every registered routine has its C_ symbol in the namespace, and a call
  # by a name string is refused
  ns <- asNamespace("kelvo")
  for (r in getDLLRegisteredRoutines(dll)$.Call) {
    expect_true(exists(paste0("C_", r$name), envir = ns, inherits = FALSE),
                info = r$name)
    expect_error(.Call(r$name, PACKAGE = "kelvoengine"), info = r$name)
  }
})
