# Argument checks shared by the wrappers. Each error names the argument, says
# what was expected and what came, and is raised from the user's call.

describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  what <- if (is.factor(x)) "a factor" else
    if (is.data.frame(x)) "a data frame" else
    if (is.matrix(x)) paste("a", typeof(x), "matrix") else
    if (is.function(x)) "a function" else
    if (is.list(x)) "a list" else paste("a", typeof(x), "vector")
  if (is.atomic(x) && !is.matrix(x)) what <- paste0(what, " of length ", length(x))
  what
}

stop_arg <- function(arg, expected, got, call = sys.call(-2)) {
  stop(simpleError(sprintf("`%s` must be %s; got %s.", arg, expected, got), call))
}

# A numeric (double or integer) vector or univariate time series, returned
# as double with its attributes. `na` says whether NA/NaN may occur; `finite`
# excludes +-Inf too.
as_series <- function(x, arg, min_length = 0L, na = FALSE, finite = FALSE,
                      call = sys.call(-1)) {
  if (!(is.double(x) || is.integer(x)) || is.factor(x) ||
      !(is.null(dim(x)) || length(dim(x)) == 1L)) {
    stop_arg(arg, "a numeric vector", describe_value(x), call)
  }
  if (length(x) < min_length) {
    stop_arg(arg, sprintf("a numeric vector of length at least %d", min_length),
             describe_value(x), call)
  }
  if (!na && anyNA(x)) {
    stop_arg(arg, "a numeric vector without NA or NaN",
             sprintf("NA at position %d", which(is.na(x))[1]), call)
  }
  if (finite && any(is.infinite(x))) {
    stop_arg(arg, "a numeric vector of finite values",
             sprintf("%s at position %d", x[is.infinite(x)][1], which(is.infinite(x))[1]),
             call)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# A single number in [lower, upper] (open ends when `open` says so).
as_number <- function(x, arg, lower = -Inf, upper = Inf, open = c(FALSE, FALSE),
                      integer = FALSE, call = sys.call(-1)) {
  kind <- if (integer) "a single whole number" else "a single number"
  if (is.atomic(x) && length(x) == 1L && is.na(x)) stop_arg(arg, kind, "NA", call)
  if (!(is.double(x) || is.integer(x)) || is.factor(x) || length(x) != 1L) {
    stop_arg(arg, kind, describe_value(x), call)
  }
  x <- as.double(x)
  if (integer && x != round(x)) stop_arg(arg, kind, format(x, digits = 15), call)
  lo_ok <- if (open[1]) x > lower else x >= lower
  hi_ok <- if (open[2]) x < upper else x <= upper
  if (!lo_ok || !hi_ok) {
    range <- sprintf("%s%s, %s%s", if (open[1]) "(" else "[", format(lower),
                     format(upper), if (open[2]) ")" else "]")
    stop_arg(arg, paste(kind, "in", range), format(x, digits = 15), call)
  }
  x
}

as_flag <- function(x, arg, call = sys.call(-1)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, "TRUE or FALSE", describe_value(x), call)
  }
  x
}
