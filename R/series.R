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

# values, which belong to positions `at` of `like` (consecutive for a ts),
# given back as the class of `like`.
as_like <- function(values, like, at = seq_along(values)) {
  values <- as.vector(values)
  if (stats::is.ts(like)) {
    return(stats::ts(values, start = stats::time(like)[at[1]],
                     frequency = stats::frequency(like)))
  }
  if (is_zoo(like)) return(zoo::zoo(values, zoo::index(like)[at]))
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
