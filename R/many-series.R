# Many series, one fit each: the columns of a matrix, multi-column ts or
# zoo, data frame, or the elements of a list, fitted serially or spread over
# worker processes. The fits are deterministic, so serial and parallel runs
# give identical results. A series that cannot be fitted does not stop the
# others: its error is kept in its place, and the failures and warnings are
# reported once, named by series, whichever way the work was spread (worker
# processes would otherwise lose warnings, or relay them without saying
# which series they came from).

#' Fits of many series
#'
#' `robust_arima()` and `robust_ar()` fit each column of a matrix, of a
#' multi-column `ts` or `zoo` series or of a data frame, and each element of
#' a list, through `fit_many()`: one fit per series, the columns keeping the
#' times of the series they come from.
#'
#' With `parallel = "no"` (the default) the series are fitted one after the
#' other. `"future"` spreads them with [future.apply::future_lapply()] over
#' whatever [future::plan()] the user has set (several processes of one
#' machine, `plan(multisession, workers = 4)`, or the machines of a cluster,
#' `plan(cluster, workers = ...)`); `"multicore"` forks the R session with
#' [parallel::mclapply()] on `getOption("mc.cores", 2)` cores (not on
#' Windows). The results are identical to the serial ones.
#'
#' A series whose fit fails does not stop the others: its element of the
#' result is the error condition, and one warning lists the series that
#' failed. Warnings raised by a fit come back as warnings naming the series.
#'
#' @param x a matrix, a multi-column `ts` or `zoo` series, a data frame or a
#'   list of series.
#' @param fitter a function of one series that returns its fit.
#' @param parallel `"no"`, `"future"` or `"multicore"`.
#' @param call the call to name in errors (by default `fit_many()`'s own).
#' @return A list of class `kelvo_arima_list`, one fit per series, named by
#'   the column names or list names (`"Series 1"`, ... when there are none).
#'   `coef()` gives a matrix with a row per series and a column per
#'   coefficient (`NA` for failed fits and absent coefficients); `print()`
#'   shows one line per series.
#' @examples
#' fits <- fit_many(EuStockMarkets[1:200, ], function(x) {
#'   a <- arima(log(x), order = c(0, 1, 1))
#'   kelvo:::new_kelvo_arima(log(x), c(0, 1, 1), list(order = c(0, 0, 0)),
#'                           FALSE, coef(a), a$sigma2)
#' })
#' fits
#' coef(fits)
#' @export
fit_many <- function(x, fitter, parallel = c("no", "future", "multicore"),
                     call = NULL) {
  if (is.null(call)) call <- sys.call()
  parallel <- as_choice(parallel, "parallel", c("no", "future", "multicore"), call)
  if (!is.function(fitter)) stop_arg("fitter", "a function", describe_value(fitter), call)
  series <- split_series(x, call)
  worker <- fit_worker(fitter)
  runs <- switch(parallel,
    no = lapply(series, worker),
    future = {
      if (!requireNamespace("future.apply", quietly = TRUE)) {
        stop_arg("parallel", '"no" or "multicore" (the future.apply package is not installed)',
                 '"future"', call)
      }
      future.apply::future_lapply(series, worker, future.seed = FALSE)
    },
    multicore = {
      if (.Platform$OS.type == "windows") {
        stop_arg("parallel", '"no" or "future" on Windows, where R cannot fork',
                 '"multicore"', call)
      }
      parallel::mclapply(series, worker, mc.cores = getOption("mc.cores", 2L))
    })
  collect_fits(runs, names(series))
}

# The work of one series, as a function that carries nothing but the fitter
# to the workers: its value (or its error), and its warnings as text.
fit_worker <- function(fitter) {
  force(fitter)
  function(one) {
    warnings <- character()
    value <- withCallingHandlers(
      tryCatch(fitter(one), error = function(e) e),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(value = value, warnings = warnings)
  }
}

collect_fits <- function(runs, labels) {
  fits <- vector("list", length(runs))
  for (i in seq_along(runs)) {
    run <- runs[[i]]
    # a forked worker that died returns a try-error in place of the value
    if (inherits(run, "try-error")) {
      run <- list(value = attr(run, "condition"), warnings = character())
    }
    fits[i] <- list(run$value)
    for (w in run$warnings) warning(sprintf("%s: %s", labels[i], w), call. = FALSE)
  }
  names(fits) <- labels
  failed <- vapply(fits, inherits, NA, what = "error")
  if (any(failed)) {
    shown <- utils::head(which(failed), 5L)
    warning(sprintf("%d of %d series could not be fitted: %s%s", sum(failed),
                    length(fits),
                    paste0(labels[shown], " (", vapply(fits[shown], conditionMessage, ""),
                           ")", collapse = "; "),
                    if (sum(failed) > 5L) "; ..." else ""), call. = FALSE)
  }
  structure(fits, class = "kelvo_arima_list")
}

# The series of x, named: columns keep the times of their parent.
split_series <- function(x, call) {
  if (is.data.frame(x)) x <- as.list(x)
  if (is.matrix(x) || (is_zoo(x) && length(dim(x)) == 2L)) {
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
    stop_arg("x", "a matrix, a multi-column ts or zoo series, a data frame or a list of series",
             describe_value(x), call)
  }
  default <- paste("Series", seq_along(out))
  if (is.null(labels)) labels <- default
  labels[is.na(labels) | labels == ""] <- default[is.na(labels) | labels == ""]
  stats::setNames(out, labels)
}

#' @rdname fit_many
#' @param object a `kelvo_arima_list`.
#' @param ... unused.
#' @export
coef.kelvo_arima_list <- function(object, ...) {
  cf <- lapply(object, function(f) if (inherits(f, "kelvo_arima")) f$coef else numeric())
  cols <- unique(unlist(lapply(cf, names)))
  out <- matrix(NA_real_, length(object), length(cols),
                dimnames = list(names(object), cols))
  for (i in seq_along(cf)) out[i, names(cf[[i]])] <- cf[[i]]
  out
}

#' @rdname fit_many
#' @param digits significant digits to print.
#' @export
print.kelvo_arima_list <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  ok <- vapply(x, inherits, NA, what = "kelvo_arima")
  cat(length(x), " robust ARIMA fit", if (length(x) == 1L) "" else "s",
      if (any(!ok)) sprintf(" (%d failed)", sum(!ok)), "\n", sep = "")
  if (!length(x)) return(invisible(x))
  rows <- lapply(x, function(f) {
    if (!inherits(f, "kelvo_arima")) {
      return(data.frame(model = "failed", sigma2 = NA_real_, outliers = NA_integer_,
                        note = conditionMessage(f)))
    }
    data.frame(model = model_label(f), sigma2 = f$sigma2, outliers = nrow(f$outliers),
               note = if (isFALSE(f$converged)) "not converged" else "")
  })
  tab <- do.call(rbind, rows)
  rownames(tab) <- names(x)
  cf <- coef(x)
  tab <- cbind(tab[1], as.data.frame(cf, optional = TRUE), tab[-1])
  if (all(tab$note == "")) tab$note <- NULL
  print(utils::head(tab, 20L), digits = digits)
  if (length(x) > 20L) cat("... and", length(x) - 20L, "more series\n")
  invisible(x)
}
