#' Series classes and their times
#'
#' Every function that takes a series takes a numeric vector (named or not),
#' a `ts` of any frequency (12, 4, 1, 0.5, 52.18, ...), a univariate `zoo`
#' with any index, regular or not (numbers, `Date`, `POSIXct`,
#' `zoo::yearmon`, `zoo::yearqtr`), and a `zoo` or `xts` with one column.
#' The series it returns (cleaned and filtered series, residuals, fitted
#' values, window sums, segment levels) have the class and the times of the
#' series given: a `ts` keeps its time base, a `zoo` its index (a regular
#' `zooreg` its frequency too), an `xts` its index class, time zone, column
#' name and attributes, a vector its names. The functions that fit many
#' series ([robust_arima()], [robust_ar()], [fit_many()]) fit each column of
#' a multi-column `ts`, `zoo` or `xts` as a series of that class.
#'
#' @section Seasonal period:
#' A model without a seasonal part needs no period. With one, the period
#' defaults to the frequency of the series when that is a whole number (12
#' for a monthly `ts`, a `yearmon` `zoo` or a monthly `xts`); otherwise it
#' must be given (`seasonal = list(order = ..., period = 7)` for daily data
#' with a weekly pattern, `period = 24` for hourly data).
#'
#' @section Times of forecasts:
#' `predict()` gives forecasts the times that follow the series, as the
#' series counts time:
#' * a `ts` continues its time base, whatever its frequency;
#' * an index with a constant step continues by that step: numbers,
#'   `yearmon`, `yearqtr`, `Date` (daily, weekly, ...) and `POSIXct`
#'   (hourly, every ten minutes, ...);
#' * dates and date-times on a calendar continue on it: the same day of
#'   every month, quarter or year (`2020-01-01`, `2020-02-01`, ...), the
#'   last day of the month for month-end data, the same clock time each day
#'   across a change to or from daylight-saving time, and weekdays only for
#'   data recorded on weekdays (business days, with gaps for holidays);
#' * any other index is irregular, and there the model cannot say when the
#'   next observations come (it counts observations, not time): they are
#'   placed one after another at the median spacing of the index, in whole
#'   days for dates and whole months or quarters for `yearmon` and
#'   `yearqtr`. Forecasts of an irregular series are for the next
#'   observations, whenever they come;
#' * a vector, or an index that is not a time (character labels), gives a
#'   `ts` numbered from `length(x) + 1`, as [stats::predict.Arima()] does.
#'
#' The forecasts of a `zoo` are a `zoo` (a `zooreg` for a `zooreg`), of an
#' `xts` an `xts` in the same time zone.
#' @name kelvo_series
#' @examplesIf requireNamespace("zoo", quietly = TRUE)
#' fit <- robust_arima(zoo::zoo(log(as.vector(AirPassengers)),
#'                              zoo::as.yearmon(time(AirPassengers))),
#'                     c(0, 1, 1), seasonal = c(0, 1, 1))
#' predict(fit, 3)$pred                 # Jan, Feb, Mar 1961, as a yearmon zoo
#' month_ends <- seq(as.Date("2015-02-01"), by = "month", length.out = 48) - 1
#' set.seed(1)
#' y <- zoo::zoo(cumsum(rnorm(48)), month_ends)
#' zoo::index(predict(robust_arima(y, c(1, 1, 0)), 3)$pred)
NULL

# A series keeps its own times. Every function that takes a series shows the
# user the series' times (years for Nile), never bare positions, and gives a
# series back as the class it came in: `ts` as `ts`, `zoo` as `zoo`, a named
# vector with its names. These helpers are the one place that knows how.

is_zoo <- function(x) inherits(x, "zoo")

# The times of x as numbers, for plotting and arithmetic: time(x) for a ts,
# the index for a zoo (when it is numeric or a date), else the positions.
series_times <- function(x) {
  if (stats::is.ts(x)) return(as.vector(stats::time(x)))
  if (is_zoo(x)) return(zoo::index(x))
  seq_along(x)
}

# Labels for positions i of x, as a user reads them: "1898" for an annual ts,
# "1990 Mar" style for a monthly one, the index of a zoo, the names of a named
# vector, else the positions themselves.
time_labels <- function(x, i) {
  if (!length(i)) return(character())
  if (stats::is.ts(x)) {
    f <- stats::frequency(x)
    t <- as.vector(stats::time(x))[i]
    if (f == 1) return(format(t, digits = 10))
    cycle <- as.vector(stats::cycle(x))[i]
    year <- floor(t + 1e-8)
    if (f == 12) return(paste(year, month.abb[cycle]))
    if (f == 4) return(paste0(year, " Q", cycle))
    return(paste0(year, "(", cycle, ")"))
  }
  if (is_zoo(x)) return(format(zoo::index(x)[i]))
  if (!is.null(names(x))) return(names(x)[i])
  as.character(i)
}

# The time of positions i, as the series counts time: numeric years for a ts,
# index values for a zoo, positions otherwise.
time_at <- function(x, i) {
  if (stats::is.ts(x)) return(as.vector(stats::time(x))[i])
  if (is_zoo(x)) return(zoo::index(x)[i])
  i
}

# values, which belong to the consecutive positions `at` of `like`, given
# back as the class of `like`. A zoo or xts is subset and given the
# values, so that whatever it carries (a regular zoo's frequency, an xts's
# time zone, index class and column name) comes back as it went in.
as_like <- function(values, like, at = seq_along(values)) {
  values <- as.vector(values)
  if (stats::is.ts(like)) {
    return(stats::ts(values, start = stats::time(like)[at[1]],
                     frequency = stats::frequency(like)))
  }
  if (is_zoo(like)) {
    # (the whole series is not subset: that costs more than the values)
    whole <- length(at) == NROW(like) && at[1] == 1L && at[length(at)] == length(at)
    out <- if (whole) like else like[at]
    zoo::coredata(out) <- if (is_xts(like)) matrix(values) else values
    return(out)
  }
  if (!is.null(names(like))) names(values) <- names(like)[at]
  values
}

# The time of position i as one number, for places that hold only numbers
# (an htest's parameter): the time of a ts, a numeric zoo index, else the
# position (a date stays in the labels).
time_at_number <- function(x, i) {
  t <- time_at(x, i)
  if (is.numeric(t)) unclass(t) else i
}

# An xts series is a matrix even with one column: one row per time.
is_xts <- function(x) inherits(x, "xts")

# A zoo or xts matrix of one column holds one series. A zoo becomes the plain
# univariate zoo; an xts has no univariate form and stays as it is (every
# helper here takes it as a series of its rows).
as_univariate <- function(x) {
  if (is_zoo(x) && length(dim(x)) == 2L && ncol(x) == 1L && !is_xts(x)) {
    return(x[, 1L, drop = TRUE])
  }
  x
}

# A one-column xts: the only matrix that a series argument takes as it is.
is_column_xts <- function(x) is_xts(x) && length(dim(x)) == 2L && ncol(x) == 1L

# The frequency of x when it is a whole number of observations per unit of
# time (12 for a monthly ts or a yearmon zoo); NA for a plain vector, an
# irregular zoo or a frequency such as 0.5 or 1/3600 (hourly POSIXct), which
# no seasonal period can be.
whole_frequency <- function(x) {
  f <- if (stats::is.ts(x) || is_zoo(x)) stats::frequency(x)
  if (!is.numeric(f) || length(f) != 1L || !is.finite(f) || f < 1) return(NA_integer_)
  if (abs(f - round(f)) > 1e-8 * f) return(NA_integer_)
  as.integer(round(f))
}

# The seasonal period that a model without a seasonal part records: the
# frequency when it is whole, else 1 (no period is needed then).
series_frequency <- function(x) {
  f <- whole_frequency(x)
  if (is.na(f)) 1L else f
}

# The forecasts' times: values for the steps after the end of `like`, as a
# ts continuing its times, a zoo or xts continuing its index (see
# future_index() for how), and otherwise a ts numbered from length + 1, as
# stats::predict.Arima numbers them.
future_like <- function(values, like) {
  values <- as.vector(values)
  if (stats::is.ts(like)) {
    f <- stats::frequency(like)
    return(stats::ts(values, start = stats::tsp(like)[2] + 1 / f, frequency = f))
  }
  if (is_zoo(like)) {
    idx <- future_index(zoo::index(like), length(values))
    if (!is.null(idx)) {
      if (is_xts(like)) return(xts::xts(values, order.by = idx, tzone = xts::tzone(like)))
      if (inherits(like, "zooreg")) return(zoo::zoo(values, idx, frequency = stats::frequency(like)))
      return(zoo::zoo(values, idx))
    }
  }
  stats::ts(values, start = NROW(like) + 1L)
}

# The h times after the end of an index, as the index counts time: NULL for
# an index that is not numbers, dates, date-times, yearmon or yearqtr.
#
# * A constant step (to rounding) goes on: numbers, yearmon, yearqtr, Date
#   and POSIXct alike.
# * Dates and date-times on a calendar grid stay on it: the same day of
#   every k-th month (or its last day, for month-end data), the same clock
#   time every k days across daylight-saving changes, and weekdays only for
#   dates that are all weekdays (business-day data, gaps for holidays).
# * Any other index is irregular. The model counts observations, not time,
#   so it says which observations come next but not when: they are placed
#   at the median spacing of the index, in its own unit (whole days for
#   dates, whole months for yearmon), one after another.
future_index <- function(idx, h) {
  kind <- index_kind(idx)
  if (is.null(kind)) return(NULL)
  n <- length(idx)
  t <- as.numeric(idx)
  step <- if (n >= 2L) (t[n] - t[1]) / (n - 1L) else 0
  steps <- diff(t)
  regular <- step > 0 && all(abs(steps - step) <= 1e-6 * step)
  # date-times a whole number of days apart are read on the calendar even
  # when their steps are constant: daily data at 09:30 stay at 09:30 after
  # a daylight-saving change the forecasts cross
  days_apart <- kind == "time" && regular && step >= 86400 &&
    abs(step / 86400 - round(step / 86400)) < 1e-9
  if (!regular || days_apart) {
    calendar <- if (n >= 2L && kind %in% c("date", "time")) calendar_future(idx, h, kind)
    if (!is.null(calendar)) return(calendar)
  }
  if (!regular) {
    # irregular: the median spacing, in whole units of the index
    step <- if (n >= 2L) stats::median(steps) else 0
    unit <- switch(kind, number = 0, date = 1, time = 0, yearmon = 1 / 12, yearqtr = 1 / 4)
    if (unit > 0) step <- max(1, round(step / unit)) * unit
    if (!(step > 0)) step <- if (unit > 0) unit else 1
  }
  out <- idx[n] + step * seq_len(h)
  if (is.integer(idx) && step == round(step)) out <- as.integer(out)
  out
}

index_kind <- function(idx) {
  if (inherits(idx, "Date")) return("date")
  if (inherits(idx, "POSIXct")) return("time")
  if (inherits(idx, "yearmon")) return("yearmon")
  if (inherits(idx, "yearqtr")) return("yearqtr")
  if (is.numeric(idx) && is.null(attr(idx, "class"))) return("number")
  NULL
}

# The calendar continuations of future_index() for Date and POSIXct, or NULL
# when the index is on no such grid.
calendar_future <- function(idx, h, kind) {
  tz <- if (kind == "time") attr(idx, "tzone") else "UTC"
  if (is.null(tz)) tz <- ""
  tz <- tz[1]
  lt <- as.POSIXlt(idx, tz = tz)
  n <- length(idx)
  clock <- lt$hour * 3600 + lt$min * 60 + lt$sec
  if (any(clock != clock[1])) return(NULL)
  day <- month_start((lt$year + 1900L) * 12L + lt$mon) + lt$mday - 1
  # the clock time is set in local time, not added as seconds to midnight,
  # which a daylight-saving change that day would move
  at <- function(days) {
    dates <- as.Date(days, origin = "1970-01-01")
    if (kind == "date") return(dates)
    as.POSIXct(sprintf("%s %02d:%02d:%09.6f", format(dates), lt$hour[1], lt$min[1], lt$sec[1]),
               tz = tz, format = "%Y-%m-%d %H:%M:%OS")
  }
  month <- (lt$year + 1900L) * 12L + lt$mon
  k <- diff(month)
  if (all(k == k[1]) && k[1] > 0) {
    last <- month_end(month)
    month_end_data <- all(day == last)
    if (month_end_data || all(lt$mday == lt$mday[1])) {
      ahead <- month[n] + k[1] * seq_len(h)
      ends <- month_end(ahead)
      days <- if (month_end_data) ends else pmin(month_start(ahead) + lt$mday[1] - 1, ends)
      return(at(days))
    }
  }
  gap <- diff(day)
  if (all(gap == gap[1]) && gap[1] > 0) return(at(day[n] + gap[1] * seq_len(h)))
  # weekdays: 1970-01-01 was a Thursday, so (day + 3) %% 7 is 0 on Mondays
  weekday <- (day + 3) %% 7
  if (kind == "date" && all(weekday < 5) && stats::median(gap) == 1) {
    ahead <- day[n] + seq_len(h + 2L * (h %/% 5L + 1L))
    return(at(ahead[(ahead + 3) %% 7 < 5][seq_len(h)]))
  }
  NULL
}

# The first and last day, as day numbers since 1970, of months counted as
# year * 12 + (month - 1): the days-from-civil count of the proleptic
# Gregorian calendar in whole numbers (eras of 400 years, years starting in
# March so that the leap day comes last), which spares parsing dates.
month_start <- function(month) {
  y <- month %/% 12L
  m <- month %% 12L + 1L
  y <- y - (m <= 2L)
  era <- y %/% 400L
  yoe <- y - era * 400L
  doy <- (153L * ((m + 9L) %% 12L) + 2L) %/% 5L
  doe <- yoe * 365L + yoe %/% 4L - yoe %/% 100L + doy
  as.numeric(era * 146097L + doe - 719468L)
}
month_end <- function(month) month_start(month + 1L) - 1

# The period of a seasonal part that the user did not give: the frequency
# of x. A model without a seasonal part needs no period, and records 1 when
# the frequency is not a whole number (a ts of frequency 0.5, an irregular
# zoo, hourly date-times); a seasonal part on such a series, or on a plain
# vector, needs its period given.
default_period <- function(x, seasonal, call) {
  f <- whole_frequency(x)
  if (!is.na(f) || !seasonal) return(if (is.na(f)) 1L else f)
  freq <- if (stats::is.ts(x) || is_zoo(x)) stats::frequency(x)
  if (is.null(freq)) {
    stop_arg("seasonal$period", "given for a seasonal model of a series without a frequency (a plain vector, or a zoo with an irregular index)",
             "no period", call)
  }
  stop_arg("seasonal$period", "given for a seasonal model of a series whose frequency is not a whole number",
           sprintf("no period, and frequency %s", format(freq, digits = 6)), call)
}

# The values of a series as a plain double vector. as.vector() on a zoo or
# xts goes through as.matrix(), which formats every index value into a row
# name (over 0.1 s for 1e5 values); the core data need none of that.
series_values <- function(x) {
  if (is_zoo(x)) return(as.vector(zoo::coredata(x)))
  as.vector(x)
}

# A matrix of values, a column per series on the times of `like`, as a
# multi-column series of the class of `like`: a ts on its time base, a zoo
# (zooreg) or xts on its index, otherwise the matrix with the names of
# `like` as row names.
as_like_columns <- function(m, like) {
  if (stats::is.ts(like)) {
    return(stats::ts(m, start = stats::tsp(like)[1], frequency = stats::frequency(like)))
  }
  if (is_xts(like)) return(xts::xts(m, order.by = zoo::index(like), tzone = xts::tzone(like)))
  if (inherits(like, "zooreg")) {
    return(zoo::zoo(m, zoo::index(like), frequency = stats::frequency(like)))
  }
  if (is_zoo(like)) return(zoo::zoo(m, zoo::index(like)))
  if (!is.null(names(like))) rownames(m) <- names(like)
  m
}
