#' Split-point statistics for a level change
#'
#' For every split of a series into a leading part \eqn{x_1 \dots x_j}{x[1..j]}
#' and a trailing part \eqn{x_{j+1} \dots x_n}{x[(j+1)..n]}:
#' \describe{
#'   \item{`wilcoxon_splits()`}{the Mann-Whitney form of the Wilcoxon
#'     statistic, \eqn{T(j) = D(j) \sqrt{J(j)} / n^{5/2}}{T(j) = D(j) sqrt(J(j)) / n^2.5},
#'     where \eqn{J(j) = j (n - j)} is the number of pairs across the split
#'     and \eqn{D(j)} the number of those pairs whose earlier value is the
#'     greater minus the number whose earlier value is the smaller: a tied
#'     pair counts half each way, that is not at all (mid-ranks), so a
#'     constant series gives 0 at every split. Positive values mean the
#'     level falls after the split.}
#'   \item{`hl_splits()`}{the two-sample Hodges-Lehmann estimate of the
#'     level shift: the median of \eqn{x_k - x_i}{x[k] - x[i]} over all pairs
#'     with \eqn{i \le j < k}{i <= j < k}. Negative values mean the level
#'     falls after the split.}
#' }
#' The estimated change point is the split where the weighted statistic is
#' largest in magnitude; for `wilcoxon_splits()` that is the split
#' [change_test()] reports.
#' `wilcoxon_splits()` takes \eqn{D(j)} itself, minus twice the cumulative
#' sum of the centred mid-ranks after \eqn{j}: under no change its
#' variance is proportional to \eqn{j (n - j)}, the variance of a Brownian
#' bridge, and under one change at \eqn{j_0} its mean is largest at
#' \eqn{j_0}. `hl_splits()` weights the shift by \eqn{j (n - j) / n^2}, the
#' weight under which the shift process has the same limit (Dehling, Fried
#' and Wendler 2020), and takes it on the scale of the distribution function
#' \eqn{G} of all pairwise differences (made symmetric): the score is
#' \eqn{(j (n - j) / n^2) (G(\Delta_j) - 1/2)}{(j (n - j) / n^2) (G(Delta_j) - 1/2)}.
#' The weight vanishes at the ends, where the estimates rest on a handful of
#' values, and the scale bounds what one value can do: an extreme value at
#' an end makes its split's shift as large as it is, but its score at most
#' \eqn{1 / (2n)}, so it cannot pull the change point to itself. See
#' [change_test()] for p-values.
#'
#' @section Limits:
#' `hl_splits()` needs the \eqn{n (n - 1) / 2} pairwise differences at once
#' (sorted, with their positions), which R allocates at about 60 bytes per pair: it takes at most
#' 3000 values (4.5 million pairs, about 260 MB and half a second) and refuses longer series
#' with an error. [change_test()] (with its default method) estimates the
#' Hodges-Lehmann shift at the change of any series without that limit.
#'
#' @param x a numeric vector (double or integer), a univariate `ts` or `zoo`
#'   series: at least two values, no NA.
#' @return An object of class `kelvo_splits`: a list with `statistic` (one
#'   value per split, \eqn{n - 1} in all, named by the time of the last value
#'   of the leading part), `split` (the estimated change point: the position
#'   of the last value before the change), `time` (its time, as the series
#'   counts time), `shift` for `hl_splits()` (the estimated shift at that
#'   split), `series` and `method`.
#' @references
#' Dehling, H., Fried, R. and Wendler, M. (2020). A robust method for shift
#' detection in time series. *Biometrika* 107, 647-660.
#'
#' Hodges, J. L. and Lehmann, E. L. (1963). Estimates of location based on
#' rank tests. *Annals of Mathematical Statistics* 34, 598-611.
#' @examples
#' w <- wilcoxon_splits(Nile)
#' w$time        # the last year before the drop in level
#' h <- hl_splits(Nile)
#' h$shift       # -260 (10^8 m^3 per year)
#' plot(w, xlab = "year")
#' @export
wilcoxon_splits <- function(x) {
  call <- sys.call()
  x <- as_series(x, "x", call, min_length = 2L)
  v <- as.vector(x)
  n <- length(v)
  d <- split_balance(v)
  statistic <- if (is.null(d)) {
    .Call("wilcoxsukz", v, PACKAGE = "kelvo")[-n]
  } else {
    j <- as.double(seq_len(n - 1L))
    ((d * sqrt(j * (n - j))) / sqrt(n)) / n / n
  }
  new_splits(x, statistic, wilcoxon_score(statistic, n), "Wilcoxon split statistics")
}

# D(j) up to a common factor, from T(j) = D(j) sqrt(J(j)) / n^2.5: the
# score that locates the change, as change_test() does.
wilcoxon_score <- function(statistic, n) {
  j <- as.double(seq_along(statistic))
  statistic / sqrt(j * (n - j))
}

#' @rdname wilcoxon_splits
#' @export
hl_splits <- function(x) {
  call <- sys.call()
  x <- as_series(x, "x", call, min_length = 2L, finite = TRUE)
  n <- length(x)
  if (n > hl_splits_limit) {
    stop_arg("x", sprintf(paste(
      "a series of at most %d values (the split shifts need all n(n - 1)/2",
      "pairwise differences at once, about 60 bytes each); change_test(x)",
      "estimates the Hodges-Lehmann shift at the change of a longer series"),
      hl_splits_limit),
      sprintf("%d values", n), call)
  }
  # the score is free of the unit, and the shifts are scaled back
  v <- as.vector(x)
  unit <- difference_scale(v)
  s <- split_shifts(v * unit)
  res <- new_splits(x, s$shift / unit, hl_score(s$shift, s$differences, n),
                    "Hodges-Lehmann split shifts")
  res$shift <- s$shift[res$split]
  res
}

# The score that locates the change among the split shifts: the weight
# j (n - j) / n^2 times the shift on the scale of the distribution function
# of all pairwise differences (made symmetric), G(shift) - 1/2. A shift
# that rests on one value at an end can be as large as that value makes
# it, but on this scale it counts at most 1/2, and its weight is 1/n.
hl_score <- function(shift, differences, n) {
  j <- as.double(seq_along(shift))
  (j * (n - j) / n^2) * (symmetric_mid_cdf(differences)(shift) - 0.5)
}

hl_splits_limit <- 3000L

# The Hodges-Lehmann shift of every split, through the library's split
# median routine, and the sorted differences it used. The pairs i < k are
# generated row by row (no n x n matrix) and sorted by their difference;
# ties may stand in any order.
split_shifts <- function(v) {
  n <- length(v)
  lower <- rep.int(seq_len(n - 1L), (n - 1L):1L)
  upper <- sequence((n - 1L):1L, from = 2:n)
  d <- v[upper] - v[lower]
  o <- order(d, method = "radix")
  d <- d[o]
  lower <- as.double(lower[o])
  upper <- as.double(upper[o])
  rm(o)
  list(shift = .Call("meddiffneu", d, lower, upper, numeric(n - 1L), PACKAGE = "kelvo"),
       differences = d)
}

# D(j) for every split j = 1..(n - 1): pairs across the split whose earlier
# value is the greater, minus those whose earlier value is the smaller; NULL
# when the series has no ties (the library's statistic is then already the
# mid-rank one). The library counts a tie as "not greater", which is the
# count a(j) of greater pairs in D0 = 2 a - J; the tied pairs across the
# split, t(j), are added back to count half each way: D = D0 + t.
split_balance <- function(v) {
  n <- length(v)
  # beyond this the recovery below could miss the integer: D(j) is also
  # twice the cumulative sum of the centred mid-ranks up to j, exact in
  # double (half-integers, sums below 2^53)
  if (n > 1e7) return(2 * cumsum(rank(v) - (n + 1) / 2)[-n])
  if (!anyDuplicated(v)) return(NULL)
  j <- as.double(seq_len(n - 1L))
  pairs <- j * (n - j)
  raw <- .Call("wilcoxsukz", v, PACKAGE = "kelvo")[-n]
  # D0 back from T = ((D0 sqrt(J)) / sqrt(n)) / n / n: an integer whose
  # magnitude is at most J < 2^51 for any series R can hold, recovered
  # to well within 0.5 while J stays below about 10^14
  d0 <- round(raw * n * n * sqrt(n) / sqrt(pairs))
  d0 + tied_pairs_across(v)
}

# t(j): pairs i <= j < k with x_i == x_k. Moving x_j from the trailing part
# to the leading one adds its ties with the later values and removes its ties
# with the earlier ones: the step is (g - 1 - c) - c for a value that occurs
# g times and c times before position j. Exact integers in double.
tied_pairs_across <- function(v) {
  n <- length(v)
  id <- match(v, v)
  g <- tabulate(id, n)[id]
  o <- order(id, method = "radix")  # stable: positions ascend within a value
  sorted <- id[o]
  before <- integer(n)
  before[o] <- seq_len(n) - match(sorted, sorted)
  cumsum(as.double(g - 1L - 2L * before))[-n]
}

new_splits <- function(x, statistic, score, method) {
  n <- length(x)
  # like the series, at the times of the last value before each split: a
  # ts or zoo carries its times without a label per value, which for a
  # long series would cost more than the statistic itself
  statistic <- as_like(statistic, x, seq_len(n - 1L))
  # ties of the score go to the earliest split; a score that is 0 everywhere
  # (a constant series) still names one
  split <- which.max(abs(score))
  structure(list(statistic = statistic, split = split, time = time_at(x, split),
                 series = x, method = method, score = as.vector(score)),
            class = "kelvo_splits")
}

#' @export
print.kelvo_splits <- function(x, ...) {
  cat(x$method, "over", length(x$statistic), "splits\n")
  if (all(x$statistic == 0)) {
    cat("no change: the statistic is 0 at every split\n")
    return(invisible(x))
  }
  cat("largest after", time_labels(x$series, x$split),
      sprintf("(position %d)\n", x$split))
  if (!is.null(x$shift)) cat("estimated level shift:", format(x$shift, digits = 4), "\n")
  cat("statistic there:", format(as.vector(x$statistic)[x$split], digits = 4), "\n")
  invisible(x)
}

#' @param y unused.
#' @param ... graphical arguments: they override the defaults (such as
#'   `main`, `xlab`, `ylab`, `col`, `lwd`) of the statistic's line.
#' @param series.lab the label of the right-hand axis, which carries the
#'   series' own values.
#' @details The plot draws the statistic against the time of the last value
#'   before each split, a dotted zero line, a dashed line at the estimated
#'   change, and the series itself in grey behind it, scaled to the
#'   statistic's range, with its own values on the right-hand axis
#'   (labelled `series.lab`; leave room for it with `par(mar = )`).
#' @rdname wilcoxon_splits
#' @export
plot.kelvo_splits <- function(x, y, ..., series.lab = "series (grey)") {
  t <- series_times(x$series)
  t <- t[-length(t)]
  stat <- as.vector(x$statistic)
  args <- utils::modifyList(
    list(x = t, y = stat, type = "l", xlab = "time (last value before the split)",
         ylab = "statistic", main = x$method, lwd = 2),
    list(...))
  # the frame first, then the series behind the statistic, on the
  # statistic's scale, so that the reader sees the level change the peak
  # points to
  do.call(graphics::plot, utils::modifyList(args, list(type = "n")))
  s <- as.vector(x$series)[-length(x$series)]
  lim <- if (is.null(args$ylim)) range(stat[is.finite(stat)], 0) else args$ylim
  if (lim[1] == lim[2]) lim <- lim + c(-1, 1)
  # the scale comes from the finite values; an infinite one is drawn at
  # the edge it lies beyond
  srange <- if (any(is.finite(s))) range(s[is.finite(s)]) else c(0, 0)
  if (srange[1] == srange[2]) srange <- srange + c(-1, 1) * max(1, abs(srange[1]))
  # on the statistic's scale: a share of the way from one end to the
  # other, formed from halves and mixed so that no span overflows, for a
  # series whose range is wider than the largest double
  on_stat_scale <- function(v) {
    share <- (v / 2 - srange[1] / 2) / (srange[2] / 2 - srange[1] / 2)
    lim[1] * (1 - share) + lim[2] * share
  }
  s <- pmin(pmax(s, srange[1]), srange[2])
  graphics::lines(t, on_stat_scale(s), col = "grey60")
  graphics::lines(t, stat, type = args$type, col = if (is.null(args$col)) 1 else args$col,
                  lwd = args$lwd, lty = if (is.null(args$lty)) 1 else args$lty)
  # in units of a power of ten, as pretty() works best near 1 (for values
  # near the smallest doubles it would warn and round)
  unit <- 10^floor(log10(max(abs(srange))))
  ticks <- pretty(srange / unit) * unit
  ticks <- ticks[is.finite(ticks) & ticks >= srange[1] & ticks <= srange[2]]
  graphics::axis(4, at = on_stat_scale(ticks), labels = ticks, col.axis = "grey40")
  graphics::mtext(series.lab, side = 4, line = 2.5, col = "grey40",
                  cex = graphics::par("cex") * graphics::par("cex.lab"))
  graphics::abline(h = 0, lty = 3)
  graphics::abline(v = x$time, lty = 2, col = "red")
  invisible(x)
}

#' @param object a `kelvo_splits` object.
#' @details `summary()` lists the five splits where the weighted statistic
#'   is largest in magnitude, by the series' own times.
#' @rdname wilcoxon_splits
#' @export
summary.kelvo_splits <- function(object, ...) {
  n <- length(object$series)
  stat <- as.vector(object$statistic)
  score <- if (is.null(object$shift)) wilcoxon_score(stat, n) else object$score
  top <- utils::head(order(-abs(score)), 5L)
  structure(list(method = object$method, n = n,
                 top = data.frame(after = time_labels(object$series, top), position = top,
                                  statistic = stat[top]),
                 shift = object$shift),
            class = "summary.kelvo_splits")
}

#' @export
print.summary.kelvo_splits <- function(x, ...) {
  cat(x$method, "of", x$n, "values; the largest splits:\n")
  print(x$top, row.names = FALSE)
  if (!is.null(x$shift)) cat("estimated level shift at the first:", format(x$shift, digits = 4), "\n")
  invisible(x)
}
