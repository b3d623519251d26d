# The outlier model's cluster tests in native code against their R
# transcription (helper-outliers-reference.R): one round's explanations of a
# table of clusters, from series with known events, under stationary,
# differenced and seasonal models. Events, types and the values set aside
# must be the same; effects, standard errors and t statistics equal to
# rounding (the solves differ: Cholesky's against LU's).

outlier_round_cases <- function() {
  set.seed(20261226)
  ar2 <- kelvo:::ss_model(c(1, -0.5))
  arma <- kelvo:::ss_model(0.5, 0.4)
  ima <- kelvo:::ss_model(theta = -0.4, delta = 1)
  airline <- kelvo:::ss_model(theta = c(-0.4, rep(0, 10), -0.6, 0.24),
                              delta = c(1, rep(0, 10), 1, -1))
  sim <- function(model, n) {
    e <- rnorm(n + 100)
    x <- stats::filter(e, c(1, model$theta), sides = 1)
    x[is.na(x)] <- 0
    if (length(model$phi)) x <- stats::filter(x, model$phi, "recursive")
    x <- as.vector(x)[-(1:100)]
    if (length(model$delta)) x <- as.vector(stats::filter(x, model$delta, "recursive"))
    x
  }
  add <- function(y, at, size) { y[at] <- y[at] + size; y }
  step <- function(y, T, size) { y[T:length(y)] <- y[T:length(y)] + size; y }
  decay <- function(y, T, size) {
    y[T:length(y)] <- y[T:length(y)] + size * 0.7^(0:(length(y) - T))
    y
  }
  n <- 240L
  list(
    list(name = "single AO, AR(2)", model = ar2, y = add(sim(ar2, n), 100, 6),
         candidates = c(100L, 101L), truth = list(aside = 100L)),
    list(name = "pair and patch, ARMA(1,1)", model = arma,
         y = add(add(sim(arma, n), 60:61, c(6, -6)), 150:152, 5),
         candidates = c(60L, 61L, 62L, 150L, 151L, 152L, 153L)),
    list(name = "level shift, ARMA(1,1)", model = arma, y = step(sim(arma, n), 120, 6),
         candidates = 120:122, truth = list(type = "LS", index = 120L)),
    list(name = "temporary change, AR(2)", model = ar2, y = decay(sim(ar2, n), 90, 9),
         candidates = 90:93, truth = list(type = "TC", index = 90L)),
    list(name = "level shift, differenced", model = ima, y = step(sim(ima, n), 130, 5),
         candidates = c(130L, 131L)),
    list(name = "temporary change or shift, differenced", model = ima,
         y = decay(sim(ima, n), 80, 8), candidates = 80:82),
    list(name = "seasonal model", model = airline,
         y = step(add(sim(airline, n), 70, -6), 160, 5), candidates = c(70L, 71L, 160L, 161L)),
    list(name = "missing values in the window", model = arma,
         y = replace(add(sim(arma, n), 100:101, 6), c(95L, 99L, 104L), NA),
         candidates = c(100L, 101L, 102L)),
    list(name = "clusters at the start and the end", model = ar2,
         y = add(sim(ar2, n), c(2L, 3L, 238L, 239L), c(6, 6, -6, 7)),
         candidates = c(2L, 3L, 238L, 239L, 240L)),
    list(name = "a long cluster split at 8", model = arma,
         y = add(sim(arma, n), 100:113, rep(c(6, -5), 7)), candidates = 100:113),
    list(name = "an event already at a candidate, end values aside", model = arma,
         y = step(sim(arma, n), 120, 6), candidates = c(120L, 121L, 200L),
         events = data.frame(index = 120L, type = "LS", effect = 6, se = 1, t = 6),
         end_aside = 239:240),
    list(name = "temporary changes tried first, level shifts only", model = ar2,
         y = decay(sim(ar2, n), 90, 9), candidates = 90:93, types = c("TC", "LS")),
    list(name = "level shifts only", model = ima, y = step(sim(ima, n), 130, 5),
         candidates = c(130L, 131L), types = c("AO", "LS")),
    list(name = "additive outliers only", model = ar2, y = decay(sim(ar2, n), 90, 9),
         candidates = 90:93, types = "AO")
  )
}

test_that("one round of cluster tests matches its R transcription", {
  for (case in outlier_round_cases()) {
    ctl <- kelvo::outlier_control(types = if (is.null(case$types)) c("AO", "LS", "TC") else case$types,
                                  cutoff = 3)
    observed <- !is.na(case$y)
    first <- kelvo:::first_usable(observed, length(case$model$delta))
    events <- if (is.null(case$events)) kelvo:::empty_events() else case$events
    end_aside <- if (is.null(case$end_aside)) integer() else case$end_aside
    args <- list(case$y, case$model, case$candidates, end_aside, events, observed, 40L, ctl,
                 first)
    native <- do.call(kelvo:::explain_candidates, args)
    reference <- do.call(explain_candidates_r, args)
    info <- case$name
    expect_identical(native$aside, as.integer(reference$aside), info = info)
    expect_identical(native$events$index, as.integer(reference$events$index), info = info)
    expect_identical(native$events$type, reference$events$type, info = info)
    expect_equal(native$events[c("effect", "se", "t")], reference$events[c("effect", "se", "t")],
                 tolerance = 1e-10, info = info)
    if (!is.null(case$truth$aside)) expect_identical(native$aside, case$truth$aside, info = info)
    if (!is.null(case$truth$type)) {
      expect_identical(native$events$type, case$truth$type, info = info)
      expect_identical(native$events$index, case$truth$index, info = info)
    }
  }
})

test_that("a round without candidates finds nothing", {
  y <- rnorm(50)
  ctl <- kelvo::outlier_control(cutoff = 3)
  out <- kelvo:::explain_candidates(y, kelvo:::ss_model(0.5), integer(), integer(),
                                    kelvo:::empty_events(), !is.na(y), 30L, ctl, 1L)
  expect_identical(nrow(out$events), 0L)
  expect_identical(out$aside, integer())
})

test_that("a group's weighing matches its R transcription", {
  set.seed(5)
  model <- kelvo:::ss_model(0.6, 0.3)
  n <- 120L
  y <- as.vector(stats::arima.sim(list(ar = 0.6, ma = 0.3), n))
  # a level shift undone two steps later, beside an additive outlier: the
  # pair of outliers it stands for, and columns that repeat each other
  y[60:61] <- y[60:61] + 6
  y[63] <- y[63] - 5
  y[90] <- NA
  pattern <- function(type, T) kelvo:::event_pattern(type, T, n, 0.7)
  X <- cbind(pattern("LS", 60), pattern("LS", 62), pattern("TC", 63),
             vapply(58:64, function(t) pattern("AO", t), numeric(n)),
             pattern("AO", 60))
  C <- kelvo:::ss_gls(y, model, X)$cross
  cases <- list(list(now = 1:2, pulses = 4:10), list(now = c(1:3, 9L), pulses = 4:11),
                list(now = integer(), pulses = 4:10), list(now = 1:3, pulses = integer()))
  for (cs in cases) for (penalty in c(1, 9, 100)) {
    native <- .Call(kelvo:::C_outlier_group$address, C, cs$now, cs$pulses, penalty)
    reference <- weigh_group_r(C, cs$now, cs$pulses, penalty)
    info <- paste(deparse(cs), penalty)
    expect_identical(native$set, as.integer(reference$set), info = info)
    expect_equal(native[c("rss", "score")], reference[c("rss", "score")], tolerance = 1e-10,
                 info = info)
  }
})

test_that("a round given the memo of another keeps the tests that read the same and redoes the rest", {
  # every case's round, then again after a change in one cluster's window,
  # in its candidates or in the events: with the first round's memo the
  # results must be those of the round made afresh, to the bit
  for (case in outlier_round_cases()[c(2, 7, 9, 10)]) {
    ctl <- kelvo::outlier_control(cutoff = 3)
    observed <- !is.na(case$y)
    first <- kelvo:::first_usable(observed, length(case$model$delta))
    round <- function(y, candidates, events = kelvo:::empty_events(), memo = NULL) {
      kelvo:::explain_candidates(y, case$model, candidates, integer(), events, observed, 40L,
                                 ctl, first, memo)
    }
    base <- round(case$y, case$candidates)
    n_clusters <- length(base$memo$npulses)
    same <- round(case$y, case$candidates, memo = base$memo)
    expect_identical(same[c("events", "aside")], base[c("events", "aside")], info = case$name)
    expect_identical(same$reused, n_clusters, info = case$name)
    last <- case$candidates[length(case$candidates)]
    changes <- list(
      moved = list(y = replace(case$y, last, case$y[last] + 0.5), candidates = case$candidates),
      fewer = list(y = case$y, candidates = case$candidates[-length(case$candidates)]),
      event = list(y = case$y, candidates = case$candidates,
                   events = kelvo:::event_table(last, "LS", 1, 1, 1)))
    for (nm in names(changes)) {
      ch <- changes[[nm]]
      ev <- if (is.null(ch$events)) kelvo:::empty_events() else ch$events
      fresh <- round(ch$y, ch$candidates, ev)
      kept <- round(ch$y, ch$candidates, ev, memo = base$memo)
      info <- paste(case$name, nm)
      expect_identical(kept[c("events", "aside", "memo")], fresh[c("events", "aside", "memo")],
                       info = info)
      expect_lt(kept$reused, n_clusters)
    }
    # a memo made under another model is not used
    other <- case$model
    other$sigma2 <- 2
    fresh <- kelvo:::explain_candidates(case$y, other, case$candidates, integer(),
                                        kelvo:::empty_events(), observed, 40L, ctl, first)
    kept <- kelvo:::explain_candidates(case$y, other, case$candidates, integer(),
                                       kelvo:::empty_events(), observed, 40L, ctl, first,
                                       base$memo)
    expect_identical(kept[c("events", "aside", "memo")], fresh[c("events", "aside", "memo")],
                     info = case$name)
    expect_identical(kept$reused, 0L, info = case$name)
  }
})
