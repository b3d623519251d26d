# Shared by the robust ARIMA benchmarks (bench-arima-diff.R,
# bench-arima-real.R, bench-arima-speed.R, bench-auto-arima.R): settings, a
# guarded fit, the reader of a fit's outlier table, simulation and
# contamination, and the held-out forecasting study on real series. bench/run.R
# runs only the bench-*.R files; each of them sources this one.
#
# Every script also runs on its own from the package directory, after `make
# install`:  KELVO_BENCH_CORES=4 Rscript bench/bench-arima-real.R
#
# A case of the real-series study can be rebuilt by hand from the series,
# setting and seed its tables print, to see where a fit loses:
#   source("bench/arima-study.R")
#   setups <- study_setups()
#   case <- study_case("wineind", "AO", seed = 3201, setups)
#   fit <- robust_arima(case$train, case$setup$order, case$setup$seasonal,
#                       include.mean = case$setup$mean != "none")
#   plot(fit); case$ao                  # the planted outliers

if (!"kelvo" %in% .packages()) {
  .libPaths(c(normalizePath(Sys.getenv("KELVO_LIB", ".rlib")), .libPaths()))
  suppressPackageStartupMessages(library(kelvo))
  options(width = 200)
}
if (!exists("format_time")) source("bench/common.R")

# The peers, the automatic orders and four of the series come from the
# forecast package. Loaded here, once, so that forked workers do not each
# load it (and each print its start-up messages).
have_forecast <- suppressMessages(requireNamespace("forecast", quietly = TRUE))
need_forecast <- function() {
  if (!have_forecast) stop("this benchmark needs the forecast package (Debian: r-cran-forecast)")
}

# ---------------------------------------------------------------------------
# Settings, guarded fits, formatting

# A positive whole number from the environment, or the default.
bench_count <- function(var, default) {
  v <- Sys.getenv(var, "")
  if (!nzchar(v)) return(as.integer(default))
  k <- suppressWarnings(as.integer(v))
  if (is.na(k) || k < 1L) stop(var, " must be a whole number of at least 1, not \"", v, "\"")
  k
}

bench_cores <- function() bench_count("KELVO_BENCH_CORES", 2L)

# mclapply over tasks that each set their own seed, so that the results do
# not depend on the number of workers. A task that errors is a fault of the
# benchmark (every fit inside it is guarded), so it stops the run.
par_map <- function(X, FUN, cores = bench_cores()) {
  out <- parallel::mclapply(X, FUN, mc.cores = cores, mc.set.seed = FALSE)
  bad <- vapply(out, function(r) is.null(r) || inherits(r, "try-error"), NA)
  if (any(bad)) {
    first <- out[[which(bad)[1]]]
    stop(sum(bad), " benchmark tasks failed; the first: ",
         if (is.null(first)) "no result (a worker died)" else conditionMessage(attr(first, "condition")))
  }
  out
}

# Evaluates one fit: its value, or the message of the error it raised, the
# messages of the warnings it gave (muffled, so that they do not pile up at
# the end of the run) and its elapsed seconds. Only errors and warnings are
# caught: an interrupt goes through, and so does a time limit that someone
# else set, which tryCatch(error =) would otherwise take for a failed fit.
guarded <- function(expr) {
  warned <- character()
  t0 <- proc.time()[["elapsed"]]
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) {
      if (grepl("reached (elapsed|CPU) time limit", conditionMessage(e))) stop(e)
      structure(list(message = conditionMessage(e)), class = "bench_error")
    }),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  seconds <- proc.time()[["elapsed"]] - t0
  failed <- inherits(value, "bench_error")
  list(value = if (!failed) value, error = if (failed) value$message else NA_character_,
       warnings = unique(warned), seconds = seconds)
}

# The events a kelvo fit reports, one row each: the position in the series
# and the type ("AO", "LS", "TC", or NA where the fit could not tell).
# Today's fits keep them in `fit$outliers` with `index` and `type` columns;
# this is the one place to change if that table changes.
outlier_events <- function(fit) {
  o <- fit$outliers
  if (is.null(o) || !NROW(o)) return(data.frame(index = integer(), type = character()))
  data.frame(index = as.integer(o$index), type = as.character(o$type),
             stringsAsFactors = FALSE)
}

verdict <- function(ok) ifelse(is.na(ok), "-", ifelse(ok, "met", "NOT met"))
fmt <- function(v, digits = 3) ifelse(is.na(v), "-", formatC(v, digits = digits, format = "f"))
pct <- function(v, digits = 1) ifelse(is.na(v), "-", paste0(formatC(100 * v, digits = digits, format = "f"), "%"))
geo_mean <- function(r) exp(mean(log(r)))

# A condition message with its numbers blanked, so that messages that differ
# only in counts or positions are counted together.
message_kind <- function(msg) gsub("[0-9]+(\\.[0-9]+)?", "#", msg)

# A one-line excerpt of a condition message, for tables.
excerpt <- function(msg, most = 70L) {
  msg <- gsub("[[:space:]]+", " ", msg)
  ifelse(nchar(msg) > most, paste0(substr(msg, 1L, most - 3L), "..."), msg)
}

# ---------------------------------------------------------------------------
# Simulated seasonal ARIMA series and contamination

# A design: orders as stats::arima takes them and the true coefficients
# (named as arima names them; ma with a plus sign), mean 0, innovation
# variance 1. The fits estimate a mean where they do by default (without
# differencing).
sarima_design <- function(label, order, seasonal = c(0, 0, 0), period = 1, coef) {
  list(label = label, order = as.integer(order), seasonal = as.integer(seasonal),
       period = as.integer(period), coef = coef)
}

# Product of two polynomials given by their coefficients from degree 0 up
# (convolve()'s FFT leaves rounding dust where the product has zeros).
poly_product <- function(a, b) zapsmall(stats::convolve(a, rev(b), type = "open"))

# The ARMA polynomials of a design with its seasonal factors multiplied in,
# in arima.sim's form: x[t] = sum ar[i] x[t-i] + e[t] + sum ma[j] e[t-j].
expanded_arma <- function(design) {
  cf <- design$coef
  pick <- function(prefix, k) if (k) unname(cf[paste0(prefix, seq_len(k))]) else numeric()
  s <- design$period
  seasonal_poly <- function(v, sign) {
    p <- numeric(s * length(v) + 1L)
    p[1] <- 1
    p[s * seq_along(v) + 1L] <- sign * v
    p
  }
  ar <- poly_product(c(1, -pick("ar", design$order[1])),
                     seasonal_poly(pick("sar", design$seasonal[1]), -1))
  ma <- poly_product(c(1, pick("ma", design$order[3])),
                     seasonal_poly(pick("sma", design$seasonal[3]), 1))
  list(ar = -ar[-1], ma = ma[-1])
}

# n values of the design's series: the ARMA part by arima.sim (with its own
# burn-in), integrated, and a further stretch dropped so that the series
# does not start from the fixed values that integration begins with. A ts
# of the design's period.
simulate_sarima <- function(design, n, burn = 100L) {
  arma <- expanded_arma(design)
  x <- as.vector(stats::arima.sim(list(ar = arma$ar, ma = arma$ma), n = n + burn))
  if (design$seasonal[2]) x <- stats::diffinv(x, lag = design$period, differences = design$seasonal[2])
  if (design$order[2]) x <- stats::diffinv(x, differences = design$order[2])
  stats::ts(utils::tail(x, n), frequency = design$period)
}

# The positions of k runs of `len` values inside lo..hi with at least `gap`
# untouched values between runs, every such layout equally likely (the
# free room is spread over the k + 1 spaces by stars and bars).
spaced_runs <- function(lo, hi, k, len, gap) {
  free <- (hi - lo + 1L) - k * len - (k - 1L) * gap
  if (free < 0L) stop(sprintf("no room for %d runs of %d in %d..%d", k, len, lo, hi))
  off <- sort(sample.int(free + k, k)) - seq_len(k)
  lo + off + (seq_len(k) - 1L) * (len + gap)
}

# y with contamination of one kind, sizes in units of `scale`:
#   "AO"       isolated additive outliers of ao_size, random signs, a share
#              `share` of the values, two clean values at least between them;
#   "pairs"    the same share in adjacent pairs, one sign per pair;
#   "patches"  the same share in runs of three, one sign per run;
#   "LS"       one level shift of ls_size, random sign, from a time drawn
#              from ls_times to the end of y.
# Outliers go at positions lo..hi, their number a share of n_share values.
# Returns the series with `ao` (the displaced positions) and `ls` (the first
# shifted position, or NA).
contaminate <- function(y, kind, scale, lo, hi, n_share = length(y), share = 0.05,
                        ao_size = 5, ls_size = 4, ls_times = integer()) {
  out <- list(y = y, ao = integer(), ls = NA_integer_)
  if (kind == "clean") return(out)
  if (kind == "LS") {
    at <- ls_times[sample.int(length(ls_times), 1L)]
    shifted <- at:length(y)
    y[shifted] <- y[shifted] + sample(c(-1, 1), 1L) * ls_size * scale
    out$y <- y
    out$ls <- at
    return(out)
  }
  len <- switch(kind, AO = 1L, pairs = 2L, patches = 3L,
                stop("unknown contamination ", kind))
  k <- max(1L, round(share * n_share / len))
  starts <- spaced_runs(lo, hi, k, len, gap = 2L)
  signs <- sample(c(-1, 1), k, replace = TRUE)
  at <- as.vector(outer(0:(len - 1L), starts, "+"))
  y[at] <- y[at] + rep(signs, each = len) * ao_size * scale
  out$y <- y
  out$ao <- sort(at)
  out
}

# The values the differencing of a model uses up: a diffuse start cannot
# check an outlier among them against anything before it.
values_lost <- function(order, seasonal, period) {
  as.integer(order[2] + if (seasonal[2] > 0L) seasonal[2] * period else 0L)
}

# ---------------------------------------------------------------------------
# The real-series study
#
# Each series is cut into a training part and a held-out end: two seasons
# (24 months, 8 quarters) for seasonal series; for annual and other series
# without a season, 10 values (ten years; two five-day weeks for the daily
# business series), or a fifth of the series if that is fewer. The model is
# fixed once per series: the orders, and mean or drift, that
# forecast::auto.arima (its defaults) chooses on the clean training part; the
# same for every contender and every contamination, so that the study
# compares estimation, not order choice. Contamination goes into the training
# part, in units of the robust innovation sd (the MAD of the residuals of
# that auto.arima fit, after the values the differencing uses up):
#   AO       isolated additive outliers of 5, 5% of the training values;
#   patches  runs of three additive outliers of 5, one sign per run, 5%;
#   LS       one level shift of 4 at a time drawn from 20% to 90% of the
#            training part; it lasts into the held-out values, which the
#            forecasts should then carry.
# Outliers go anywhere after the values the differencing uses up.
# Forecast error is the RMSE over the held-out values, on the scale the
# series is listed in (log for the series named "log ...").

study_series <- function() {
  dax <- log(as.vector(EuStockMarkets[, "DAX"]))
  list(
    # monthly
    "log AirPassengers" = list(y = log(AirPassengers), kind = "monthly"),
    "USAccDeaths" = list(y = USAccDeaths, kind = "monthly"),
    "wineind" = list(y = forecast::wineind, kind = "monthly"),
    "log gas" = list(y = log(forecast::gas), kind = "monthly"),
    "nottem" = list(y = nottem, kind = "monthly"),
    "co2" = list(y = co2, kind = "monthly"),
    "UKDriverDeaths" = list(y = UKDriverDeaths, kind = "monthly"),
    "ldeaths" = list(y = ldeaths, kind = "monthly"),
    # quarterly
    "log UKgas" = list(y = log(UKgas), kind = "quarterly"),
    "log JohnsonJohnson" = list(y = log(JohnsonJohnson), kind = "quarterly"),
    "austres" = list(y = austres, kind = "quarterly"),
    "woolyrnq" = list(y = forecast::woolyrnq, kind = "quarterly"),
    "presidents" = list(y = presidents, kind = "quarterly, NA"),
    # annual and decennial
    "Nile" = list(y = Nile, kind = "annual"),
    "LakeHuron" = list(y = LakeHuron, kind = "annual"),
    "log lynx" = list(y = log(lynx), kind = "annual"),
    "sunspot.year" = list(y = sunspot.year, kind = "annual"),
    "nhtemp" = list(y = nhtemp, kind = "annual"),
    "log airmiles" = list(y = log(airmiles), kind = "annual"),
    "log uspop" = list(y = log(uspop), kind = "decennial"),
    # daily and other series without a season
    "gold" = list(y = forecast::gold, kind = "daily, NA"),
    "log DAX" = list(y = stats::ts(dax), kind = "daily"),
    "BJsales" = list(y = BJsales, kind = "no season"),
    "WWWusage" = list(y = WWWusage, kind = "by minute")
  )
}

holdout_length <- function(y) {
  f <- stats::frequency(y)
  if (f > 1) 2L * as.integer(f) else min(10L, length(y) %/% 5L)
}

split_series <- function(y) {
  h <- holdout_length(y)
  n <- length(y) - h
  list(train = stats::window(y, end = stats::time(y)[n]),
       test = as.vector(y)[n + seq_len(h)], h = h)
}

# The model of one series, fixed on its clean training part.
choose_setup <- function(train) {
  fit <- forecast::auto.arima(train)
  o <- forecast::arimaorder(fit)
  nm <- names(stats::coef(fit))
  seasonal <- if (length(o) >= 6L) as.integer(o[4:6]) else c(0L, 0L, 0L)
  # without a seasonal part the period is left to its default, as a user
  # leaves it
  period <- if (any(seasonal > 0L)) as.integer(stats::frequency(train)) else NA_integer_
  lost <- values_lost(o[1:3], seasonal, period)
  res <- as.vector(stats::residuals(fit))
  if (lost > 0L) res <- res[-seq_len(lost)]
  list(order = unname(o[1:3]), seasonal = list(order = seasonal, period = period),
       mean = if ("drift" %in% nm) "drift" else if ("intercept" %in% nm) "mean" else "none",
       scale = stats::mad(res, na.rm = TRUE), lost = lost)
}

setup_label <- function(setup) {
  o <- setup$order
  s <- setup$seasonal
  lab <- sprintf("(%d,%d,%d)", o[1], o[2], o[3])
  if (any(s$order > 0L)) lab <- sprintf("%s(%d,%d,%d)[%d]", lab, s$order[1], s$order[2], s$order[3], s$period)
  switch(setup$mean, drift = paste(lab, "drift"), mean = paste(lab, "mean"), lab)
}

# The fixed models of every series, fitted in parallel.
study_setups <- function(series = study_series()) {
  setups <- par_map(names(series), function(nm) choose_setup(split_series(series[[nm]]$y)$train))
  stats::setNames(setups, names(series))
}

study_settings <- c("clean", "AO", "patches", "LS")

# One case: the training part with its contamination, the held-out values
# (shifted too when a level shift lasts into them) and the fixed model.
study_case <- function(name, setting, seed, setups, series = study_series()) {
  y <- series[[name]]$y
  setup <- setups[[name]]
  h <- holdout_length(y)
  n <- length(y) - h
  set.seed(seed)
  lo <- max(2L, setup$lost + 1L)
  planted <- contaminate(as.vector(y), setting, setup$scale, lo = lo, hi = n, n_share = n,
                         ls_times = seq(max(lo, round(0.2 * n)), round(0.9 * n)))
  full <- stats::ts(planted$y, start = stats::start(y), frequency = stats::frequency(y))
  list(name = name, setting = setting, seed = seed, setup = setup, h = h,
       train = stats::window(full, end = stats::time(full)[n]),
       test = planted$y[n + seq_len(h)], ao = planted$ao, ls = planted$ls)
}

# The contenders of the study forecast from a training series under the
# fixed model: each returns the point forecasts and their standard errors.
kelvo_forecast <- function(train, setup, h) {
  fit <- robust_arima(train, setup$order, seasonal = setup$seasonal,
                      include.mean = setup$mean != "none")
  p <- predict(fit, n.ahead = h)
  list(pred = as.vector(p$pred), se = as.vector(p$se))
}

# The classical peer as an experienced user runs it: stats::arima with its
# default method, and when that fails (the CSS start of a contaminated
# series is often outside the stationary region) once more by exact
# likelihood alone. The retry is announced by a warning, so that it shows
# in the warning counts. The arguments go into the call as values:
# predict.Arima evaluates the call's `xreg` again, in its caller's frame.
classical_arima <- function(y, order, seasonal, ...) {
  fit_by <- function(method) {
    do.call(stats::arima, list(y, order, seasonal = seasonal, method = method, ...))
  }
  tryCatch(fit_by("CSS-ML"), error = function(e) {
    if (grepl("reached (elapsed|CPU) time limit", conditionMessage(e))) stop(e)
    fit <- fit_by("ML")
    warning("refitted by ML after: ", conditionMessage(e), call. = FALSE)
    fit
  })
}

# stats::arima takes a drift as a regressor on time, as forecast::Arima does.
arima_forecast <- function(train, setup, h) {
  n <- length(train)
  drift <- setup$mean == "drift"
  fit <- classical_arima(train, setup$order, setup$seasonal, include.mean = setup$mean == "mean",
                         xreg = if (drift) cbind(drift = seq_len(n)))
  p <- stats::predict(fit, n.ahead = h, newxreg = if (drift) cbind(drift = n + seq_len(h)))
  list(pred = as.vector(p$pred), se = as.vector(p$se))
}

tsclean_forecast <- function(train, setup, h) arima_forecast(forecast::tsclean(train), setup, h)

# What the contamination leaves to be known: arima told the truth, with the
# planted additive outliers missing and a planted level shift a step
# regressor (its time known, its size estimated). Not a contender: a
# yardstick for the worst cases, which tells a forecast lost to the data
# (a real turn after the training part that an outlier happened to
# anticipate, a patch the model cannot tell from the season) from one lost
# by the fit.
truth_forecast <- function(case) {
  y <- case$train
  y[case$ao] <- NA
  n <- length(y)
  h <- case$h
  setup <- case$setup
  drift <- setup$mean == "drift"
  step <- !is.na(case$ls) && case$ls <= n
  cols <- function(t) {
    X <- cbind(drift = if (drift) t, step = if (step) as.double(t >= case$ls))
    if (is.null(X) || !ncol(X)) NULL else X
  }
  fit <- classical_arima(y, setup$order, setup$seasonal, include.mean = setup$mean == "mean",
                         xreg = cols(seq_len(n)))
  as.vector(stats::predict(fit, n.ahead = h, newxreg = cols(n + seq_len(h)))$pred)
}

study_contenders <- list(kelvo = kelvo_forecast, arima = arima_forecast,
                         "tsclean+arima" = tsclean_forecast)

# The score of a failed fit: the seasonal naive forecast (the last season
# repeated; the last value without a season; missing values carried
# forward), which needs no fit, so that a failure is neither hidden nor
# lent a peer's forecast. Failures are also counted and listed.
seasonal_naive <- function(train, h) {
  y <- as.vector(train)
  for (i in seq_along(y)[-1]) if (is.na(y[i])) y[i] <- y[i - 1L]
  f <- max(1L, as.integer(stats::frequency(train)))
  rep_len(utils::tail(y, f), h)
}

# Every contender on one case: forecast RMSE over the held-out values, how
# many of them the 95% interval covers, warnings and errors.
score_case <- function(case, contenders) {
  z <- stats::qnorm(0.975)
  ok_test <- !is.na(case$test)
  rows <- lapply(names(contenders), function(cn) {
    g <- guarded(contenders[[cn]](case$train, case$setup, case$h))
    failed <- !is.na(g$error)
    if (!failed && (length(g$value$pred) != case$h || anyNA(g$value$pred))) {
      g$error <- "forecasts missing or of the wrong length"
      failed <- TRUE
    }
    pred <- if (failed) seasonal_naive(case$train, case$h) else g$value$pred
    se <- if (!failed) g$value$se
    err <- (pred - case$test)[ok_test]
    data.frame(series = case$name, setting = case$setting, seed = case$seed,
               contender = cn, rmse = sqrt(mean(err^2)),
               covered = if (length(se) == case$h) sum(abs(err) <= z * se[ok_test]) else NA_integer_,
               scored = sum(ok_test), failed = failed, error = g$error,
               warned = length(g$warnings) > 0L,
               warning = if (length(g$warnings)) paste(g$warnings, collapse = " | ") else NA_character_,
               seconds = g$seconds, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# The whole study: every series, one clean case and `seeds` contaminated
# cases per setting; one row per case and contender.
run_study <- function(contenders, seeds, setups, settings = study_settings) {
  # the seeds below are unique while there are fewer than 100 per setting
  if (seeds > 99L) stop("the study takes at most 99 contaminated cases per series and setting")
  series <- study_series()
  tasks <- list()
  for (i in seq_along(series)) for (j in seq_along(settings)) {
    for (k in if (settings[j] == "clean") 1L else seq_len(seeds)) {
      tasks[[length(tasks) + 1L]] <- list(name = names(series)[i], setting = settings[j],
                                          seed = 1000L * i + 100L * j + k)
    }
  }
  # the slow series first, so that the workers finish together
  cost <- vapply(tasks, function(t) length(series[[t$name]]$y) *
                   (1 + stats::frequency(series[[t$name]]$y)), 0)
  tasks <- tasks[order(-cost)]
  rows <- par_map(tasks, function(t) {
    case <- study_case(t$name, t$setting, t$seed, setups, series)
    score_case(case, contenders)
  })
  out <- do.call(rbind, rows)
  out$setting <- factor(out$setting, levels = settings)
  out[order(match(out$series, names(series)), out$setting, out$seed, out$contender), ]
}

# The rows of one contender, in the same order for every contender.
contender_rows <- function(res, cn) res[res$contender == cn, ]

# The failed fits of a study, one row per series, contender and kind of
# error, with the cases it took.
failure_table <- function(res) {
  f <- res[res$failed, ]
  if (!nrow(f)) return(NULL)
  key <- paste(f$series, f$contender, message_kind(f$error), sep = "\r")
  rows <- lapply(split(seq_len(nrow(f)), factor(key, levels = unique(key))), function(i) {
    cases <- paste(f$setting[i], f$seed[i])
    data.frame(series = f$series[i[1]], contender = f$contender[i[1]], fits = length(i),
               cases = excerpt(paste(cases, collapse = ", "), 40L),
               error = excerpt(f$error[i[1]], 90L), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}
