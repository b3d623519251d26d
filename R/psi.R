#' Smoothed psi function
#'
#' The three-zone influence function of the robust filters: the identity for
#' \eqn{|x| < k_1}{|x| < k1}, an odd cubic in \eqn{|x|} from \eqn{k_1}{k1} up to
#' \eqn{k_2}{k2}, and zero from \eqn{k_2}{k2} on. With the default coefficients
#' from [psi_coefficients()] the function is continuous and once
#' differentiable.
#'
#' @param x a numeric vector (double or integer); NA and NaN pass through.
#' @param k1,k2 the thresholds, \eqn{0 \le k_1 < k_2}{0 <= k1 < k2}.
#' @param coef the four coefficients a0, a1, a2, a3 of the cubic
#'   \eqn{a_0 + a_1 v + a_2 v^2 + a_3 v^3}{a0 + a1 v + a2 v^2 + a3 v^3} in
#'   \eqn{v = |x|}.
#' @return `x` with psi applied to each element, names and other attributes
#'   kept.
#' @examples
#' u <- seq(-4, 4, by = 0.5)
#' cbind(u, psi = smooth_psi(u))
#' curve(smooth_psi(x), -4, 4)
#' @export
smooth_psi <- function(x, k1 = 2, k2 = 3, coef = psi_coefficients(k1, k2)) {
  call <- sys.call()
  x <- as_series(x, "x", call, na = TRUE)
  check_thresholds(k1, k2, call)
  if (!is_numeric_vector(coef) || length(coef) != 4L || anyNA(coef)) {
    stop_arg("coef", "four numbers a0, a1, a2, a3", describe_value(coef), call)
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
#' is what [psi_accuracy()] returns.
#'
#' @inheritParams smooth_psi
#' @return A named numeric vector `c(a0, a1, a2, a3)`.
#' @examples
#' psi_coefficients(2, 3)   # -72, 93, -38, 5
#' @export
psi_coefficients <- function(k1 = 2, k2 = 3) {
  call <- sys.call()
  check_thresholds(k1, k2, call)
  a <- cubic_coefficients(k1, k2)
  bound <- cubic_rounding_bound(a, k2)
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
  a
}

cubic_coefficients <- function(k1, k2) {
  D <- k2 - k1
  B <- (k1 + k2) / D^3
  A <- -(k1 + 2 * k2) / D^2
  c(a0 = A * k1^2 - B * k1^3, a1 = 1 - 2 * A * k1 + 3 * B * k1^2,
    a2 = A - 3 * B * k1, a3 = B)
}

# Rounding error of the cubic on [k1, k2]: each of the few operations of the
# evaluation rounds a term at most sum(|a_i| k2^i) in size.
cubic_rounding_bound <- function(a, k2) {
  4 * .Machine$double.eps * sum(abs(a) * k2^(0:3))
}

#' @rdname psi_coefficients
#' @return `psi_accuracy()`: the bound on the rounding error of psi between
#'   the thresholds, a single number.
#' @export
psi_accuracy <- function(k1 = 2, k2 = 3) {
  check_thresholds(k1, k2, sys.call())
  cubic_rounding_bound(cubic_coefficients(k1, k2), k2)
}

check_thresholds <- function(k1, k2, call) {
  as_number(k1, "k1", call, lower = 0, upper = Inf, open = c(FALSE, TRUE))
  as_number(k2, "k2", call, lower = 0, upper = Inf, open = c(TRUE, TRUE))
  if (!(k1 < k2)) {
    stop_arg("k2", sprintf("greater than k1 = %s", format(k1)), format(k2), call)
  }
  invisible(TRUE)
}
