#' kelvo: robust time-series analysis on native inner loops
#'
#' Robust models, tests and summaries of time series, with compiled
#' routines for their inner loops:
#' \itemize{
#'   \item robust ARIMA models, [robust_arima()] and [robust_ar()], which fit
#'     a (seasonal) model from a series that holds outliers, clean it, flag
#'     and date the outliers and forecast ([kelvo_arima] for the methods),
#'     one series or many ([fit_many()]);
#'   \item robust filters that clean a series of outliers under an AR, ARMA
#'     or ARIMA model, [robust_filter()];
#'   \item a robust tau scale, [tau_scale()] with [tau_consistency()], and a
#'     smoothed psi function, [smooth_psi()] with [psi_coefficients()] and
#'     [psi_accuracy()];
#'   \item a rank test for a change in level with intervals for its time and
#'     size, [change_test()], several changes by segmentation,
#'     [change_points()], and split-point statistics, [wilcoxon_splits()]
#'     and [hl_splits()];
#'   \item the exact one-sample and two-sample Kolmogorov-Smirnov
#'     distributions and the limiting one, [pkolmogorov_exact()],
#'     [psmirnov_exact()], [pkolmogorov_limit()], and exact tests,
#'     [ks_exact_test()];
#'   \item running window sums and means, [window_sums()] and
#'     [window_means()].
#' }
#' Every function takes the series classes users have ([kelvo_series]:
#' vectors, `ts`, `zoo`, `xts`) and gives back series of the class and times
#' it was given.
#'
#' @section Arguments and errors:
#' Arguments are checked before the work begins: a value of the wrong
#' type, length or range, a misspelt choice or a date where a number
#' belongs is refused with an error that names the call as the user wrote
#' it, the argument, what it must be and what was given. Missing, infinite, huge and tiny
#' values in the data are handled as each help page documents (most
#' results do not depend on the unit of the data at all), and long
#' computations can be interrupted or stopped by [setTimeLimit()].
#'
#' Every function is pure: it reads its arguments and returns a value, keeps
#' no state between calls and is safe to run in parallel worker processes.
#' The two that draw random numbers, `change_test(exact = TRUE)` (random
#' orderings, beyond 8 values) and `simulate()` of a fit, draw them from R's
#' generator, as [sample()] does, so [set.seed()] makes them reproducible.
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


# The second library's routines are called as .Call(C_name$address, ...).
# R CMD check knows one shared library per package and takes a registered
# symbol of another for a call into an undeclared package; the routine's
# registered address passes, and R still checks the number of arguments
# against the registration on every call.
