#' Robust tau scale
#'
#' A robust estimate of the spread of a numeric vector, of the tau type: the
#' median is a first centre, the raw median absolute deviation `s0` a first
#' scale, a weighted mean (weights \eqn{(1 - u^2)^2} for
#' \eqn{u = |x - median| / (c_1 s_0) \le 1}{u = |x - median| / (c1 s0) <= 1}, zero beyond) a
#' better centre \eqn{\mu}{mu}, and the result
#' \deqn{s_0 \sqrt{\frac{1}{n} \sum_i \min\left(\left(\frac{x_i - \mu}{s_0}\right)^2, c_2^2\right) / \mathrm{consistency}}.}{s0 * sqrt(mean(pmin(((x - mu) / s0)^2, c2^2)) / consistency).}
#'
#' The default divisor makes the estimate consistent for the standard
#' deviation at the normal distribution (see [tau_consistency()]).
#'
#' @section Awkward data:
#' \describe{
#'   \item{Many equal values.}{When more than half of the values are equal
#'     the raw median absolute deviation is 0; the estimate is then 0, its
#'     limit as the spread of the other values shrinks relative to s0 (every
#'     other value is clipped at \eqn{c_2 s_0}{c2 s0}). So is a constant
#'     sample.}
#'   \item{Infinite values.}{An infinite value lies beyond every finite cut-off,
#'     so it gets weight zero in the weighted centre and the clipped
#'     contribution \eqn{c_2^2}{c2^2} in the mean clipped square, exactly as a
#'     very large finite value would: `tau_scale(c(rnorm(100), Inf))` is
#'     finite. Finite values so large that the arithmetic would overflow
#'     are treated the same way. Only when the median or the raw median absolute deviation is
#'     itself infinite (more than half of the values infinite) is the result
#'     `NaN`.}
#'   \item{Missing values.}{As for [stats::mad()]: `NA` unless `na.rm = TRUE`,
#'     which drops them first.}
#' }
#' The compiled entry point `scaleTau2` keeps its own results: `NaN` in the
#' first two cases. This function gives the values above.
#'
#' @param x a numeric vector (double or integer), a univariate time series, or
#'   a numeric matrix or data frame (one scale per column).
#' @param c1 the cut-off of the weights, in raw median absolute deviations.
#' @param c2 the clipping bound of the standardized residuals, in raw median
#'   absolute deviations.
#' @param consistency the divisor of the mean clipped square.
#' @param na.rm drop missing values first? Otherwise a missing value gives NA.
#' @return A single number; for a matrix or data frame, a vector with one
#'   scale per column, named by the columns. See the section on awkward data
#'   for ties, infinite and missing values.
#' @references
#' Yohai, V. J. and Zamar, R. H. (1988). High breakdown-point estimates of
#' regression by means of the minimization of an efficient scale. *Journal of
#' the American Statistical Association* 83, 406-413.
#'
#' Maronna, R. A. and Zamar, R. H. (2002). Robust estimates of location and
#' dispersion for high-dimensional datasets. *Technometrics* 44, 307-317.
#'
#' Maronna, R. A., Martin, R. D., Yohai, V. J. and Salibian-Barrera, M.
#' (2019). *Robust Statistics: Theory and Methods (with R)*, 2nd ed. Wiley.
#' @examples
#' x <- c(1, 2, 3, 4, 100)
#' tau_scale(x)                    # hardly moved by the outlier
#' sd(x)
#' tau_scale(x, consistency = 1)   # the raw estimate
#' tau_scale(c(x, Inf))            # an infinite value is one more outlier
#' tau_scale(c(5, 5, 5, 5, 1, 9))  # more than half equal: 0
#' tau_scale(cbind(a = rnorm(50), b = rnorm(50, sd = 3)))
#'
#' set.seed(1)
#' tau_scale(rnorm(1e5, sd = 2))   # close to 2
#' @export
tau_scale <- function(x, c1 = 4.5, c2 = 3, consistency = tau_consistency(c2),
                      na.rm = FALSE) {
  call <- sys.call()
  c1 <- as_number(c1, "c1", call, lower = 0, open = c(TRUE, FALSE))
  c2 <- as_number(c2, "c2", call, lower = 0, open = c(TRUE, FALSE))
  consistency <- as_number(consistency, "consistency", call, lower = 0,
                           open = c(TRUE, FALSE))
  na.rm <- as_flag(na.rm, "na.rm", call)
  if (is.data.frame(x) || is.matrix(x)) {
    return(tau_scale_columns(x, c1, c2, consistency, na.rm, call))
  }
  x <- as_series(x, "x", call, na = TRUE)
  tau_scale_vector(as.vector(x), c1, c2, consistency, na.rm)
}

tau_scale_columns <- function(x, c1, c2, consistency, na.rm, call) {
  columns <- if (is.data.frame(x)) as.list(x) else
    lapply(seq_len(ncol(x)), function(j) x[, j])
  ok <- vapply(columns, is_numeric_value, TRUE)
  if (!all(ok)) {
    j <- which(!ok)[1]
    label <- if (!is.null(colnames(x))) sprintf("column %s", colnames(x)[j]) else sprintf("column %d", j)
    stop_arg("x", "a numeric vector, matrix or data frame of numeric columns",
             sprintf("%s in %s", describe_value(columns[[j]]), label), call)
  }
  out <- vapply(columns, function(v) {
    tau_scale_vector(as.double(v), c1, c2, consistency, na.rm)
  }, 0)
  names(out) <- colnames(x)
  out
}

# The fast path is the entry point on the data as they are. It gives NaN
# only for a zero raw scale or a non-finite value (for finite data with
# s0 > 0 the values at the median have weight 1, so no 0 / 0 arises), and
# only then is anything else computed.
tau_scale_vector <- function(x, c1, c2, consistency, na.rm) {
  if (anyNA(x)) {
    if (!na.rm) return(NA_real_)
    x <- x[!is.na(x)]
  }
  s <- .Call("scaleTau2", x, c1, c2, consistency, PACKAGE = "kelvo")
  if (!is.nan(s) || !length(x)) return(s)
  med <- stats::median(x)
  s0 <- stats::median(abs(x - med))
  if (!is.finite(med) || !is.finite(s0)) return(NaN)
  if (s0 == 0) return(0)
  .Call("scaleTau2", finite_stand_ins(x, med, s0, c1, c2), c1, c2, consistency,
        PACKAGE = "kelvo")
}

# Far values replaced by finite ones that play exactly their part: every
# value more than R = (c1 + c2 + 3) s0 from the median, infinite or merely so
# large that squaring its standardized deviation overflows, moves to
# median +- R s0. That keeps the order of the values (so both medians stay:
# the upper middle deviation is at most 2 s0 < R s0), it is past the weight
# cut-off c1 s0 (weight zero) and, since the weighted centre lies within
# c1 s0 of the median, past the clipping bound c2 s0 from the centre
# (clipped contribution): the same terms as the original values in exact
# arithmetic. Only if R s0 itself overflows does NaN remain.
finite_stand_ins <- function(x, med, s0, c1, c2) {
  room <- (c1 + c2 + 3) * s0
  far <- abs(x - med) > room
  x[far] <- med + sign(x[far] - med) * room
  x
}

#' Consistency divisor of the tau scale at the normal distribution
#'
#' The estimate of [tau_scale()] clips at `c2` raw median absolute deviations.
#' For a normal sample with standard deviation \eqn{\sigma}{sigma} the raw
#' median absolute deviation tends to \eqn{q \sigma}{q sigma} with
#' \eqn{q = \Phi^{-1}(3/4)}{q = qnorm(3/4)}, so the clipping bound is
#' \eqn{b = c_2 q}{b = c2 q} standard deviations and the mean clipped square,
#' in units of \eqn{s_0}{s0}, tends to \eqn{E[\min(Z^2, b^2)] / q^2}{E[min(Z^2, b^2)] / q^2}.
#' The result then tends to \eqn{\sigma \sqrt{E[\min(Z^2, b^2)] / \mathrm{consistency}}}{sigma sqrt(E[min(Z^2, b^2)] / consistency)},
#' and the divisor that makes it \eqn{\sigma}{sigma} is
#' \deqn{E[\min(Z^2, b^2)] = 2\left[\Phi(b) - \tfrac12 - b\,\phi(b)\right] + 2 b^2 (1 - \Phi(b)).}{E[min(Z^2, b^2)] = 2 (pnorm(b) - 1/2 - b dnorm(b)) + 2 b^2 pnorm(-b).}
#' (The weighted centre does not enter: at a symmetric distribution it tends
#' to the centre of symmetry.)
#'
#' @param c2 the clipping bound of [tau_scale()].
#' @return The divisor, a single number.
#' @examples
#' tau_consistency(3)
#' @export
tau_consistency <- function(c2 = 3) {
  c2 <- as_number(c2, "c2", sys.call(), lower = 0, open = c(TRUE, FALSE))
  b <- c2 * stats::qnorm(0.75)
  2 * ((stats::pnorm(b) - 0.5) - b * stats::dnorm(b)) + 2 * b^2 * stats::pnorm(-b)
}
