#' Locate a level change with split-point statistics
#'
#' For every split of a series into a leading part \eqn{x_1 \dots x_j}{x[1..j]}
#' and a trailing part \eqn{x_{j+1} \dots x_n}{x[(j+1)..n]}:
#' \describe{
#'   \item{`wilcoxon_splits()`}{the Mann-Whitney form of the Wilcoxon
#'     statistic, \eqn{T(j) = D(j) \sqrt{J(j)} / n^{5/2}}{T(j) = D(j) sqrt(J(j)) / n^2.5},
#'     where \eqn{J(j) = j (n - j)} is the number of pairs across the split
#'     and \eqn{D(j)} the number of those pairs whose earlier value is the
#'     greater minus the number whose earlier value is not (ties count as
#'     not greater). Positive values mean the level falls after the split.}
#'   \item{`hl_splits()`}{the two-sample Hodges-Lehmann estimate of the
#'     level shift: the median of \eqn{x_k - x_i}{x[k] - x[i]} over all pairs
#'     with \eqn{i \le j < k}{i <= j < k}. Negative values mean the level
#'     falls after the split.}
#' }
#' The estimated change point is the split where the statistic is largest in
#' magnitude; for `hl_splits()` the shift is first weighted by
#' \eqn{\sqrt{j (n - j)} / n}{sqrt(j (n - j)) / n}, the same weight the
#' Wilcoxon statistic carries, so that the short segments near the ends,
#' whose estimates are the noisiest, do not dominate.
#'
#' @param x a numeric vector (double or integer) or a univariate time series,
#'   at least two values, no NA.
#' @return An object of class `kelvo_splits`: a list with `statistic` (one
#'   value per split, \eqn{n - 1} in all, named by the last position of the
#'   leading part), `split` (the estimated change point: the last position
#'   before the change), `time` (the time of that position when `x` is a time
#'   series, else the position), `shift` for `hl_splits()` (the estimated
#'   shift at that split), and `method`.
#' @examples
#' w <- wilcoxon_splits(Nile)
#' w$time        # the last year before the drop in level
#' h <- hl_splits(Nile)
#' h$time
#' h$shift       # about -250 (10^8 m^3 per year)
#' plot(w)
#' @export
wilcoxon_splits <- function(x) {
  x <- as_series(x, "x", sys.call(), min_length = 2L)
  n <- length(x)
  out <- .Call("wilcoxsukz", as.vector(x), PACKAGE = "kelvo")
  new_splits(x, out[-n], out[-n], "Wilcoxon split statistics")
}

#' @rdname wilcoxon_splits
#' @export
hl_splits <- function(x) {
  x <- as_series(x, "x", sys.call(), min_length = 2L, finite = TRUE)
  v <- as.vector(x)
  n <- length(v)
  # every pair i < k once, as the later value minus the earlier one, sorted
  # ascending with its time indices (ties may stand in any order)
  pairs <- which(upper.tri(matrix(0, n, n)), arr.ind = TRUE)
  lower <- pairs[, 1]
  upper <- pairs[, 2]
  d <- v[upper] - v[lower]
  o <- order(d, method = "radix")
  shift <- .Call("meddiffneu", d[o], as.double(lower[o]), as.double(upper[o]),
                 numeric(n - 1L), PACKAGE = "kelvo")
  j <- seq_len(n - 1L)
  res <- new_splits(x, shift, shift * sqrt(j * (n - j)) / n,
                    "Hodges-Lehmann split shifts")
  res$shift <- shift[res$split]
  res
}

new_splits <- function(x, statistic, score, method) {
  n <- length(x)
  names(statistic) <- seq_len(n - 1L)
  split <- which.max(abs(score))
  time <- if (stats::is.ts(x)) stats::time(x)[split] else split
  structure(list(statistic = statistic, split = split, time = time,
                 series = x, method = method), class = "kelvo_splits")
}

#' @export
print.kelvo_splits <- function(x, ...) {
  cat(x$method, "over", length(x$statistic), "splits\n")
  cat("estimated change after position", x$split)
  if (stats::is.ts(x$series)) cat(paste0(" (time ", format(x$time), ")"))
  cat("\n")
  if (!is.null(x$shift)) cat("estimated level shift:", format(x$shift, digits = 4), "\n")
  cat("statistic there:", format(x$statistic[[x$split]], digits = 4), "\n")
  invisible(x)
}

#' @param ... passed to [graphics::plot()].
#' @rdname wilcoxon_splits
#' @export
plot.kelvo_splits <- function(x, ...) {
  t <- if (stats::is.ts(x$series)) stats::time(x$series) else seq_along(x$series)
  t <- t[-length(t)]
  graphics::plot(t, x$statistic, type = "l", xlab = "split (last time before it)",
                 ylab = "statistic", main = x$method, ...)
  graphics::abline(v = x$time, lty = 2, col = "red")
  invisible(x)
}

#' Running window sums
#'
#' The sums of all windows of `width` consecutive values, with one running
#' sum that is updated as the window moves: the value that leaves is
#' subtracted first, then the entering value is added. This is O(n) whatever
#' the width, and it does not compensate rounding: a unit lost in the running
#' sum stays lost, and once a non-finite value has entered, the sums stay NaN.
#' Use it where speed matters more than the last bits of long sums.
#'
#' @param x a numeric vector (double or integer) or a univariate time series.
#' @param width the window width, a whole number from 1 to `length(x)`.
#' @return The \eqn{n - w + 1} window sums, element k holding the sum of
#'   \eqn{x_k \dots x_{k+w-1}}{x[k..(k + w - 1)]}. For a time series, a time
#'   series whose times are those of each window's first value.
#' @examples
#' window_sums(1:5, 2)          # 3 5 7 9
#' window_sums(Nile, 10) / 10   # ten-year means
#' @export
window_sums <- function(x, width) {
  call <- sys.call()
  x <- as_series(x, "x", call, min_length = 1L, na = TRUE)
  n <- length(x)
  width <- as_number(width, "width", call, lower = 1, upper = n, integer = TRUE)
  out <- .Call("runmean", as.vector(x), as.integer(width), PACKAGE = "kelvo")
  sums <- out[seq_len(n - width + 1L)]
  if (stats::is.ts(x)) {
    sums <- stats::ts(sums, start = stats::tsp(x)[1], frequency = stats::frequency(x))
  } else if (!is.null(names(x))) {
    names(sums) <- names(x)[seq_len(n - width + 1L)]
  }
  sums
}
