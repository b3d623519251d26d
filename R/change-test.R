#' Test for a change in level
#'
#' Tests "no change in level" against "one change in level" with a rank
#' statistic, which needs no model for the noise and is not moved by
#' outliers, and estimates the time of the change and the shift.
#'
#' @section The statistic:
#' With \eqn{r_i} the mid-ranks of the series (a tie counts half) and
#' \eqn{S(j) = \sum_{i > j} (r_i - (n + 1)/2)}{S(j) = sum over i > j of (r[i] - (n + 1)/2)},
#' the two-sample Wilcoxon (Mann-Whitney) statistic of the split after
#' \eqn{j}, centred, the Wilcoxon method's statistic is
#' \deqn{T = \max_j |S(j)| / (\sqrt{n}\, \hat\sigma),}{T = max_j |S(j)| / (sqrt(n) sigma),}
#' where \eqn{\hat\sigma^2}{sigma^2} estimates the long-run variance of the
#' ranks. Under no change, \eqn{S(\lfloor \lambda n \rfloor) / (\sqrt{n} \sigma)}{S([lambda n]) / (sqrt(n) sigma)}
#' converges to a Brownian bridge, so \eqn{T} converges to its supremum,
#' whose distribution is Kolmogorov's [pkolmogorov_limit()]: the p-value is
#' \eqn{1 - K(T)}. This holds for independent values (Antoch, Huskova, Janic
#' and Ledwina 2008) and, with \eqn{\sigma^2}{sigma^2} the long-run variance,
#' for short-range dependent ones: processes near-epoch dependent on an
#' absolutely regular one (Dehling, Fried, Garcia and Wendler 2015). Under
#' long-range dependence the normalization and the limit differ (Dehling,
#' Rooch and Taqqu 2013); this test does not cover that case.
#'
#' The Hodges-Lehmann method uses the split shifts of [hl_splits()] instead,
#' \eqn{T = \max_j (j (n - j) / n^{3/2}) |\Delta_j| \hat u / \hat\sigma}{T = max_j (j (n - j) / n^1.5) |Delta_j| u / sigma}
#' with \eqn{\sigma}{sigma} on the scale of the distribution function and
#' \eqn{\hat u}{u} a kernel estimate of the density of the difference of
#' two values at 0 (Dehling, Fried and Wendler 2020), with the same limit;
#' it needs all pairwise differences and so takes at most 3000 values.
#'
#' @section Location and weights:
#' The estimated change is the split where the standardized rank statistic
#' \eqn{|S(j)|}{|S(j)|} is largest, for both methods. \eqn{S(j)} is the sum
#' of \eqn{j (n - j)} centred pair comparisons: under no change its
#' variance has the profile \eqn{\lambda (1 - \lambda)}{lambda (1 - lambda)}
#' of a Brownian bridge, and under one change its mean is largest at the
#' change. These weights vanish at the ends, where a split rests on a few
#' values, so one extreme value at either end cannot capture the estimate
#' (a raw shift, or a statistic divided by its standard deviation at each
#' split, would be largest there). The weighted Hodges-Lehmann shift
#' \eqn{j (n - j) |\Delta_j|}{j (n - j) |Delta_j|} has the same limit, but
#' for a shift that is large against the noise the median of the
#' differences reaches the full shift before the change (once most trailing
#' values lie beyond it) and so peaks early; it tests, the ranks locate. The shift reported is the two-sample
#' Hodges-Lehmann estimate at that split: the median of all differences
#' "later value minus earlier value" across it, found by selection among
#' the sorted samples, without forming the differences; its confidence
#' interval is Lehmann's distribution-free one (order statistics of the
#' differences, Hollander and Wolfe 1999, section 4.3), its variance scaled
#' by the estimated long-run variance over the independent one. It is
#' conditional on the estimated time: it does not allow for the uncertainty
#' of the time itself.
#'
#' @section Dependence:
#' `"none"` takes the ranks as independent: \eqn{\hat\sigma^2}{sigma^2} is
#' their sample variance, which includes the tie correction. `"hac"`
#' estimates the long-run variance from the autocovariances of the ranks
#' with the Bartlett kernel, whose estimate is never negative, and Andrews'
#' (1991) bandwidth for it, \eqn{1.1447 (\hat\alpha n)^{1/3}}{1.1447 (alpha n)^(1/3)}
#' with \eqn{\hat\alpha = 4 \hat\rho^2 / ((1 - \hat\rho)^2 (1 + \hat\rho)^2)}{alpha = 4 rho^2 / ((1 - rho)^2 (1 + rho)^2)}
#' from the lag-one autocorrelation \eqn{\hat\rho}{rho} of the ranks
#' (clipped to \eqn{\pm 0.9}{+-0.9}), unless `bandwidth` is given. For
#' \eqn{\hat\rho}{rho} the ranks are centred within the two segments at the
#' estimated change, so that a change itself is not mistaken for
#' dependence; the autocovariances are taken about the overall mean, as the
#' test's null hypothesis has it (centring them at the estimated change
#' would remove, under no change, the very fluctuation the test measures,
#' and made the test far too liberal in simulations). Working on ranks
#' keeps the estimate robust: an outlier moves one rank by at most \eqn{n}.
#' `"auto"` tests the lag-one rank autocorrelation, centred the same way:
#' when \eqn{\sqrt{n} |\hat\rho|}{sqrt(n) |rho|} exceeds the two-sided 5\%
#' point of the normal it takes `"hac"`, else `"none"`, and says which in the
#' result's `method` and `dependence`.
#'
#' @section Small samples:
#' `exact = TRUE` gives the permutation p-value under independence: the
#' share of orderings of the ranks whose statistic is at least the
#' observed one, over all \eqn{n!} orderings for \eqn{n \le 8}, else over `B`
#' random ones (with the observed ordering counted, so the p-value is at
#' least \eqn{1 / (B + 1)}). It assumes independence, so it takes
#' `dependence = "none"` (or `"auto"`, which then is "none").
#'
#' @param x a numeric vector (double or integer), a univariate `ts` or `zoo`
#'   series: at least 4 values, no NA; infinite values only for the Wilcoxon
#'   method (they take the extreme ranks).
#' @param method `"wilcoxon"` or `"hodges-lehmann"`: which split statistic
#'   tests and locates.
#' @param dependence `"auto"`, `"none"` or `"hac"` (see Dependence).
#' @param bandwidth for `"hac"`: the Bartlett bandwidth (lags with weight
#'   \eqn{1 - h / b}{1 - h/b} for \eqn{h < b}), a number of at least 1; NULL
#'   for Andrews' rule.
#' @param exact whether the p-value is the permutation one (see Small samples).
#' @param B the number of random orderings for the permutation p-value.
#' @param conf.level the confidence level of the interval for the shift.
#' @return An object of class `htest`: `statistic` (T), `p.value`,
#'   `estimate` (the shift: later level minus earlier one), `conf.int`,
#'   `parameter` (the estimated change: the time of the last value before
#'   it, as a number: a year for Nile, a position for a plain vector),
#'   `split` (that position), `time` (its time as the series counts time),
#'   `time.label`, `dependence` (what was used, with the bandwidth
#'   and the lag-one rank autocorrelation), `method`, `alternative` and
#'   `data.name`.
#' @references
#' Andrews, D. W. K. (1991). Heteroskedasticity and autocorrelation
#' consistent covariance matrix estimation. *Econometrica* 59, 817-858.
#'
#' Antoch, J., Huskova, M., Janic, A. and Ledwina, T. (2008). Data driven
#' rank test for the change point problem. *Metrika* 68, 1-15.
#'
#' Dehling, H., Fried, R., Garcia, I. and Wendler, M. (2015). Change-point
#' detection under dependence based on two-sample U-statistics. In
#' *Asymptotic Laws and Methods in Stochastics*, Fields Institute
#' Communications 76, 195-220.
#'
#' Dehling, H., Fried, R. and Wendler, M. (2020). A robust method for shift
#' detection in time series. *Biometrika* 107, 647-660.
#'
#' Dehling, H., Rooch, A. and Taqqu, M. S. (2013). Non-parametric
#' change-point tests for long-range dependent data. *Scandinavian Journal
#' of Statistics* 40, 153-173.
#'
#' Hollander, M. and Wolfe, D. A. (1999). *Nonparametric Statistical
#' Methods*, 2nd ed. Wiley.
#' @seealso [change_points()] for several changes; [wilcoxon_splits()].
#' @examples
#' change_test(Nile)                 # a drop after 1898
#' change_test(Nile, method = "hodges-lehmann", dependence = "none")
#' set.seed(1)
#' change_test(rnorm(8), exact = TRUE)
#' @export
change_test <- function(x, method = c("wilcoxon", "hodges-lehmann"),
                        dependence = c("auto", "none", "hac"), bandwidth = NULL,
                        exact = FALSE, B = 9999, conf.level = 0.95) {
  call <- sys.call()
  dname <- deparse1(substitute(x))
  method <- as_choice(method, "method", c("wilcoxon", "hodges-lehmann"), call)
  hl <- method == "hodges-lehmann"
  x <- as_series(x, "x", call, min_length = 4L, finite = hl)
  n <- length(x)
  if (hl && n > hl_splits_limit) {
    stop_arg("x", sprintf(paste(
      "a series of at most %d values for method = \"hodges-lehmann\" (its",
      "split shifts need all pairwise differences); method = \"wilcoxon\"",
      "reports the Hodges-Lehmann shift at the change of any series"),
      hl_splits_limit), sprintf("%d values", n), call)
  }
  dependence <- as_choice(dependence, "dependence", c("auto", "none", "hac"), call)
  if (!is.null(bandwidth)) bandwidth <- as_number(bandwidth, "bandwidth", call, lower = 1)
  exact <- as_flag(exact, "exact", call)
  B <- as_number(B, "B", call, lower = 1, upper = 1e7, integer = TRUE)
  conf.level <- as_number(conf.level, "conf.level", call, lower = 0, upper = 1,
                          open = c(TRUE, TRUE))
  if (exact && hl) {
    stop_arg("exact", "FALSE for method = \"hodges-lehmann\" (the permutation p-value is the Wilcoxon statistic's)",
             "TRUE", call)
  }
  if (exact && dependence == "hac") {
    stop_arg("dependence", "\"none\" or \"auto\" with exact = TRUE (the permutation p-value assumes independence)",
             '"hac"', call)
  }
  v <- as.vector(x)
  fit <- rank_change(v, if (exact) "none" else dependence, bandwidth)
  if (hl) fit <- hl_change(v, fit)
  p <- if (exact) permutation_p(fit, B) else 1 - pkolmogorov_limit(fit$statistic, 1e-10)
  est <- shift_at(v, fit$split, fit$variance_ratio, conf.level)
  dep <- fit$dependence
  method_text <- paste0(
    if (hl) "Hodges-Lehmann" else "Wilcoxon", " test for a change in level",
    if (exact) {
      if (n <= 8) " (exact permutation p-value)" else
        sprintf(" (permutation p-value, %d orderings)", as.integer(B))
    } else "",
    "; ", dependence_text(dep, if (exact) "none" else dependence))
  structure(list(
    statistic = c(T = fit$statistic),
    parameter = c("change after" = time_at_number(x, fit$split)),
    p.value = min(1, max(0, p)),
    estimate = c("shift (later minus earlier)" = est$shift),
    conf.int = structure(est$conf.int, conf.level = conf.level),
    null.value = c("shift (later minus earlier)" = 0),
    alternative = "two.sided",
    method = method_text,
    data.name = paste0(dname, " (change after ", time_labels(x, fit$split), ")"),
    split = fit$split,
    time = time_at(x, fit$split),
    time.label = time_labels(x, fit$split),
    dependence = dep),
    class = "htest")
}

dependence_text <- function(dep, asked) {
  what <- if (dep$type == "hac") {
    sprintf("long-run variance of the ranks (Bartlett kernel, bandwidth %.3g)", dep$bandwidth)
  } else "independent ranks"
  why <- if (asked == "auto") {
    sprintf(" (chosen by \"auto\": lag-1 rank autocorrelation %.3f, z = %.2f)",
            dep$rho, dep$z)
  } else ""
  paste0(what, why)
}

# The Wilcoxon change statistic of a plain double vector: the balance of
# pairs across each split (the library's count, ties as half), the
# long-run variance of the mid-ranks, the standardized process, its maximum
# and where it is reached.
rank_change <- function(v, dependence, bandwidth = NULL, min_length = 1L) {
  n <- length(v)
  r <- rank(v)  # mid-ranks
  # S(j) = -D(j) / 2: later values greater, minus later values smaller, halved
  s <- -split_counts(v) / 2
  splits <- seq.int(min_length, n - min_length)
  split <- splits[which.max(abs(s[splits]))]
  iid <- sum((r - (n + 1) / 2)^2) / (n - 1)
  dep <- rank_dependence(r, split, dependence, bandwidth)
  sigma2 <- if (dep$type == "hac") dep$lrv else iid
  if (!(sigma2 > 0)) sigma2 <- Inf  # a constant series: no evidence at all
  z <- s / sqrt(n * sigma2)
  list(process = z, statistic = abs(z[split]), split = split, ranks = r,
       sigma2 = sigma2, variance_ratio = if (is.finite(sigma2) && iid > 0) sigma2 / iid else 1,
       dependence = dep, n = n)
}

# D(j) for every split, exactly, from the library's counts (see
# split_balance()).
split_counts <- function(v) {
  d <- split_balance(v)
  if (!is.null(d)) return(d)
  n <- length(v)
  j <- as.double(seq_len(n - 1L))
  round(.Call("wilcoxsukz", v, PACKAGE = "kelvo")[-n] * n * n * sqrt(n) / sqrt(j * (n - j)))
}

# The lag-one autocorrelation of the ranks centred within the segments on
# either side of `split` (so that a change is not taken for dependence),
# the decision of "auto", and for "hac" the Bartlett long-run variance with
# Andrews' bandwidth. The autocovariances themselves are those of the ranks
# about their overall mean: centring within the segments at the split that
# maximizes the statistic removes, under no change, exactly the fluctuation
# the test measures, and in simulations of AR(1) noise it doubled the size.
rank_dependence <- function(r, split, dependence, bandwidth) {
  n <- length(r)
  lead <- seq_len(split)
  e <- r
  e[lead] <- r[lead] - mean(r[lead])
  e[-lead] <- r[-lead] - mean(r[-lead])
  g0 <- sum(e^2)
  rho <- if (g0 > 0) sum(e[-1] * e[-n]) / g0 else 0
  z <- sqrt(n) * rho
  type <- switch(dependence, none = "none", hac = "hac",
                 auto = if (abs(z) > stats::qnorm(0.975)) "hac" else "none")
  out <- list(type = type, rho = rho, z = z)
  if (type == "none") return(out)
  if (is.null(bandwidth)) {
    a <- min(max(rho, -0.9), 0.9)
    alpha <- 4 * a^2 / ((1 - a)^2 * (1 + a)^2)
    bandwidth <- 1.1447 * (alpha * n)^(1 / 3)
  }
  bandwidth <- max(1, min(bandwidth, n - 1))
  out$bandwidth <- bandwidth
  out$lrv <- bartlett_lrv(r - (n + 1) / 2, bandwidth)
  out
}

# The Bartlett (Newey-West) long-run variance of a centred series: the
# autocovariances at lags h < b with weights 1 - h / b; never negative.
bartlett_lrv <- function(e, b) {
  n <- length(e)
  lags <- seq_len(ceiling(b) - 1L)
  lags <- lags[lags < b]
  gam <- vapply(lags, function(h) sum(e[-seq_len(h)] * e[seq_len(n - h)]), 0)
  max(sum(e^2) + 2 * sum((1 - lags / b) * gam), 0) / n
}

# The Hodges-Lehmann statistic: the weighted split shifts, standardized by
# the long-run scale of the distribution function and the density at 0 of
# the difference of two values, estimated from the pairs within the
# segments at the rank statistic's change (differences across a change
# would be shifted).
hl_change <- function(v, fit) {
  n <- length(v)
  shift <- split_shifts(v)
  j <- as.double(seq_len(n - 1L))
  u0 <- difference_density(v, fit$split)
  sigma_f <- sqrt(fit$sigma2) / n  # ranks / n estimate F(x)
  # An infinite density, when every difference within the segments is 0,
  # makes any shift infinitely significant, and no shift no evidence at all.
  # The change stays where the rank statistic puts it: the median of the
  # differences jumps to the full shift before the change is reached (once
  # most trailing values lie beyond it), so the weighted shift peaks early
  # for a shift that is large against the noise.
  weighted <- (j * (n - j) / n^1.5) * shift
  z <- weighted * (u0 / sigma_f)
  z[weighted == 0] <- 0
  fit$process <- z
  fit$statistic <- max(abs(z))
  fit
}

# Gaussian kernel estimate at 0 of the density of x_k - x_i over the pairs
# within each segment, with a normal-reference bandwidth from a robust scale
# of those differences (Silverman 1986, 3.4.2) and the series length as the
# sample size: the differences are not independent, and their U-statistic
# density estimate converges at the rate of n values.
difference_density <- function(v, split) {
  within <- function(y) {
    m <- length(y)
    if (m < 2L) return(numeric())
    lo <- rep.int(seq_len(m - 1L), (m - 1L):1L)
    y[sequence((m - 1L):1L, from = 2:m)] - y[lo]
  }
  d <- c(within(v[seq_len(split)]), within(v[-seq_len(split)]))
  d <- c(d, -d)
  s <- stats::IQR(d) / 1.349
  if (!(s > 0)) s <- stats::sd(d)
  if (!(s > 0)) return(Inf)  # all differences 0: an atom at 0
  h <- 0.9 * s * length(v)^(-1 / 5)
  mean(stats::dnorm(d / h)) / h
}

# The permutation p-value of max |S(j)| under independence: every ordering
# of the ranks for n <= 8, else B random ones.
permutation_p <- function(fit, B) {
  r <- fit$ranks - (length(fit$ranks) + 1) / 2
  n <- length(r)
  observed <- max(abs(cumsum(r)[-n]))
  tol <- 1e-9 * max(1, observed)
  most <- function(m) {
    cs <- apply(m, 2L, cumsum)
    apply(abs(cs[-n, , drop = FALSE]), 2L, max)
  }
  if (n <= 8L) {
    m <- matrix(r[all_orderings(n)], nrow = n)
    return(mean(most(m) >= observed - tol))
  }
  hits <- 0
  left <- B
  while (left > 0) {
    k <- min(left, max(1, floor(1e6 / n)))
    m <- matrix(r[as.vector(replicate(k, sample.int(n)))], nrow = n)
    hits <- hits + sum(most(m) >= observed - tol)
    left <- left - k
  }
  (1 + hits) / (B + 1)
}

# All n! orderings of 1..n, one per column, as a vector.
all_orderings <- function(n) {
  p <- matrix(1L, 1L, 1L)
  for (k in seq_len(n)[-1]) {
    p <- do.call(cbind, lapply(seq_len(k), function(at) {
      after <- seq_len(k - 1L) >= at
      rbind(p[!after, , drop = FALSE], k, p[after, , drop = FALSE])
    }))
  }
  as.vector(p)
}

# The Hodges-Lehmann shift across `split` with Lehmann's interval, its
# variance scaled by `ratio` (long-run over independent).
shift_at <- function(v, split, ratio, conf.level) {
  lead <- sort(v[seq_len(split)])
  trail <- sort(v[-seq_len(split)])
  m <- as.double(length(lead))
  p <- as.double(length(trail))
  N <- m * p
  pick <- function(k) difference_order_stat(lead, trail, k)
  shift <- if (N %% 2 == 1) pick((N + 1) / 2) else {
    middle <- difference_order_stat(lead, trail, N / 2, and_next = TRUE)
    (middle[2] + middle[1]) / 2
  }
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  c_lo <- floor(N / 2 - z * sqrt(ratio * N * (m + p + 1) / 12))
  ci <- if (c_lo < 1) c(-Inf, Inf) else c(pick(c_lo), pick(N + 1 - c_lo))
  list(shift = shift, conf.int = ci)
}

# The k-th smallest of the m p differences b_j - a_i of two sorted samples,
# without forming them: each row i (a value of the shorter sample) keeps a
# bracket (lo_i, hi_i] of column positions that may still hold it, and a
# pivot, the weighted median of the rows' middle candidates, removes at
# least a quarter of the candidates each round (Johnson and Mizoguchi 1978);
# the last few are formed and sorted. Counts use the computed differences
# themselves, so the result is one of them exactly.
difference_order_stat <- function(a, b, k, and_next = FALSE) {
  # b_j - a_i = (-a_i) - (-b_j): rows from the shorter sample, ascending
  if (length(a) <= length(b)) {
    row <- a
    col <- b
  } else {
    row <- rev(-b)
    col <- rev(-a)
  }
  m <- length(row)
  p <- length(col)
  lo <- integer(m)
  hi <- rep.int(p, m)
  ucol <- unique(col)
  upto <- c(0L, findInterval(ucol, col))  # columns <= each distinct value
  N <- as.double(m) * p
  if (N > 1e7) {
    # A first bracket from the differences of a regular grid of rows and
    # columns, which spread like all of them: a margin around their k/N
    # quantile saves the first rounds. It is checked by exact counts and
    # dropped when it misses.
    grid_of <- function(x) x[unique(round(seq(1, length(x), length.out = min(length(x), 300L))))]
    g <- sort(outer(grid_of(col), grid_of(row), "-"))
    q <- k / N
    lower <- g[max(1, floor((q - 0.005) * length(g)))]
    upper <- g[min(length(g), ceiling((q + 0.005) * length(g)))]
    below <- columns_upto(row, ucol, upto, lower, FALSE)
    within <- columns_upto(row, ucol, upto, upper, TRUE)
    if (sum(as.double(below)) < k && k <= sum(as.double(within))) {
      lo <- below
      hi <- within
    }
  }
  found <- NULL
  repeat {
    act <- which(hi > lo)
    left <- sum(as.double(hi[act] - lo[act]))
    if (left <= max(2e5, 4 * (m + p))) break
    # only the rows that still hold candidates take part
    mid <- (lo[act] + hi[act] + 1L) %/% 2L
    pivot <- weighted_median(col[mid] - row[act], hi[act] - lo[act])
    le <- pmin(pmax(columns_upto(row[act], ucol, upto, pivot, TRUE), lo[act]), hi[act])
    if (sum(as.double(lo)) - sum(as.double(lo[act])) + sum(as.double(le)) < k) {
      lo[act] <- le
      next
    }
    lt <- pmin(pmax(columns_upto(row[act], ucol, upto, pivot, FALSE), lo[act]), hi[act])
    if (sum(as.double(lo)) - sum(as.double(lo[act])) + sum(as.double(lt)) < k) {
      found <- pivot
      break
    }
    hi[act] <- lt
  }
  if (is.null(found)) {
    act <- which(hi > lo)
    len <- hi[act] - lo[act]
    vals <- col[sequence(len, from = lo[act] + 1L)] - rep.int(row[act], len)
    want <- k - sum(as.double(lo))
    found <- sort(vals, partial = want)[want]
  }
  if (!and_next) return(found)
  # the (k + 1)-th: the k-th itself when it occurs more than k times below
  # and at it, else the smallest difference above it, one per row
  le <- columns_upto(row, ucol, upto, found, TRUE)
  if (sum(as.double(le)) > k) return(c(found, found))
  nxt <- which(le < p)
  c(found, min(col[le[nxt] + 1L] - row[nxt]))
}

# Per row i, the number of columns j with col_j - row_i <= t (or < t): a
# search on row_i + t, then corrected by whole distinct values until the
# computed differences agree, since row_i + t rounds differently from
# col_j - row_i.
columns_upto <- function(row, ucol, upto, t, or_equal) {
  q <- length(ucol)
  inside <- if (or_equal) function(u, i) ucol[u] - row[i] <= t else function(u, i) ucol[u] - row[i] < t
  u <- findInterval(row + t, ucol, left.open = !or_equal)
  repeat {
    up <- which(u < q)
    up <- up[inside(u[up] + 1L, up)]
    down <- which(u > 0L)
    down <- down[!inside(u[down], down)]
    if (!length(up) && !length(down)) break
    u[up] <- u[up] + 1L
    u[down] <- u[down] - 1L
  }
  upto[u + 1L]
}

weighted_median <- function(x, w) {
  o <- order(x)
  cw <- cumsum(as.double(w[o]))
  x[o][which(cw >= cw[length(cw)] / 2)[1]]
}
