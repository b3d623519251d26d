# The outlier model's cluster tests as they were written in R before they
# moved into native code (src/engine/outliers.cpp): the reference that the
# native round is compared against, decision by decision. Nothing in the
# package calls these; they run in an environment whose parent is the
# package's namespace, so that they use its helpers (event_pattern(),
# ss_gls(), gls_identified(), ...) as they did.
reference_outliers <- local({
  # The candidates explained, cluster by cluster (candidates at most two
  # apart), each on the window around it with its own values and their
  # neighbours observed and those of the other clusters missing: the additive
  # outliers it holds and, when one explains it better, a level shift or a
  # temporary change (explain_cluster()). A level shift needs ls.min observed
  # values before and after it outside the cluster (before it a level shift
  # is the mean, or the first values of a differenced series), and no new
  # event goes where one is already. Returns the new events and the values
  # set aside.
  explain_candidates_r <- function(y, model, candidates, end_aside, events, observed, W, ctl,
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
    # (one change from the original: an explanation replaces an earlier one
    # only when it scores lower by more than rounding, as the native code
    # has it; a step at T with a pulse at T is the fit of a step at T + 1
    # with that pulse, and the original's plain `<` picked between the two
    # by their last bits)
    for (i in seq_len(nstep)) {
      if (steps[[i]]$score < best$score - 1e-12 * abs(best$score)) best <- c(steps[[i]], i = i)
    }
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
        # a pair of outliers that masks itself, tried as one step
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

  # The pair of neighbouring pulses (consecutive columns of `free`) whose
  # joint addition to `set` lowers the residual sum of squares most.
  best_pulse_pair <- function(C, set, free) {
    free <- sort(free)
    at <- which(diff(free) == 1L)
    if (!length(at)) return(NULL)
    rss <- vapply(at, function(i) gls_fit(C, c(set, free[i], free[i + 1L]))$rss, 0)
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

  environment()
}, envir = new.env(parent = asNamespace("kelvo")))

# One round's cluster tests by the R transcription: explain_candidates()'s
# arguments, the same result.
explain_candidates_r <- function(...) reference_outliers$explain_candidates_r(...)

# A group's weighing (merge_events()) by the R transcription: the residual
# sum of squares of the columns `now` and the stepwise pulses with their
# score, as the native outlier_group returns them.
weigh_group_r <- function(C, now, pulses, penalty) {
  best <- reference_outliers$stepwise_pulses(C, integer(), pulses, penalty)
  list(rss = reference_outliers$gls_rss(C, now), set = best$set, score = best$score)
}
