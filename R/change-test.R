#' Test for a change in level
#'
#' Tests "no change in level" against "one change in level" with a rank
#' statistic, which needs no model for the noise and is not moved by
#' outliers, and estimates the time of the change, with an interval, and
#' the shift, with an interval.
#'
#' @section The statistic:
#' With \eqn{r_i} the mid-ranks of the series (a tie counts half) and
#' \eqn{S(j) = \sum_{i > j} (r_i - (n + 1)/2)}{S(j) = sum over i > j of (r[i] - (n + 1)/2)},
#' the two-sample Wilcoxon (Mann-Whitney) statistic of the split after
#' \eqn{j}, centred, the Wilcoxon method's statistic is
#' \deqn{T = \max_j |S(j)| / (\sqrt{n}\, \hat\sigma),}{T = max_j |S(j)| / (sqrt(n) sigma),}
#' where \eqn{\hat\sigma^2}{sigma^2} estimates the long-run variance of the
#' ranks; `alternative = "greater"` (a rise in level) takes
#' \eqn{\max_j S(j)}{max_j S(j)} instead, and `"less"` (a fall)
#' \eqn{\max_j (-S(j))}{max_j (-S(j))}. Under no change,
#' \eqn{S(\lfloor \lambda n \rfloor) / (\sqrt{n} \sigma)}{S([lambda n]) / (sqrt(n) sigma)}
#' converges to a Brownian bridge \eqn{B}, for independent values (Antoch,
#' Huskova, Janic and Ledwina 2008) and, with \eqn{\sigma^2}{sigma^2} the
#' long-run variance, for short-range dependent ones: processes near-epoch
#' dependent on an absolutely regular one (Dehling, Fried, Garcia and
#' Wendler 2015). The two-sided p-value is the upper tail of the supremum
#' of \eqn{|B|}, Kolmogorov's distribution ([pkolmogorov_limit()] with
#' `lower.tail = FALSE`), and a one-sided one that of the supremum of
#' \eqn{B}, \eqn{e^{-2 q^2}}{exp(-2 q^2)}; both are computed as upper tails,
#' so that they stay accurate far out (a p-value of \eqn{10^{-150}}{1e-150}
#' is that, not 0). Under long-range dependence the normalization and the
#' limit differ (Dehling, Rooch and Taqqu 2013); this test does not cover
#' that case.
#'
#' @section Small samples:
#' The maximum over the \eqn{n - 1} splits falls short of the supremum of
#' the continuous bridge, and the limit alone makes the test conservative
#' in short series. The p-value is therefore the limit's tail at
#' \eqn{T + 0.5826 / \sqrt{n}}{T + 0.5826 / sqrt(n)}: Siegmund's correction
#' for a boundary crossed by a random walk observed at discrete steps, its
#' constant that of Gaussian increments (Siegmund 1985, chapter 10; Siegmund
#' 1988). The benchmark (`make bench`) shows the size it gives.
#' `exact = TRUE` gives the permutation p-value under independence instead:
#' the share of orderings of the ranks whose statistic is at least the
#' observed one, over all \eqn{n!} orderings for \eqn{n \le 8}, else over `B`
#' random ones (with the observed ordering counted, so the p-value is at
#' least \eqn{1 / (B + 1)}). It assumes independence, so it takes
#' `dependence = "none"`, which is then the default.
#'
#' @section Dependence:
#' `"ar1"` (the default) estimates the long-run variance of the ranks by
#' its AR(1) form, \eqn{\hat\sigma^2 = s^2 (1 + \hat\rho) / (1 - \hat\rho)}{sigma^2 = s^2 (1 + rho) / (1 - rho)},
#' \eqn{s^2}{s^2} the variance of the ranks, which is the plug-in of
#' Andrews (1991) for a first-order autoregression. The lag-one
#' autocorrelation \eqn{\hat\rho}{rho} is that of the ranks centred within
#' the two segments at the estimated change, so that a change is not taken
#' for dependence, corrected for its small-sample bias: Kendall's (1954)
#' \eqn{(1 + 3\rho) / n}{(1 + 3 rho) / n} for each of the two segment means
#' and once more for the choice of the split, which places the segments
#' where their means fit best (so \eqn{\hat\rho + 3 (1 + 3 \hat\rho) / n}{rho + 3 (1 + 3 rho) / n},
#' solved by iteration), and taken within \eqn{[-0.1, 0.97]}{[-0.1, 0.97]}:
#' the lower bound keeps the noise of the estimate in a short series from
#' shrinking the variance below 82% of the independent one (which made the
#' test liberal), the upper one keeps it finite. There is no pre-test: the estimate is
#' always used, since a pre-test that keeps the independent variance when
#' it finds no dependence makes the test liberal exactly where the
#' dependence is there but short of significance. The benchmark compares
#' this with a Bartlett kernel estimate with Andrews' bandwidth, the
#' prewhitened quadratic-spectral kernel estimate of Andrews and Monahan
#' (1992) and the self-normalized statistic of Shao and Zhang (2010), under
#' AR(1) noise with \eqn{\phi}{phi} up to 0.9 and \eqn{n}{n} from 30 to
#' 500; it alone kept the size within the 2-9% that the others exceeded
#' (between 3.4% and 5.8% in every cell; the others reached 24-38%).
#' `"hac"` takes the Bartlett kernel estimate instead, from the
#' autocovariances of the ranks about their overall mean, with Andrews'
#' bandwidth \eqn{1.1447 (\hat\alpha n)^{1/3}}{1.1447 (alpha n)^(1/3)} from
#' \eqn{\hat\rho}{rho}, or `bandwidth` when given. `"none"` takes the ranks
#' as independent: \eqn{\hat\sigma^2}{sigma^2} is their sample variance,
#' which includes the tie correction.
#'
#' @section Hodges-Lehmann method:
#' The split shifts \eqn{\Delta_j}{Delta_j} of [hl_splits()] test instead of
#' the ranks (Dehling, Fried and Wendler 2020):
#' \eqn{T = \max_j (j (n - j) / n^{3/2}) |\hat G(\Delta_j) - 1/2| / \hat\sigma_F}{T = max_j (j (n - j) / n^1.5) |G(Delta_j) - 1/2| / sigma_F},
#' where \eqn{\hat G}{G} is the distribution function (mid-distribution at
#' ties) of the differences of two values within a segment at the estimated
#' change, made symmetric, and \eqn{\hat\sigma_F}{sigma_F} the long-run
#' scale of the ranks divided by \eqn{n}. Their paper multiplies the shift
#' by the density of those differences at 0, \eqn{u}; \eqn{G(\Delta) - 1/2}
#' equals \eqn{u \Delta}{u Delta} to first order, so the limit is the same,
#' but it is bounded by 1/2 and free of the unit of the data: one extreme
#' value at an end, where a split shift rests on a single value, moves the
#' statistic by at most \eqn{n^{-1/2} / (2 \hat\sigma_F)}{1 / (2 sqrt(n) sigma_F)}
#' however extreme it is, and the density estimate, which is infinite for
#' data that repeat and overflows for tiny ones, is not needed. The method
#' needs all pairwise differences and so takes at most 3000 values.
#'
#' @section The change, its time and its size:
#' The estimated change is the split where the rank statistic
#' (\eqn{|S(j)|}{|S(j)|}, or its one-sided form) is largest, for both
#' methods. These weights vanish at the ends, where a split rests on a few
#' values, so one extreme value at either end cannot capture the estimate.
#' The interval for the time is that of the limit of the estimate under a
#' shift small against the noise (Csörgő and Horváth 1997;
#' Bai 1994): \eqn{\hat k - k}{k-hat - k} converges, with time in units of
#' \eqn{\sigma^2 / \delta^2}{sigma^2 / delta^2}, to the place of the maximum
#' of a two-sided Brownian motion with drifts \eqn{-(1 - \lambda)|s|}{-(1 - lambda) |s|}
#' before the change and \eqn{-\lambda s}{-lambda s} after it, \eqn{\lambda}{lambda}
#' the share of values before it; the tails of that place have a closed
#' form in the normal distribution function (one integral, computed
#' numerically). \eqn{\delta} and \eqn{\sigma} are taken on the scale of the
#' ranks: the long-run scale of the ranks centred within the two segments,
#' and the difference of the mean ranks of the segments less 0.84 of its
#' standard error (an 80% lower bound). The estimate itself is biased
#' upwards (the split is placed where the noise adds to the jump) and
#' uncertain, and with it the interval covered the true time in only 89%
#' of series under AR(1) noise with \eqn{\phi = 0.5}{phi = 0.5} and a
#' shift of one innovation standard deviation; the benchmark shows the
#' coverage of the bound. The ends are rounded outwards to whole values.
#'
#' The shift is the two-sample Hodges-Lehmann estimate at the change: the
#' median of all differences "later value minus earlier value" across it,
#' found by selection among the sorted samples without forming the
#' differences (two equal infinite values differ by 0). It is the shift
#' [change_points()] reports for each change too, since it is the estimate
#' that goes with the rank test (its efficiency under normal noise is
#' \eqn{3/\pi}{3/pi} against the difference of means, where that of the
#' difference of medians is \eqn{2/\pi}{2/pi}). Its confidence interval is
#' Lehmann's distribution-free one (order statistics of the differences,
#' Hollander and Wolfe 1999, section 4.3), its variance scaled by the
#' estimated long-run variance over the independent one. It is conditional
#' on the estimated time.
#'
#' @section Seasonal series:
#' A seasonal pattern is a change in level every season, and the test
#' would see it (on the monthly Seatbelts drivers, only the 1974 change,
#' not the 1983 law). With `season` above 1, the median of each season
#' (each position in the cycle: each month for a monthly `ts`) is taken
#' as the seasonal profile, centred at its median, and subtracted before
#' the test; the median of a season is moved by a change in level no more
#' than that of any other season, so the change stays. The default is the
#' series' frequency, when it is a whole number above 1 and the series
#' holds at least two full cycles.
#'
#' @param x a numeric vector (double or integer), a univariate `ts` or `zoo`
#'   series: at least 4 values, no NA; infinite values only for the Wilcoxon
#'   method (they take the extreme ranks).
#' @param method `"wilcoxon"` or `"hodges-lehmann"`: which split statistic
#'   tests.
#' @param alternative `"two.sided"`, `"greater"` (a rise in level) or
#'   `"less"` (a fall).
#' @param dependence `"ar1"`, `"none"` or `"hac"` (see Dependence).
#' @param bandwidth for `"hac"` only: the Bartlett bandwidth (lags with
#'   weight \eqn{1 - h / b}{1 - h/b} for \eqn{h < b}), a number of at least
#'   1; NULL for Andrews' rule.
#' @param season the number of values in a seasonal cycle, whose profile is
#'   removed before testing (see Seasonal series); 1 for none; NULL for the
#'   series' frequency.
#' @param exact whether the p-value is the permutation one (see Small
#'   samples).
#' @param B the number of random orderings for the permutation p-value.
#' @param conf.level the confidence level of the intervals for the shift and
#'   for the time of the change.
#' @return An object of class `htest`: `statistic` (T), `p.value`,
#'   `estimate` (the shift: later level minus earlier one), `conf.int` (its
#'   interval), `parameter` (the estimated change: the time of the last
#'   value before it, as a number: a year for Nile, a position for a plain
#'   vector), `split` (that position), `time` (its time as the series
#'   counts time), `time.label`, `split.int` and `time.int` (the interval for
#'   the change, as positions and as times of the last value before it),
#'   `time.int.label`, `season` (the profile removed, or NULL),
#'   `dependence` (what was used: the type, the lag-one autocorrelation of
#'   the ranks, its corrected value, the bandwidth for `"hac"`), `method`,
#'   `alternative` and `data.name` (which names the change and its interval).
#' @references
#' Andrews, D. W. K. (1991). Heteroskedasticity and autocorrelation
#' consistent covariance matrix estimation. *Econometrica* 59, 817-858.
#'
#' Andrews, D. W. K. and Monahan, J. C. (1992). An improved
#' heteroskedasticity and autocorrelation consistent covariance matrix
#' estimator. *Econometrica* 60, 953-966.
#'
#' Antoch, J., Huskova, M., Janic, A. and Ledwina, T. (2008). Data driven
#' rank test for the change point problem. *Metrika* 68, 1-15.
#'
#' Bai, J. (1994). Least squares estimation of a shift in linear processes.
#' *Journal of Time Series Analysis* 15, 453-472.
#'
#' Csörgő, M. and Horváth, L. (1997). *Limit Theorems in Change-Point
#' Analysis*. Wiley.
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
#'
#' Kendall, M. G. (1954). Note on bias in the estimation of
#' autocorrelation. *Biometrika* 41, 403-404.
#'
#' Shao, X. and Zhang, X. (2010). Testing for change points in time series.
#' *Journal of the American Statistical Association* 105, 1228-1240.
#'
#' Siegmund, D. (1985). *Sequential Analysis: Tests and Confidence
#' Intervals*. Springer.
#'
#' Siegmund, D. (1988). Confidence sets in change-point problems.
#' *International Statistical Review* 56, 31-48.
#' @seealso [change_points()] for several changes; [wilcoxon_splits()].
#' @examples
#' ct <- change_test(Nile)           # a drop after 1898
#' ct
#' ct$time.int                       # an interval for the year of the change
#' change_test(Nile, alternative = "less")$p.value
#' change_test(Nile, method = "hodges-lehmann", dependence = "none")
#' # the seat-belt law of 1983, once the months' profile is removed
#' change_test(window(log(Seatbelts[, "drivers"]), 1976))$time.label
#' set.seed(1)
#' change_test(rnorm(8), dependence = "none", exact = TRUE)
#' @export
change_test <- function(x, method = c("wilcoxon", "hodges-lehmann"),
                        alternative = c("two.sided", "greater", "less"),
                        dependence = c("ar1", "none", "hac"), bandwidth = NULL,
                        season = NULL, exact = FALSE, B = 9999, conf.level = 0.95) {
  call <- sys.call()
  dname <- deparse1(substitute(x))
  method <- as_choice(method, "method", c("wilcoxon", "hodges-lehmann"), call)
  alternative <- as_choice(alternative, "alternative", c("two.sided", "greater", "less"), call)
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
  exact <- as_flag(exact, "exact", call)
  # the permutation p-value assumes independence: asked for, it sets the
  # dependence the user left at its default
  dependence <- if (exact && missing(dependence)) "none" else
    as_choice(dependence, "dependence", c("ar1", "none", "hac"), call)
  bandwidth <- as_bandwidth(bandwidth, dependence, call)
  season <- as_season(season, x, call)
  B <- as_number(B, "B", call, lower = 1, upper = 1e7, integer = TRUE)
  conf.level <- as_number(conf.level, "conf.level", call, lower = 0, upper = 1,
                          open = c(TRUE, TRUE))
  if (exact && hl) {
    stop_arg("exact", "FALSE for method = \"hodges-lehmann\" (the permutation p-value is the Wilcoxon statistic's)",
             "TRUE", call)
  }
  if (exact && dependence != "none") {
    stop_arg("dependence", "\"none\" with exact = TRUE (the permutation p-value assumes independence)",
             sprintf('"%s"', dependence), call)
  }
  adjusted <- remove_season(as.vector(x), season, x)
  v <- adjusted$values
  fit <- rank_change(v, alternative, dependence, bandwidth)
  if (hl) fit <- hl_change(v, fit, alternative)
  p <- if (exact) permutation_p(v, alternative, B) else change_p_value(fit$statistic, n, alternative)
  est <- shift_at(v, fit$split, fit$variance_ratio, conf.level)
  at <- change_interval(fit, conf.level)
  int_label <- paste(time_labels(x, at), collapse = " to ")
  method_text <- paste0(
    if (hl) "Hodges-Lehmann" else "Wilcoxon", " test for a change in level",
    if (exact) {
      if (n <= 8) " (exact permutation p-value)" else
        sprintf(" (permutation p-value, %d orderings)", as.integer(B))
    } else "",
    "; ", dependence_text(fit$dependence),
    if (!is.null(adjusted$profile)) sprintf("; seasonal medians removed (season %d)", season) else "")
  structure(list(
    statistic = c(T = fit$statistic),
    parameter = c("change after" = time_at_number(x, fit$split)),
    p.value = p,
    estimate = c("shift (later minus earlier)" = est$shift),
    conf.int = structure(est$conf.int, conf.level = conf.level),
    null.value = c("shift (later minus earlier)" = 0),
    alternative = alternative,
    method = method_text,
    data.name = sprintf("%s (change after %s; %s%% interval %s)", dname,
                        time_labels(x, fit$split), format(100 * conf.level), int_label),
    split = fit$split,
    time = time_at(x, fit$split),
    time.label = time_labels(x, fit$split),
    split.int = at,
    time.int = time_at(x, at),
    time.int.label = int_label,
    season = adjusted$profile,
    dependence = fit$dependence),
    class = "htest")
}

# `bandwidth` belongs to the Bartlett estimate alone: given with another
# choice it would be ignored, so it is refused.
as_bandwidth <- function(bandwidth, dependence, call) {
  if (is.null(bandwidth)) return(NULL)
  if (dependence != "hac") {
    stop_arg("bandwidth", sprintf(
      "NULL unless dependence = \"hac\" (the Bartlett kernel's bandwidth; dependence = \"%s\" uses none)",
      dependence), format_values(bandwidth), call)
  }
  as_number(bandwidth, "bandwidth", call, lower = 1)
}

dependence_text <- function(dep) {
  switch(dep$type,
    none = "independent ranks",
    ar1 = sprintf("long-run variance of the ranks, AR(1) form (lag-1 rank autocorrelation %.3f, bias-corrected %.3f)",
                  dep$rho, dep$rho.corrected),
    hac = sprintf("long-run variance of the ranks, Bartlett kernel (bandwidth %.3g)", dep$bandwidth))
}

alternative_code <- function(alternative) {
  match(alternative, c("two.sided", "greater", "less")) - 1L
}

# The p-value of T for n values: the upper tail of the limit, at T moved by
# Siegmund's correction for a discretely observed bridge. A statistic of 0
# (a constant series) is no evidence at all.
change_p_value <- function(statistic, n, alternative) {
  if (!(statistic > 0)) return(1)
  q <- statistic + siegmund_rho / sqrt(n)
  p <- if (alternative == "two.sided") pkolmogorov_limit(q, lower.tail = FALSE) else exp(-2 * q^2)
  min(1, p)
}

# Siegmund's constant for Gaussian increments: the mean overshoot of a
# random walk over a boundary, in units of its step's standard deviation,
# -zeta(1/2) / sqrt(2 pi) (Siegmund 1985, chapter 10).
siegmund_rho <- 0.5825971579390106

# The Wilcoxon change statistic of a plain double vector, from the rank
# scan: where the change is placed (among the splits that leave `edge`
# values either side), the statistic over every split, the long-run
# variance of the ranks, and what the interval for the time needs.
rank_change <- function(v, alternative, dependence, bandwidth = NULL, edge = 1L) {
  n <- length(v)
  s <- .Call(C_change_scan$address, v, alternative_code(alternative), as.double(edge))
  iid <- s[3] / (n - 1)
  dep <- rank_dependence(v, s[4], iid, dependence, bandwidth)
  sigma2 <- dep$sigma2
  if (!(sigma2 > 0)) sigma2 <- Inf  # a constant series: no evidence at all
  ratio <- if (is.finite(sigma2) && iid > 0) sigma2 / iid else 1
  dep$sigma2 <- NULL
  list(statistic = s[2] / sqrt(n * sigma2), split = as.integer(s[1]), n = n,
       sigma2 = sigma2, variance_ratio = ratio, dependence = dep,
       # the interval for the time: the jump of the mean rank and the
       # long-run variance of the ranks about their segment means
       jump = s[7] - s[6], noise = s[5] / n * ratio, alternative = alternative)
}

# The long-run variance of the ranks for each choice of `dependence`, from
# the variance `iid` of the ranks and the lag-one autocorrelation `rho` of
# the ranks centred within the two segments at the change.
rank_dependence <- function(v, rho, iid, dependence, bandwidth) {
  n <- length(v)
  switch(dependence,
    none = list(type = "none", rho = rho, sigma2 = iid),
    ar1 = {
      r <- corrected_rho(rho, n)
      list(type = "ar1", rho = rho, rho.corrected = r, sigma2 = iid * (1 + r) / (1 - r))
    },
    hac = {
      if (is.null(bandwidth)) {
        a <- min(max(rho, -0.9), 0.9)
        alpha <- 4 * a^2 / ((1 - a)^2 * (1 + a)^2)
        bandwidth <- 1.1447 * (alpha * n)^(1 / 3)
      }
      bandwidth <- max(1, min(bandwidth, n - 1))
      e <- .Call(C_centred_ranks$address, v)
      list(type = "hac", rho = rho, bandwidth = bandwidth, sigma2 = bartlett_lrv(e, bandwidth))
    })
}

# rho + 3 (1 + 3 rho) / n, solved for the corrected rho by a few steps of
# iteration (a contraction: its slope is 9 / n), within [-0.1, 0.97].
corrected_rho <- function(rho, n) {
  r <- rho
  for (i in 1:4) r <- rho + 3 * (1 + 3 * min(max(r, -0.1), 0.97)) / n
  min(max(r, -0.1), 0.97)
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

# The Hodges-Lehmann statistic: the weighted split shifts on the scale of
# the distribution function of the differences within the segments at the
# rank statistic's change (differences across a change would be shifted),
# standardized by the long-run scale of the ranks over n. The change stays
# where the rank statistic puts it: the median of the differences jumps to
# the full shift before the change is reached (once most trailing values
# lie beyond it), so the weighted shift peaks early for a shift that is
# large against the noise.
hl_change <- function(v, fit, alternative) {
  n <- length(v)
  v <- v * difference_scale(v)  # the statistic is free of the unit
  shift <- split_shifts(v)$shift
  j <- as.double(seq_len(n - 1L))
  g <- within_difference_cdf(v, fit$split)
  sigma_f <- sqrt(fit$sigma2) / n
  z <- (j * (n - j) / n^1.5) * (g(shift) - 0.5) / sigma_f
  z[!is.finite(sigma_f)] <- 0
  fit$statistic <- switch(alternative, two.sided = max(abs(z)), greater = max(z), less = max(-z))
  fit$statistic <- max(fit$statistic, 0)
  fit
}

# The mid-distribution function, made symmetric, of the differences
# x_k - x_i (i < k) within each segment at `split`: t -> (P(D < t) +
# P(D <= t)) / 2 with D a difference of either sign.
within_difference_cdf <- function(v, split) {
  within <- function(y) {
    m <- length(y)
    if (m < 2L) return(numeric())
    lo <- rep.int(seq_len(m - 1L), (m - 1L):1L)
    y[sequence((m - 1L):1L, from = 2:m)] - y[lo]
  }
  d <- sort(c(within(v[seq_len(split)]), within(v[-seq_len(split)])))
  symmetric_mid_cdf(d)
}

# For sorted differences d: t -> mid-distribution of c(d, -d) at t.
symmetric_mid_cdf <- function(d) {
  N <- length(d)
  function(t) {
    le <- findInterval(t, d)                       # d <= t
    lt <- findInterval(t, d, left.open = TRUE)     # d < t
    ge_neg <- N - findInterval(-t, d, left.open = TRUE)   # -d <= t
    gt_neg <- N - findInterval(-t, d)                     # -d < t
    (le + lt + ge_neg + gt_neg) / (4 * N)
  }
}

# The permutation p-value of the rank statistic under independence: every
# ordering of the ranks for n <= 8, else B random ones.
permutation_p <- function(v, alternative, B) {
  r <- rank(v) - (length(v) + 1) / 2
  n <- length(r)
  orient <- switch(alternative, two.sided = abs, greater = function(p) -p, less = identity)
  observed <- max(orient(cumsum(r)[-n]))
  tol <- 1e-9 * max(1, abs(observed))
  most <- function(m) {
    cs <- apply(m, 2L, cumsum)
    apply(orient(cs[-n, , drop = FALSE]), 2L, max)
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
# variance scaled by `ratio` (long-run over independent); `interval =
# FALSE` skips the interval.
shift_at <- function(v, split, ratio, conf.level, interval = TRUE) {
  m <- as.double(split)
  p <- as.double(length(v) - split)
  N <- m * p
  # a negative rank asks the selection for the mean of it and the next
  middle <- if (N %% 2 == 1) (N + 1) / 2 else -N / 2
  c_lo <- 0
  if (interval) {
    z <- stats::qnorm(1 - (1 - conf.level) / 2)
    c_lo <- floor(N / 2 - z * sqrt(ratio * N * (m + p + 1) / 12))
  }
  ks <- if (c_lo >= 1) c(middle, c_lo, N + 1 - c_lo) else middle
  unit <- difference_scale(v)
  got <- .Call(C_difference_order_stats$address, v * unit, as.double(split), ks) / unit
  list(shift = got[1], conf.int = if (c_lo >= 1) got[2:3] else c(-Inf, Inf))
}

# A power of two that keeps every difference of two finite values of v
# within the range of doubles: 1, unless a value exceeds 2^1022 in size,
# and then 1/4, exact for every value that is not itself far below the
# smallest normal double. Order statistics of the scaled differences are
# scaled back, so a shift is Inf only when it is beyond the largest double.
difference_scale <- function(v) {
  if (max(abs(v[is.finite(v)]), 0) > 2^1022) 0.25 else 1
}

# The k-th smallest of the differences b_j - a_i of two samples (and the
# next, with and_next), by the compiled selection.
difference_order_stat <- function(a, b, k, and_next = FALSE) {
  N <- as.double(length(a)) * length(b)
  ks <- if (and_next) c(k, min(k + 1, N)) else k
  .Call(C_difference_order_stats$address, as.double(c(a, b)), as.double(length(a)), as.double(ks))
}

# The interval for the change, as positions of the last value before it:
# the quantiles of the place of the maximum of a two-sided Brownian motion
# with the drifts the rank process has on either side of the change (see
# the help), in steps of the series.
change_interval <- function(fit, conf.level) {
  n <- fit$n
  k <- fit$split
  sigma <- sqrt(fit$noise)
  # the jump enters as its 80% lower confidence bound: the split is chosen
  # where the noise adds to the jump, which biases its estimate upwards,
  # and the estimate's own error widens the place's distribution; with the
  # estimate itself the interval covered 89% under AR(1) 0.5 noise
  delta <- abs(fit$jump) - stats::qnorm(0.8) * sigma * sqrt(1 / k + 1 / (n - k))
  if (!(delta > 0) || !is.finite(sigma) || !(sigma > 0)) return(c(1L, n - 1L))
  lambda <- k / n
  before <- delta * (1 - lambda) / sigma  # drift per step on either side
  after <- delta * lambda / sigma
  tail <- (1 - conf.level) / 2
  # k-hat - k beyond +t: the maximum lies after the true change
  late <- argmax_quantile(tail, after, before)
  early <- argmax_quantile(tail, before, after)
  c(max(1L, k - as.integer(ceiling(late))), min(n - 1L, k + as.integer(ceiling(early))))
}

# t with P(V > t) = p, where V is the place of the maximum of W(s) - b s
# for s > 0 and W(-s) - a |s| for s < 0 (two independent Brownian motions),
# in the time units of the drifts.
argmax_quantile <- function(p, b, a) {
  r <- a / b
  # with s = u / b^2 the right-hand drift is 1 and the left-hand one r
  tail <- function(u) argmax_upper_tail(u, r)
  if (tail(0) <= p) return(0)
  hi <- 8
  while (tail(hi) > p && hi < 1e8) hi <- hi * 2
  # to a hundredth of a step of the series: the ends are rounded outwards
  # to whole steps
  stats::uniroot(function(u) tail(u) - p, c(0, hi), tol = 0.01 * b^2)$root / b^2
}

# P(V > u) for drifts 1 (right) and r (left). The place and height of the
# right-hand maximum have the density 2 m / sqrt(2 pi s^3)
# exp(-(m + s)^2 / (2 s)), and it is the overall maximum when the left-hand
# one, exponential with rate 2 r, is lower; integrating out the height
# leaves the density
#   2 [(1 + 2r) exp(c s) Phi(-d sqrt(s)) - Phi(-sqrt(s))],
# c = 2 r (r + 1), d = 1 + 2 r, whose integral from u on, by parts (note
# d^2 / 2 - c = 1/2), is
#   2 [(d / c) (d Phi(-w) - exp(c u) Phi(-d w)) - (1 - u) Phi(-w) - w phi(w)],
# w = sqrt(u). For r = 1 this is the closed form of Bai (1994); the
# product exp(c u) Phi(-d w) is formed on the log scale.
argmax_upper_tail <- function(u, r) {
  w <- sqrt(u)
  cc <- 2 * r * (r + 1)
  d <- 1 + 2 * r
  tail <- stats::pnorm(w, lower.tail = FALSE)
  far <- exp(cc * u + stats::pnorm(d * w, lower.tail = FALSE, log.p = TRUE))
  2 * ((d / cc) * (d * tail - far) - (1 - u) * tail - w * stats::dnorm(w))
}

# The number of values in a seasonal cycle: `season` as given (a whole
# number from 1 to n / 2), or the series' own frequency when that is a
# whole number above 1 and the series holds two full cycles, else 1.
as_season <- function(season, x, call) {
  n <- length(x)
  if (is.null(season)) {
    f <- if (stats::is.ts(x) || (is_zoo(x) && inherits(x, "zooreg"))) stats::frequency(x) else 1
    if (is.finite(f) && f > 1 && f == round(f) && n >= 2 * f) return(as.integer(f))
    return(1L)
  }
  as.integer(as_number(season, "season", call, lower = 1, upper = max(1, floor(n / 2)),
                       integer = TRUE))
}

# The values less their seasonal profile: the median of each position in
# the cycle (the cycle of a ts when the season is its frequency), centred
# at its median, from the finite values (a season with none has 0 in the
# profile).
remove_season <- function(v, season, x) {
  if (season <= 1L) return(list(values = v, profile = NULL))
  pos <- if (stats::is.ts(x) && stats::frequency(x) == season) {
    as.vector(stats::cycle(x))
  } else {
    (seq_along(v) - 1L) %% season + 1L
  }
  ok <- is.finite(v)
  med <- vapply(seq_len(season), function(s) {
    w <- v[ok & pos == s]
    if (length(w)) stats::median(w) else NA_real_
  }, 0)
  centre <- if (all(is.na(med))) 0 else stats::median(med, na.rm = TRUE)
  med[is.na(med)] <- centre
  # each value's distance from its season's median, put back at the
  # common centre: every season's median lands on the centre itself,
  # exactly, whatever the unit of the data (v - (med - centre) would round
  # them apart differently for each unit, and change the ties of the ranks)
  list(values = (v - med[pos]) + centre, profile = med - centre, position = pos)
}
