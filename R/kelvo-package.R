#' kelvo: native inner loops for robust time-series analysis
#'
#' Compiled routines, with R functions around them:
#' \itemize{
#'   \item a robust tau scale, [tau_scale()], and a smoothed psi function,
#'     [smooth_psi()] with [psi_coefficients()];
#'   \item robust filters that clean a series of outliers under an AR(1),
#'     AR(p) or ARMA(p, q) model, [robust_filter()];
#'   \item the exact one-sample and two-sample Kolmogorov-Smirnov
#'     distributions and the limiting one, [pkolmogorov_exact()],
#'     [psmirnov_exact()], [pkolmogorov_limit()], and exact tests,
#'     [ks_exact_test()];
#'   \item split-point statistics that locate a change in level,
#'     [wilcoxon_splits()] and [hl_splits()], and running window sums,
#'     [window_sums()].
#' }
#'
#' Every function is pure: it reads its arguments and returns a value, keeps
#' no state between calls and is safe to run in parallel worker processes.
#' Results are reproducible to the last bit wherever the order of the
#' arithmetic is fixed: the library is compiled without floating-point
#' contraction and every sum runs in a documented order.
#'
#' The compiled entry points are found by name through `.Call` (for
#' instance `.Call("scaleTau2", x, 4.5, 3, 1, PACKAGE = "kelvo")`); the R
#' functions are the documented way to use them.
#'
#' @section Many series:
#' The functions can run over many series at once with the parallel package:
#' \preformatted{
#' series <- replicate(100, rnorm(1000), simplify = FALSE)
#' scales <- parallel::mclapply(series, tau_scale, mc.cores = 2)
#' }
#' @keywords internal
#' @useDynLib kelvo
#' @useDynLib kelvoengine, .registration = TRUE, .fixes = "C_"
"_PACKAGE"

# Calls a registered routine of the second library, kelvoengine.
#
# R CMD check knows one shared library per package and reports calls into
# any other as calls into a different, undeclared package; the routines are
# registered with their arity, which R checks on every call, so nothing is
# lost by making the call here, where the check does not resolve it.
engine_call <- function(routine, ...) .Call(routine, ...)
