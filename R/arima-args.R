# The arguments of robust_arima() and robust_ar(), checked before any work:
# each refusal names the user's call, the argument, what was expected and
# what was given.

# The largest order of each polynomial and of the differences: far beyond
# any model a series supports (the length check refuses most before), and
# below what the filter's state (at most 4096 values) and 32-bit counts
# can hold.
max_order <- 4096

# c(p, d, q): three whole, non-negative numbers.
check_arima_order <- function(order, arg, call) {
  ok <- is_numeric_vector(order) && length(order) == 3L && !anyNA(order) &&
    all(is.finite(order)) && all(order >= 0) && all(order == round(order))
  if (!ok) {
    got <- if (is_numeric_vector(order)) format_values(order) else describe_value(order)
    stop_arg(arg, "three whole numbers c(p, d, q), none negative", got, call)
  }
  if (any(order > max_order)) {
    stop_arg(arg, sprintf("three whole numbers c(p, d, q), each at most %d", max_order),
             format_values(order), call)
  }
  as.integer(order)
}

# list(order = c(P, D, Q), period = s), as stats::arima takes it (the three
# orders alone are accepted too); the period defaults to the frequency of x
# (see default_period()) and must be at least 2 when there is a seasonal part.
check_seasonal <- function(seasonal, x, call) {
  if (is_numeric_vector(seasonal)) seasonal <- list(order = seasonal)
  if (!is.list(seasonal) || is.null(seasonal$order)) {
    stop_arg("seasonal", "a list with an element `order` = c(P, D, Q) and optionally `period`",
             describe_value(seasonal), call)
  }
  unknown <- setdiff(names(seasonal), c("order", "period"))
  if (length(unknown)) {
    stop_arg("seasonal", "a list with elements `order` and `period`",
             sprintf("a list with element%s %s", if (length(unknown) > 1) "s" else "",
                     paste0("`", unknown, "`", collapse = ", ")), call)
  }
  ord <- check_arima_order(seasonal$order, "seasonal$order", call)
  period <- seasonal$period
  if (is.null(period) || (length(period) == 1L && is.na(period))) {
    period <- default_period(x, sum(ord) > 0, call)
  }
  if (!is_numeric_vector(period) || length(period) != 1L || !is.finite(period) ||
      period != round(period) || period < 1 || period > 1e6) {
    got <- if (is_numeric_vector(period)) format_values(period) else describe_value(period)
    stop_arg("seasonal$period", "a single whole number from 1 to 1e6", got, call)
  }
  if (sum(ord) > 0 && period < 2) {
    stop_arg("seasonal$period", "at least 2 for a seasonal model (give it, or a ts with frequency above 1)",
             format_values(period), call)
  }
  list(order = ord, period = as.integer(period))
}

# The model's state must fit the filter (state-space.cpp: at most 4096
# values), checked before anything is allocated.
check_state_size <- function(order, seasonal, call) {
  s <- as.double(seasonal$period)
  r <- max(order[1] + s * seasonal$order[1], order[3] + s * seasonal$order[3] + 1)
  m <- r + order[2] + s * seasonal$order[2]
  if (m > 4096) {
    stop_arg("order", sprintf("orders whose state has at most 4096 values (max(p + %g P, q + %g Q + 1) + d + %g D)",
                              s, s, s),
             sprintf("%s and seasonal %s, a state of %.0f values", format_values(order),
                     format_values(seasonal$order), m), call)
  }
}

# xreg: NULL, or a numeric matrix (or vector) of finite values with one row
# per value of x, of full column rank on the rows used. Named as
# stats::arima names the columns: their own names, or the argument's
# expression (numbered when there are several).
check_xreg <- function(xreg, n, label, call) {
  if (is.null(xreg)) return(NULL)
  if (is.data.frame(xreg)) xreg <- as.matrix(xreg)
  if (is_zoo(xreg) || stats::is.ts(xreg)) xreg <- unclass(as.matrix(xreg))
  if (!(is.double(xreg) || is.integer(xreg)) || is_not_a_number(xreg) || length(dim(xreg)) > 2L) {
    stop_arg("xreg", "a numeric matrix or vector of regressors, one row per value of x",
             describe_value(xreg), call)
  }
  xreg <- as.matrix(xreg)
  if (nrow(xreg) != n) {
    stop_arg("xreg", sprintf("a numeric matrix or vector with %d rows, one per value of x", n),
             sprintf("%d rows", nrow(xreg)), call)
  }
  if (!ncol(xreg)) return(NULL)
  if (!all(is.finite(xreg))) {
    stop_arg("xreg", "regressors of finite values (a missing regressor has no effect to estimate)",
             first_bad(as.vector(xreg), !is.finite(xreg)), call)
  }
  storage.mode(xreg) <- "double"
  cn <- colnames(xreg)
  if (is.null(cn)) cn <- if (ncol(xreg) == 1L) label else paste0(label, seq_len(ncol(xreg)))
  cn[is.na(cn) | cn == ""] <- paste0("xreg", which(is.na(cn) | cn == ""))
  if (anyDuplicated(cn) || any(cn %in% c("intercept"))) {
    stop_arg("xreg", "columns with distinct names other than `intercept`",
             paste(cn, collapse = ", "), call)
  }
  colnames(xreg) <- cn
  xreg
}

# fixed and init: NULL, or one number per coefficient, NA for the free ones
# (fixed) or the default start (init), named in any order by the
# coefficients' names or unnamed in their order.
check_coefficient_vector <- function(v, arg, names_, call) {
  if (is.null(v)) return(NULL)
  if ((!is_numeric_vector(v) && !(is.logical(v) && all(is.na(v)))) ||
      length(v) != length(names_)) {
    stop_arg(arg, sprintf("a numeric vector of %d %s (%s), NA for %s", length(names_),
                          if (arg == "init") "starting values" else "values",
                          paste(names_, collapse = ", "),
                          if (arg == "fixed") "the coefficients to estimate" else "the default start"),
             describe_value(v), call)
  }
  if (!is.null(names(v)) && any(nzchar(names(v)))) {
    if (!setequal(names(v), names_) || anyDuplicated(names(v))) {
      stop_arg(arg, sprintf("named as the coefficients: %s", paste(names_, collapse = ", ")),
               paste(names(v), collapse = ", "), call)
    }
    v <- v[names_]
  }
  v <- stats::setNames(as.double(v), names_)
  if (any(is.infinite(v))) {
    stop_arg(arg, "finite values or NA", format_values(unname(v)), call)
  }
  v
}

# The ARMA parts of fixed or init values must describe a stationary and
# invertible model where they are complete (a part with free values is
# checked when the search fills them in).
check_admissible_part <- function(v, arg, setup, call) {
  parts <- split_parts(setup)
  for (nm in names(parts)) {
    idx <- parts[[nm]]
    if (!length(idx)) next
    vals <- v[idx]
    if (anyNA(vals)) next
    ma <- nm %in% c("ma", "sma")
    if (is.null(coef_to_pacf(if (ma) -vals else vals))) {
      stop_arg(arg, sprintf("%s of %s model: the %s part %s",
                            if (arg == "init") "starting values" else "values",
                            if (ma) "an invertible" else "a stationary", nm,
                            if (ma) "must have all roots of 1 + b1 z + ... outside the unit circle"
                            else "must have all roots of 1 - a1 z - ... outside the unit circle"),
               paste(nm, "=", format_values(unname(vals))), call)
    }
  }
}

# optim.control: the settings of Nelder-Mead and BFGS that change how far
# they go, each checked (a negative maxit would end the search at its
# start and report a fit of the starting values).
check_optim_control <- function(control, call) {
  if (!is.list(control) || (length(control) && is.null(names(control))) ||
      any(!nzchar(names(control)))) {
    stop_arg("optim.control", "a named list of control settings for optim()",
             describe_value(control), call)
  }
  known <- c("maxit", "reltol", "abstol", "trace", "REPORT")
  unknown <- setdiff(names(control), known)
  if (length(unknown)) {
    stop_arg("optim.control", sprintf("a list of some of %s", paste(known, collapse = ", ")),
             sprintf("a list with `%s`", unknown[1]), call)
  }
  out <- list()
  if (!is.null(control$maxit)) {
    out$maxit <- as_number(control$maxit, "optim.control$maxit", call, lower = 1, upper = 1e7,
                           integer = TRUE)
  }
  for (nm in c("reltol", "abstol")) {
    if (!is.null(control[[nm]])) {
      out[[nm]] <- as_number(control[[nm]], paste0("optim.control$", nm), call, lower = 0,
                             upper = 1, open = c(TRUE, FALSE))
    }
  }
  for (nm in c("trace", "REPORT")) {
    if (!is.null(control[[nm]])) {
      out[[nm]] <- as_number(control[[nm]], paste0("optim.control$", nm), call, lower = 0,
                             upper = 1e6, integer = TRUE)
    }
  }
  out
}

# Missing values. Inside the series they are always filtered where they are
# (a prediction without an update): removing them would close the gaps and
# move every later value to another time. na.fail refuses them; na.omit and
# na.exclude drop the leading and trailing ones (the series then starts and
# ends with observed values, at their own times); na.pass, the default,
# keeps them all. Returns the series and, for na.omit and na.exclude, the
# positions dropped (with their class, for naresid()).
apply_na_action <- function(x, na.action, call) {
  if (is.character(na.action) && length(na.action) == 1L) {
    na.action <- tryCatch(match.fun(na.action), error = function(e) na.action)
  }
  if (!is.function(na.action)) {
    stop_arg("na.action", "a function such as na.pass, na.fail, na.omit or na.exclude",
             describe_value(na.action), call)
  }
  if (!(is_numeric_vector(x) || is_column_xts(x)) || !anyNA(x)) return(list(x = x, dropped = NULL))
  if (identical(na.action, stats::na.fail)) {
    stop_arg("x", "a series without NA (na.action = na.fail)", na_positions(x), call)
  }
  if (identical(na.action, stats::na.omit) || identical(na.action, stats::na.exclude)) {
    miss <- is.na(series_values(x))
    obs <- which(!miss)
    if (!length(obs)) stop_arg("x", "a series with observed values", "only NA", call)
    keep <- obs[1]:obs[length(obs)]
    dropped <- setdiff(seq_along(miss), keep)
    if (!length(dropped)) return(list(x = x, dropped = NULL))
    kind <- if (identical(na.action, stats::na.omit)) "omit" else "exclude"
    return(list(x = series_part(x, keep),
                dropped = structure(dropped, class = kind), length = length(miss)))
  }
  if (identical(na.action, stats::na.pass)) return(list(x = x, dropped = NULL))
  # the user's function may fail, and says so in our error; a time limit
  # is not its failure and stops the fit
  y <- tryCatch(na.action(x), error = function(e) {
    if (conditionMessage(e) %in% time_limit_messages()) stop(e)
    e
  })
  if (inherits(y, "error")) {
    stop_arg("na.action", sprintf("a function that takes the series (it failed: %s)",
                                  conditionMessage(y)), describe_value(na.action), call)
  }
  if (NROW(y) != NROW(x)) {
    stop_arg("na.action", "a function that keeps the series' times (na.omit and na.exclude drop the NA at the ends only; inside the series NA are filtered where they are)",
             sprintf("one that returned %d of %d values", NROW(y), NROW(x)), call)
  }
  attr(y, "na.action") <- NULL
  list(x = y, dropped = NULL)
}

# The consecutive positions `keep` of a series, in its own class and times.
series_part <- function(x, keep) {
  if (stats::is.ts(x)) {
    t <- stats::time(x)
    return(stats::window(x, start = t[keep[1]], end = t[keep[length(keep)]]))
  }
  if (is_zoo(x)) return(x[keep])
  out <- x[keep]
  out
}

# A model needs values to estimate from: after the differencing, at least
# ten observed values, and two per lag of the model plus one per
# coefficient.
check_fit_length <- function(observed, n, nd, span, npar, call, model) {
  need <- max(10, 2 * as.double(span) + npar + 1)
  have <- observed - nd
  if (have < need) {
    got <- if (observed == n && nd == 0L) sprintf("%d values", n)
           else sprintf("%d observed values, %d after differencing", observed, max(0, have))
    stop_arg("x", sprintf("a series long enough for %s: at least %.0f observed values%s",
                          model, need, if (nd == 0L) "" else " after differencing"),
             got, call)
  }
}

# The tau scale of w (NA left out), which starts the innovation scale; a
# series that does not vary (more than half of its values equal) has none.
check_varies <- function(w, tuning, call) {
  w <- w[!is.na(w)]
  s0 <- tau_of(w, tuning)
  if (!is.finite(s0) || s0 <= 0) {
    stop_arg("x", "a series that varies: its robust scale (after differencing) is zero, as more than half of the values are equal",
             sprintf("%d values, %s", length(w),
                     if (length(unique(w)) == 1L) paste("all equal to", format(w[1]))
                     else "most of them equal"), call)
  }
  s0
}

tau_of <- function(v, tuning) {
  .Call("scaleTau2", v, tuning$c1, tuning$c2, tuning$consistency, PACKAGE = "kelvo")
}
