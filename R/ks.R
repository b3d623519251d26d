#' Kolmogorov-Smirnov distributions
#'
#' Distribution functions of the Kolmogorov-Smirnov statistics for continuous
#' data, vectorised over the statistic:
#' \describe{
#'   \item{`pkolmogorov_exact(q, n)`}{\eqn{P(D_n < q)} for the two-sided
#'     one-sample statistic \eqn{D_n = \sup_x |F_n(x) - F(x)|}{D_n = sup |F_n(x) - F(x)|}
#'     of a sample of size `n`, computed exactly (the matrix method of
#'     Marsaglia, Tsang and Wang).}
#'   \item{`psmirnov_exact(q, m, n)`}{\eqn{P(D_{m,n} < q)} for the two-sided
#'     two-sample statistic of samples of sizes `m` and `n`, computed exactly
#'     by counting lattice paths.}
#'   \item{`pkolmogorov_limit(q, tol)`}{Kolmogorov's limiting distribution
#'     \eqn{K(q) = \lim P(\sqrt{n} D_n \le q)}{K(q) = lim P(sqrt(n) D_n <= q)},
#'     by its two series, to within about `tol`.}
#' }
#' @param q a numeric vector of statistics; NA gives NA. Statistics outside
#'   the support give exactly 0 or 1.
#' @param n,m sample sizes, whole numbers of at least 1.
#' @param tol the tolerance of the series, a number in (0, 1).
#' @return A numeric vector like `q` (its names and dimensions kept).
#' @examples
#' pkolmogorov_exact(0.274, 10)       # 0.6284796154565
#' psmirnov_exact(0.5, 4, 6)
#' pkolmogorov_limit(c(0.5, 1, 1.36)) # about 0.95 at 1.36
#' # the exact distribution approaches the limit
#' pkolmogorov_exact(1.36 / sqrt(1000), 1000)
#' @name ks_distributions
NULL

#' @rdname ks_distributions
#' @export
pkolmogorov_exact <- function(q, n) {
  call <- sys.call()
  q <- as_statistics(q, call)
  n <- as_number(n, "n", call, lower = 1, integer = TRUE, upper = .Machine$integer.max)
  apply_statistic(q, function(d) .Call("pKolmogorov2x", d, as.integer(n), PACKAGE = "kelvo"))
}

#' @rdname ks_distributions
#' @export
psmirnov_exact <- function(q, m, n) {
  call <- sys.call()
  q <- as_statistics(q, call)
  m <- as_number(m, "m", call, lower = 1, integer = TRUE, upper = .Machine$integer.max)
  n <- as_number(n, "n", call, lower = 1, integer = TRUE, upper = .Machine$integer.max)
  apply_statistic(q, function(d) .Call("pSmirnov2x", d, as.integer(m), as.integer(n),
                                       PACKAGE = "kelvo"))
}

#' @rdname ks_distributions
#' @export
pkolmogorov_limit <- function(q, tol = 1e-6) {
  call <- sys.call()
  q <- as_statistics(q, call)
  tol <- as_number(tol, "tol", call, lower = 0, upper = 1, open = c(TRUE, TRUE))
  out <- .Call("pKS2", as.vector(q), tol, PACKAGE = "kelvo")
  # the series are meant for positive statistics; K is 0 from 0 down
  out[!is.na(q) & q <= 0] <- 0
  out[is.na(q)] <- NA
  attributes(out) <- attributes(q)
  out
}

as_statistics <- function(q, call) {
  if (!(is.double(q) || is.integer(q)) || is.factor(q)) {
    stop_arg("q", "a numeric vector of statistics", describe_value(q), call)
  }
  storage.mode(q) <- "double"
  q
}

apply_statistic <- function(q, f) {
  out <- q
  for (i in seq_along(q)) out[i] <- if (is.na(q[i])) NA_real_ else f(q[[i]])
  out
}

#' Exact Kolmogorov-Smirnov tests
#'
#' Two-sided tests for continuous data with exact p-values.
#' One sample: does `x` come from the continuous distribution function `y`?
#' Two samples: do `x` and `y` come from the same continuous distribution?
#' The p-value is \eqn{P(D \ge d) = 1 - P(D < d)} from
#' [pkolmogorov_exact()] or [psmirnov_exact()].
#'
#' In the two-sample case the statistic is formed exactly, as the integer
#' \eqn{\max |i n - j m|}{max |i n - j m|} over the merged order divided by
#' \eqn{m n}, so that the p-value is not disturbed by rounding. Ties make the
#' exact distribution invalid; they give a warning.
#'
#' @param x a numeric vector of observations (no NA).
#' @param y a numeric vector (two-sample test), or a distribution function or
#'   the name of one, such as `"pnorm"` (one-sample test).
#' @param ... parameters of the distribution function.
#' @return An object of class `htest` with the statistic `D`, the exact
#'   p-value, the method, the alternative `"two-sided"` and the data name.
#' @examples
#' set.seed(2)
#' ks_exact_test(rnorm(50), "pnorm")
#' ks_exact_test(runif(30), "pnorm", mean = 0.5, sd = 0.3)
#' ks_exact_test(rnorm(20), rnorm(25, mean = 1))
#' @export
ks_exact_test <- function(x, y, ...) {
  call <- sys.call()
  dname <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  x <- as_series(x, "x", call, min_length = 1L, finite = TRUE)
  x <- as.vector(x)
  if (is.numeric(y)) {
    y <- as.vector(as_series(y, "y", call, min_length = 1L, finite = TRUE))
    m <- length(x)
    n <- length(y)
    if (anyDuplicated(c(x, y))) warning("ties are present: the exact p-value assumes continuous data")
    z <- c(x, y)
    o <- order(z, method = "radix")
    # i n - j m after each merged value, exact in double; across tied values
    # only the end of each tie block is a point of the two distribution
    # functions
    walk <- cumsum(ifelse(o <= m, n, -m))
    zs <- z[o]
    ends <- c(zs[-1] != zs[-length(zs)], TRUE)
    top <- max(abs(walk[ends]))
    D <- top / (m * n)
    p <- 1 - psmirnov_exact(D, m, n)
    method <- "Exact two-sample Kolmogorov-Smirnov test"
  } else {
    cdf <- if (is.character(y)) get(y, mode = "function", envir = parent.frame()) else y
    if (!is.function(cdf)) {
      stop_arg("y", "a numeric vector or a distribution function", describe_value(y), call)
    }
    n <- length(x)
    if (anyDuplicated(x)) warning("ties are present: the exact p-value assumes continuous data")
    u <- cdf(sort(x), ...)
    if (!is.numeric(u) || length(u) != n || anyNA(u) || any(u < 0 | u > 1)) {
      stop_arg("y", "a distribution function returning probabilities", "something else", call)
    }
    i <- seq_len(n)
    D <- max(c(i / n - u, u - (i - 1) / n))
    p <- 1 - pkolmogorov_exact(D, n)
    method <- "Exact one-sample Kolmogorov-Smirnov test"
  }
  structure(list(statistic = c(D = D), p.value = min(1, max(0, p)),
                 alternative = "two-sided", method = method, data.name = dname),
            class = "htest")
}
