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
#' @param x a numeric vector (double or integer) or a univariate time series.
#' @param c1 the cut-off of the weights, in raw median absolute deviations.
#' @param c2 the clipping bound of the standardized residuals, in raw median
#'   absolute deviations.
#' @param consistency the divisor of the mean clipped square.
#' @param na.rm drop missing values first? Otherwise a missing value gives NA.
#' @return A single number. Degenerate samples (fewer than two distinct
#'   values, or more than half of the values equal) give `NaN`; so do
#'   infinite values. `NA` in `x` gives `NA` unless `na.rm = TRUE`.
#' @examples
#' x <- c(1, 2, 3, 4, 100)
#' tau_scale(x)                    # hardly moved by the outlier
#' sd(x)
#' tau_scale(x, consistency = 1)   # the raw estimate
#'
#' set.seed(1)
#' tau_scale(rnorm(1e5, sd = 2))   # close to 2
#' @export
tau_scale <- function(x, c1 = 4.5, c2 = 3, consistency = tau_consistency(c2),
                      na.rm = FALSE) {
  call <- sys.call()
  x <- as_series(x, "x", call, na = TRUE)
  c1 <- as_number(c1, "c1", call, lower = 0, open = c(TRUE, FALSE))
  c2 <- as_number(c2, "c2", call, lower = 0, open = c(TRUE, FALSE))
  consistency <- as_number(consistency, "consistency", call, lower = 0,
                           open = c(TRUE, FALSE))
  na.rm <- as_flag(na.rm, "na.rm", call)
  if (na.rm) x <- x[!is.na(x)]
  else if (anyNA(x)) return(NA_real_)
  .Call("scaleTau2", as.vector(x), c1, c2, consistency, PACKAGE = "kelvo")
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
