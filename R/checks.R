# Argument checks shared by every exported function, and the one place where
# the wording of their errors is decided. Each error names the argument, says
# what was expected and what came, and is raised from the user's call: every
# exported function takes `call <- sys.call()` once, at its top, and passes it
# down to each check (a default such as sys.call(-2) would name whatever
# happens to sit two frames up: a user's wrapper, or tryCatch's internals).

# "a" or "an" before a word.
with_article <- function(word) {
  paste(if (grepl("^[aeiou]", word)) "an" else "a", word)
}

# What a value is, for an error message: "an integer matrix", "a character
# vector of length 2", "a function", "NULL".
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  what <- if (is.factor(x)) "a factor" else
    if (is_not_a_number(x)) with_article(paste(class(x)[1], "vector")) else
    if (is.data.frame(x)) "a data frame" else
    if (is.matrix(x)) with_article(paste(typeof(x), "matrix")) else
    if (is.function(x)) "a function" else
    if (is.list(x)) "a list" else with_article(paste(typeof(x), "vector"))
  if (is.atomic(x) && !is.matrix(x)) what <- paste0(what, " of length ", length(x))
  what
}

# Numbers as a user would type them, with enough digits to see why they were
# refused: 1 - 1e-9 is "0.999999999", not "1". Each element is formatted on
# its own (format() on a vector pads to a common width); long vectors are cut.
format_values <- function(x, most = 6L) {
  if (!length(x)) return("none")
  one <- vapply(as.vector(x[seq_len(min(length(x), most))]),
                function(v) format(v, digits = 15), "")
  if (length(x) > most) one <- c(one, "...")
  if (length(x) == 1L) one else paste0("c(", paste(one, collapse = ", "), ")")
}

stop_arg <- function(arg, expected, got, call) {
  stop(simpleError(sprintf("`%s` must be %s; got %s.", arg, expected, got), call))
}

# Is x a plain numeric vector: double or integer storage, not a factor, at
# most one dimension? (Logical vectors, character vectors and factors are
# refused: silent coercion of those hides mistakes. So are dates, times and
# time differences, whose numbers are counts in some unit.)
is_numeric_vector <- function(x) {
  is_numeric_value(x) && (is.null(dim(x)) || length(dim(x)) == 1L)
}

# The same for values of any shape (a matrix of statistics, a column).
is_numeric_value <- function(x) {
  (is.double(x) || is.integer(x)) && !is.factor(x) && !is_not_a_number(x)
}

# Position and value of the first element that fails, for messages.
first_bad <- function(x, bad) {
  i <- which(bad)[1]
  sprintf("%s at position %d", format(x[[i]]), i)
}

# A numeric (double or integer) vector or univariate series (ts, zoo, named
# vector, a one-column zoo or xts), returned as double with its attributes.
# `na` says whether NA/NaN may occur; `finite` excludes +-Inf too.
as_series <- function(x, arg, call, min_length = 0L, na = FALSE,
                      finite = FALSE) {
  x <- as_univariate(x)
  if (!is_numeric_vector(x) && !(is_column_xts(x) && is_numeric_value(x))) {
    stop_arg(arg, "a numeric vector", describe_value(x), call)
  }
  if (length(x) < min_length) {
    stop_arg(arg, sprintf("a numeric vector of length at least %d", min_length),
             describe_value(x), call)
  }
  if (!na && anyNA(x)) {
    stop_arg(arg, "a numeric vector without NA or NaN",
             na_positions(x), call)
  }
  if (finite && any(is.infinite(x))) {
    stop_arg(arg, "a numeric vector of finite values",
             first_bad(as.vector(x), is.infinite(x)), call)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# "NA at positions 3, 7 and 9" (the first few).
na_positions <- function(x, most = 5L) {
  k <- which(is.na(x))
  shown <- k[seq_len(min(length(k), most))]
  if (length(k) == 1L) return(sprintf("NA at position %d", k))
  sprintf("NA at positions %s%s", paste(shown, collapse = ", "),
          if (length(k) > most) sprintf(" and %d more", length(k) - most) else "")
}

# A single number in [lower, upper] (open ends when `open` says so).
as_number <- function(x, arg, call, lower = -Inf, upper = Inf,
                      open = c(FALSE, FALSE), integer = FALSE) {
  kind <- if (integer) "a single whole number" else "a single number"
  if (is.atomic(x) && length(x) == 1L && is.na(x)) stop_arg(arg, kind, "NA", call)
  if (!is_numeric_value(x) || length(x) != 1L) {
    stop_arg(arg, kind, describe_value(x), call)
  }
  x <- as.double(x)
  if (integer && is.finite(x) && x != round(x)) {
    stop_arg(arg, kind, format_values(x), call)
  }
  lo_ok <- if (open[1]) x > lower else x >= lower
  hi_ok <- if (open[2]) x < upper else x <= upper
  if (!lo_ok || !hi_ok || (integer && !is.finite(x))) {
    range <- sprintf("%s%s, %s%s", if (open[1]) "(" else "[", format(lower),
                     format(upper), if (open[2]) ")" else "]")
    stop_arg(arg, paste(kind, "in", range), format_values(x), call)
  }
  x
}

as_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, "TRUE or FALSE", describe_value(x), call)
  }
  x
}

# A numeric vector of finite coefficients (possibly empty); NULL is empty.
as_coefficients <- function(x, arg, call) {
  if (is.null(x)) return(numeric())
  if (!is_numeric_vector(x) || anyNA(x) || any(!is.finite(x))) {
    stop_arg(arg, "a numeric vector of finite coefficients", describe_value(x), call)
  }
  as.double(x)
}

# One of `choices`, as match.arg would, but with the package's error.
as_choice <- function(x, arg, choices, call) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, paste("one of", paste0('"', choices, '"', collapse = ", ")),
             describe_value(x), call)
  }
  i <- pmatch(x, choices)
  if (is.na(i)) {
    stop_arg(arg, paste("one of", paste0('"', choices, '"', collapse = ", ")),
             paste0('"', x, '"'), call)
  }
  choices[i]
}

# A single number or NA (of any type), as a fill value.
as_number_or_na <- function(x, arg, call) {
  if (is.atomic(x) && length(x) == 1L && is.na(x) && !is.character(x)) return(NA_real_)
  if (!is_numeric_value(x) || length(x) != 1L) {
    stop_arg(arg, "a single number or NA", describe_value(x), call)
  }
  as.double(x)
}

# The user's call of a method: sys.call() in a method reached through
# UseMethod() names the method (predict.kelvo_arima(fit, ...)); the user
# wrote the generic (predict(fit, ...)), so errors name that.
dispatched_call <- function() {
  call <- sys.call(-1L)
  generic <- get0(".Generic", envir = parent.frame(), inherits = FALSE)
  if (is.character(generic) && length(generic) == 1L && !is.null(call)) {
    call[[1L]] <- as.name(generic)
  }
  call
}

# Classes stored as doubles whose values are not the numbers they stand for:
# days or seconds since an origin, a difference in some unit, or (bit64's
# integer64) the bits of an integer read as a double.
is_not_a_number <- function(x) {
  inherits(x, c("Date", "POSIXt", "difftime", "integer64"))
}

# One or more distinct values of `choices` (each matched as as_choice()
# matches one), in the order given: `which = c("series", "residuals")`.
as_choices <- function(x, arg, choices, call) {
  expected <- paste("one or more of", paste0('"', choices, '"', collapse = ", "))
  if (!is.character(x) || !length(x) || anyNA(x)) stop_arg(arg, expected, describe_value(x), call)
  i <- pmatch(x, choices, duplicates.ok = TRUE)
  if (anyNA(i)) stop_arg(arg, expected, paste0('"', x[is.na(i)][1], '"'), call)
  unique(choices[i])
}
