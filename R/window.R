#' Rolling window sums and means
#'
#' The sums (or means) of all windows of `width` consecutive values, each
#' accurate to its last bits whatever the values before it, in O(n) time
#' whatever the width and the values.
#'
#' @section Accuracy:
#' A running sum (subtract the value that leaves, add the one that enters)
#' carries its rounding errors, and every huge value it has seen, into all
#' later windows: after `1e16` the windows of three ones would sum to 1.
#' Here no window's sum involves a value outside it. The series is cut into
#' blocks of `width` values; a window is the tail of one block plus the head
#' of the next, and one backward and one forward pass over each block give
#' all the tails and heads (the split of van Herk, 1992, and Gil and Werman,
#' 1993, for running maxima). The partial sums are compensated: each
#' addition is Knuth's TwoSum, which gives the rounding error exactly, and
#' the errors are added up beside the sum (Ogita, Rump and Oishi, 2005).
#' The error of a window's sum \eqn{S} is then at most
#' \eqn{2u|S| + (w^2 + 2w) u^2 \sum |x_i|}{2 u |S| + (w^2 + 2w) u^2 sum(|x_i|)}
#' over the window's own values (\eqn{u = 2^{-53}}{u = 2^-53}): about two
#' units in the last place of the sum of the window's absolute values at
#' most, for any width below about \eqn{10^7}{10^7}, and usually less than
#' one unit of the exact sum. Means are those sums divided by the number of
#' values.
#'
#' @section Missing and infinite values:
#' An NA or NaN spoils only the windows that hold it. With `na.rm = FALSE`
#' such a window is NA (NaN when it holds a NaN but no NA, as [sum()] gives);
#' with `na.rm = TRUE` it sums the values present (0 when there are none) and
#' `window_means()` divides by the number present (NaN when there are none,
#' as [mean()] of nothing). Infinite values are summed as [sum()] sums them:
#' a window with `Inf` is `Inf`, with `-Inf` is `-Inf`, with both is NaN; this
#' also holds for `na.rm = TRUE`. The non-finite values are counted per
#' window and the sums run over the finite ones only. Finite values whose
#' partial sums overflow are summed again scaled by a power of two, so a
#' window's sum is `Inf` only when it is itself beyond the largest double,
#' as with [sum()], and the mean of such a window is still the finite mean
#' of its values; the cost stays O(n).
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
#' what `window_sums(x, width)` returned before it took `align` and `fill`.
#' Infinite values follow [sum()] and zoo; data.table's default `"fast"`
#' algorithm (version 1.14.8) reports windows with an infinite value as NA,
#' its `algo = "exact"` does as kelvo does.
#'
#' @param x a numeric vector (double or integer), a univariate `ts` or a
#'   `zoo` series; NA, NaN and infinite values are allowed. Dates, times and
#'   time differences are refused: they are not numbers to be summed.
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
#' @references
#' Knuth, D. E. (1997). *The Art of Computer Programming*, vol. 2,
#' *Seminumerical Algorithms*, 3rd ed., section 4.2.2. Addison-Wesley.
#'
#' Ogita, T., Rump, S. M. and Oishi, S. (2005). Accurate sum and dot
#' product. *SIAM Journal on Scientific Computing* 26, 1955-1988.
#'
#' van Herk, M. (1992). A fast algorithm for local minimum and maximum
#' filters on rectangular and octagonal kernels. *Pattern Recognition
#' Letters* 13, 517-521.
#'
#' Gil, J. and Werman, M. (1993). Computing 2-D min, median, and max filters.
#' *IEEE Transactions on Pattern Analysis and Machine Intelligence* 15,
#' 504-507.
#' @examples
#' window_sums(1:5, 2)                      # 3 5 7 9 NA
#' window_sums(1:5, 2, fill = NULL)         # 3 5 7 9
#' window_sums(1:5, 2, align = "right")     # NA 3 5 7 9
#' window_sums(c(1, NA, 3, 4, 5), 2)        # only the windows with the NA
#' window_sums(c(1, NA, 3, 4, 5), 2, na.rm = TRUE)
#' window_sums(c(1e16, rep(1, 9)), 3)       # 3 in every window after the first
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
  w <- as_number(width, "width", call, lower = 1, upper = n, integer = TRUE)
  align <- as_choice(align, "align", c("left", "right", "center"), call)
  if (!is.null(fill)) fill <- as_number_or_na(fill, "fill", call)
  na.rm <- as_flag(na.rm, "na.rm", call)
  before <- switch(align, left = 0, right = w - 1, center = (w - 1) %/% 2)
  # The native routine reads x's values whatever its attributes, and writes
  # each window where `align` reports it: no copy of the series, none of
  # the result.
  out <- .Call(C_window_sums$address, x, w, before, fill, na.rm, means)
  if (is.null(fill)) return(as_like(out, x, before + seq_len(n - w + 1)))
  if (!is.null(attributes(x))) attributes(out) <- attributes(x)
  out
}
