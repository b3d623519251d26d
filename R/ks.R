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
#' tails of one sample excepted: a few alternating terms, summed in
#' double-double arithmetic). Measured against exact rational values (one
#' sample up to \eqn{n = 3000}, two samples up to \eqn{1000 \times 1000}{1000 x 1000},
#' equal and unequal sizes, and the limit at 60 digits), the relative error
#' wherever the value is at least \eqn{10^{-300}}{1e-300} is at most
#' \eqn{2.2 \times 10^{-15}}{2.2e-15} for one sample (the one-sided tails
#' were correctly rounded in every case), \eqn{3.3 \times 10^{-15}}{3.3e-15} for
#' two samples and \eqn{2.2 \times 10^{-16}}{2.2e-16} for the limit, in both
#' tails. Below \eqn{10^{-300}}{1e-300} the value gradually loses relative
#' accuracy as doubles do, and is 0 below the smallest double (about
#' \eqn{5 \times 10^{-324}}{5e-324}). `make bench` prints the table of correct digits.
#' \itemize{
#'   \item One sample, one-sided: the exact formula of Smirnov and of
#'     Birnbaum and Tingey (1951), a sum of at most \eqn{n + 1} positive
#'     terms, for both tails (for lower tails below \eqn{10^{-3}}{1e-3}, the
#'     few terms left over by Abel's identity). The terms are powers of
#'     \eqn{q + j/n}, which magnify an error in those points about
#'     \eqn{n}-fold, so every term is formed in double-double arithmetic
#'     (Dekker 1971); 0 where the bound \eqn{e^{-2 n q^2}}{exp(-2 n q^2)} of Massart
#'     (1990) is below the smallest double. About 0.3 microseconds a term
#'     at \eqn{n = 1000}, 0.5 at \eqn{n = 10^6}{n = 1e6}.
#'   \item One sample, two-sided: \eqn{2 P(D_n^+ \ge q)}{2 P(D+ >= q)} for
#'     \eqn{q \ge 1/2}{q >= 1/2} (exact: both one-sided statistics cannot reach
#'     \eqn{q}), and where \eqn{p = P(D_n^+ \ge q) \le 4 \times 10^{-15}}{p = P(D+ >= q) <= 4e-15}
#'     (the two events are negatively correlated by Harris's inequality, so
#'     the truth lies in \eqn{[2p - p^2, 2p]}, a relative error below
#'     \eqn{2 \times 10^{-15}}{2e-15}; Simard and L'Ecuyer 2011 switch at \eqn{p}
#'     near \eqn{2 \times 10^{-16}}{2e-16}). Elsewhere, for both tails, a
#'     first-exit recursion after Noe (1972) and Durbin (1973): the uniform
#'     sample as a Poisson process conditioned on its count, whose states
#'     are carried through the band from one breakpoint to the next, the
#'     probability of leaving being accumulated directly (with Poisson
#'     probabilities in the saddle-point form of Loader 2000). The band is
#'     symmetric under \eqn{t \to 1 - t}{t -> 1 - t}, so the recursion runs to the
#'     middle only and the two halves are joined there. The lower tail is
#'     taken from it too: measured against the exact values it is more
#'     accurate than the matrix method of Marsaglia, Tsang and Wang (2003)
#'     that the package's exact entry point uses. Its cost is about
#'     \eqn{n/2} convolutions of about \eqn{2 n q + 50} states with 25 taps:
#'     on the benchmark's machine about 0.2 ms at \eqn{n = 1000}, 3 ms at
#'     \eqn{n = 10^4}{n = 1e4} and 40 ms at \eqn{n = 10^5}{n = 1e5} for statistics
#'     near their median.
#'   \item Two samples: the lower two-sided tail by counting lattice paths
#'     in the package's exact entry point (up to \eqn{m n = 10^7}{m n = 1e7}); the
#'     other tails, and that one for larger samples, by a walk over the
#'     anti-diagonals of the lattice that accumulates the probability of
#'     leaving the band, or the reflection sums of Gnedenko and Korolyuk
#'     (1951) for equal sizes. The walk costs \eqn{m + n} vector steps over
#'     the band's width (about 0.2 ms at \eqn{700 \times 1000}{700 x 1000}) and memory
#'     for the smaller sample only; with ties it is given the pattern of
#'     ties, see [ks_exact_test()].
#'   \item The limit: both tails to full precision, each by the series
#'     that has no cancellation there: \eqn{1 - K(q) = 2 \sum_{k \ge 1} (-1)^{k-1} e^{-2 k^2 q^2}}{1 - K(q) = 2 sum (-1)^(k-1) exp(-2 k^2 q^2)}
#'     from \eqn{q = 1} up, \eqn{K(q) = \sqrt{2\pi} / q \sum_{k odd} e^{-k^2 \pi^2 / (8 q^2)}}{K(q) = sqrt(2 pi) / q sum_{k odd} exp(-k^2 pi^2 / (8 q^2))}
#'     below, their exponents formed in double-double so that far tails
#'     such as \eqn{1 - K(13.2) = 9.1 \times 10^{-152}}{1 - K(13.2) = 9.1e-152} keep their digits. So
#'     `tol` is always met; it is kept for compatibility (the compiled
#'     routine `pKS2` sums to within `tol`, and misses it near
#'     \eqn{q = 1} for `tol` \eqn{\ge 10^{-6}}{>= 1e-6}).
#' }
#'
#' @section Limits:
#' `pkolmogorov_exact()` and `psmirnov_exact()` always compute the exact
#' value, or refuse: before they start they estimate the memory and time
#' the computation will take, and a statistic whose tail would need more
#' than 1 GiB of scratch memory, or more than about an hour, gives an error
#' that says what it would need. The limits are per statistic: a vector of
#' statistics takes the sum of their times, and can be interrupted. Tails
#' that are 0 or 1 to double precision are
#' returned at once whatever the sizes, so only statistics near the body of
#' the distribution of very large samples are refused (for instance
#' \eqn{n = 10^9}{n = 1e9} with \eqn{q = 10^{-4}}{q = 1e-4}: about 80 hours). There the
#' limit, `pkolmogorov_limit(sqrt(n) * q)`, is the approximation to use;
#' [ks_exact_test()] switches to a first-order corrected one of its own, and
#' names it, wherever the exact p-value would take more than about a second.
#' Long computations can be interrupted (Ctrl-C, [setTimeLimit()]).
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
#' @param q a numeric vector of statistics; NA (of any type) gives NA.
#'   Statistics outside the support give exactly 0 or 1.
#' @param n,m sample sizes, whole numbers of at least 1.
#' @param alternative which statistic: `"two.sided"`, `"greater"` or
#'   `"less"` (see above).
#' @param lower.tail `TRUE` for \eqn{P(D < q)}, `FALSE` for
#'   \eqn{P(D \ge q)}{P(D >= q)}.
#' @param tol a tolerance in (0, 1) for the limit; the value is computed
#'   to full precision, which meets any tolerance (see Accuracy).
#' @return A numeric vector like `q` (its names and dimensions kept).
#' @references
#' Birnbaum, Z. W. and Tingey, F. H. (1951). One-sided confidence contours
#' for probability distribution functions. \emph{Annals of Mathematical
#' Statistics} 22, 592-596.
#'
#' Dekker, T. J. (1971). A floating-point technique for extending the
#' available precision. \emph{Numerische Mathematik} 18, 224-242.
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
  out[ok] <- .Call(C_kolmogorov_limit$address, v[ok], lower.tail)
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
