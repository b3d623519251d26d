# The outlier model: one routine that finds the events in the levels of the
# series from the robust filter's residuals and types them as additive
# outliers (AO), level shifts (LS) or temporary changes (TC), after Chen and
# Liu (1993), with each event's time, effect, standard error and t
# statistic. The fit, its refinement, its object and robust_filter(x, fit)
# all read the table it makes.
#
# Like the estimate it works on the standardized series z of fit_arima().
# The robust filter flags the candidates: it cleans each value it rejects
# before predicting the next, so an outlier does not mask the ones after it,
# and in the levels an additive outlier is flagged at its own time alone
# (in the differences it would be two, or four with a seasonal difference).
# Each event's alternatives are then compared by generalized least squares
# under the model, exactly, on the state space of the levels: an additive
# outlier is a pulse (the same as a missing value), a level shift a step, a
# temporary change a step that decays by `tc.delta` a time.

#' Settings of the outlier model of robust ARIMA fits
#'
#' The events that [robust_arima()] finds, types and estimates, and how it
#' treats the end of the series. The defaults suit series of a few dozen
#' values and more.
#'
#' @param types the event types to look for: any of `"AO"` (additive
#'   outlier: one value displaced), `"LS"` (level shift: every value from its
#'   time on displaced by the same amount) and `"TC"` (temporary change: a
#'   displacement that decays geometrically). Additive outliers are always
#'   among them: they are what the robust filter rejects.
#' @param cutoff the size, in prediction standard deviations, beyond which
#'   the robust filter's standardized residual flags a value, and the t
#'   statistic beyond which an event is accepted. `NULL` (the default)
#'   raises it with the number n of observed values, as Chen and Liu (1993)
#'   choose larger critical values for longer series: `max(k2,
#'   -qnorm(pnorm(-k2) * 2000 / n))`, a Bonferroni-type bound at which a
#'   clean series of n values expects as many values beyond it as 2000
#'   values expect beyond the fit's `k2` (5.4 for `k2 = 3`). That is `k2` up
#'   to 2000 values, and for `k2 = 3` 3.46 at 10^4 and 4.04 at 10^5, where a
#'   fixed 3 reports some 25 false events per 10^4 clean values. The robust
#'   filter cleans at `k2` whatever the cutoff. In simulations (AR(1),
#'   ARIMA(0,1,1) and the airline model at 10^4 values) the default reports
#'   4 to 12 events per clean series where a cutoff of 3 reports 22 to 56,
#'   and finds 99% of additive outliers of 5 innovation standard deviations.
#' @param ls.min the fewest observed values (not outliers, not missing) that
#'   a level shift needs after its time. A displacement that the series has
#'   not had time to show lasts cannot be told from a patch of outliers.
#' @param end.cutoff the standardized residual beyond which a value in the
#'   end cluster (the flagged values with no unflagged value after them) is
#'   set aside; the others are kept as observed. `Inf` keeps them all, as
#'   [stats::arima()] would; the fit's `k2` treats them as any other flagged
#'   value.
#' @param tc.delta the decay rate of a temporary change, in (0, 1) (Chen and
#'   Liu, 1993, take 0.7).
#' @param maxit the most rounds of flagging and typing (and, with the
#'   refinement, of refinement and flagging again) before the fit stops
#'   with what it has.
#' @details
#' In a differenced model a level shift is, in the differences, one large
#' innovation (with an ARMA part, followed by the few values its weights
#' reach): in a random walk the two are the same thing. A heavy-tailed
#' integrated series, such as daily prices, therefore gets a level shift at
#' each of its large jumps (`forecast::gold` under ARIMA(0,1,1): 19, with
#' 25 additive outliers).
#' Taken out of the likelihood, they keep the jumps from pulling the
#' coefficients; the forecasts carry the level reached either way, but
#' `sigma2` is then the variance of the ordinary innovations, and the
#' intervals do not allow for further jumps. With `types = c("AO", "TC")`
#' a jump that the series keeps stays in the likelihood as an innovation.
#' @return A list of the settings, for the `outliers` argument of
#'   [robust_arima()] and [robust_ar()].
#' @references
#' Chen, C. and Liu, L.-M. (1993). Joint estimation of model parameters and
#' outlier effects in time series. *Journal of the American Statistical
#' Association* 88, 284-297.
#' @seealso [robust_arima()], [kelvo_arima] for the table of events.
#' @examples
#' # level shifts only after at least a year of evidence, end values kept
#' ctl <- outlier_control(ls.min = 12, end.cutoff = Inf)
#' fit <- robust_arima(log(AirPassengers), c(0, 1, 1), seasonal = c(0, 1, 1),
#'                     outliers = ctl)
#' fit$outliers
#' @export
outlier_control <- function(types = c("AO", "LS", "TC"), cutoff = NULL, ls.min = 5,
                            end.cutoff = 4, tc.delta = 0.7, maxit = 5) {
  call <- sys.call()
  check_outlier_control(list(types = types, cutoff = cutoff, ls.min = ls.min,
                             end.cutoff = end.cutoff, tc.delta = tc.delta, maxit = maxit),
                        call)
}

# The settings checked, whether they came from outlier_control() or as a
# list of some of them.
check_outlier_control <- function(ctl, call, arg = NULL) {
  known <- c("types", "cutoff", "ls.min", "end.cutoff", "tc.delta", "maxit")
  if (!is.list(ctl) || (length(ctl) && is.null(names(ctl)))) {
    stop_arg(if (is.null(arg)) "types" else arg, "a list made by outlier_control()",
             describe_value(ctl), call)
  }
  unknown <- setdiff(names(ctl), known)
  if (length(unknown)) {
    stop_arg(if (is.null(arg)) unknown[1] else arg,
             sprintf("a list of the settings of outlier_control() (%s)", paste(known, collapse = ", ")),
             sprintf("a list with `%s`", unknown[1]), call)
  }
  name <- function(x) if (is.null(arg)) x else paste0(arg, "$", x)
  defaults <- list(types = c("AO", "LS", "TC"), cutoff = NULL, ls.min = 5, end.cutoff = 4,
                   tc.delta = 0.7, maxit = 5)
  out <- utils::modifyList(defaults, ctl[!vapply(ctl, is.null, NA)])
  if (!is.character(out$types) || !length(out$types) || anyNA(out$types) ||
      !all(out$types %in% c("AO", "LS", "TC"))) {
    stop_arg(name("types"), 'some of "AO", "LS", "TC"', describe_value(out$types), call)
  }
  out$types <- union("AO", out$types)
  if (!is.null(out$cutoff)) {
    out$cutoff <- as_number(out$cutoff, name("cutoff"), call, lower = 0, open = c(TRUE, TRUE))
  }
  out$ls.min <- as_number(out$ls.min, name("ls.min"), call, lower = 1, upper = 1e6,
                          integer = TRUE)
  out$end.cutoff <- as_number(out$end.cutoff, name("end.cutoff"), call, lower = 0,
                              open = c(TRUE, FALSE))
  out$tc.delta <- as_number(out$tc.delta, name("tc.delta"), call, lower = 0, upper = 1,
                            open = c(TRUE, TRUE))
  out$maxit <- as_number(out$maxit, name("maxit"), call, lower = 1, upper = 100,
                         integer = TRUE)
  structure(out, class = "kelvo_outlier_control")
}

# The cutoff of the events when the user sets none. Among n clean values
# about 2 n pnorm(-c) have a standardized residual beyond a fixed cutoff c,
# so with k2 = 3 a series of 10^4 values would carry some 27 false events
# and one of 10^5 some 270, each one a column in every later regression
# pass. Chen and Liu (1993) raise the critical value with the length; here
# it is the Bonferroni-type bound at which a clean series of n values
# expects as many values beyond it as one of 2000 values expects beyond k2
# (5.4 for k2 = 3): k2 itself up to 2000 values, 3.46 at 10^4, 4.04 at
# 10^5. Raising it on shorter series made the cluster tests explain
# patches of adjacent outliers as pairs of opposite level shifts (real
# series of 450 to 1900 values forecast worse), so the bound starts late.
# The robust filter still cleans at k2 whatever the length.
event_cutoff <- function(k2, n) {
  p <- stats::pnorm(-k2) * event_cutoff_length / n
  if (!(p < 0.5)) return(k2)  # short series: the bound is below k2 (or no probability)
  max(k2, -stats::qnorm(p))
}
event_cutoff_length <- 2000

# ---------------------------------------------------------------------------
# Event patterns

# The displacement of an event of unit size at time T over times 1..n.
event_pattern <- function(type, T, n, delta) {
  t <- seq_len(n) - T
  switch(type,
         AO = as.double(t == 0),
         LS = as.double(t >= 0),
         TC = ifelse(t >= 0, delta^pmax(t, 0), 0))
}

# The n x k matrix of the patterns of a table of events (index, type),
# filled from each event's time on (the values event_pattern() gives there,
# zero before): the fit builds it every round for a table that can hold
# hundreds of events, and a full pattern per event made it most of a
# round's time in R.
event_matrix <- function(events, n, delta) {
  k <- length(events$index)
  if (!k) return(NULL)
  X <- matrix(0, n, k)
  for (i in seq_len(k)) {
    T <- events$index[i]
    from <- max(1L, T)
    if (from > n) next
    X[from:n, i] <- event_tail(events$type[i], from:n - T, delta)
  }
  X
}

# A pattern's values at the lags `lag` >= 0 from its event's time.
event_tail <- function(type, lag, delta) {
  switch(type,
         AO = as.double(lag == 0),
         LS = rep(1, length(lag)),
         TC = delta^lag)
}

# The events' displacements over times 1..n: the sum of their patterns times
# their effects (zero without events), added event by event in their order
# from each one's time on, as the product of event_matrix() with the effects
# adds them; over the times window[1]..window[2] alone when given (the same
# values there).
event_effects <- function(events, n, delta, window = c(1L, n)) {
  lo <- window[1]
  hi <- window[2]
  out <- numeric(hi - lo + 1L)
  for (i in seq_along(events$index)) {
    T <- events$index[i]
    b <- events$effect[i]
    from <- max(lo, T)
    if (from > hi || isTRUE(b == 0)) next
    at <- from:hi
    out[at - lo + 1L] <- out[at - lo + 1L] + b * event_tail(events$type[i], at - T, delta)
  }
  out
}

# The table of events (time index, type, effect, standard error, t
# statistic). The rounds build, cut and join it several times each, and
# data.frame()'s argument handling and row names cost more than a small
# round's arithmetic, so its columns go straight into the frame.
event_table <- function(index, type, effect, se, t) {
  structure(list(index = index, type = type, effect = effect, se = se, t = t),
            class = "data.frame", row.names = .set_row_names(length(index)))
}

empty_events <- function() event_table(integer(), character(), numeric(), numeric(), numeric())

# The events `i` of a table (indices or a logical), and two tables joined,
# the columns combining as rbind() combines them.
events_take <- function(events, i) {
  event_table(events$index[i], events$type[i], events$effect[i], events$se[i], events$t[i])
}

events_bind <- function(a, b) {
  event_table(c(a$index, b$index), c(a$type, b$type), c(a$effect, b$effect), c(a$se, b$se),
              c(a$t, b$t))
}

# ---------------------------------------------------------------------------
# The model

# The events of z under the model (coefficients in the units of z, sigma2):
# `ao`, the values set aside (additive outliers, and end values beyond
# end.cutoff); `end`, the end cluster (positions, standardized residuals,
# and whether each is set aside); `events`, the level shifts and temporary
# changes with their effects; `beta`, the regression coefficients estimated
# with them. `events` may carry those of an earlier round, which start this
# one.
#
# Each round: the robust pass under the model, with the regression part and
# the events taken out of the series and the values set aside so far
# missing, marks the candidates, the values its psi moved (beyond k1). They
# are only candidates: a filter that has set one value aside is less sure
# of the next, lets the second of a pair half through and then flags the
# good values after it; and a level shift of an integrated series is one
# large innovation, which a one-sided residual may show at less than the
# cutoff while the shift's whole signature shows it beyond. So each cluster
# of candidates is explained from both sides by generalized least squares
# (explain_candidates()): its additive outliers, and a level shift or
# temporary change if one explains it better. Then the regression
# coefficients and the events' effects are estimated together with the
# values set aside missing (joint_effects()), events whose t statistic
# falls below the cutoff are dropped, and groups of nearby events are
# weighed again as a whole (merge_events()). The rounds stop when the values
# set aside and the events repeat.
outlier_model <- function(z, setup, coef, sigma2, tuning, ctl, fixed,
                          events = empty_events()) {
  n <- length(z)
  model <- setup_model(setup, coef, sigma2)
  cut <- ctl$cutoff
  W <- local_window(model, setup)
  observed <- !is.na(z)
  kept <- which(observed)
  first <- first_usable(observed, setup$nd)
  screen <- if (sum(observed) > event_cutoff_length) cut / screen_gain else 0
  beta <- coef[setup$reg]
  aside <- integer()
  prev <- NULL
  memo <- NULL
  what <- ss_what("std", "outlier", "changed")
  for (it in seq_len(ctl$maxit)) {
    cf <- coef
    cf[setup$reg] <- beta
    lev <- event_effects(events, n, ctl$tc.delta)
    base <- setup_level(setup, cf)
    if (!is.null(base)) lev <- lev + base
    pass <- robust_pass(z, model, tuning, lev, cut, what = what, aside = aside)
    end <- end_cluster(which(pass$outlier), kept, pass$std, ctl$end.cutoff)
    end_aside <- end$index[end$set_aside]
    candidates <- which(pass$changed)
    candidates <- candidates[!candidates %in% end$index]
    candidates <- candidates[candidates >= first]
    candidates <- screen_clusters(candidates, pass$std, screen, tuning$k1, aside)
    shift <- end_shift(z - lev, model, end$index, candidates, events, W, ctl)
    if (!is.null(shift)) {
      # the end cluster was the shift, which the next round takes out
      events <- events_bind(events, shift)
      end <- list(index = integer(), std = numeric(), set_aside = logical())
      end_aside <- integer()
    }
    found <- explain_candidates(z - lev, model, candidates, end_aside, events, observed, W,
                                ctl, first, memo)
    memo <- found$memo
    events <- events_bind(events, found$events)
    aside <- sort(c(found$aside, end_aside))
    joint <- joint_effects(z, setup, model, aside, events, fixed, beta, ctl, observed, first)
    events <- joint$events
    beta <- joint$beta
    if (length(events$index)) {
      cf[setup$reg] <- beta
      merged <- merge_events(z, setup_level(setup, cf), model, aside, events, W, ctl)
      events <- merged$events
      aside <- merged$aside
    }
    key <- list(aside, events$index, events$type)
    if (identical(key, prev)) break
    prev <- key
  }
  coef[setup$reg] <- beta
  list(ao = aside, end = end, events = events, beta = beta, coef = coef, rounds = it)
}

# The candidates of the clusters that can pay (clusters as the cluster
# tests form them: candidates at most two apart). A cluster of clean values
# is nearly always found to need no event, and on a long series there are
# thousands of them a round, each one a regression pass over its window. A
# cluster is tested when its signature, the root of the sum of its
# candidates' squared standardized residuals, reaches the cutoff over
# screen_gain: the two-sided test sees more than the one-sided residuals
# (the values after them, which the robust filter has partly cleaned). In
# simulations at 10^4 values (AR(2), ARIMA(0,1,1), the airline model,
# clean and with 1% additive outliers) the cutoff over the signature of a
# cluster that set a value aside or found an event passed 1.6 for at most
# a few clusters a fit, and the fits found the same additive outliers;
# past a level shift of a stationary model many more do, the flagged
# values after it, but the shift itself is tested, and found, where it
# starts.
# The screen keeps what the candidates are for: the second of a pair and
# the good values flagged after a set-aside one join the cluster of the
# large residual before them, and a level shift is tested at its first
# value, where its jump is. Series of up to 2000 observed values (where the
# default cutoff is k2 and the level would be below k1, which every
# candidate exceeds) have every cluster tested, whatever the cutoff: the
# saving is on long series, and the automatic search's fits of short
# series, at a raised cutoff, keep the choices they were tuned with. A
# level of 0 screens nothing.
screen_clusters <- function(candidates, std, level, k1, aside = integer()) {
  if (!(level > k1) || !length(candidates)) return(candidates)
  cluster <- cumsum(c(TRUE, diff(candidates) > 2L))
  s2 <- rowsum(std[candidates]^2, cluster, reorder = FALSE)[, 1]
  keep <- !(s2 < level^2)  # NaN kept: the test decides
  # a cluster holding a value set aside last round is tested again: skipped,
  # the value would come back observed, be flagged and set aside the round
  # after, and the rounds would never repeat
  keep[unique(cluster[candidates %in% aside])] <- TRUE
  candidates[keep[cluster]]
}
screen_gain <- 1.6

# The first value a test can use: the first observed value after the nd that
# start the levels of a differenced model (which nothing before them can
# check).
first_usable <- function(observed, nd) {
  obs <- which(observed)
  if (length(obs) <= nd) return(length(observed) + 1L)
  obs[nd + 1L]
}

# One robust pass with the regression part and the events taken out and the
# values `aside` missing (predicted over, as the values set aside are): the
# outputs of `what`. At the values set aside the residual is the value less
# its prediction, standardized by the prediction's standard deviation, and
# the flag is set.
robust_pass <- function(z, model, tuning, level, cutoff,
                        what = ss_what("std", "outlier"), aside = integer()) {
  if (!length(aside)) return(ss_filter(z, model, ss_tuning(tuning, cutoff), what, level = level))
  y <- z
  y[aside] <- NA
  r <- ss_filter(y, model, ss_tuning(tuning, cutoff),
                 bitwOr(what, ss_what("filtered", "sd")), level = level)
  res <- z[aside] - r$filtered[aside]
  if (!is.null(r$residuals)) r$residuals[aside] <- res
  if (!is.null(r$std)) r$std[aside] <- res / r$sd[aside]
  if (!is.null(r$outlier)) r$outlier[aside] <- TRUE
  if (!is.null(r$changed)) r$changed[aside] <- TRUE
  r
}

# The end cluster of the flagged values (ascending): the flagged values with
# no unflagged observed value after them (missing values between them do
# not break the cluster), which nothing after them can tell from the start
# of a level shift or from real values; of those, the ones whose
# standardized residual exceeds end.cutoff are set aside. `kept` are the
# observed positions. The walk back from the last observation visits the
# cluster and one value more, where a pass over the series cost more than
# the rest of a short series' round.
end_cluster <- function(flagged, kept, std, end_cutoff) {
  i <- length(kept)
  j <- length(flagged)
  while (i > 0L && j > 0L) {
    if (flagged[j] > kept[i]) {
      j <- j - 1L  # a flagged value that is not observed
    } else if (flagged[j] == kept[i]) {
      i <- i - 1L
      j <- j - 1L
    } else break
  }
  end <- kept[i + seq_len(length(kept) - i)]
  list(index = end, std = std[end], set_aside = abs(std[end]) > end_cutoff)
}

# A long end cluster as a level shift: a stationary model never adapts to a
# shift, so every value after it is flagged and the shift's values form the
# end cluster, with none unflagged after them to count as its evidence. A
# cluster of more than ls.min observed values is that evidence: a step at
# its first value, fitted by generalized least squares on the window around
# it with the other candidates missing, is accepted when its t statistic
# exceeds the cutoff. NULL when there is no such shift.
end_shift <- function(y, model, end, candidates, events, W, ctl) {
  if (!"LS" %in% ctl$types || length(end) <= ctl$ls.min) return(NULL)
  T <- end[1]
  if (T %in% events$index) return(NULL)
  n <- length(y)
  a <- max(1L, T - W)
  b <- min(n, T + W)
  yw <- y[a:b]
  others <- setdiff(candidates, end)
  yw[others[others >= a & others <= b] - a + 1L] <- NA
  X <- matrix(event_pattern("LS", T - a + 1L, length(yw), ctl$tc.delta), ncol = 1L)
  C <- ss_gls(yw, model, X)$cross
  if (!(C[2L, 2L] > 0)) return(NULL)
  effect <- C[2L, 1L] / C[2L, 2L]
  se <- sqrt(model$sigma2 / C[2L, 2L])
  if (!(abs(effect / se) > ctl$cutoff)) return(NULL)
  event_table(T, "LS", effect, se, effect / se)
}

# The number of steps each side of an event that its tests look at: enough
# for the model's memory (the weights of the interpolation of a value decay
# like the powers of the largest inverse root of the MA polynomial; an AR
# part reaches its order), the differencing and two seasons, and thirty
# values at least.
local_window <- function(model, setup) {
  rho <- inverse_root_modulus(c(1, model$theta))
  memory <- if (rho > 0 && rho < 1) ceiling(log(1e-4) / log(rho)) else if (rho >= 1) 2000L else 0L
  s <- setup$seasonal$period
  w <- max(30L, 2L * s) + setup$nd + length(model$phi) + min(memory, 2000L)
  as.integer(min(w, setup$n))
}

# The candidates explained, cluster by cluster (candidates at most two
# apart, runs of more than eight cut into runs of eight), each on the window
# around it with its own values and their neighbours observed and those of
# the other clusters missing: the additive outliers it holds and, when one
# explains it better, a level shift or a temporary change. A level shift
# needs ls.min observed values before and after it outside the cluster
# (before it a level shift is the mean, or the first values of a
# differenced series), and no new event goes where one is already. Returns
# the new events and the values set aside.
#
# One native call a round (src/engine/outliers.cpp, where each cluster's
# test and its reasons are): the stepwise search over a cluster's pulses
# makes thousands of small solves, and written in R their overhead, not
# their arithmetic, was most of a fit's time.
#
# `memo` is NULL or the `memo` of the round before: under the same model,
# settings and observed values (one made under others is not used), a
# cluster whose test reads exactly what it read then (its values, the
# positions missing in its window, its candidates and the events' times
# among them) keeps its explanation without a regression pass: clusters
# away from the events whose effects moved and from the values whose
# setting aside changed, some 16% to 34% of a fit's tests in simulations
# (AR(2), ARMA(1,1), ARIMA(0,1,1) and the airline model with 1% additive
# outliers, 200 to 10^4 values). Returns the memo of this round too.
explain_candidates <- function(y, model, candidates, end_aside, events, observed, W, ctl,
                               first, memo = NULL) {
  if (!length(candidates)) {
    return(list(events = empty_events(), aside = integer(), memo = memo, reused = 0L))
  }
  codes <- c(LS = 1L, TC = 2L)
  types <- unname(codes[setdiff(ctl$types, "AO")])
  settings <- c(W, ctl$ls.min, ctl$tc.delta, ctl$cutoff, first, length(model$delta) > 0L,
                ss_steady_tol)
  r <- .Call(C_outlier_clusters$address, as.double(y), as.integer(candidates),
             as.integer(end_aside), as.integer(events$index), observed, types,
             as.double(settings), model$phi, model$theta, model$delta, model$sigma2, memo)
  list(events = event_table(r$index, names(codes)[r$type], r$effect, r$se, r$t),
       aside = r$aside, memo = r$memo, reused = r$reused)
}

# Events found one cluster at a time can pile up where one explanation of
# the whole would do: a level shift and a reversing one two steps later, or
# a temporary change and an additive outlier next to it, cost as many
# events as the pair of additive outliers they stand for and fit no
# better. So each group of a level shift or temporary change and the events
# and values set aside within three steps of it is weighed again, on the
# window around it, against pulses over the group's span chosen as a
# cluster's test chooses them (src/engine/outliers.cpp), each step charged
# twice; the pulses replace the group when their score is no worse.
merge_events <- function(z, base, model, aside, events, W, ctl) {
  n <- length(z)
  pos <- sort(unique(c(events$index, aside)))
  group <- cumsum(c(1L, diff(pos) > 3L))
  # the groups holding an event, in their order: on a long series most
  # groups are a lone value set aside
  groups <- split(pos, group)[unique(group[pos %in% events$index])]
  penalty <- ctl$cutoff^2 * model$sigma2
  for (g in groups) {
    mine <- which(events$index %in% g)
    if (!length(mine) || length(g) < 2L) next
    rest <- events_take(events, -mine)
    a <- max(1L, g[1] - W)
    b <- min(n, g[length(g)] + W)
    win <- a:b
    yw <- z[win] - event_effects(rest, n, ctl$tc.delta, c(a, b))
    if (!is.null(base)) yw <- yw - base[win]
    others <- setdiff(aside, g)
    yw[others[others >= a & others <= b] - a + 1L] <- NA
    m <- length(win)
    span <- g[1]:g[length(g)]
    span <- span[!is.na(yw[span - a + 1L])]
    ev <- events_take(events, mine)
    cols <- c(lapply(seq_len(nrow(ev)), function(i) event_pattern(ev$type[i], ev$index[i] - a + 1L, m, ctl$tc.delta)),
              lapply(span, function(t) event_pattern("AO", t - a + 1L, m, ctl$tc.delta)))
    C <- ss_gls(yw, model, matrix(unlist(cols), m))$cross
    k <- length(ev$index)
    now <- c(seq_len(k), k + which(span %in% intersect(aside, g)))
    # each step here is charged twice: a shift that another event undoes
    # within three values is the stranger story
    w <- .Call(C_outlier_group$address, C, as.integer(now), as.integer(k + seq_along(span)),
               penalty)
    current <- w$rss + penalty * (length(now) + k)
    set <- w$set
    score <- w$score
    if (length(set) && score <= current) {
      events <- rest
      aside <- sort(union(setdiff(aside, g), span[set - k]))
    }
  }
  list(events = events, aside = aside)
}

# The regression coefficients and the events' effects, estimated together
# by generalized least squares on the whole series with the values set
# aside missing; fixed regression coefficients stay. Events are then
# dropped one at a time, the weakest first, while one has |t| below the
# cutoff, its column cannot be told from the others, or (a level shift)
# fewer than ls.min observed values before or after it.
joint_effects <- function(z, setup, model, aside, events, fixed, beta, ctl, observed, first) {
  n <- length(z)
  y <- z
  y[aside] <- NA
  free <- setup$reg[is.na(fixed[setup$reg])]
  held <- setdiff(setup$reg, free)
  level <- if (length(held)) drop(setup$X[, held, drop = FALSE] %*% beta[held])
  is_ls <- events$type == "LS"
  if (any(is_ls)) {
    # the usable values (observed, not set aside, not before the first) before
    # each time and after it
    ok <- observed
    ok[aside] <- FALSE
    ok[seq_len(first - 1L)] <- FALSE
    upto <- cumsum(ok)
    T <- events$index
    before <- upto[T] - ok[T]
    after <- upto[length(upto)] - upto[T]
    short <- is_ls & (after < ctl$ls.min | before < ctl$ls.min)
    events <- events_take(events, !short)
  }
  sigma <- sqrt(model$sigma2)
  # The regression pass filters each column on its own with the gains they
  # all share, so one pass serves every subset of the columns: an event
  # dropped takes its row and column out of the cross products, exactly.
  k <- length(free)
  X <- event_matrix(events, n, ctl$tc.delta)
  # (bound to the regression columns only when there are some: a copy of a
  # long series' event columns costs as much as building them)
  if (k) X <- cbind(setup$X[, free, drop = FALSE], X)
  pass <- if (!is.null(X) && ncol(X)) ss_gls(y, model, X, level)
  cross <- pass$cross
  # the events still in (rows of `events`), and their effects at the last solve
  left <- seq_len(nrow(events))
  repeat {
    cols <- c(seq_len(k), k + left)
    if (!length(cols)) break
    pass$cross <- cross[c(1L, cols + 1L), c(1L, cols + 1L), drop = FALSE]
    sol <- ss_gls_solve(pass)
    if (length(free)) beta[free] <- ifelse(is.na(sol$beta[seq_len(k)]), beta[free],
                                           sol$beta[seq_len(k)])
    if (!length(left)) break
    b <- sol$beta[k + seq_along(left)]
    se <- sigma * sqrt(diag(sol$V)[k + seq_along(left)])
    t <- b / se
    # a temporary change needs its t statistic beyond sqrt(2) times the
    # cutoff, its two events' penalty (see the cluster tests)
    need <- ifelse(events$type[left] == "TC", sqrt(2), 1) * ctl$cutoff
    weak <- which(is.na(t) | abs(t) < need)
    if (!length(weak)) break
    drop <- weak[which.min(ifelse(is.na(t[weak]), -1, abs(t[weak])))]
    left <- left[-drop]
  }
  events <- if (length(left)) {
    event_table(events$index[left], events$type[left], b, se, t)
  } else events_take(events, left)
  list(events = events, beta = beta)
}

# ---------------------------------------------------------------------------
# Effects of additive outliers, and interpolation

# For each position in `at`: the value the model expects there given every
# other value except those at `at` and `missing`, and its standard
# deviation, by generalized least squares of a pulse at the position (a
# pulse fits its own value exactly, so its coefficient is the value less its
# interpolation; Brockwell and Davis, 2016, section 6.4). y is the series
# less its regression part and events; a missing value at a position is
# interpolated as well. With few positions the pulses are fitted together
# on the whole series, exactly; with many, each on the window of
# local_window() steps around it with the others missing, which is the
# same fit up to the model's memory beyond the window (below 1e-4 of a
# weight).
interpolate_at <- function(y, model, at, missing, W) {
  n <- length(y)
  if (!length(at)) return(list(value = numeric(), sd = numeric()))
  # a pulse absorbs its own value whatever it is, so the values at `at` are
  # taken as zero: the effect is then minus the interpolation, and a value
  # set aside for its size never enters a square
  yy <- y
  yy[at] <- 0
  others <- setdiff(missing, at)
  yy[others] <- NA
  if (as.double(length(at)) * n <= 4e6) {
    X <- matrix(0, n, length(at))
    X[cbind(at, seq_along(at))] <- 1
    sol <- ss_gls_solve(ss_gls(yy, model, X))
    effect <- sol$beta
    sd <- sqrt(model$sigma2 * diag(sol$V))
  } else {
    effect <- sd <- numeric(length(at))
    for (i in seq_along(at)) {
      one <- single_pulse(yy, model, at[i], at[-i], W)
      effect[i] <- one$effect
      sd[i] <- one$sd
    }
  }
  list(value = -effect, sd = sd)
}

# The pulse at T alone on the window around it, the positions `missing`
# missing: its effect (the value at T less its interpolation), the
# interpolation's standard deviation and their ratio.
single_pulse <- function(y, model, T, missing, W) {
  n <- length(y)
  a <- max(1L, T - W)
  b <- min(n, T + W)
  yw <- y[a:b]
  yw[missing[missing >= a & missing <= b] - a + 1L] <- NA
  X <- matrix(0, length(yw), 1L)
  X[T - a + 1L, 1L] <- 1
  C <- ss_gls(yw, model, X)$cross
  if (!(C[2L, 2L] > 0)) return(list(effect = NA_real_, sd = Inf, t = 0))
  effect <- C[2L, 1L] / C[2L, 2L]
  sd <- sqrt(model$sigma2 / C[2L, 2L])
  list(effect = effect, sd = sd, t = effect / sd)
}
