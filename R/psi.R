#' Smoothed psi function
#'
#' The three-zone influence function of the robust filters: the identity for
#' \eqn{|x| < k_1}{|x| < k1}, an odd cubic in \eqn{|x|} from \eqn{k_1}{k1} up to
#' \eqn{k_2}{k2}, and zero from \eqn{k_2}{k2} on. With the default coefficients
#' from [psi_coefficients()] the function is continuous and once
#' differentiable.
#'
#' It is a redescending psi of the three-part kind (Hampel, Ronchetti,
#' Rousseeuw and Stahel 1986): small standardized residuals pass unchanged,
#' large ones are ignored and those between are shrunk, and the cubic makes
#' the join smooth, so that the robust filters built on it respond
#' continuously to the data (robust filtering of time series: Maronna,
#' Martin, Yohai and Salibian-Barrera 2019).
#'
#' @param x a numeric vector (double or integer); NA and NaN pass through.
#' @param k1,k2 the thresholds, \eqn{0 \le k_1 < k_2}{0 <= k1 < k2}.
#' @param coef the four coefficients a0, a1, a2, a3 of the cubic
#'   \eqn{a_0 + a_1 v + a_2 v^2 + a_3 v^3}{a0 + a1 v + a2 v^2 + a3 v^3} in
#'   \eqn{v = |x|}, finite.
#' @return `x` with psi applied to each element, names and other attributes
#'   kept.
#' @references
#' Hampel, F. R., Ronchetti, E. M., Rousseeuw, P. J. and Stahel, W. A.
#' (1986). *Robust Statistics: The Approach Based on Influence Functions*.
#' Wiley.
#'
#' Maronna, R. A., Martin, R. D., Yohai, V. J. and Salibian-Barrera, M.
#' (2019). *Robust Statistics: Theory and Methods (with R)*, 2nd ed. Wiley.
#' @examples
#' u <- seq(-4, 4, by = 0.5)
#' cbind(u, psi = smooth_psi(u))
#' curve(smooth_psi(x), -4, 4)
#' @export
smooth_psi <- function(x, k1 = 2, k2 = 3, coef = psi_coefficients(k1, k2)) {
  call <- sys.call()
  x <- as_series(x, "x", call, na = TRUE)
  check_thresholds(k1, k2, call, k2_given = !missing(k2))
  # the default, formed here so that its refusals name this call
  coef <- if (missing(coef)) checked_coefficients(k1, k2, call) else coef
  if (!is_numeric_vector(coef) || length(coef) != 4L || !all(is.finite(coef))) {
    got <- if (is_numeric_vector(coef)) format_values(coef) else describe_value(coef)
    stop_arg("coef", "four finite numbers a0, a1, a2, a3", got, call)
  }
  coef <- as.double(coef)
  .Call("smoothpsi2", x, coef[1], coef[2], coef[3], coef[4], as.double(k1),
        as.double(k2), PACKAGE = "kelvo")
}

#' Coefficients of the smoothed psi
#'
#' The cubic \eqn{p(v) = a_0 + a_1 v + a_2 v^2 + a_3 v^3}{p(v) = a0 + a1 v + a2 v^2 + a3 v^3}
#' that joins the identity at \eqn{k_1}{k1} to zero at \eqn{k_2}{k2} with
#' matching values and slopes: \eqn{p(k_1) = k_1}{p(k1) = k1},
#' \eqn{p'(k_1) = 1}{p'(k1) = 1}, \eqn{p(k_2) = 0}{p(k2) = 0},
#' \eqn{p'(k_2) = 0}{p'(k2) = 0}.
#'
#' Write \eqn{p(v) = v + (v - k_1)^2 (A + B (v - k_1))}{p(v) = v + (v - k1)^2 (A + B (v - k1))},
#' which meets both conditions at \eqn{k_1}{k1}. With \eqn{D = k_2 - k_1}{D = k2 - k1}
#' the two conditions at \eqn{k_2}{k2} give
#' \eqn{B = (k_1 + k_2) / D^3}{B = (k1 + k2) / D^3} and
#' \eqn{A = -(k_1 + 2 k_2) / D^2}{A = -(k1 + 2 k2) / D^2}; expanding in powers of
#' \eqn{v} gives \eqn{a_3 = B}{a3 = B}, \eqn{a_2 = A - 3 B k_1}{a2 = A - 3 B k1},
#' \eqn{a_1 = 1 - 2 A k_1 + 3 B k_1^2}{a1 = 1 - 2 A k1 + 3 B k1^2} and
#' \eqn{a_0 = A k_1^2 - B k_1^3}{a0 = A k1^2 - B k1^3}.
#'
#' @section Accuracy:
#' The expanded coefficients grow like \eqn{k_2^3 / D^3}{k2^3 / D^3}, and
#' evaluating the cubic adds terms of that size which cancel down to a value
#' of at most \eqn{k_1}{k1}. The rounding error of psi in the cubic zone is
#' therefore about \eqn{4 \epsilon \sum_i |a_i| k_2^i}{4 eps sum(|a_i| k2^i)}
#' (\eqn{\epsilon}{eps} the machine epsilon): 7e-13 for the default
#' thresholds (2, 3), but 0.2 at \eqn{D = 10^{-4}}{D = 1e-4}. The function
#' warns when this bound exceeds \eqn{10^{-8} k_2}{1e-8 k2} and refuses
#' (an error) when it exceeds \eqn{10^{-3} k_2}{1e-3 k2}; the bound is
#' what [psi_accuracy()] returns.
#'
#' For thresholds beyond about \eqn{10^{154}}{1e154} or below about
#' \eqn{10^{-154}}{1e-154} the coefficients themselves leave the range of
#' doubles (\eqn{a_3}{a3} scales as \eqn{1/k_2^2}{1/k2^2}, \eqn{a_0}{a0}
#' as \eqn{k_2}{k2}); the bound then includes what that costs, and the
#' function refuses such thresholds with an error that says so. (Scale the
#' data instead: psi of \eqn{x/s}{x/s} with thresholds \eqn{k/s}{k/s} is
#' psi with thresholds \eqn{k}{k}, divided by \eqn{s}{s}.)
#'
#' @inheritParams smooth_psi
#' @return A named numeric vector `c(a0, a1, a2, a3)`.
#' @examples
#' psi_coefficients(2, 3)   # -72, 93, -38, 5
#' @export
psi_coefficients <- function(k1 = 2, k2 = 3) {
  call <- sys.call()
  check_thresholds(k1, k2, call, k2_given = !missing(k2))
  checked_coefficients(k1, k2, call)
}

# The coefficients for thresholds already checked, refused or flagged as
# their rounding bound says, on behalf of the user's call.
checked_coefficients <- function(k1, k2, call) {
  a <- cubic_coefficients(k1, k2)
  bound <- cubic_rounding_bound(a, k2)
  if (bound > 1e-3 * k2 && (is.infinite(bound) || attr(a, "lost") > 1e-3)) {
    stop_arg("k2", sprintf("such that the cubic's coefficients are doubles (thresholds from about 1e-154 to 1e154, with k1 = %s)",
                           format(k1, digits = 15)),
             format_values(k2), call)
  }
  if (bound > 1e-3 * k2) {
    stop_arg("k2", sprintf("far enough from k1 = %s for the cubic's coefficients not to cancel (psi would be off by up to %s)",
                           format(k1, digits = 15), format(bound, digits = 2)),
             format_values(k2), call)
  }
  if (bound > 1e-8 * k2) {
    warning(simpleWarning(sprintf(
      "k2 - k1 = %s is small: the cubic's coefficients cancel, and psi between k1 and k2 is accurate to about %s only",
      format(k2 - k1, digits = 3), format(bound, digits = 2)), call))
  }
  attr(a, "lost") <- NULL
  a
}

# The expansion above, from A and B, while its powers of D = k2 - k1 and of
# k2 are normal doubles. Otherwise the same cubic for the thresholds
# (k1 / k2, 1), scaled back: p(v) = k2 P(v / k2) gives a_i = b_i k2^(1 - i).
# A coefficient may then still be beyond the range of doubles (thresholds
# beyond about 1e154 or below 1e-154): the attribute "lost" is the error
# that makes in psi, in units of k2.
cubic_coefficients <- function(k1, k2) {
  D <- k2 - k1
  if (D^3 >= .Machine$double.xmin && is.finite(D^3) && is.finite(k2^3)) {
    B <- (k1 + k2) / D^3
    A <- -(k1 + 2 * k2) / D^2
    return(structure(c(a0 = A * k1^2 - B * k1^3, a1 = 1 - 2 * A * k1 + 3 * B * k1^2,
                       a2 = A - 3 * B * k1, a3 = B), lost = 0))
  }
  b <- unit_cubic(k1 / k2)
  a <- c(a0 = b[[1]] * k2, a1 = b[[2]], a2 = b[[3]] / k2, a3 = b[[4]] / k2 / k2)
  # each a_i k2^(i - 1), as psi uses it, against b_i
  kept <- c(a[[1]] / k2, a[[2]], a[[3]] * k2, a[[4]] * k2 * k2)
  structure(a, lost = sum(abs(kept - b)))
}

# The coefficients for thresholds (rho, 1), 0 <= rho < 1, in the form
#   b3 = g / d^2, b2 = -(h + 3 g r) / d, b1 = 1 + 2 h r + 3 g r^2,
#   b0 = -d (h r^2 + g r^3),
# with d = 1 - rho, r = rho / d, g = (1 + rho) / d and h = (2 + rho) / d: the
# expansion's terms regrouped so that none leaves the range of doubles
# unless the coefficient itself does, or is negligible (a tiny rho).
unit_cubic <- function(rho) {
  d <- 1 - rho
  r <- rho / d
  g <- (1 + rho) / d
  h <- (2 + rho) / d
  c(-d * (h * r^2 + g * r^3), 1 + 2 * h * r + 3 * g * r^2, -(h + 3 * g * r) / d,
    g / d / d)
}

# Rounding error of the cubic on [k1, k2]: each of the few operations of the
# evaluation rounds a term at most sum(|a_i| k2^i) in size. The sum is
# formed as k2 sum(|a_i| k2^(i - 1)), whose terms are moderate wherever the
# coefficients are doubles, plus what representing the coefficients lost;
# Inf where a coefficient is not finite.
cubic_rounding_bound <- function(a, k2) {
  if (!all(is.finite(a))) return(Inf)
  terms <- c(abs(a[[1]]) / k2, abs(a[[2]]), abs(a[[3]]) * k2, abs(a[[4]]) * k2 * k2)
  k2 * (4 * .Machine$double.eps * sum(terms) + attr(a, "lost"))
}

#' @rdname psi_coefficients
#' @return `psi_accuracy()`: the bound on the rounding error of psi between
#'   the thresholds, a single number.
#' @export
psi_accuracy <- function(k1 = 2, k2 = 3) {
  check_thresholds(k1, k2, sys.call(), k2_given = !missing(k2))
  cubic_rounding_bound(cubic_coefficients(k1, k2), k2)
}

# Thresholds in the wrong order are blamed on k2, unless the user left k2
# at its default: then it is k1 they set too high.
check_thresholds <- function(k1, k2, call, k2_given = TRUE) {
  as_number(k1, "k1", call, lower = 0, upper = Inf, open = c(FALSE, TRUE))
  as_number(k2, "k2", call, lower = 0, upper = Inf, open = c(TRUE, TRUE))
  if (!(k1 < k2)) {
    if (!k2_given) {
      stop_arg("k1", sprintf("less than k2 = %s (its default)", format(k2)), format(k1), call)
    }
    stop_arg("k2", sprintf("greater than k1 = %s", format(k1)), format(k2), call)
  }
  invisible(TRUE)
}
