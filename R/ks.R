#' Kolmogorov-Smirnov distributions
#'
#' Distribution functions of the Kolmogorov-Smirnov statistics for continuous
#' data, vectorised over the statistic, with both tails computed directly:
#' \describe{
#'   \item{`pkolmogorov_exact(q, n)`}{the one-sample statistics of a sample
#'     of size `n` from a continuous \eqn{F}: \eqn{D_n = \sup_x |F_n(x) - F(x)|}{D_n = sup |F_n(x) - F(x)|}
#'     (`alternative = "two.sided"`), \eqn{D_n^+ = \sup_x (F_n(x) - F(x))}{D_n^+ = sup (F_n(x) - F(x))}
#'     (`"greater"`) or \eqn{D_n^- = \sup_x (F(x) - F_n(x))}{D_n^- = sup (F(x) - F_n(x))}
#'     (`"less"`; \eqn{D_n^+} and \eqn{D_n^-} have the same distribution).}
#'   \item{`psmirnov_exact(q, m, n)`}{the two-sample statistics of samples of
#'     sizes `m` (the first, with empirical distribution function \eqn{F_m})
#'     and `n` (\eqn{G_n}) from the same continuous distribution:
#'     \eqn{D = \sup |F_m - G_n|}{D = sup |F_m - G_n|}, \eqn{D^+ = \sup (F_m - G_n)}{D^+ = sup (F_m - G_n)}
#'     (`"greater"`) or \eqn{D^- = \sup (G_n - F_m)}{D^- = sup (G_n - F_m)} (`"less"`).}
#'   \item{`pkolmogorov_limit(q, tol)`}{Kolmogorov's limiting distribution
#'     \eqn{K(q) = \lim P(\sqrt{n} D_n \le q)}{K(q) = lim P(sqrt(n) D_n <= q)}.}
#' }
#' With `lower.tail = TRUE` the value is \eqn{P(D < q)}, with
#' `lower.tail = FALSE` it is \eqn{P(D \ge q)}{P(D >= q)} (for the limit
#' \eqn{K(q)} and \eqn{1 - K(q)}), as `pnorm` has it.
#'
#' @section Accuracy:
#' No tail is formed as 1 minus the other where that cancels: each is
#' computed directly, as a sum of positive terms (small one-sided lower
#' tails of one sample excepted: a few alternating terms), and has a
#' relative error below \eqn{10^{-13}}{1e-13}, typically \eqn{10^{-15}}{1e-15},
#' wherever it is at least \eqn{10^{-300}}{1e-300}, as measured against exact
#' rational values (one sample up to \eqn{n = 1000}, two samples up to
#' \eqn{1000 \times 1000}{1000 x 1000}, equal and unequal sizes). Below
#' \eqn{10^{-300}}{1e-300} the value gradually loses relative accuracy as doubles
#' do, and is 0 below the smallest double (about \eqn{5 \times 10^{-324}}{5e-324}).
#' \itemize{
#'   \item One sample, one-sided: the exact formula of Smirnov and of
#'     Birnbaum and Tingey (1951), a sum of \eqn{n + 1} positive terms, for
#'     both tails (for lower tails below \eqn{10^{-3}}{1e-3}, the few terms left
#'     over by Abel's identity); 0 where the bound \eqn{e^{-2 n q^2}}{exp(-2 n q^2)}
#'     of Massart (1990) is below the smallest double. The sum is refused
#'     beyond \eqn{n = 10^8}{n = 1e8}.
#'   \item One sample, two-sided, lower tail: the matrix method of Marsaglia,
#'     Tsang and Wang (2003). Upper tail: \eqn{2 P(D_n^+ \ge q)}{2 P(D+ >= q)}
#'     for \eqn{q \ge 1/2}{q >= 1/2} (exact: both one-sided statistics cannot
#'     reach \eqn{q}), and where \eqn{p = P(D_n^+ \ge q) \le 4 \times 10^{-15}}{p = P(D+ >= q) <= 4e-15}
#'     (the two events are negatively correlated by Harris's inequality, so
#'     the truth lies in \eqn{[2p - p^2, 2p]}, a relative error below
#'     \eqn{2 \times 10^{-15}}{2e-15}, no more than the recursion below reaches;
#'     Simard and L'Ecuyer 2011 switch at \eqn{p} near \eqn{2 \times 10^{-16}}{2e-16}); 1 minus the matrix
#'     method where the tail is at least \eqn{\min(0.9, n 10^{-3})}{min(0.9, n 1e-3)};
#'     elsewhere a first-exit recursion over the order statistics after Noe
#'     (1972) and Durbin (1973), in which the probability of leaving the band
#'     is accumulated directly, and the sum of the states' probabilities and
#'     the probability of having left is held at 1 (as it is exactly), so that
#'     rounding cannot drift coherently over the \eqn{2n} steps. Its cost is
#'     about \eqn{2n} convolutions of the band's width (about 50 ms at
#'     \eqn{n = 1000}, a second at \eqn{n = 10^4}{n = 10^4}).
#'   \item Two samples: the lower two-sided tail by counting lattice paths in
#'     compiled code; the other tails by a walk over the anti-diagonals of the
#'     lattice that accumulates the probability of leaving the band, or the
#'     reflection sums of Gnedenko and Korolyuk (1951) for equal sizes, and
#'     1 minus the lower tail where the upper one is at least \eqn{10^{-3}}{1e-3}.
#'     The walk costs \eqn{m + n} vector steps over the band's width (about
#'     7 ms at \eqn{700 \times 1000}{700 x 1000}, a second at \eqn{m + n = 10^5}{m + n = 1e5});
#'     with ties it is given the pattern of ties, see [ks_exact_test()].
#'   \item The limit: \eqn{1 - K(q)} by its own series
#'     \eqn{2 \sum_{k \ge 1} (-1)^{k-1} e^{-2 k^2 q^2}}{2 sum (-1)^(k-1) exp(-2 k^2 q^2)}
#'     from \eqn{q = 1} up (to full precision; `tol` is not used), and as
#'     \eqn{1 - K(q)} below. The lower tail \eqn{K(q)} is computed to within
#'     about `tol`.
#' }
#'
#' @section Lattice points of the two-sample statistic:
#' The two-sample statistic takes only the values \eqn{k / (m n)}. So that a
#' statistic computed with rounding error still counts its own value, a `q`
#' that lies less than \eqn{10^{-7} / (m n)} above a lattice point
#' \eqn{k / (m n)} is taken as that point: `psmirnov_exact(q, m, n)` is then
#' \eqn{P(D < k / (m n))} and its upper tail \eqn{P(D \ge k / (m n))}{P(D >= k / (m n))}.
#' (Precisely, \eqn{P(D < q) = P(m n D \le r)}{P(D < q) = P(m n D <= r)} with
#' \eqn{r = \lfloor q m n - 10^{-7} \rfloor}{r = floor(q m n - 1e-7)}.)
#' Samples with ties have other distributions: [ks_exact_test()] computes
#' them given the tie pattern.
#'
#' @param q a numeric vector of statistics; NA gives NA. Statistics outside
#'   the support give exactly 0 or 1.
#' @param n,m sample sizes, whole numbers of at least 1.
#' @param alternative which statistic: `"two.sided"`, `"greater"` or
#'   `"less"` (see above).
#' @param lower.tail `TRUE` for \eqn{P(D < q)}, `FALSE` for
#'   \eqn{P(D \ge q)}{P(D >= q)}.
#' @param tol the tolerance of the series of the lower tail, a number in
#'   (0, 1).
#' @return A numeric vector like `q` (its names and dimensions kept).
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
#' Massart, P. (1990). The tight constant in the Dvoretzky-Kiefer-Wolfowitz
#' inequality. \emph{Annals of Probability} 18, 1269-1283.
#'
#' Loader, C. (2000). Fast and accurate computation of binomial
#' probabilities. Technical report.
#'
#' Marsaglia, G., Tsang, W. W. and Wang, J. (2003). Evaluating Kolmogorov's
#' distribution. \emph{Journal of Statistical Software} 8(18), 1-4.
#'
#' Noe, M. (1972). The calculation of distributions of two-sided
#' Kolmogorov-Smirnov type statistics. \emph{Annals of Mathematical
#' Statistics} 43, 58-64.
#'
#' Simard, R. and L'Ecuyer, P. (2011). Computing the two-sided
#' Kolmogorov-Smirnov distribution. \emph{Journal of Statistical Software}
#' 39(11), 1-18.
#' @examples
#' pkolmogorov_exact(0.274, 10)       # 0.6284796154565
#' psmirnov_exact(0.5, 4, 6)
#' pkolmogorov_limit(c(0.5, 1, 1.36)) # about 0.95 at 1.36
#' # the exact distribution approaches the limit
#' pkolmogorov_exact(1.36 / sqrt(1000), 1000)
#' # upper tails keep their digits far out
#' pkolmogorov_exact(0.43, 200, lower.tail = FALSE)   # about 4.2e-34
#' psmirnov_exact(1, 100, 100, lower.tail = FALSE)    # 2 / choose(200, 100)
#' pkolmogorov_limit(5, lower.tail = FALSE)           # 2 exp(-50)
#' # one-sided
#' pkolmogorov_exact(0.2, 50, alternative = "greater", lower.tail = FALSE)
#' @name ks_distributions
NULL

#' @rdname ks_distributions
#' @export
pkolmogorov_exact <- function(q, n, alternative = c("two.sided", "greater", "less"),
                              lower.tail = TRUE) {
  call <- sys.call()
  q <- as_statistics(q, call)
  n <- as_number(n, "n", call, lower = 1, integer = TRUE, upper = .Machine$integer.max)
  alternative <- as_choice(alternative, "alternative", c("two.sided", "greater", "less"), call)
  lower.tail <- as_flag(lower.tail, "lower.tail", call)
  kolmogorov_tail(q, n, alternative, lower.tail, call)
}

#' @rdname ks_distributions
#' @export
psmirnov_exact <- function(q, m, n, alternative = c("two.sided", "greater", "less"),
                           lower.tail = TRUE) {
  call <- sys.call()
  q <- as_statistics(q, call)
  m <- as_number(m, "m", call, lower = 1, integer = TRUE, upper = .Machine$integer.max)
  n <- as_number(n, "n", call, lower = 1, integer = TRUE, upper = .Machine$integer.max)
  alternative <- as_choice(alternative, "alternative", c("two.sided", "greater", "less"), call)
  lower.tail <- as_flag(lower.tail, "lower.tail", call)
  smirnov_tail(q, m, n, alternative, lower.tail, call)
}

#' @rdname ks_distributions
#' @export
pkolmogorov_limit <- function(q, tol = 1e-6, lower.tail = TRUE) {
  call <- sys.call()
  q <- as_statistics(q, call)
  tol <- as_number(tol, "tol", call, lower = 0, upper = 1, open = c(TRUE, TRUE))
  lower.tail <- as_flag(lower.tail, "lower.tail", call)
  out <- q
  v <- as.vector(q)
  ok <- !is.na(v)
  out[!ok] <- NA_real_
  out[ok] <- .Call(C_kolmogorov_limit, v[ok], lower.tail)
  out
}

# q of the distribution functions: a numeric vector (or array) of
# statistics, or NA of any type (a logical NA is a missing statistic).
as_statistics <- function(q, call) {
  if (is.logical(q) && !is.object(q) && all(is.na(q))) {
    storage.mode(q) <- "double"
    return(q)
  }
  if (!is_numeric_value(q)) {
    stop_arg("q", "a numeric vector of statistics", describe_value(q), call)
  }
  storage.mode(q) <- "double"
  q
}
