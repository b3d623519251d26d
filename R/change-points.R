#' Find several changes in level
#'
#' Binary segmentation with the rank test of [change_test()]: the whole
#' series is tested for a change in level; where the p-value is below
#' `level`, it is split at the estimated change and each part is tested in
#' turn, until no part shows a change, a part is too short to be split into
#' two of `min_length` values, or `max_changes` are found (the largest
#' statistic first). Each change is then placed once more, by the same
#' statistic, within the stretch between its neighbouring changes, since a
#' change located in a stretch that held several is pulled towards the
#' others (Fryzlewicz 2014 discusses this and the wild variant); a change
#' that is then no longer significant between its neighbours is dropped
#' and the others are placed again.
#'
#' Each test is [change_test()]'s two-sided Wilcoxon test on its stretch,
#' with the long-run variance of `dependence` estimated within the stretch
#' (and the seasonal profile removed once, from the whole series). Its
#' statistic is the maximum over every split of the stretch, so its
#' p-value is the test's; the change is placed at the largest statistic
#' among the splits that leave `min_length` values on either side. Under no
#' change the first test is the only one, so `level` bounds the chance of
#' reporting any change; the later tests are conditional on the earlier
#' splits and are not adjusted for their number.
#'
#' For each change the table gives the interval for its time and the
#' Hodges-Lehmann shift, both from the stretch between its neighbouring
#' changes, as [change_test()] computes them for one change: so the shift
#' of a series with one change is the test's estimate. Each segment's level
#' is its median; the difference of two medians is a less efficient
#' estimate of the shift than the Hodges-Lehmann one (efficiency
#' \eqn{2/\pi}{2/pi} against \eqn{3/\pi}{3/pi} for normal noise) and
#' need not equal it.
#'
#' A rise followed by a fall of the same size in the middle of a stretch
#' (an epidemic change) weakens the single-change statistic of the stretch;
#' a shorter `min_length` does not help with that, but testing stretches
#' of the series does.
#'
#' @inheritParams change_test
#' @param x a numeric vector (double or integer), a univariate `ts` or `zoo`
#'   series, no NA.
#' @param level the p-value below which a part is split.
#' @param min_length the fewest values a segment may have, a whole number of
#'   at least 2.
#' @param max_changes the most changes to report; NULL for no limit.
#' @param dependence `"ar1"`, `"none"` or `"hac"`: the long-run variance of
#'   the ranks in each test (see Dependence in [change_test()]).
#' @param season the number of values in a seasonal cycle, whose profile is
#'   removed once, before the segmentation (see Seasonal series in
#'   [change_test()]); 1 for none; NULL for the series' frequency.
#' @param conf.level the confidence level of the intervals for the times of
#'   the changes.
#' @return An object of class `kelvo_changes`: a list with `changes` (a data
#'   frame with one row per change, in time order: `after`, the position of
#'   the last value before it, `time` and `label`, its time as the series
#'   counts time, `lower` and `upper`, the interval for `after` as
#'   positions, `time.lower`, `time.upper` and `interval`, the same as the
#'   series counts time, `shift` the Hodges-Lehmann shift, `statistic` and
#'   `p.value` of the test that found it), `segments` (a data frame with
#'   `start`, `end`, their `from` and `to` labels, `length` and `level`),
#'   `fitted` (the segment levels plus the seasonal profile, a series like
#'   `x`), `season` (the profile removed, or NULL), `series` and the
#'   settings.
#' @references
#' Fryzlewicz, P. (2014). Wild binary segmentation for multiple change-point
#' detection. *Annals of Statistics* 42, 2243-2281.
#'
#' Vostrikova, L. Ju. (1981). Detecting "disorder" in multidimensional
#' random processes. *Soviet Mathematics Doklady* 24, 55-59.
#' @seealso [change_test()]
#' @examples
#' cp <- change_points(Nile)
#' cp
#' plot(cp, ylab = "flow")
#' # monthly: the profile of the months is removed first
#' change_points(log(Seatbelts[, "drivers"]))$changes[, c("label", "interval", "shift")]
#' @export
change_points <- function(x, level = 0.05, min_length = 10,
                          max_changes = NULL,
                          dependence = c("ar1", "none", "hac"),
                          bandwidth = NULL, season = NULL, conf.level = 0.95) {
  call <- sys.call()
  x <- as_series(x, "x", call, min_length = 4L)
  level <- as_number(level, "level", call, lower = 0, upper = 1, open = c(TRUE, TRUE))
  min_length <- as.integer(as_number(min_length, "min_length", call, lower = 2,
                                     upper = .Machine$integer.max, integer = TRUE))
  if (!is.null(max_changes)) {
    max_changes <- as_number(max_changes, "max_changes", call, lower = 0, integer = TRUE)
  }
  dependence <- as_choice(dependence, "dependence", c("ar1", "none", "hac"), call)
  bandwidth <- as_bandwidth(bandwidth, dependence, call)
  season <- as_season(season, x, call)
  conf.level <- as_number(conf.level, "conf.level", call, lower = 0, upper = 1,
                          open = c(TRUE, TRUE))
  adjusted <- remove_season(as.vector(x), season, x)
  v <- adjusted$values
  found <- segment_changes(v, level, min_length, max_changes, dependence, bandwidth)
  found <- prune_changes(v, found, level, min_length, dependence, bandwidth)
  new_changes(x, v, found, adjusted, level, min_length, dependence, bandwidth, conf.level)
}

# The rank test of v[from..to]: its split (a position in v), statistic and
# p-value, and the fit; NULL when the stretch cannot be split into two
# parts of min_length.
test_stretch <- function(v, from, to, min_length, dependence, bandwidth) {
  m <- to - from + 1L
  if (m < 2 * min_length) return(NULL)  # (in double: min_length may be near 2^31)
  fit <- rank_change(v[from:to], "two.sided", dependence, bandwidth, min_length)
  list(after = from - 1L + fit$split, statistic = fit$statistic,
       p.value = change_p_value(fit$statistic, m, "two.sided"), fit = fit)
}

# Binary segmentation: the stretches still to test are tested, and the
# change with the largest statistic among those found is accepted first,
# so that max_changes keeps the strongest.
segment_changes <- function(v, level, min_length, max_changes, dependence, bandwidth) {
  limit <- if (is.null(max_changes)) Inf else max_changes
  pending <- list(c(1L, length(v)))
  tested <- list()
  found <- data.frame(after = integer(), statistic = numeric(), p.value = numeric())
  while (nrow(found) < limit) {
    for (s in pending) {
      t <- test_stretch(v, s[1], s[2], min_length, dependence, bandwidth)
      if (!is.null(t) && t$p.value < level) {
        tested[[length(tested) + 1L]] <- list(from = s[1], to = s[2], after = t$after,
                                              statistic = t$statistic, p.value = t$p.value)
      }
    }
    pending <- list()
    if (!length(tested)) break
    best <- which.max(vapply(tested, function(t) t$statistic, 0))
    t <- tested[[best]]
    tested <- tested[-best]
    found <- rbind(found, data.frame(after = t$after, statistic = t$statistic,
                                     p.value = t$p.value))
    pending <- list(c(t$from, t$after), c(t$after + 1L, t$to))
  }
  found[order(found$after), , drop = FALSE]
}

# Refinement until every change is significant between its neighbours: the
# least significant one that is not is dropped and the rest placed again.
prune_changes <- function(v, found, level, min_length, dependence, bandwidth) {
  repeat {
    found <- refine_changes(v, found, min_length, dependence, bandwidth)
    weak <- which(found$p.value >= level)
    if (!length(weak)) return(found)
    found <- found[-weak[which.min(found$statistic[weak])], , drop = FALSE]
  }
}

# Each change placed again between its neighbours, with the statistic and
# p-value of that stretch.
refine_changes <- function(v, found, min_length, dependence, bandwidth) {
  k <- nrow(found)
  if (k < 2L) return(found)
  bounds <- c(0L, found$after, length(v))
  for (i in seq_len(k)) {
    t <- test_stretch(v, bounds[i] + 1L, bounds[i + 2L], min_length, dependence, bandwidth)
    if (is.null(t)) next
    found$after[i] <- t$after
    found$statistic[i] <- t$statistic
    found$p.value[i] <- t$p.value
    bounds[i + 1L] <- t$after
  }
  found
}

# The result: for each change, its interval and shift from the stretch
# between its neighbours; the segments' medians; the fitted levels with
# the seasonal profile put back.
new_changes <- function(x, v, found, adjusted, level, min_length, dependence,
                        bandwidth, conf.level) {
  n <- length(v)
  k <- nrow(found)
  start <- c(1L, found$after + 1L)
  end <- c(found$after, n)
  levels <- vapply(seq_along(start), function(i) stats::median(v[start[i]:end[i]]), 0)
  segments <- data.frame(start = start, end = end, from = time_labels(x, start),
                         to = time_labels(x, end), length = end - start + 1L,
                         level = levels, stringsAsFactors = FALSE)
  lower <- upper <- integer(k)
  shift <- numeric(k)
  for (i in seq_len(k)) {
    from <- start[i]
    stretch <- v[from:end[i + 1L]]
    fit <- rank_change(stretch, "two.sided", dependence, bandwidth, min_length)
    fit$split <- found$after[i] - from + 1L
    at <- change_interval(fit, conf.level) + (from - 1L)
    lower[i] <- at[1]
    upper[i] <- at[2]
    shift[i] <- shift_at(stretch, fit$split, fit$variance_ratio, conf.level, interval = FALSE)$shift
  }
  changes <- data.frame(after = as.integer(found$after), label = time_labels(x, found$after),
                        lower = lower, upper = upper,
                        interval = paste(time_labels(x, lower), "to", time_labels(x, upper))[seq_len(k)],
                        shift = shift, statistic = found$statistic,
                        p.value = found$p.value, stringsAsFactors = FALSE)
  changes$time <- time_at(x, changes$after)
  changes$time.lower <- time_at(x, lower)
  changes$time.upper <- time_at(x, upper)
  fitted <- rep.int(levels, segments$length)
  if (!is.null(adjusted$profile)) fitted <- fitted + adjusted$profile[adjusted$position]
  structure(list(changes = changes, segments = segments,
                 fitted = as_like(fitted, x), season = adjusted$profile,
                 series = x, level = level, min_length = min_length,
                 dependence = dependence, conf.level = conf.level),
            class = "kelvo_changes")
}

#' @export
print.kelvo_changes <- function(x, ...) {
  k <- nrow(x$changes)
  cat(sprintf("%s in level in %d values (binary segmentation with the Wilcoxon change test,\n",
              if (k == 1L) "1 change" else paste(k, "changes"), length(x$series)))
  cat(sprintf("  p-value below %s, segments of at least %d values)\n",
              format(x$level), x$min_length))
  cat("dependence:", switch(x$dependence, ar1 = "long-run variance of the ranks, AR(1) form",
                            none = "independent ranks", hac = "long-run variance of the ranks, Bartlett kernel"),
      "\n")
  if (!is.null(x$season)) cat(sprintf("seasonal medians removed (season %d)\n", length(x$season)))
  if (k) {
    cat("\nchanges after:\n")
    ch <- data.frame(after = x$changes$label, interval = x$changes$interval,
                     shift = format(x$changes$shift, digits = 4),
                     statistic = format(x$changes$statistic, digits = 4),
                     p.value = format.pval(x$changes$p.value, digits = 3))
    names(ch)[2] <- sprintf("%s%% interval", format(100 * x$conf.level))
    print(ch, row.names = FALSE, right = FALSE)
  }
  cat("\nsegments:\n")
  sg <- data.frame(from = x$segments$from, to = x$segments$to, length = x$segments$length,
                   level = format(x$segments$level, digits = 5))
  print(sg, row.names = FALSE, right = FALSE)
  invisible(x)
}

#' @param y unused.
#' @param ... graphical arguments for the series' plot; they override its
#'   defaults (such as `main`, `xlab`, `ylab`, `col`).
#' @details `plot()` draws the series (less its seasonal profile, with the
#'   series as observed in light grey, when one was removed), each
#'   segment's level over its span, a dashed line at each change and its
#'   interval as a shaded band.
#' @rdname change_points
#' @export
plot.kelvo_changes <- function(x, y, ...) {
  t <- series_times(x$series)
  # the levels belong to the series less its seasonal profile, so that is
  # what is drawn, the series as observed in light grey behind it
  v <- as.vector(x$series)
  shown <- if (is.null(x$season)) v else v - (as.vector(x$fitted) - rep.int(x$segments$level, x$segments$length))
  args <- utils::modifyList(
    list(x = t, y = shown, type = "l", col = "grey40",
         xlab = "time", ylab = "value",
         main = sprintf("Changes in level (%d)", nrow(x$changes))),
    list(...))
  if (!is.null(x$season) && is.null(list(...)$ylim)) args$ylim <- range(v, shown, finite = TRUE)
  do.call(graphics::plot, args)
  if (!is.null(x$season)) graphics::lines(t, v, col = "grey80")
  s <- x$segments
  graphics::segments(t[s$start], s$level, t[s$end], s$level, col = "red", lwd = 3)
  if (nrow(x$changes)) {
    # between the last value before the change and the first after it; as
    # numbers, since dates can be placed but not added
    tn <- as.numeric(t)
    ch <- x$changes
    usr <- graphics::par("usr")
    graphics::rect(tn[ch$lower], usr[3], tn[ch$upper + 1L], usr[4], border = NA,
                   col = "#FF00001F")
    graphics::abline(v = (tn[ch$after] + tn[ch$after + 1L]) / 2, lty = 2, col = "red")
  }
  invisible(x)
}

#' @param object a `kelvo_changes` object.
#' @details `summary()` adds each segment's spread (the MAD, [stats::mad()])
#'   to its level, and prints both tables with the series' own times.
#' @rdname change_points
#' @export
summary.kelvo_changes <- function(object, ...) {
  v <- as.vector(object$series)
  s <- object$segments
  s$spread <- vapply(seq_len(nrow(s)), function(i) stats::mad(v[s$start[i]:s$end[i]]), 0)
  structure(list(changes = object$changes, segments = s, n = length(v),
                 level = object$level),
            class = "summary.kelvo_changes")
}

#' @export
print.summary.kelvo_changes <- function(x, ...) {
  cat(sprintf("Level changes in %d values: %d (p-value below %s)\n", x$n,
              nrow(x$changes), format(x$level)))
  if (nrow(x$changes)) {
    print(data.frame(after = x$changes$label, shift = signif(x$changes$shift, 4),
                     p.value = signif(x$changes$p.value, 3)), row.names = FALSE)
  }
  cat("\n")
  s <- x$segments
  print(data.frame(from = s$from, to = s$to, length = s$length, level = signif(s$level, 5),
                   spread = signif(s$spread, 4)), row.names = FALSE)
  invisible(x)
}
