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
#'     finite. Only when the median or the raw median absolute deviation is
#'     itself infinite (more than half of the values infinite) is the result
#'     `NaN`.}
#'   \item{Very large and very small data.}{The estimate is equivariant:
#'     `tau_scale(a * x + b)` is `abs(a) * tau_scale(x)`. Data so large that
#'     sums of them would overflow (near `.Machine$double.xmax`) are scaled
#'     by a power of two first, which changes no digit, and data near the
#'     smallest doubles keep theirs; the result is `Inf` only when the scale
#'     itself is beyond the largest double.}
#'   \item{Tiny cut-offs.}{When `c1` is so small that no value lies within
#'     `c1` raw deviations of the median, no value keeps a weight and the
#'     centre is the median, the limit of the weighted centre as `c1`
#'     shrinks.}
#'   \item{Extreme clipping bounds.}{With `c2 = Inf` nothing is clipped and
#'     the estimate is the root mean square deviation from the weighted
#'     centre. For tiny `c2` nearly every value is clipped; the estimate
#'     then tends to `s0 / qnorm(3/4)`, the normalized median absolute
#'     deviation, and is computed without forming `c2^2`, which would
#'     underflow.}
#'   \item{Missing values.}{As for [stats::mad()]: `NA` unless `na.rm = TRUE`,
#'     which drops them first.}
#'   \item{No values.}{An empty vector, or one of missing values only with
#'     `na.rm = TRUE`, has no spread to estimate: the result is `NaN`, as
#'     [mean()] of nothing is.}
#' }
#' The compiled entry point `scaleTau2` keeps its own results: `NaN` in the
#' first two cases and for tiny cut-offs. This function gives the values
#' above, and the entry point's own bits wherever that gives a finite
#' positive value from data and constants within its range.
#'
#' @param x a numeric vector (double or integer), a univariate time series, or
#'   a numeric matrix or data frame (one scale per column).
#' @param c1 the cut-off of the weights, in raw median absolute deviations,
#'   a positive number (`Inf` allowed).
#' @param c2 the clipping bound of the standardized residuals, in raw median
#'   absolute deviations, a positive number (`Inf` allowed).
#' @param consistency the divisor of the mean clipped square, a positive
#'   number; by default the one that makes the estimate consistent at the
#'   normal distribution for this `c2`.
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
  # The default divisor is formed here from c2, so that nothing the user did
  # not give can be blamed, and with its square root in two factors that
  # stay representable where the divisor itself underflows (tiny c2).
  divisor <- if (missing(consistency)) normal_divisor(c2) else {
    consistency <- as_number(consistency, "consistency", call, lower = 0,
                             open = c(TRUE, FALSE))
    given_divisor(consistency)
  }
  na.rm <- as_flag(na.rm, "na.rm", call)
  if (is.data.frame(x) || is.matrix(x)) {
    return(tau_scale_columns(x, c1, c2, divisor, na.rm, call))
  }
  x <- as_series(x, "x", call, na = TRUE)
  tau_scale_vector(as.vector(x), c1, c2, divisor, na.rm)
}

# A divisor given as a number, in the form tau_scale_vector() takes (the
# careful routine's square root of it split into a power of two and the rest).
given_divisor <- function(consistency) {
  list(value = consistency, root_unit = 1, root_rest = sqrt(consistency))
}

tau_scale_columns <- function(x, c1, c2, divisor, na.rm, call) {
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
    tau_scale_vector(as.double(v), c1, c2, divisor, na.rm)
  }, 0)
  names(out) <- colnames(x)
  out
}

# The entry point on the data as they are, where its arithmetic provably
# stays within the range of doubles: tuning constants whose squares and
# quotients are normal numbers, and values small enough that a sum of n of
# them, or a deviation times c2, cannot overflow. It gives NaN for a zero raw
# scale, a non-finite value, or no value inside the weights' cut-off; only
# then, or outside that range, does the careful routine run, which agrees
# with it to the last bit wherever both apply.
tau_scale_vector <- function(x, c1, c2, divisor, na.rm) {
  if (anyNA(x)) {
    if (!na.rm) return(NA_real_)
    x <- x[!is.na(x)]
  }
  if (!length(x)) return(NaN)
  plain <- c2 >= 2^-500 && c2 <= 2^500 && divisor$value >= 2^-1000 &&
    divisor$value <= 2^1000
  if (plain) {
    largest <- max(abs(range(x)))
    if (largest * max(length(x), c2) < 2^1015) {
      s <- .Call("scaleTau2", x, c1, c2, divisor$value, PACKAGE = "kelvo")
      if (is.finite(s) && s > 0) return(s)
    }
  }
  .Call(C_tau_scale$address, x, c1, c2, divisor$value, divisor$root_unit,
        divisor$root_rest)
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
#' @section Accuracy:
#' The closed form is used from \eqn{b = 1}{b = 1} up; it is 1 in the
#' limit \eqn{c_2 = \infty}{c2 = Inf} (no clipping: the variance). Below,
#' its terms cancel (they have lost two digits at \eqn{c_2 = 10^{-7}}{c2 = 1e-7}),
#' and the divisor is computed as
#' \deqn{b^2 \left(1 - 4 \phi(0)\, b \sum_{k \ge 0} \frac{(-b^2/2)^k}{k!\,(2k+1)(2k+3)}\right),}{b^2 (1 - 4 dnorm(0) b sum_k (-b^2/2)^k / (k! (2k+1) (2k+3))),}
#' from \eqn{E[\min(Z^2, b^2)] = b^2 - 2\int_0^b (b^2 - z^2)\phi(z)\,dz}{E[min(Z^2, b^2)] = b^2 - 2 integral_0^b (b^2 - z^2) dnorm(z) dz}
#' and the exponential series of \eqn{\phi}{dnorm}, accurate to a few units in
#' the last place. For \eqn{c_2}{c2} below about \eqn{2 \times 10^{-154}}{2e-154}
#' the divisor is below the smallest normal double and loses digits (it is
#' 0 below about \eqn{2 \times 10^{-162}}{2e-162}); [tau_scale()] with its default
#' divisor does not use this number but its square root, formed as
#' \eqn{c_2}{c2} times a factor near \eqn{q}{q}, and stays accurate.
#'
#' @param c2 the clipping bound of [tau_scale()], a positive number (`Inf`
#'   allowed).
#' @return The divisor, a single number.
#' @examples
#' tau_consistency(3)
#' tau_consistency(1e-7)      # about (1e-7 * qnorm(3/4))^2
#' tau_consistency(Inf)       # 1
#' @export
tau_consistency <- function(c2 = 3) {
  c2 <- as_number(c2, "c2", sys.call(), lower = 0, open = c(TRUE, FALSE))
  normal_divisor(c2)$value
}

# E[min(Z^2, b^2)] for b = c2 qnorm(3/4), with its square root as
# root_unit * root_rest. From b = 1 up, the closed form. Below, it cancels
# (at c2 = 1e-7 it has lost two digits, at 1e-300 its sign), and we use
#   E[min(Z^2, b^2)] = b^2 - 2 int_0^b (b^2 - z^2) dnorm(z) dz
#                    = b^2 (1 - 4 dnorm(0) b sum_k (-b^2/2)^k / (k! (2k+1) (2k+3))),
# from the exponential series of dnorm, whose terms fall fast and whose
# factor in parentheses stays near 1 (at least 0.51 for b < 1). It is kept
# apart from b^2 for the square root, which stays representable where the
# divisor itself underflows (b below about 1e-154).
normal_divisor <- function(c2) {
  q <- stats::qnorm(0.75)
  b <- c2 * q
  # From b = 9 on the divisor rounds to 1 (it is about 1 - 4 dnorm(b) / b,
  # by the asymptotic series of pnorm(-b)); past 40, b^2 pnorm(-b) would
  # be Inf * 0
  if (b > 40) return(list(value = 1, root_unit = 1, root_rest = 1))
  if (b >= 1) {
    e <- 2 * ((stats::pnorm(b) - 0.5) - b * stats::dnorm(b)) + 2 * b^2 * stats::pnorm(-b)
    return(list(value = e, root_unit = 1, root_rest = sqrt(e)))
  }
  v <- -b * b / 2
  term <- 1
  total <- 0
  for (k in 0:40) {
    if (k > 0) term <- term * v / k
    add <- term / ((2 * k + 1) * (2 * k + 3))
    total <- total + add
    if (abs(add) <= 1e-17 * total) break
  }
  per_square <- 1 - 4 * stats::dnorm(0) * b * total  # E / b^2
  list(value = b * (b * per_square), root_unit = c2, root_rest = q * sqrt(per_square))
}
