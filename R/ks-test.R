#' Exact Kolmogorov-Smirnov tests
#'
#' One sample: does `x` come from the continuous distribution function `y`?
#' Two samples: do `x` and `y` come from the same distribution? The p-value
#' is the exact upper tail \eqn{P(D \ge d)}{P(D >= d)} of the statistic's
#' null distribution, computed directly (never as 1 minus the lower tail
#' where that cancels), so that small p-values keep their digits: two
#' samples of 100 values that do not overlap give \eqn{2 / {200 \choose 100}}{2 / choose(200, 100)}
#' = 2.2e-59, not rounding noise.
#'
#' @section Alternatives:
#' With \eqn{F} the distribution function of the population of `x` and
#' \eqn{G} that of `y` (the distribution function `y` itself in the
#' one-sample test):
#' \describe{
#'   \item{`"two.sided"`}{the null \eqn{F = G} against \eqn{F \ne G}{F != G}; the
#'     statistic is \eqn{D = \sup_t |F_m(t) - G(t)|}{D = sup |F_m(t) - G(t)|}
#'     (\eqn{G_n} in place of \eqn{G} for two samples), with \eqn{F_m} and
#'     \eqn{G_n} the empirical distribution functions of `x` and `y`.}
#'   \item{`"greater"`}{the null \eqn{F \le G}{F <= G} everywhere against
#'     \eqn{F(t) > G(t)} for some \eqn{t}: the distribution function of `x`
#'     lies above that of `y`, that is `x` tends to be smaller. The
#'     statistic is \eqn{D^+ = \sup_t (F_m(t) - G(t))}{D^+ = sup (F_m(t) - G(t))}.}
#'   \item{`"less"`}{the null \eqn{F \ge G}{F >= G} everywhere against
#'     \eqn{F(t) < G(t)} for some \eqn{t}: `x` tends to be larger. The
#'     statistic is \eqn{D^- = \sup_t (G(t) - F_m(t))}{D^- = sup (G(t) - F_m(t))}.}
#' }
#' The words refer to the distribution functions, not to the values: `x`
#' shifted to the left of `y` is the alternative `"greater"`.
#'
#' @section Ties:
#' Two samples may share values. Within a run of tied values the two
#' empirical distribution functions are only seen at the run's end, so the
#' statistic is taken over the ends of runs, and its exact null distribution
#' given the pattern of ties (all orders of the labels equally likely) is
#' computed by letting the lattice path of the merged sample leave the band
#' only where a run ends. The method string says that ties were handled.
#' In the one-sample test a continuous distribution has no ties: tied values
#' in `x` give a warning, and the p-value is the one for continuous data.
#'
#' @section Exact and approximate p-values:
#' The exact p-values are computed as [pkolmogorov_exact()] and
#' [psmirnov_exact()] compute them (with ties, given the tie pattern): at
#' \eqn{n = 10^4}{n = 1e4} the whole one-sample test takes a few
#' milliseconds, at \eqn{n = 10^5}{n = 1e5} a few tens. With `exact = NULL`
#' the exact p-value is used wherever it is expected to take less than
#' about a second, and otherwise:
#' \itemize{
#'   \item one sample, two-sided (from about \eqn{n = 3 \times 10^5}{n = 3e5}, for
#'     statistics near their median): \eqn{2 P(D^+ \ge d) - B(x)}{2 P(D+ >= d) - B(x)}
#'     with the exact one-sided tail and, for the probability that both
#'     one-sided statistics reach \eqn{d}, its limit
#'     \eqn{B(x) = 2 e^{-2x^2} - (1 - K(x))}{B(x) = 2 exp(-2 x^2) - (1 - K(x))}
#'     at \eqn{x = \sqrt{n} d + 1 / (6 \sqrt{n})}{x = sqrt(n) d + 1 / (6 sqrt(n))}
#'     (the first-order correction of the expansion, Stephens 1970), kept
#'     within the bounds \eqn{[2p - p^2, 2p]} that Harris's inequality gives.
#'     The limit enters only through \eqn{B}, which is a small part of small
#'     p-values. Measured against the exact values at
#'     \eqn{n = 3 \times 10^5}{n = 3e5} the relative error is about
#'     \eqn{5 \times 10^{-7}}{5e-7} for p-values near 0.99, \eqn{10^{-7}}{1e-7} near 0.9
#'     and 0.5, \eqn{10^{-9}}{1e-9} near 0.05 and \eqn{3 \times 10^{-14}}{3e-14} near
#'     \eqn{10^{-3}}{1e-3}, shrinking as \eqn{n} grows (`make bench` prints the
#'     table). Beyond \eqn{n = 10^6}{n = 1e6} the one-sided tail too is taken
#'     from its corrected limit \eqn{e^{-2x^2}}{exp(-2 x^2)}, whose relative
#'     error is then of order \eqn{1/n}.
#'   \item two samples (unequal sizes with \eqn{m + n} above about
#'     \eqn{10^6}{1e6}, or long runs of ties): Kolmogorov's limit, \eqn{1 - K(x)}
#'     (two-sided) or \eqn{e^{-2x^2}}{exp(-2 x^2)} (one-sided) at
#'     \eqn{x = d \sqrt{m n / (m + n)} + 1 / (6 \sqrt{m n / (m + n)})}{x = d sqrt(N) + 1 / (6 sqrt(N)), N = m n / (m + n)}.
#'     The lattice of the statistic makes its error irregular: measured
#'     against the exact tails at sizes from \eqn{2000 \times 3000}{2000 x 3000}
#'     to \eqn{10^5 \times 3 \cdot 10^5}{1e5 x 3e5} it is \eqn{1.5 \times 10^{-4}}{1.5e-4} to
#'     \eqn{3 \times 10^{-2}}{3e-2} relative, the larger errors at the smaller
#'     p-values, falling slowly as \eqn{m n / (m + n)} grows (below
#'     \eqn{2.3 \times 10^{-3}}{2.3e-3} at \eqn{10^5 \times 3 \cdot 10^5}{1e5 x 3e5}; with ties it is
#'     conservative). Equal sizes without ties are exact at any size that
#'     fits (the reflection sums).
#' }
#' One-sided one-sample p-values are exact up to about \eqn{n = 10^6}{n = 1e6}
#' by default (a sum of \eqn{n + 1} terms, about 0.5 s per million), the
#' approximation beyond. The method string says when an approximation was
#' used. `exact = TRUE` forces the exact p-value (with a message when it is
#' expected to take more than about a second, and the error of
#' [pkolmogorov_exact()] past its limits); `exact = FALSE` asks for the
#' approximation (for one-sided one-sample tests,
#' \eqn{e^{-2x^2}}{exp(-2 x^2)} at \eqn{x = \sqrt{n} d + 1 / (6 \sqrt{n})}{x = sqrt(n) d + 1 / (6 sqrt(n))}).
#'
#' @param x a numeric vector of observations (no NA).
#' @param y a numeric vector (two-sample test), or a continuous
#'   distribution function or the name of one, such as `"pnorm"` (one-sample
#'   test). It is checked on the data: it must return probabilities, one per
#'   value, nondecreasing in the value, so that a density passed by mistake
#'   is refused. A step function such as an [ecdf()] is refused too (the
#'   exact distribution here is that of a continuous \eqn{F}; to compare
#'   with the sample behind an empirical distribution function, pass the
#'   sample), and a function that gives equal probabilities at distinct
#'   values of `x` draws a warning.
#' @param ... parameters of the distribution function.
#' @param alternative `"two.sided"` (the default), `"less"` or `"greater"`,
#'   as described above.
#' @param exact `NULL` (choose), `TRUE` or `FALSE`: see above.
#' @return An object of class `htest`: the statistic (`D`, `D^+` or `D^-`),
#'   the p-value, the alternative, the method and the data name.
#' @references
#' Birnbaum, Z. W. and Tingey, F. H. (1951). One-sided confidence contours
#' for probability distribution functions. \emph{Annals of Mathematical
#' Statistics} 22, 592-596.
#'
#' Durbin, J. (1973). \emph{Distribution Theory for Tests Based on the Sample
#' Distribution Function}. SIAM, Philadelphia.
#'
#' Gnedenko, B. V. and Korolyuk, V. S. (1951). On the maximum discrepancy
#' between two empirical distributions. \emph{Doklady Akademii Nauk SSSR}
#' 80, 525-528.
#'
#' Harris, T. E. (1960). A lower bound for the critical probability in a
#' certain percolation process. \emph{Proceedings of the Cambridge
#' Philosophical Society} 56, 13-20.
#'
#' Stephens, M. A. (1970). Use of the Kolmogorov-Smirnov, Cramer-von Mises
#' and related statistics without extensive tables. \emph{Journal of the
#' Royal Statistical Society B} 32, 115-122.
#'
#' Hodges, J. L. (1958). The significance probability of the Smirnov
#' two-sample test. \emph{Arkiv for Matematik} 3, 469-486.
#'
#' Noe, M. (1972). The calculation of distributions of two-sided
#' Kolmogorov-Smirnov type statistics. \emph{Annals of Mathematical
#' Statistics} 43, 58-64.
#'
#' Simard, R. and L'Ecuyer, P. (2011). Computing the two-sided
#' Kolmogorov-Smirnov distribution. \emph{Journal of Statistical Software}
#' 39(11), 1-18.
#' @seealso [pkolmogorov_exact()], [psmirnov_exact()] for the distributions.
#' @examples
#' set.seed(2)
#' ks_exact_test(rnorm(50), "pnorm")
#' ks_exact_test(runif(30), "pnorm", mean = 0.5, sd = 0.3)
#' ks_exact_test(rnorm(20), rnorm(25, mean = 1))
#' # x shifted left: its distribution function lies above
#' ks_exact_test(rnorm(20, -1), rnorm(25), alternative = "greater")
#' # tiny p-values keep their digits
#' ks_exact_test(1:100, 101:200)$p.value   # 2 / choose(200, 100)
#' # ties: exact given the tie pattern
#' ks_exact_test(c(1, 2, 2, 3, 3, 3), c(3, 4, 4, 5))
#' @export
ks_exact_test <- function(x, y, ..., alternative = c("two.sided", "less", "greater"),
                          exact = NULL) {
  call <- sys.call()
  dname <- paste(expression_name(substitute(x)), "and", expression_name(substitute(y)))
  x <- as.vector(as_series(x, "x", call, min_length = 1L, finite = TRUE))
  if (missing(y)) {
    stop_arg("y", "a second sample, or a distribution function or the name of one (\"pnorm\")",
             "nothing", call)
  }
  alternative <- as_choice(alternative, "alternative", c("two.sided", "less", "greater"), call)
  if (!is.null(exact)) exact <- as_flag(exact, "exact", call)
  out <- if (is_numeric_value(y)) {
    y <- as.vector(as_series(y, "y", call, min_length = 1L, finite = TRUE))
    ks_two_sample(x, y, alternative, exact, call)
  } else {
    cdf <- as_distribution_function(y, call, parent.frame())
    ks_one_sample(x, cdf, list(...), alternative, exact, call)
  }
  names(out$statistic) <- c(two.sided = "D", greater = "D^+", less = "D^-")[[alternative]]
  structure(c(out, list(alternative = alternative, data.name = dname)), class = "htest")
}

# The data name of an argument as deparse1 gives it (a symbol directly).
expression_name <- function(e) if (is.symbol(e)) as.character(e) else deparse1(e)

# `y` of the one-sample test: a function, or the name of one found from the
# caller's frame. A step function (an ecdf(), say) is refused: the exact
# distribution here is that of a continuous F, and the empirical
# distribution function of a sample stands for a two-sample test.
as_distribution_function <- function(y, call, env) {
  expected <- "a numeric vector, a distribution function or the name of one"
  if (is.character(y) && length(y) == 1L && !is.na(y)) {
    f <- get0(y, envir = env, mode = "function")
    if (is.null(f)) stop_arg("y", expected, sprintf('"%s", which is not a function', y), call)
    y <- f
  }
  if (!is.function(y)) stop_arg("y", expected, describe_value(y), call)
  if (inherits(y, "stepfun")) {
    what <- if (inherits(y, "ecdf")) "an ecdf()" else "a step function"
    stop_arg("y", paste("a continuous distribution function (or the second sample itself,",
                        "for a two-sample test)"), what, call)
  }
  y
}

# The values of the distribution function at the sorted data, checked to be
# probabilities that do not decrease.
cdf_values <- function(cdf, xs, args, call) {
  u <- do.call(cdf, c(list(xs), args))
  what <- "a distribution function: probabilities in [0, 1], one per value, nondecreasing"
  if (!is.numeric(u) || length(u) != length(xs)) {
    stop_arg("y", what, sprintf("a function returning %s", describe_value(u)), call)
  }
  u <- as.vector(u)
  bad <- is.na(u) | u < 0 | u > 1
  if (any(bad)) {
    i <- which(bad)[1]
    stop_arg("y", what, sprintf("%s at x = %s", format_values(u[i]), format_values(xs[i])), call)
  }
  down <- which(diff(u) < 0)
  if (length(down)) {
    i <- down[1]
    stop_arg("y", what, sprintf("%s at x = %s but %s at x = %s (a density?)",
                                format_values(u[i]), format_values(xs[i]),
                                format_values(u[i + 1]), format_values(xs[i + 1])), call)
  }
  u
}

ks_one_sample <- function(x, cdf, args, alternative, exact, call) {
  n <- length(x)
  xs <- sort(x)
  u <- cdf_values(cdf, xs, args, call)
  if (anyDuplicated(xs)) {
    warning(simpleWarning(
      "ties in `x`: a continuous distribution has none, the p-value is the one for continuous data",
      call))
  } else if (n > 1L && any(diff(u) == 0)) {
    # equal probabilities at distinct values: a continuous F puts no mass
    # between them, so that almost never happens
    warning(simpleWarning(paste(
      "`y` gives equal probabilities at distinct values of `x` (a discrete distribution?);",
      "the p-value is the one for a continuous distribution"), call))
  }
  i <- seq_len(n)
  d <- switch(alternative,
              two.sided = max(i / n - u, u - (i - 1) / n),
              greater = max(0, i / n - u),
              less = max(0, u - (i - 1) / n))
  label <- "one-sample Kolmogorov-Smirnov test"
  side <- if (alternative == "two.sided") "two.sided" else "greater"
  # up to n = 10^4 every exact tail takes well under a second
  cost <- if (n <= 1e4) 0 else kolmogorov_cost(d, n, side, FALSE)$seconds
  use_exact <- decide_exact(exact, cost)
  if (use_exact) {
    return(list(statistic = d, p.value = kolmogorov_tail(d, n, side, FALSE, call),
                method = paste("Exact", label)))
  }
  if (alternative != "two.sided") {
    x <- sqrt(n) * d + 1 / (6 * sqrt(n))
    return(list(statistic = d, p.value = if (d <= 0) 1 else min(1, exp(-2 * x^2)),
                method = paste("Asymptotic", label, "(limiting distribution)")))
  }
  how <- if (n <= 1e6) "exact one-sided tails, limiting correction for the two sides" else
    "limiting distribution, first-order corrected"
  list(statistic = d, p.value = kolmogorov_upper_large(d, n),
       method = paste0("Approximate ", label, " (", how, ")"))
}

decide_exact <- function(exact, cost) {
  if (is.null(exact)) return(cost <= 1)
  if (exact && cost > 1) {
    message(sprintf("the exact p-value is expected to take about %s", format_seconds(cost)))
  }
  exact
}

format_seconds <- function(s) {
  if (s < 120) sprintf("%.0f seconds", s) else if (s < 7200) sprintf("%.0f minutes", s / 60)
  else sprintf("%.1f hours", s / 3600)
}

ks_two_sample <- function(x, y, alternative, exact, call) {
  m <- as.double(length(x))  # m n exceeds the integers
  n <- as.double(length(y))
  # the largest |w|, w and -w, w = i n - j m after each run of tied values
  # of the merged sample, and where the runs end when there are ties
  st <- .Call(C_smirnov_statistic$address, x, y)
  top <- st$top[[smirnov_side_code[[alternative]] + 1L]]
  ties <- !is.null(st$ends)
  d <- top / (m * n)
  bound <- smirnov_bound(m, n)
  cost <- if (bound <= 1) bound else smirnov_cost(top - 1, m, n, alternative, ties, st$run)$seconds
  use_exact <- decide_exact(exact, cost)
  label <- "two-sample Kolmogorov-Smirnov test"
  if (use_exact) {
    p <- smirnov_tails(top - 1, m, n, alternative, FALSE, st$ends, st$run, call)
    method <- paste("Exact", label)
    if (ties) method <- paste0(method, " (ties handled: p-value exact given the tie pattern)")
  } else {
    p <- if (top == 0) 1 else smirnov_upper_large(d, m, n, alternative)
    method <- paste0("Asymptotic ", label, " (limiting distribution",
                     if (ties) "; conservative with ties" else "", ")")
  }
  list(statistic = d, p.value = min(1, p), method = method)
}
