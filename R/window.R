#' Rolling window sums and means
#'
#' The sums (or means) of all windows of `width` consecutive values. Where the
#' series holds no NA, NaN or infinite value the sums come from one running
#' sum that is updated as the window moves (the value that leaves is
#' subtracted, then the entering value is added): O(n) whatever the width.
#' The running sum does not compensate rounding, so after a value that is
#' huge against its neighbours has left the window, the last bits of later
#' sums may still show it; use [stats::filter()] or a cumulative sum of
#' exact values where every bit of long sums matters.
#'
#' @section Missing and infinite values:
#' An NA or NaN spoils only the windows that hold it. With `na.rm = FALSE`
#' such a window is NA (NaN when it holds a NaN but no NA, as [sum()] gives);
#' with `na.rm = TRUE` it sums the values present (0 when there are none) and
#' `window_means()` divides by the number present (NaN when there are none,
#' as [mean()] of nothing). Infinite values are summed as [sum()] sums them:
#' a window with `Inf` is `Inf`, with `-Inf` is `-Inf`, with both is NaN; this
#' also holds for `na.rm = TRUE`. The non-finite values are counted per window
#' and the running sum runs over the finite ones only, so one of them does
#' not leak into later windows. Where finite values are so large that the
#' running sum overflows, each window is summed on its own instead (O(n w)):
#' a window whose sum overflows is `Inf`, as with [sum()], and only that one.
#'
#' @section Conventions:
#' The window of `align = "left"` starts at the position it is reported at,
#' the window of `"right"` ends there, and the window of `"center"` covers
#' \eqn{\lfloor (w-1)/2 \rfloor}{floor((w - 1)/2)} values before it and the
#' rest after it (for even widths one more after than before). These are the
#' conventions of both `data.table::frollsum()` and `zoo::rollsum()`, and so
#' are `fill` (the value at the positions whose window does not fit in the
#' series) and `na.rm`. The defaults differ from both: `align = "left"` as
#' kelvo has always aligned its window sums (frollsum's default is
#' `"right"`, zoo's `"center"`), and `fill = NA`, so that the result has one
#' value per value of the series, with its times, ready to be plotted or
#' bound beside it (frollsum pads the same way; zoo drops the incomplete
#' windows unless given `fill`). `fill = NULL` drops them instead, as zoo
#' does without `fill`: the `n - width + 1` complete windows only, which is
#' what `window_sums(x, width)` returned before it took `align` and `fill`
#' (the values themselves are unchanged).
#' Infinite values follow [sum()] and zoo; data.table's default `"fast"`
#' algorithm (version 1.14.8) reports windows with an infinite value as NA,
#' its `algo = "exact"` does as kelvo does.
#'
#' @param x a numeric vector (double or integer), a univariate `ts` or a
#'   `zoo` series; NA, NaN and infinite values are allowed.
#' @param width the window width, a whole number from 1 to `length(x)`.
#' @param align where a window sits relative to the position its value is
#'   reported at: `"left"` (the window starts there), `"right"` (it ends
#'   there) or `"center"`.
#' @param fill the value at positions whose window does not fit in the
#'   series: a single number or NA; or NULL to leave those positions out.
#' @param na.rm whether NA and NaN values are left out of the sums.
#' @return A series like `x` (`ts` in, `ts` out; `zoo` in, `zoo` out; names
#'   kept): with `fill` given, one value per value of `x`, at its times; with
#'   `fill = NULL`, the `n - width + 1` complete windows, at the times they
#'   are reported at.
#' @examples
#' window_sums(1:5, 2)                      # 3 5 7 9 NA
#' window_sums(1:5, 2, fill = NULL)         # 3 5 7 9
#' window_sums(1:5, 2, align = "right")     # NA 3 5 7 9
#' window_sums(c(1, NA, 3, 4, 5), 2)        # only the windows with the NA
#' window_sums(c(1, NA, 3, 4, 5), 2, na.rm = TRUE)
#' # ten-year means of the Nile's flow, centred on each year
#' window_means(Nile, 10, align = "center")
#' @export
window_sums <- function(x, width, align = c("left", "right", "center"),
                        fill = NA, na.rm = FALSE) {
  call <- sys.call()
  window_summary(x, width, align, fill, na.rm, means = FALSE, call)
}

#' @rdname window_sums
#' @export
window_means <- function(x, width, align = c("left", "right", "center"),
                         fill = NA, na.rm = FALSE) {
  call <- sys.call()
  window_summary(x, width, align, fill, na.rm, means = TRUE, call)
}

window_summary <- function(x, width, align, fill, na.rm, means, call) {
  x <- as_series(x, "x", call, min_length = 1L, na = TRUE)
  n <- length(x)
  w <- as.integer(as_number(width, "width", call, lower = 1, upper = n, integer = TRUE))
  align <- as_choice(align, "align", c("left", "right", "center"), call)
  if (!is.null(fill)) fill <- as_number_or_na(fill, "fill", call)
  na.rm <- as_flag(na.rm, "na.rm", call)
  v <- if (is.null(attributes(x))) x else as.vector(x)
  m <- n - w + 1L
  out <- .Call("runmean", v, w, PACKAGE = "kelvo")
  # The running sum never returns to a finite value once a non-finite one
  # has entered (Inf - Inf and NaN stay NaN) and every value enters the last
  # window, so a finite last sum proves the series finite (an overflow only
  # sends us down the careful path): a check that costs nothing.
  if (!is.finite(out[[m]])) out <- nonfinite_windows(v, w, na.rm)
  if (means) out <- out / window_counts(out, v, w, na.rm)
  # The complete windows sit in out[1..m]; they move to where `align`
  # reports them. This stays in this frame, where `out` has one binding, so
  # that R changes it in place rather than copying ten million values.
  before <- switch(align, left = 0L, right = w - 1L, center = (w - 1L) %/% 2L)
  if (is.null(fill)) {
    if (m < n) out <- out[seq_len(m)]
    return(as_like(out, x, before + seq_len(m)))
  }
  if (m < n) {
    if (before == 0L) {
      out[seq.int(m + 1L, n)] <- fill
    } else {
      # R has no in-place move; truncating and binding copies twice, still
      # less than an element-wise move
      length(out) <- m
      out <- c(rep.int(fill, before), out, rep.int(fill, n - before - m))
    }
  }
  as_like(out, x)
}

# Window sums of a series with NA, NaN or infinite values, in positions
# 1..(n - w + 1) of a vector of length n: the running sum runs over the
# finite values (the others taken as 0), and exact counts of the others in
# each window, formed from their positions alone, decide which windows they
# spoil. The counts are kept as an attribute for the means.
nonfinite_windows <- function(v, w, na.rm) {
  n <- length(v)
  m <- n - w + 1L
  bad <- which(!is.finite(v))
  y <- v
  y[bad] <- 0
  s <- .Call("runmean", y, w, PACKAGE = "kelvo")
  if (!is.finite(s[[m]])) {
    # the finite values overflowed the running sum, which then stays
    # infinite: sum each window on its own (O(n w), only for such values)
    s[seq_len(m)] <- stats::filter(y, rep(1, w), sides = 1L)[w:n]
  }
  b <- v[bad]
  nan <- bad[is.nan(b)]
  na <- bad[is.na(b) & !is.nan(b)]
  up <- windows_holding(bad[!is.na(b) & b > 0], w, m)
  down <- windows_holding(bad[!is.na(b) & b < 0], w, m)
  s[up] <- Inf
  s[down] <- -Inf
  s[intersect(up, down)] <- NaN
  missing <- c(na, nan)
  if (!na.rm) {
    s[windows_holding(nan, w, m)] <- NaN
    s[windows_holding(na, w, m)] <- NA
  } else if (length(missing)) {
    # how many values each window holds, for the means
    attr(s, "missing") <- missing
  }
  s
}

# The windows (by first position, 1..m) that hold any of the positions `at`:
# a window starting at k holds p when p - w < k <= p.
windows_holding <- function(at, w, m) {
  if (!length(at)) return(integer())
  first <- pmax(at - w + 1L, 1L)
  last <- pmin(at, m)
  keep <- first <= last
  covered <- cumsum(tabulate(first[keep], m + 1L) - tabulate(last[keep] + 1L, m + 1L))
  which(covered[seq_len(m)] > 0L)
}

# The divisor of each window's mean: the width, or with na.rm the number of
# values present (NaN for a window with none, as mean() of nothing gives).
window_counts <- function(s, v, w, na.rm) {
  missing <- attr(s, "missing")
  if (!na.rm || is.null(missing)) return(w)
  n <- length(v)
  m <- n - w + 1L
  first <- pmax(missing - w + 1L, 1L)
  last <- pmin(missing, m)
  keep <- first <= last
  held <- cumsum(tabulate(first[keep], m + 1L) - tabulate(last[keep] + 1L, m + 1L))[seq_len(m)]
  c(w - held, rep.int(w, n - m))
}
