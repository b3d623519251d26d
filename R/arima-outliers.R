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
#'   statistic beyond which a level shift or temporary change is accepted;
#'   `NULL` (the default) takes the fit's `k2`.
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

# The n x k matrix of the patterns of a table of events (index, type).
event_matrix <- function(events, n, delta) {
  if (!nrow(events)) return(NULL)
  X <- vapply(seq_len(nrow(events)), function(i) {
    event_pattern(events$type[i], events$index[i], n, delta)
  }, numeric(n))
  matrix(X, n, nrow(events))
}

# The events' displacements over times 1..n: the sum of their patterns times
# their effects (zero without events).
event_effects <- function(events, n, delta) {
  X <- event_matrix(events, n, delta)
  if (is.null(X)) return(numeric(n))
  drop(X %*% events$effect)
}

empty_events <- function() {
  data.frame(index = integer(), type = character(), effect = numeric(),
             se = numeric(), t = numeric(), stringsAsFactors = FALSE)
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
# (explain_cluster()): its additive outliers, and a level shift or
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
  # the rounds under one model explain mostly the same clusters again
  memo <- new.env(hash = TRUE, parent = emptyenv())
  observed <- !is.na(z)
  first <- first_usable(observed, setup$nd)
  beta <- coef[setup$reg]
  aside <- integer()
  prev <- NULL
  for (it in seq_len(ctl$maxit)) {
    cf <- coef
    cf[setup$reg] <- beta
    lev <- event_effects(events, n, ctl$tc.delta)
    base <- setup_level(setup, cf)
    if (!is.null(base)) lev <- lev + base
    pass <- robust_pass(z, model, tuning, lev, cut, what = ss_what("std", "outlier", "changed"),
                        aside = aside)
    split <- split_flags(which(pass$outlier), observed, pass$std, ctl$end.cutoff)
    end_aside <- split$end$index[split$end$set_aside]
    candidates <- setdiff(which(pass$changed), split$end$index)
    candidates <- candidates[candidates >= first]
    shift <- end_shift(z - lev, model, split$end$index, candidates, events, W, ctl)
    if (!is.null(shift)) {
      # the end cluster was the shift, which the next round takes out
      events <- rbind(events, shift)
      split$end <- list(index = integer(), std = numeric(), set_aside = logical())
      end_aside <- integer()
    }
    found <- explain_candidates(z - lev, model, candidates, end_aside, events, observed, W,
                                ctl, first, memo)
    events <- rbind(events, found$events)
    aside <- sort(c(found$aside, end_aside))
    joint <- joint_effects(z, setup, model, aside, events, fixed, beta, ctl, observed, first)
    events <- joint$events
    beta <- joint$beta
    if (nrow(events)) {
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
  list(ao = aside, end = split$end, events = events, beta = beta, coef = coef, rounds = it)
}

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

# The flagged values split into those set aside and the end cluster: the
# flagged values with no unflagged observed value after them (missing values
# between them do not break the cluster), which nothing after them can tell
# from the start of a level shift or from real values; of those, the ones
# whose standardized residual exceeds end.cutoff are set aside as well.
split_flags <- function(flagged, observed, std, end_cutoff) {
  kept <- which(observed)
  # the end cluster: walk back from the last observation over flagged ones
  obs_flagged <- kept %in% flagged
  run <- rev(cumprod(rev(obs_flagged)))
  end <- kept[run == 1L]
  aside <- abs(std[end]) > end_cutoff
  list(ao = sort(c(setdiff(flagged, end), end[aside])),
       end = list(index = end, std = std[end], set_aside = aside))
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
  data.frame(index = T, type = "LS", effect = effect, se = se, t = effect / se,
             stringsAsFactors = FALSE)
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
# apart), each on the window around it with its own values and their
# neighbours observed and those of the other clusters missing: the additive
# outliers it holds and, when one explains it better, a level shift or a
# temporary change (explain_cluster()). A level shift needs ls.min observed
# values before and after it outside the cluster (before it a level shift
# is the mean, or the first values of a differenced series), and no new
# event goes where one is already. Returns the new events and the values
# set aside.
explain_candidates <- function(y, model, candidates, end_aside, events, observed, W, ctl,
                               first, memo = NULL) {
  out <- list(events = empty_events(), aside = integer())
  if (!length(candidates)) return(out)
  n <- length(y)
  clusters <- split_long_clusters(split(candidates, cumsum(c(1L, diff(candidates) > 2L))))
  ok <- observed
  ok[candidates] <- FALSE
  ok[seq_len(first - 1L)] <- FALSE
  after <- rev(cumsum(rev(ok)))       # observed values, not candidates, from t on
  before <- cumsum(ok) - ok           # and before t
  # the positions each cluster's pulses may take: its own, and the value
  # after it (the second of a pair, which the filter lets half through; the
  # value before a cluster has no such excuse, and a pulse there would
  # stand in for the start of a level shift of an integrated series, taking
  # the jump's first step away)
  spans <- lapply(clusters, function(cl) {
    sp <- cl[1]:(cl[length(cl)] + 1L)
    sp <- sp[sp >= first & sp <= n]
    sp[observed[sp]]
  })
  # every position another cluster may explain, and the end values set
  # aside: each cluster's test takes those in its window as missing
  taken <- sort(unique(c(unlist(spans), end_aside)))
  for (i in seq_along(clusters)) {
    cl <- clusters[[i]]
    types <- setdiff(ctl$types, "AO")
    last <- cl[length(cl)]
    if (last >= n || after[last + 1L] < ctl$ls.min || before[cl[1]] < ctl$ls.min) {
      types <- setdiff(types, "LS")
    }
    starts <- setdiff(cl, events$index)
    near <- taken[taken >= cl[1] - W - 1L & taken <= last + W + 1L]
    elsewhere <- near[!near %in% spans[[i]]]
    best <- explain_cluster_once(memo, y, model, spans[[i]], starts, elsewhere, types, W,
                                 ctl, length(model$delta) > 0L)
    out$aside <- c(out$aside, best$pulses)
    if (!is.null(best$event)) out$events <- rbind(out$events, best$event)
  }
  out$aside <- sort(unique(out$aside))
  out
}

# Clusters of more than `most` candidates cut into runs of at most `most`.
# The stepwise choice of a cluster's pulses costs about the cube of its
# length in solves, each cubic in the number of columns, and a burst of
# volatility (a market crash in daily prices) can flag a hundred values in a
# row: 113 took four minutes. Each run is explained with the others'
# values missing, as neighbouring clusters are, so a long patch of additive
# outliers is still found whole; what is given up is a single level shift
# or temporary change explaining more than `most` flagged values at once.
split_long_clusters <- function(clusters, most = 8L) {
  long <- lengths(clusters) > most
  if (!any(long)) return(clusters)
  pieces <- lapply(seq_along(clusters), function(i) {
    cl <- clusters[[i]]
    if (!long[i]) return(list(cl))
    split(cl, (seq_along(cl) - 1L) %/% most)
  })
  unname(unlist(pieces, recursive = FALSE))
}

# explain_cluster() under one model, remembered in the environment `memo`
# (NULL: not remembered): the explanation depends on the model and on the
# window's values, missing positions, span, starts and types alone, which
# are compared exactly, among the entries of the window's first position.
explain_cluster_once <- function(memo, y, model, span, starts, missing, types, W, ctl,
                                 differenced) {
  if (is.null(memo) || !length(span)) {
    return(explain_cluster(y, model, span, starts, missing, types, W, ctl, differenced))
  }
  n <- length(y)
  a <- max(1L, span[1] - W)
  b <- min(n, span[length(span)] + W)
  key <- list(b = b, span = span, starts = starts,
              missing = missing[missing >= a & missing <= b], types = types, y = y[a:b])
  slot <- as.character(a)
  seen <- memo[[slot]]
  for (entry in seen) if (identical(entry$key, key)) return(entry$out)
  out <- explain_cluster(y, model, span, starts, missing, types, W, ctl, differenced)
  assign(slot, c(seen, list(list(key = key, out = out))), envir = memo)
  out
}

# The residual sum of squares of the generalized least squares fit of the
# columns `set` (indices into the columns of the cross products C, y first),
# the columns the others repeat left out.
gls_rss <- function(C, set) gls_fit(C, set)$rss

# Pulses (columns `pulses` of C) added to the columns `set` and taken out
# again, one at a time, while that lowers the score, the residual sum of
# squares plus `penalty` per column: each must earn its penalty. Forward
# steps alone would keep a pulse that stood in for others before they came
# (a pair of outliers whose return jump one pulse absorbs first), so each
# addition is followed by the removals that pay.
stepwise_pulses <- function(C, set, pulses, penalty) {
  fixed <- set
  fit <- gls_fit(C, set)
  score <- fit$rss + penalty * length(set)
  for (step in seq_len(4L * length(pulses) + 4L)) {
    free <- setdiff(pulses, set)
    if (!length(free)) break
    trial <- rss_with_each(C, fit, free)
    j <- which.min(trial)
    if (trial[j] + penalty * (length(set) + 1L) < score) {
      set <- c(set, free[j])
    } else {
      # a pair of outliers masks itself: each pulse alone is measured
      # against an interpolation that leans on the other's displaced value
      # (under an AR(1) of 0.5 a pair of 5 shows as 3 each), so neither
      # earns its penalty while the two together earn both
      pair <- best_pulse_pair(C, set, free)
      if (is.null(pair) || pair$rss + penalty * (length(set) + 2L) >= score) break
      set <- c(set, pair$pulses)
    }
    fit <- gls_fit(C, set)
    score <- fit$rss + penalty * length(set)
    repeat {
      mine <- setdiff(set, fixed)
      if (length(mine) < 2L) break
      trial <- rss_without_each(fit, mine)
      j <- which.min(trial)
      if (trial[j] + penalty * (length(set) - 1L) >= score) break
      set <- setdiff(set, mine[j])
      fit <- gls_fit(C, set)
      score <- fit$rss + penalty * length(set)
    }
  }
  list(set = set, score = score)
}

# The pair of neighbouring pulses (consecutive columns of `free`, which are
# consecutive positions of a cluster's span) whose joint addition to `set`
# lowers the residual sum of squares most: the pair and that sum, or NULL
# when `free` holds no pair.
best_pulse_pair <- function(C, set, free) {
  free <- sort(free)
  at <- which(diff(free) == 1L)
  if (!length(at)) return(NULL)
  rss <- vapply(at, function(i) gls_rss(C, c(set, free[i], free[i + 1L])), 0)
  i <- at[which.min(rss)]
  list(pulses = free[c(i, i + 1L)], rss = min(rss))
}

# The generalized least squares fit of the columns `set` of the cross
# products C (y first) on the columns the others do not repeat
# (gls_identified()): those columns, the inverse of their cross products,
# the coefficients and the residual sum of squares, which gls_rss() gives.
gls_fit <- function(C, set) {
  if (length(set)) set <- set[gls_identified(C[set + 1L, set + 1L, drop = FALSE])]
  if (!length(set)) return(list(set = set, inv = matrix(0, 0, 0), b = numeric(), rss = C[1L, 1L]))
  inv <- solve(C[set + 1L, set + 1L, drop = FALSE])
  b <- drop(inv %*% C[set + 1L, 1L])
  list(set = set, inv = inv, b = b, rss = C[1L, 1L] - sum(C[set + 1L, 1L] * b))
}

# The residual sums of squares of `fit` with each column of `free` added,
# all at once by the update of a partitioned inverse: a column adds
# (c_ky - C_kS b)^2 / d_k with d_k = C_kk - C_kS inv C_Sk, its cross
# product left over by the columns already in; one whose d_k is not above
# 1e-10 C_kk repeats them and changes nothing (the rule of
# gls_identified()). The stepwise search tries every free pulse at every
# step, and one small solve each made it cost minutes on long clusters.
rss_with_each <- function(C, fit, free) {
  ck <- C[free + 1L, 1L]
  dk <- diag(C)[free + 1L]
  if (length(fit$set)) {
    G <- C[free + 1L, fit$set + 1L, drop = FALSE]
    ck <- ck - drop(G %*% fit$b)
    dk <- dk - rowSums((G %*% fit$inv) * G)
  }
  gain <- ifelse(dk > 1e-10 * diag(C)[free + 1L], ck^2 / dk, 0)
  fit$rss - gain
}

# The residual sums of squares of `fit` with each column of `mine` taken
# out: b_k^2 / inv_kk more for a column in the fit, nothing for one it
# left out as repeating others.
rss_without_each <- function(fit, mine) {
  at <- match(mine, fit$set)
  loss <- numeric(length(mine))
  inside <- !is.na(at)
  loss[inside] <- fit$b[at[inside]]^2 / diag(fit$inv)[at[inside]]
  fit$rss + loss
}

# The best explanation of a cluster: pulses at the positions `span` (the
# cluster and its neighbours) chosen one at a time while each lowers the
# score (additive outliers), or a step or decaying step at one of `starts`
# with pulses chosen alike; the positions `missing` missing. Each event costs
# cutoff^2 sigma2 of residual sum of squares, so that an event enters
# exactly when its t statistic exceeds the cutoff (Chen and Liu, 1993), and
# explanations with as many events compare by their fit. Returns the pulses
# kept and the step or decaying step, if it wins, with its effect, standard
# error and t statistic. One regression pass gives the cross products of
# every column, from which each explanation's fit is a small solve.
explain_cluster <- function(y, model, span, starts, missing, types, W, ctl, differenced) {
  n <- length(y)
  if (!length(span)) return(list(pulses = integer(), event = NULL))
  a <- max(1L, span[1] - W)
  b <- min(n, span[length(span)] + W)
  yw <- y[a:b]
  yw[missing[missing >= a & missing <= b] - a + 1L] <- NA
  m <- length(yw)
  if (!length(starts)) types <- character()
  labels <- c(if (length(types)) paste(rep(types, each = length(starts)), starts),
              paste("AO", span))
  X <- vapply(labels, function(l) {
    part <- strsplit(l, " ", fixed = TRUE)[[1]]
    event_pattern(part[1], as.integer(part[2]) - a + 1L, m, ctl$tc.delta)
  }, numeric(m))
  X <- matrix(X, m)
  C <- ss_gls(yw, model, X)$cross
  penalty <- ctl$cutoff^2 * model$sigma2
  nstep <- length(labels) - length(span)
  pulses <- nstep + seq_along(span)
  # a temporary change pays for two events: its decaying shape imitates a
  # pair or a patch of additive outliers (the commoner event) to within
  # about one event's penalty, and it must explain more than they would
  extra <- ifelse(startsWith(labels[seq_len(nstep)], "TC"), penalty, 0)
  grow <- function(set) stepwise_pulses(C, set, pulses, penalty)
  best <- grow(integer())
  best$i <- NA_integer_
  # and a temporary change that needs additive outliers after its start
  # within the cluster to fit is a patch of outliers: each such pulse pays
  # once more
  start_at <- as.integer(sub("^[A-Z]+ ", "", labels[seq_len(nstep)]))
  steps <- lapply(seq_len(nstep), function(i) {
    h <- grow(i)
    h$score <- h$score + extra[i]
    if (extra[i] > 0) {
      inside <- span[setdiff(h$set, seq_len(nstep)) - nstep]
      h$score <- h$score + penalty * sum(inside > start_at[i])
    }
    h
  })
  for (i in seq_len(nstep)) if (steps[[i]]$score < best$score) best <- c(steps[[i]], i = i)
  # A level shift and a temporary change at one time differ by the change's
  # decay, which must earn its keep in a differenced model: its level
  # wanders anyway, and a decay that the series' own wandering could make
  # does not make a temporary change. So there a temporary change gives way
  # to the level shift at its time unless it fits better by one event's
  # penalty.
  if (!is.na(best$i) && differenced && all(c("LS", "TC") %in% types)) {
    part <- strsplit(labels[best$i], " ", fixed = TRUE)[[1]]
    if (part[1] == "TC") {
      j <- match(paste("LS", part[2]), labels)
      if (!is.na(j) && steps[[j]]$score - best$score < penalty) best <- c(steps[[j]], i = j)
    }
  }
  set <- best$set
  if (length(set)) set <- set[gls_identified(C[set + 1L, set + 1L, drop = FALSE])]
  pulses_kept <- span[setdiff(set, seq_len(nstep)) - nstep]
  if (is.na(best$i) || !best$i %in% set) return(list(pulses = pulses_kept, event = NULL))
  S <- C[set + 1L, set + 1L, drop = FALSE]
  V <- solve(S)
  coefs <- drop(V %*% C[set + 1L, 1L])
  j <- match(best$i, set)
  se <- sqrt(model$sigma2 * V[j, j])
  part <- strsplit(labels[best$i], " ", fixed = TRUE)[[1]]
  list(pulses = pulses_kept,
       event = data.frame(index = as.integer(part[2]), type = part[1], effect = coefs[j],
                          se = se, t = coefs[j] / se, stringsAsFactors = FALSE))
}

# Events found one cluster at a time can pile up where one explanation of
# the whole would do: a level shift and a reversing one two steps later, or
# a temporary change and an additive outlier next to it, cost as many
# events as the pair of additive outliers they stand for and fit no
# better. So each group of a level shift or temporary change and the events
# and values set aside within three steps of it is weighed again, on the
# window around it, against pulses over the group's span chosen as
# explain_cluster() chooses them, each step charged twice; the pulses
# replace the group when their score is no worse.
merge_events <- function(z, base, model, aside, events, W, ctl) {
  n <- length(z)
  pos <- sort(unique(c(events$index, aside)))
  groups <- split(pos, cumsum(c(1L, diff(pos) > 3L)))
  penalty <- ctl$cutoff^2 * model$sigma2
  for (g in groups) {
    mine <- which(events$index %in% g)
    if (!length(mine) || length(g) < 2L) next
    rest <- events[-mine, , drop = FALSE]
    y <- z - event_effects(rest, n, ctl$tc.delta)
    if (!is.null(base)) y <- y - base
    a <- max(1L, g[1] - W)
    b <- min(n, g[length(g)] + W)
    win <- a:b
    yw <- y[win]
    others <- setdiff(aside, g)
    yw[others[others >= a & others <= b] - a + 1L] <- NA
    m <- length(win)
    span <- g[1]:g[length(g)]
    span <- span[!is.na(yw[span - a + 1L])]
    ev <- events[mine, , drop = FALSE]
    cols <- c(lapply(seq_len(nrow(ev)), function(i) event_pattern(ev$type[i], ev$index[i] - a + 1L, m, ctl$tc.delta)),
              lapply(span, function(t) event_pattern("AO", t - a + 1L, m, ctl$tc.delta)))
    C <- ss_gls(yw, model, matrix(unlist(cols), m))$cross
    k <- nrow(ev)
    now <- c(seq_len(k), k + which(span %in% intersect(aside, g)))
    # each step here is charged twice: a shift that another event undoes
    # within three values is the stranger story
    current <- gls_rss(C, now) + penalty * (length(now) + k)
    best <- stepwise_pulses(C, integer(), k + seq_along(span), penalty)
    set <- best$set
    score <- best$score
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
  ok <- observed
  ok[aside] <- FALSE
  ok[seq_len(first - 1L)] <- FALSE
  after <- rev(cumsum(rev(ok)))
  before <- cumsum(ok) - ok
  if (nrow(events)) {
    short <- events$type == "LS" &
      (vapply(events$index, function(T) if (T < n) after[T + 1L] else 0L, 0) < ctl$ls.min |
         before[events$index] < ctl$ls.min)
    events <- events[!short, , drop = FALSE]
  }
  sigma <- sqrt(model$sigma2)
  repeat {
    X <- cbind(setup$X[, free, drop = FALSE], event_matrix(events, n, ctl$tc.delta))
    if (is.null(X) || !ncol(X)) break
    sol <- ss_gls_solve(ss_gls(y, model, X, level))
    k <- length(free)
    if (length(free)) beta[free] <- ifelse(is.na(sol$beta[seq_len(k)]), beta[free],
                                           sol$beta[seq_len(k)])
    if (!nrow(events)) break
    b <- sol$beta[k + seq_len(nrow(events))]
    se <- sigma * sqrt(diag(sol$V)[k + seq_len(nrow(events))])
    events$effect <- b
    events$se <- se
    events$t <- b / se
    # a temporary change needs its t statistic beyond sqrt(2) times the
    # cutoff, its two events' penalty (see explain_cluster())
    need <- ifelse(events$type == "TC", sqrt(2), 1) * ctl$cutoff
    weak <- which(is.na(events$t) | abs(events$t) < need)
    if (!length(weak)) break
    drop <- weak[which.min(ifelse(is.na(events$t[weak]), -1, abs(events$t[weak])))]
    events <- events[-drop, , drop = FALSE]
  }
  rownames(events) <- NULL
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
