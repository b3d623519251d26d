# The oracle of the hostile-input table (test-hostile.R): a call is run, in
# this session or in a child R process with a memory limit and a timeout,
# and what it did is judged against what the row expects. Child processes
# source this file too, so it needs nothing but base R and kelvo.

# Messages that R's own internals give when a check was forgotten: a user
# who reads one learns nothing about the argument they got wrong.
hostile_internal <- c(
  "missing value where TRUE/FALSE needed", "argument is not interpretable as logical",
  "argument is of length zero", "the condition has length > 1",
  "subscript out of bounds", "non-numeric argument", "wrong sign in 'by'",
  "NAs introduced by coercion", "NAs produced by integer overflow",
  "invalid 'xmin' value", "invalid 'times' argument", "invalid 'length.out'",
  "invalid '(type|x|digits|nsmall|width)'", "is not subsettable",
  "\\$ operator is invalid", "arguments imply differing number of rows",
  "replacement has", "cannot allocate", "vector memory exhausted",
  "number of items to replace", "longer object length is not a multiple",
  "non-conformable", "undefined columns selected", "need finite '[xy]lim' values",
  "not defined for \"(Date|POSIXt|difftime)\" objects", "outside bounds",
  "computationally singular", "NaNs produced", "invalid argument to unary operator",
  "non-finite function value", "values at end points not of opposite sign",
  "infinite or missing values", "too long a vector", "long vectors not supported",
  "could not find function", "attempt to apply non-function",
  "is not a sub-multiple", "no non-missing arguments", "need numeric data",
  "promise already under evaluation", "evaluation nested too deeply",
  "C stack usage", "cannot coerce", "applied to non-\\(list or vector\\)",
  "'by' argument is much too small", "too large a range", "invalid subscript type",
  "argument of length 0", "unimplemented type", "object .* not found",
  "non-finite value supplied by optim", "L-BFGS-B needs finite", "initial value in 'vmmin'",
  "'x' must be (numeric|an array|atomic)", "must be a positive integer",
  "recursive indexing failed", "incorrect number of (dimensions|subscripts)",
  "invalid (first|second) argument", "result would exceed", "Recycling array of length 1")

hostile_time_limit <- "reached (session )?(elapsed|CPU) time limit"

# What `call` did, evaluated in `env`: the error it signalled (message and
# call, or NULL), its warnings, the class of its value and the numbers that
# matter in it (see hostile_numbers()), and the value itself when `keep`.
# Printing goes nowhere; plots go to a null device.
hostile_run <- function(call, env, keep = FALSE) {
  warnings <- character()
  if (is.call(call) && is.name(call[[1]]) && as.character(call[[1]]) %in% c("plot", "tsdiag")) {
    grDevices::pdf(NULL)
    device <- grDevices::dev.cur()
    on.exit(grDevices::dev.off(device))
  }
  sink <- file(nullfile(), "w")
  utils::capture.output(file = sink, {
    out <- withCallingHandlers(
      tryCatch({
        value <- eval(call, env)
        if (is.call(call) && identical(call[[1]], as.name("summary"))) print(value)
        list(error = NULL, class = class(value), numbers = hostile_numbers(value),
             value = if (keep) value)
      }, error = function(e) {
        list(error = list(message = conditionMessage(e), call = conditionCall(e)))
      }),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  })
  close(sink)
  out$warnings <- warnings
  out
}

# The numbers of a result that must be finite when a finite answer exists:
# statistics, p-values, estimates, levels, coefficients, scales, forecasts.
# (Intervals may be infinite by design, and fills are the user's.)
hostile_numbers <- function(v) {
  plain <- function(s) {
    if (inherits(s, "zoo")) s <- zoo::coredata(s)
    as.numeric(unclass(s))
  }
  if (inherits(v, "htest")) return(c(v$statistic, v$p.value, v$estimate))
  if (inherits(v, "kelvo_changes")) {
    return(c(v$changes$shift, v$changes$statistic, v$changes$p.value,
             v$segments$level, plain(v$fitted)))
  }
  if (inherits(v, "kelvo_splits")) return(c(plain(v$statistic), v$shift))
  if (inherits(v, "kelvo_filter")) return(c(plain(v$filtered), v$scale))
  if (inherits(v, "kelvo_arima")) return(c(v$coef, v$sigma2, v$scale, plain(v$cleaned)))
  if (inherits(v, "kelvo_arima_list")) {
    return(unlist(lapply(v, function(f) if (inherits(f, "kelvo_arima")) hostile_numbers(f) else NA)))
  }
  if (is.list(v) && !is.data.frame(v) && all(c("pred", "se") %in% names(v))) {
    return(c(plain(v$pred), plain(v$se)))
  }
  if (is.data.frame(v)) return(unlist(Filter(is.numeric, v), use.names = FALSE))
  if (is.numeric(v) || inherits(v, "zoo")) return(plain(v))
  NULL
}

# What is wrong with an outcome, as sentences (none when the row holds).
# `expect` is "error" (refused, naming `arg`), "finite" (a value whose
# numbers are finite; `probability` asks them to lie in [0, 1]), "value"
# (any value: NA or Inf where the help documents it) or "either" (a
# refusal naming `arg`, or a finite value).
hostile_problems <- function(out, call, expect, arg = NULL, probability = FALSE) {
  if (!is.null(out$died)) return(out$died)
  problems <- character()
  bad_warning <- out$warnings[grepl(paste(hostile_internal, collapse = "|"), out$warnings)]
  if (length(bad_warning)) problems <- c(problems, paste("internal warning:", bad_warning))
  e <- out$error
  if (!is.null(e)) {
    if (grepl(hostile_time_limit, e$message)) return(problems)  # stopped in time
    if (grepl(paste(hostile_internal, collapse = "|"), e$message)) {
      problems <- c(problems, paste("internal message:", e$message))
    }
    if (!identical(e$call, call)) {
      problems <- c(problems, sprintf("the error names %s, not the user's call",
                                      paste(deparse(e$call, nlines = 1L), collapse = "")))
    }
    if (expect %in% c("finite", "value")) {
      problems <- c(problems, paste("refused a valid input:", e$message))
    } else if (!is.null(arg) && !grepl(paste0("`", gsub(".", "\\.", arg, fixed = TRUE), "[`$]"),
                                        e$message)) {
      problems <- c(problems, paste("the error does not name", arg, "-", e$message))
    }
    return(problems)
  }
  if (expect == "error") return(c(problems, "accepted an input it must refuse"))
  if (expect %in% c("finite", "either")) {
    v <- out$numbers
    if (length(v) && !all(is.finite(v))) {
      problems <- c(problems, sprintf("non-finite result: %s",
                                      paste(utils::head(v[!is.finite(v)], 3), collapse = ", ")))
    }
    if (probability && length(v) && any(v < 0 | v > 1, na.rm = TRUE)) {
      problems <- c(problems, "a probability outside [0, 1]")
    }
  }
  problems
}

# The outcome of a call in a child R process, which may take `memory_mb`
# of memory and `seconds` of time (its own time limit stops it before the
# timeout kills it). Under the sanitizers, which reserve far more address
# space than any limit would allow, the child's allocations are capped
# through the sanitizer's own options instead, and it inherits the
# preloaded runtime with the rest of the environment.
hostile_child <- function(call, env = list(), memory_mb = 4096, seconds = 10) {
  dir <- tempfile("kelvo-hostile-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  job <- file.path(dir, "job.rds")
  result <- file.path(dir, "out.rds")
  script <- file.path(dir, "child.R")
  saveRDS(list(call = call, env = env, limit = seconds), job)
  writeLines(c(
    "a <- commandArgs(TRUE)",
    ".libPaths(c(a[3], .libPaths()))",
    "suppressPackageStartupMessages(library(kelvo))",
    "source(a[4])",
    "job <- readRDS(a[1])",
    # one top-level expression: a transient limit ends with the expression
    "{",
    "  setTimeLimit(elapsed = job$limit, transient = TRUE)",
    "  out <- hostile_run(job$call, list2env(job$env, parent = globalenv()))",
    "}",
    "saveRDS(out, a[2])"), script)
  lib <- dirname(getNamespaceInfo("kelvo", "path"))
  helper <- hostile_helper_path()
  rscript <- file.path(R.home("bin"), "Rscript")
  run <- paste("exec timeout -s KILL", 6 * seconds, shQuote(rscript), shQuote(script),
               shQuote(job), shQuote(result), shQuote(lib), shQuote(helper))
  asan <- Sys.getenv("ASAN_OPTIONS")
  if (nzchar(asan) || grepl("asan", Sys.getenv("LD_PRELOAD"))) {
    caps <- sprintf("max_allocation_size_mb=%d:hard_rss_limit_mb=%d", memory_mb, memory_mb)
    run <- paste0("ASAN_OPTIONS=", shQuote(paste(c(asan, caps)[nzchar(c(asan, caps))], collapse = ":")),
                  " ", run)
  } else {
    run <- paste("ulimit -v", memory_mb * 1024, ";", run)
  }
  log <- suppressWarnings(system2("sh", c("-c", shQuote(run)), stdout = TRUE, stderr = TRUE))
  status <- attr(log, "status")
  if (!file.exists(result)) {
    return(list(died = sprintf("the R process died (status %s): %s",
                               if (is.null(status)) "0" else status,
                               paste(utils::tail(log, 3), collapse = " | "))))
  }
  readRDS(result)
}

hostile_helper_path <- function() {
  path <- if (file.exists("helper-hostile.R")) "helper-hostile.R" else test_path("helper-hostile.R")
  normalizePath(path)
}
