# Many series, one fit each: the columns of a matrix, multi-column ts, zoo
# or xts, data frame, or the elements of a list, fitted serially or spread
# over worker processes. The fits are deterministic, so serial and parallel
# runs give identical results. A series that cannot be fitted does not stop
# the others: its error is kept in its place, and the failures and warnings
# are reported once, named by series, whichever way the work was spread
# (worker processes would otherwise lose warnings, or relay them without
# saying which series they came from). The warnings stay with the result,
# so that summary() can list them later.

#' Fits of many series
#'
#' `robust_arima()` and `robust_ar()` fit each column of a matrix, of a
#' multi-column `ts`, `zoo` or `xts` series or of a data frame, and each
#' element of a list, through `fit_many()`: one fit per series, each column
#' keeping the times and the class of the series it comes from (a column of
#' an `xts` is a one-column `xts`).
#'
#' With `parallel = "no"` (the default) the series are fitted one after the
#' other. `"future"` spreads them with `future.apply::future_lapply()` over
#' whatever `future::plan()` the user has set (several processes of one
#' machine, `plan(multisession, workers = 4)`, or the machines of a cluster,
#' `plan(cluster, workers = ...)`); the workers load kelvo from the library
#' this session loaded it from, so a `library(kelvo, lib.loc = ...)` outside
#' [.libPaths()] works too. `"multicore"` forks the R session with
#' [parallel::mclapply()] on `getOption("mc.cores", 2)` cores (not on
#' Windows). The results are identical to the serial ones.
#'
#' A series whose fit fails does not stop the others: its element of the
#' result is the error condition, and one warning lists the series that
#' failed. So is a series whose worker process died (for instance killed
#' for lack of memory) before it returned a fit. Warnings raised by a fit
#' come back as warnings naming the series, and are kept in the result for
#' `summary()`. A time limit ([setTimeLimit()]) or an interrupt stops the
#' whole run, as it would stop one fit.
#'
#' @section Methods:
#' * `print()` shows one line per series (the first 20, and every failed
#'   one whatever its place);
#' * `summary()` a table with one row per series (model, coefficients,
#'   `sigma2`, number of outliers, warnings, status) followed by the
#'   warnings and errors in full;
#' * `coef()` a matrix with a row per series and a column per coefficient
#'   (`NA` for failed fits and absent coefficients);
#' * `as.data.frame()` the same per-series facts as columns, for further
#'   work: `series`, the orders `p`, `d`, `q`, `P`, `D`, `Q` and `period`,
#'   the coefficients, `sigma2`, `scale`, `nobs`, `outliers`, `converged`,
#'   `warnings` and `error` (messages joined by `"; "`, `NA` where there are
#'   none);
#' * `predict()` the forecasts of every series (see its arguments);
#' * `plot()` small multiples: one panel per series, as `plot()` of one fit
#'   draws it, with the series' name as the panel's title and a panel
#'   saying why for a failed series;
#' * `[` keeps the class and the warnings of the series it keeps.
#'
#' @param x for `fit_many()`: a matrix, a multi-column `ts`, `zoo` or `xts`
#'   series, a data frame or a list of series, each element a single series
#'   (nested lists are refused), the names distinct. For the methods: a
#'   `kelvo_arima_list`.
#' @param fitter a function of one series that returns its fit (a
#'   `kelvo_arima`, such as [robust_arima()] or [robust_ar()] return), or
#'   signals an error for a series it cannot fit.
#' @param parallel `"no"`, `"future"` or `"multicore"`.
#' @param call the call to name in errors (by default `fit_many()`'s own).
#' @return A list of class `kelvo_arima_list`, one fit per series (or the
#'   error condition of a series that failed), named by the column names or
#'   list names (`"Series 1"`, ... when there are none), with the warnings
#'   of each series in its attribute `"warnings"`.
#'
#'   `predict()` returns, with `simplify = TRUE`, a list with `pred` and
#'   `se` (or `pred` alone when `se.fit = FALSE`, as
#'   [stats::predict.Arima()] does): matrices with a row per step ahead and
#'   a column per series (`NA` for a failed series). When the forecasts of
#'   every series fall at the same times they are a multi-column series of
#'   the class of the series (`ts`, `zoo` or `xts`), else plain matrices
#'   with the rows numbered by step. With `simplify = FALSE` it returns a
#'   list of each series' own `predict()` result, with the times of its
#'   series, and the error condition for a failed series.
#' @seealso [robust_arima()], [kelvo_arima] for the methods of one fit.
#' @examples
#' x <- window(log(EuStockMarkets), end = c(1993, 1))
#' fits <- robust_arima(x, order = c(0, 1, 1))
#' fits
#' summary(fits)
#' coef(fits)
#' predict(fits, n.ahead = 3)$pred
#' plot(fits, main = "Log closing prices")
#'
#' # any function of one series that returns a fit
#' orders <- fit_many(x, function(s) robust_ar(diff(s), order.max = 4))
#' as.data.frame(orders)[, c("series", "p", "sigma2", "outliers")]
#' @export
fit_many <- function(x, fitter, parallel = c("no", "future", "multicore"),
                     call = NULL) {
  if (is.null(call)) call <- sys.call()
  if (!is.call(call)) {
    stop_arg("call", "a call (as sys.call() gives) or NULL", describe_value(call), sys.call())
  }
  parallel <- check_parallel(parallel, call)
  if (!is.function(fitter)) stop_arg("fitter", "a function", describe_value(fitter), call)
  series <- split_series(x, call)
  fits <- run_fits(series, fitter, parallel, call)
  collect_fits(fits, names(series), call)
}

# A matrix with more than one column, a multi-column ts, zoo or xts, a data
# frame or a list: several series, fitted one at a time.
is_many_series <- function(x) {
  (is.list(x) && !is_zoo(x)) || (!is.null(dim(x)) && length(dim(x)) == 2L && ncol(x) > 1L)
}

# A one-column matrix, ts or zoo is the series in its column (a one-column
# xts stays as it is: see as_univariate()).
single_column <- function(x) {
  if (!is_xts(x) && !is.null(dim(x)) && length(dim(x)) == 2L && ncol(x) == 1L &&
      is.numeric(x)) x[, 1] else x
}

# `parallel`: one of its three ways. TRUE and FALSE are refused with the
# reason (they do not say how to spread the work), as is any other word.
check_parallel <- function(parallel, call) {
  ways <- c("no", "future", "multicore")
  if (is.logical(parallel) && length(parallel) == 1L) {
    stop_arg("parallel", paste('one of "no", "future" or "multicore" (a flag does not say',
                               "which way to spread the work)"),
             format(parallel), call)
  }
  as_choice(parallel, "parallel", ways, call)
}

# The many-series form of robust_arima() and robust_ar(): `fitter` is the
# function's name and `args` the arguments of the user's call besides `x`.
# Each fit keeps the user's call with `x` narrowed to its own series
# (`EuStockMarkets[, "DAX"]`, `series_list[["a"]]`), which prints as what it
# is and which update() can run again.
fit_each_series <- function(x, fitter, args, parallel, call) {
  if (is.list(x) && !is.data.frame(x) && !length(x)) {
    stop_arg("x", "a series, or a list of at least one series", "an empty list", call)
  }
  series <- split_series(x, call)
  runs <- run_fits(series, list(name = fitter, args = args), parallel, call)
  labels <- names(series)
  for (i in seq_along(runs)) {
    run <- runs[[i]]
    if (!is.list(run) || is.null(run$value)) next
    own <- series_call(call, fitter, series, i)
    if (inherits(run$value, "kelvo_arima")) {
      run$value$call <- own
      run$value$series <- labels[i]
    } else if (inherits(run$value, "error")) {
      run$value$call <- own
    }
    runs[[i]] <- run
  }
  collect_fits(runs, labels, call)
}

# The user's call, matched, with x narrowed to series i and without
# `parallel` (one series needs none).
series_call <- function(call, fitter, series, i) {
  own <- match.call(get(fitter, mode = "function"), call)
  part <- if (attr(series, "named")) names(series)[i] else i
  own$x <- if (attr(series, "columns")) {
    as.call(list(as.name("["), own$x, quote(expr = ), part))
  } else {
    as.call(list(as.name("[["), own$x, part))
  }
  own$parallel <- NULL
  own
}

# The series of x, named, with attributes `columns` (they are columns of a
# matrix-like x) and `named` (the names are the user's). Columns keep the
# times and class of their parent.
split_series <- function(x, call) {
  columns <- !is.data.frame(x) && (is.matrix(x) || (is_zoo(x) && length(dim(x)) == 2L))
  if (is.data.frame(x)) x <- as.list(x)
  if (columns) {
    k <- ncol(x)
    if (!k) stop_arg("x", "a matrix with at least one column", describe_value(x), call)
    out <- lapply(seq_len(k), function(j) x[, j])
    if (!stats::is.ts(x) && !is_zoo(x)) out <- lapply(out, function(v) { names(v) <- rownames(x); v })
    labels <- colnames(x)
  } else if (is.list(x) && !is_zoo(x)) {
    if (!length(x)) stop_arg("x", "a non-empty list of series", "an empty list", call)
    out <- unclass(x)
    labels <- names(x)
  } else {
    stop_arg("x", "a matrix, a multi-column ts, zoo or xts series, a data frame or a list of series",
             describe_value(x), call)
  }
  default <- paste("Series", seq_along(out))
  given <- !is.null(labels)
  if (!given) labels <- default
  unnamed <- is.na(labels) | labels == ""
  labels[unnamed] <- default[unnamed]
  if (anyDuplicated(labels)) {
    twice <- labels[duplicated(labels)][1]
    stop_arg("x", "series with distinct names (the names identify the fits)",
             sprintf('the name "%s" %d times', twice, sum(labels == twice)), call)
  }
  for (i in seq_along(out)) {
    one <- out[[i]]
    if ((is.list(one) && !is_zoo(one)) || (length(dim(one)) == 2L && ncol(one) != 1L)) {
      stop_arg("x", "a list of single series (vectors, ts, zoo or one-column series), not of lists or matrices",
               sprintf('%s as series "%s"', describe_value(one), labels[i]), call)
    }
  }
  structure(stats::setNames(out, labels), columns = columns,
            named = given && !any(unnamed))
}

# Each series through `task` (a function, or list(name, args) of a kelvo
# fitter), as list(value, warnings) per series; NULL for a forked worker
# that died, a try-error for one that failed outside the fit.
run_fits <- function(series, task, parallel, call) {
  worker <- series_worker(task)
  series <- unclass(series)
  attributes(series) <- list(names = names(series))
  switch(parallel,
    no = lapply(series, worker),
    future = {
      if (!requireNamespace("future.apply", quietly = TRUE)) {
        stop_arg("parallel", '"no" or "multicore" (the future.apply package is not installed)',
                 '"future"', call)
      }
      tryCatch(future.apply::future_lapply(series, worker, future.seed = FALSE),
               FutureError = function(e) explain_future_error(e, call))
    },
    multicore = {
      if (.Platform$OS.type == "windows") {
        stop_arg("parallel", '"no" or "future" on Windows, where R cannot fork',
                 '"multicore"', call)
      }
      parallel::mclapply(series, worker, mc.cores = getOption("mc.cores", 2L))
    })
}

# A worker that could not attach kelvo: future attaches the packages whose
# functions a fitter calls unqualified, on the library paths the workers
# were started with, before any code of ours runs there. When this session
# loaded kelvo from elsewhere, say so and how to mend it; other errors of
# future are its own and go on as they are.
explain_future_error <- function(e, call) {
  lib <- dirname(getNamespaceInfo("kelvo", "path"))
  on_paths <- normalizePath(lib, mustWork = FALSE) %in% normalizePath(.libPaths(), mustWork = FALSE)
  if (on_paths || !grepl("kelvo", conditionMessage(e), fixed = TRUE)) stop(e)
  stop(simpleError(sprintf(paste(
    "the future workers could not load kelvo (%s): this session loaded it from %s,",
    "which is not among the library paths the workers were started with. Call kelvo's",
    "functions in the fitter as kelvo::robust_arima(), or add the library with",
    ".libPaths() before future::plan()."), conditionMessage(e), lib), call))
}

# The work of one series as a function that needs nothing of kelvo to be
# read back: a future worker unserialises it before kelvo is loaded there,
# and may not find kelvo where it looks at all (this session may have
# loaded it with library(lib.loc = ) from outside .libPaths()). So its
# environment holds only the task and the library kelvo came from, under
# the base environment, and it loads kelvo from that library itself before
# fitting. A kelvo fitter travels by name and is looked up once kelvo is
# loaded. Errors of the fit are kept as its value; time limits are not a
# fit's failure and stop the run (setTimeLimit() signals a plain error, told
# apart by its message).
series_worker <- function(task) {
  make <- function(task, lib, limits) {
    function(one) {
      warnings <- character()
      fit <- function() {
        if (!isNamespaceLoaded("kelvo")) loadNamespace("kelvo", lib.loc = c(lib, .libPaths()))
        if (is.function(task)) return(task(one))
        fitter <- getExportedValue("kelvo", task$name)
        do.call(fitter, c(list(quote(one)), task$args))
      }
      value <- withCallingHandlers(
        tryCatch(fit(), error = function(e) {
          if (conditionMessage(e) %in% limits) stop(e)
          e
        }),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      list(value = value, warnings = warnings)
    }
  }
  # make() closes over the base environment, so the worker it returns
  # encloses make()'s frame alone (the task, the library, the messages):
  # nothing of kelvo's namespace goes with it
  environment(make) <- baseenv()
  make(task, dirname(getNamespaceInfo("kelvo", "path")), time_limit_messages())
}

# The messages of setTimeLimit()'s errors, in English and as translated here.
time_limit_messages <- function() {
  english <- c("reached elapsed time limit", "reached CPU time limit",
               "reached session elapsed time limit", "reached session CPU time limit")
  unique(c(english, vapply(english, gettext, "", domain = "R", USE.NAMES = FALSE)))
}

collect_fits <- function(runs, labels, call) {
  fits <- vector("list", length(runs))
  warns <- vector("list", length(runs))
  for (i in seq_along(runs)) {
    run <- runs[[i]]
    if (is.null(run)) {
      # parallel::mclapply leaves NULL where a forked worker died
      run <- list(value = simpleError(
        "its worker process ended without returning a result (killed, or out of memory?)"),
        warnings = character())
    } else if (inherits(run, "try-error")) {
      cond <- attr(run, "condition")
      if (is.null(cond)) cond <- simpleError(as.character(run))
      run <- list(value = cond, warnings = character())
    }
    value <- run$value
    if (!inherits(value, "kelvo_arima") && !inherits(value, "error")) {
      stop_arg("fitter", "a function that returns a kelvo_arima fit (as robust_arima() and robust_ar() do) or signals an error",
               sprintf('%s for series "%s"', describe_value(value), labels[i]), call)
    }
    fits[i] <- list(value)
    warns[[i]] <- as.character(run$warnings)
  }
  names(fits) <- names(warns) <- labels
  for (i in seq_along(warns)) {
    for (w in warns[[i]]) warning(sprintf("%s: %s", labels[i], w), call. = FALSE)
  }
  failed <- vapply(fits, inherits, NA, what = "error")
  if (any(failed)) {
    shown <- utils::head(which(failed), 5L)
    warning(sprintf("%d of %d series could not be fitted: %s%s", sum(failed),
                    length(fits),
                    paste0(labels[shown], " (", vapply(fits[shown], conditionMessage, ""),
                           ")", collapse = "; "),
                    if (sum(failed) > 5L) "; ..." else ""), call. = FALSE)
  }
  new_fit_list(fits, warns)
}

new_fit_list <- function(fits, warnings) {
  structure(fits, class = "kelvo_arima_list", warnings = warnings)
}

is_fit <- function(f) inherits(f, "kelvo_arima")

# The warnings of each series, aligned with the fits (a list subset or built
# by hand may have none).
fit_warnings <- function(x) {
  w <- attr(x, "warnings")
  if (length(w) != length(x)) w <- rep(list(character()), length(x))
  stats::setNames(w, names(x))
}

#' @rdname fit_many
#' @param i which series to keep (positions, names or a logical vector).
#' @export
`[.kelvo_arima_list` <- function(x, i) {
  call <- dispatched_call()
  if (missing(i)) return(x)
  keep <- stats::setNames(seq_along(x), names(x))[i]
  if (anyNA(keep)) {
    got <- if (is.character(i)) paste0('"', setdiff(i, names(x))[1], '"') else describe_value(i)
    stop_arg("i", "positions, names or a logical vector of the fitted series", got, call)
  }
  new_fit_list(unclass(x)[keep], fit_warnings(x)[keep])
}

#' @rdname fit_many
#' @param object a `kelvo_arima_list`.
#' @param ... for `plot()`, graphics arguments for every panel (`xlab`,
#'   `ylab`, `ylim`, `col`, `lwd`, `cex.main`, ...); unused elsewhere.
#' @export
coef.kelvo_arima_list <- function(object, ...) {
  cf <- lapply(object, function(f) if (is_fit(f)) f$coef else numeric())
  cols <- unique(unlist(lapply(cf, names)))
  out <- matrix(NA_real_, length(object), length(cols),
                dimnames = list(names(object), cols))
  for (i in seq_along(cf)) out[i, names(cf[[i]])] <- cf[[i]]
  out
}

#' @rdname fit_many
#' @param row.names,optional unused (as for any data frame method).
#' @export
as.data.frame.kelvo_arima_list <- function(x, row.names = NULL, optional = FALSE, ...) {
  pick <- function(f, default) vapply(x, function(one) if (is_fit(one)) f(one) else default, default)
  join <- function(v) if (length(v)) paste(v, collapse = "; ") else NA_character_
  orders <- t(vapply(x, function(f) {
    if (is_fit(f)) c(f$order, f$seasonal$order, f$seasonal$period) else rep(NA_integer_, 7L)
  }, integer(7)))
  colnames(orders) <- c("p", "d", "q", "P", "D", "Q", "period")
  out <- data.frame(series = names(x), orders, coef(x), check.names = FALSE,
                    stringsAsFactors = FALSE)
  out$sigma2 <- pick(function(f) as.double(f$sigma2), NA_real_)
  out$scale <- pick(function(f) as.double(f$scale), NA_real_)
  out$nobs <- pick(function(f) as.integer(f$nobs), NA_integer_)
  out$outliers <- pick(function(f) nrow(f$outliers), NA_integer_)
  out$converged <- pick(function(f) !isFALSE(f$converged), NA)
  out$warnings <- vapply(fit_warnings(x), join, "", USE.NAMES = FALSE)
  out$error <- vapply(x, function(f) if (is_fit(f)) NA_character_ else conditionMessage(f), "",
                      USE.NAMES = FALSE)
  rownames(out) <- NULL
  out
}

# One row per series for print() and summary(): the model, coefficients,
# sigma2, outliers, and what went wrong.
fit_rows <- function(x) {
  ok <- vapply(x, is_fit, NA)
  tab <- data.frame(
    model = vapply(x, function(f) if (is_fit(f)) model_label(f) else "failed", ""),
    stringsAsFactors = FALSE)
  tab <- cbind(tab, as.data.frame(coef(x), optional = TRUE))
  tab$sigma2 <- vapply(x, function(f) if (is_fit(f)) as.double(f$sigma2) else NA_real_, 0)
  tab$outliers <- vapply(x, function(f) if (is_fit(f)) nrow(f$outliers) else NA_integer_, 0L)
  tab$warnings <- lengths(fit_warnings(x))
  tab$status <- ifelse(!ok, "failed",
                       ifelse(vapply(x, function(f) isFALSE(f$converged), NA),
                              "not converged", "ok"))
  rownames(tab) <- names(x)
  tab
}

#' @rdname fit_many
#' @param digits significant digits to print.
#' @export
print.kelvo_arima_list <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  ok <- vapply(x, is_fit, NA)
  warned <- sum(lengths(fit_warnings(x)) > 0L)
  notes <- c(if (any(!ok)) sprintf("%d failed", sum(!ok)),
             if (warned) sprintf("%d with warnings", warned))
  cat(length(x), " robust ARIMA fit", if (length(x) == 1L) "" else "s",
      if (length(notes)) paste0(" (", paste(notes, collapse = ", "), ")"), "\n", sep = "")
  if (!length(x)) return(invisible(x))
  tab <- fit_rows(x)
  if (!warned) tab$warnings <- NULL
  if (any(tab$status == "not converged")) {
    tab$note <- ifelse(tab$status == "not converged", "not converged", "")
  }
  tab$status <- NULL
  # failed series are listed wherever they are, not cut off with the rest
  shown <- seq_len(min(length(x), 20L))
  late <- setdiff(which(!ok), shown)
  print(tab[c(shown, late), , drop = FALSE], digits = digits)
  rest <- length(x) - length(shown) - length(late)
  if (rest > 0L) cat("... and", rest, "more series\n")
  if (any(!ok)) {
    cat("Failed:\n")
    for (i in which(!ok)) cat(sprintf("  %s: %s\n", names(x)[i], conditionMessage(x[[i]])))
  }
  invisible(x)
}

#' @rdname fit_many
#' @export
summary.kelvo_arima_list <- function(object, ...) {
  errors <- lapply(Filter(Negate(is_fit), unclass(object)), conditionMessage)
  structure(list(table = fit_rows(object), warnings = Filter(length, fit_warnings(object)),
                 errors = errors),
            class = "summary.kelvo_arima_list")
}

#' @export
print.summary.kelvo_arima_list <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  tab <- x$table
  cat(nrow(tab), " robust ARIMA fit", if (nrow(tab) == 1L) "" else "s", ": ",
      sum(tab$status == "ok"), " ok, ", sum(tab$status == "not converged"),
      " not converged, ", sum(tab$status == "failed"), " failed\n\n", sep = "")
  print(tab, digits = digits)
  if (length(x$warnings)) {
    cat("\nWarnings:\n")
    for (s in names(x$warnings)) cat(sprintf("  %s: %s\n", s, x$warnings[[s]]), sep = "")
  }
  if (length(x$errors)) {
    cat("\nErrors:\n")
    for (s in names(x$errors)) cat(sprintf("  %s: %s\n", s, x$errors[[s]]))
  }
  invisible(x)
}

#' @rdname fit_many
#' @param n.ahead the number of steps ahead to forecast, a whole number of at
#'   least 1.
#' @param se.fit whether to return standard errors.
#' @param simplify `TRUE` for matrices with a column per series, `FALSE`
#'   for a list with each series' own forecasts (see Value).
#' @export
predict.kelvo_arima_list <- function(object, n.ahead = 1, se.fit = TRUE, simplify = TRUE, ...) {
  call <- dispatched_call()
  n.ahead <- as_number(n.ahead, "n.ahead", call, lower = 1, integer = TRUE)
  se.fit <- as_flag(se.fit, "se.fit", call)
  simplify <- as_flag(simplify, "simplify", call)
  each <- lapply(unclass(object), function(f) {
    if (!is_fit(f)) return(f)
    stats::predict(f, n.ahead = n.ahead, se.fit = TRUE)
  })
  if (!simplify) {
    if (!se.fit) each <- lapply(each, function(p) if (inherits(p, "error")) p else p$pred)
    return(each)
  }
  ok <- !vapply(each, inherits, NA, what = "error")
  if (!any(ok)) {
    stop(simpleError("predict() has no forecasts to give: every series failed to fit.", call))
  }
  pred <- forecast_matrix(each, ok, "pred", n.ahead)
  if (!se.fit) return(pred)
  list(pred = pred, se = forecast_matrix(each, ok, "se", n.ahead))
}

# The forecasts (`part` "pred" or "se") of every series as columns: a
# multi-column series of their class when they all fall at the same times
# (NA for the failed series), else a plain matrix numbered by step.
forecast_matrix <- function(each, ok, part, n.ahead) {
  m <- matrix(NA_real_, n.ahead, length(each), dimnames = list(NULL, names(each)))
  for (j in which(ok)) m[, j] <- series_values(each[[j]][[part]])
  parts <- lapply(each[ok], `[[`, part)
  first <- parts[[1]]
  same <- function(p) {
    identical(class(p), class(first)) &&
      if (stats::is.ts(first)) isTRUE(all.equal(stats::tsp(p), stats::tsp(first)))
      else if (is_zoo(first)) identical(zoo::index(p), zoo::index(first))
      else FALSE
  }
  if (!all(vapply(parts, same, NA))) {
    rownames(m) <- seq_len(n.ahead)
    return(m)
  }
  if (stats::is.ts(first)) {
    return(stats::ts(m, start = stats::tsp(first)[1], frequency = stats::frequency(first)))
  }
  if (is_xts(first)) return(xts::xts(m, order.by = zoo::index(first), tzone = xts::tzone(first)))
  if (inherits(first, "zooreg")) return(zoo::zoo(m, zoo::index(first), frequency = stats::frequency(first)))
  zoo::zoo(m, zoo::index(first))
}

#' @rdname fit_many
#' @param y unused.
#' @param which what each panel shows: `"series"` (the observed and cleaned
#'   series, the outliers marked) or `"residuals"` (the standardized
#'   prediction residuals with the cut-offs), as for one fit.
#' @param series which series to draw: positions or names (by default all).
#' @param per.page the most panels on one page; more series take more pages.
#' @param ask whether to wait for the user before each new page (by default
#'   when there are several pages on an interactive device).
#' @param main the title above all panels (each panel is titled with its
#'   series' name).
#' @export
plot.kelvo_arima_list <- function(x, y, which = c("series", "residuals"),
                                  series = seq_along(x), per.page = 16,
                                  ask = NULL, main = NULL, ...) {
  call <- dispatched_call()
  which <- as_choice(which, "which", c("series", "residuals"), call)
  if (!length(x)) stop(simpleError("there are no fits to plot.", call))
  keep <- stats::setNames(seq_along(x), names(x))[series]
  if (!length(keep) || anyNA(keep)) {
    got <- if (is.character(series) && length(series)) {
      paste0('"', setdiff(series, names(x))[1], '"')
    } else describe_value(series)
    stop_arg("series", "positions or names of the fitted series", got, call)
  }
  per.page <- as_number(per.page, "per.page", call, lower = 1, integer = TRUE)
  pages <- ceiling(length(keep) / per.page)
  if (is.null(ask)) ask <- pages > 1L && grDevices::dev.interactive()
  ask <- as_flag(ask, "ask", call)
  on_page <- min(length(keep), per.page)
  old <- graphics::par(mfrow = grDevices::n2mfrow(on_page), mar = c(2.5, 2.5, 2, 0.5),
                       mgp = c(1.5, 0.5, 0), oma = c(2, 0, if (is.null(main)) 0 else 2.5, 0))
  on.exit(graphics::par(old))
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  for (k in seq_along(keep)) {
    i <- keep[[k]]
    fit_panel(x[[i]], names(x)[i], which, ...)
    if (k %% per.page == 0L || k == length(keep)) {
      if (!is.null(main)) graphics::mtext(main, side = 3, outer = TRUE, line = 0.8, font = 2)
      panel_legend(which, list(...)$col)
    }
  }
  invisible(x)
}

# One panel: a fit drawn as plot.kelvo_arima draws it, without the legend
# (one for the page), or the error of a failed series in words.
fit_panel <- function(fit, label, which, ...) {
  if (!is_fit(fit)) {
    graphics::plot.new()
    graphics::box(col = "grey70")
    graphics::title(main = label)
    graphics::text(0.5, 0.5, paste(c("fit failed:", strwrap(conditionMessage(fit), 40)),
                                   collapse = "\n"), col = "red", cex = 0.8)
    return(invisible())
  }
  t <- series_times(fit$x)
  k <- fit$outliers$index
  if (which == "series") {
    obs <- series_values(fit$x)
    cleaned <- series_values(fit$cleaned)
    defaults <- list(x = t, y = obs, type = "l", col = "grey55", xlab = "", ylab = "",
                     ylim = range(obs, cleaned), main = label)
    do.call(graphics::plot, utils::modifyList(defaults, list(...)))
    graphics::lines(t, cleaned, col = "blue", lwd = 1.2)
    graphics::points(t[k], obs[k], col = "red", pch = 19, cex = 0.7)
  } else {
    std <- series_values(fit$residuals) / sqrt(fit$sigma2)
    lim <- max(abs(std), fit$tuning$k2, na.rm = TRUE)
    defaults <- list(x = t, y = std, type = "h", col = "grey40", xlab = "", ylab = "",
                     ylim = c(-lim, lim), main = label)
    do.call(graphics::plot, utils::modifyList(defaults, list(...)))
    graphics::abline(h = c(-1, 1) * fit$tuning$k2, col = "red", lty = 2)
    graphics::points(t[k], std[k], col = "red", pch = 19, cex = 0.7)
  }
}

# The legend of a page, in its bottom outer margin (`col`, when the user set
# it, is the observed series' colour): placed from the last panel in device
# coordinates, which leaves the panel layout as it is for
# the next page (a new figure region over the whole device would end it).
panel_legend <- function(which, col = NULL) {
  x <- graphics::grconvertX(0.5, "ndc", "user")
  y <- graphics::grconvertY(0, "ndc", "user")
  labels <- if (which == "series") c("observed", "cleaned", "outlier")
            else c("residual / sqrt(sigma2)", "cut-off", "outlier")
  cols <- if (which == "series") c("grey55", "blue", "red") else c("grey40", "red", "red")
  if (length(col)) cols[1] <- col[1]
  graphics::legend(x, y, labels, col = cols, lty = c(1, if (which == "series") 1 else 2, NA),
                   pch = c(NA, NA, 19), horiz = TRUE, bty = "n", cex = 0.85,
                   xjust = 0.5, yjust = 0, xpd = NA)
}
