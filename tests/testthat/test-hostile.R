# Every exported function, and the methods on every result, under hostile
# and extreme input: one row per input class and argument. A row holds
# when the call does not crash or hang, gives no message of R's internals,
# refuses what it must in the user's own call naming the argument, and
# gives finite numbers wherever a finite answer exists (see
# helper-hostile.R). Calls that size an allocation from a huge argument run
# in a child R process with a memory limit and a timeout.
#
# A row whose function is being rebuilt elsewhere and fails today carries
# the reason in `pending`, which skips it.

base_series <- sin(1:60 * 1.7) + rep(0:1, each = 30) * 2
has_zoo <- requireNamespace("zoo", quietly = TRUE)
has_xts <- requireNamespace("xts", quietly = TRUE)

# Series arguments: each value with the class of input it stands for.
series_catalogue <- function() {
  b <- base_series
  days <- as.Date("2020-01-01") + 0:59
  out <- list(
    "character" = list(as.character(b), "type"),
    "factor" = list(factor(round(b)), "type"),
    "logical" = list(b > 1, "type"),
    "complex" = list(complex(real = b), "type"),
    "list" = list(as.list(b), "list"),
    "NULL" = list(NULL, "type"),
    "function" = list(mean, "type"),
    "Date" = list(days, "type"),
    "POSIXct" = list(as.POSIXct("2020-01-01", tz = "UTC") + 3600 * 0:59, "type"),
    "difftime" = list(as.difftime(b, units = "days"), "type"),
    "all-NA logical" = list(rep(NA, 60), "type"),
    "two-column matrix" = list(cbind(a = b, b = rev(b)), "many"),
    "data frame" = list(data.frame(a = b, b = rev(b)), "many"),
    "two-column ts" = list(ts(cbind(a = b, b = rev(b)), frequency = 4), "many"),
    "one-column matrix" = list(cbind(a = b), "column"),
    "one-column data frame" = list(data.frame(a = b), "column"),
    "length 0" = list(numeric(), "len"),
    "length 1" = list(1.5, "len"),
    "length 2" = list(c(1.5, -0.5), "len"),
    "length 3" = list(c(1.5, -0.5, 0.25), "len"),
    "NA" = list(replace(b, 10, NA), "na"),
    "NaN" = list(replace(b, 10, NaN), "na"),
    "all NA" = list(rep(NA_real_, 60), "allna"),
    "Inf" = list(replace(b, 10, Inf), "inf"),
    "-Inf first" = list(replace(b, 1, -Inf), "inf"),
    "all Inf" = list(rep(Inf, 60), "allinf"),
    "huge (1e300)" = list(b * 1e300, "scale"),
    "near the largest double" = list(b / max(abs(b)) * .Machine$double.xmax, "top"),
    "tiny (1e-310)" = list(b * 1e-310, "scale"),
    "denormal (1e-320)" = list(b * 1e-320, "scale"),
    "one huge value" = list(replace(b, 30, 1e300), "scale"),
    "constant" = list(rep(2.5, 60), "flat"),
    "mostly constant" = list(replace(rep(2.5, 60), c(7, 40), c(3, 1)), "flat"),
    "two values" = list(rep(c(0, 1), 30), "flat"),
    "integer" = list(as.integer(round(b * 10)), "plain"),
    "integers at the largest" = list(rep(c(.Machine$integer.max, -.Machine$integer.max), 30), "plain"),
    "named vector" = list(stats::setNames(b, paste0("t", 1:60)), "plain"),
    "monthly ts" = list(ts(b, start = 2000, frequency = 12), "plain"),
    "ts of frequency 0.5" = list(ts(b, frequency = 0.5), "plain"))
  if (has_zoo) {
    out <- c(out, list(
      "zoo by Date" = list(zoo::zoo(b, days), "plain"),
      "irregular zoo" = list(zoo::zoo(b, cumsum(rep(c(1, 2.5, 0.5), 20))), "plain"),
      "zoo by POSIXct" = list(zoo::zoo(b, as.POSIXct("2020-03-28", tz = "Europe/Berlin") + 3600 * 0:59), "plain"),
      "two-column zoo" = list(zoo::zoo(cbind(a = b, b = rev(b)), days), "many")))
  }
  if (has_xts) {
    out <- c(out, list("one-column xts" = list(xts::xts(b, days), "plain")))
  }
  out
}

# Scalar arguments.
scalar_catalogue <- list(
  "character" = "1", "logical" = TRUE, "factor" = factor("2"), "list" = list(2),
  "function" = sum, "NULL" = NULL, "Date" = as.Date("2020-01-02"),
  "POSIXct" = as.POSIXct("2020-01-01 00:00:02", tz = "UTC"),
  "difftime" = as.difftime(2, units = "days"), "complex" = 2 + 0i,
  "data frame" = data.frame(a = 2), "1x2 matrix" = matrix(2:3, 1),
  "length 0" = numeric(), "length 2" = c(2, 3), "NA" = NA, "NA_real_" = NA_real_,
  "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf, "negative" = -1, "zero" = 0,
  "tiny (1e-300)" = 1e-300, "denormal" = 5e-324, "half" = 0.5, "2.5" = 2.5,
  "1e300" = 1e300, "2^31" = 2^31, "integer max" = .Machine$integer.max,
  "1e9" = 1e9, "1e18" = 1e18, "2L" = 2L, "1x1 matrix" = matrix(2))

sizes <- c("2^31", "integer max", "1e9", "1e18", "1e300")

# An argument that takes a single number in [lower, upper] (open ends as
# `open` says), a whole one when `whole`; NULL and NA as `null`, `na` say;
# the inputs labelled in `either` may be refused or taken.
number_arg <- function(lower = -Inf, upper = Inf, open = c(FALSE, FALSE), whole = FALSE,
                       null = FALSE, na = FALSE, ok = "finite", either = character(), ...) {
  valid <- function(v) {
    if (is.null(v)) return(null)
    if (na && is.atomic(v) && length(v) == 1L && is.na(v) && !is.character(v)) return(TRUE)
    if (!(is.double(v) || is.integer(v)) || is.factor(v) || inherits(v, c("Date", "POSIXt", "difftime")) ||
        length(v) != 1L) return(FALSE)
    if (is.na(v)) return(na)
    lo <- if (open[1]) v > lower else v >= lower
    hi <- if (open[2]) v < upper else v <= upper
    lo && hi && (!whole || (is.finite(v) && v == round(v)))
  }
  list(kind = "number", valid = valid, ok = ok, either = either, ...)
}
choice_arg <- function(choices, ...) list(kind = "choice", choices = choices, ...)
flag_arg <- function(default = FALSE, ...) list(kind = "flag", default = default, ...)
# A series argument, whose profile says what each class of input of the
# catalogue must give: `min` the fewest values, `short` what the lengths
# from `min` to 3 give; `na`, `allna`, `inf`, `allinf`, `top` (data near the
# largest double), `flat` (constant series), `many` (several columns),
# `column` (one column of a matrix or data frame) and `list` give the
# expectation of their class, and `labels` that of single inputs.
series_arg <- function(...) list(kind = "series", profile = list(...))
# Values given one by one: list(label = list(value, expectation)).
custom_arg <- function(values, ...) list(kind = "custom", values = values, ...)

# The rows of one argument: label, value, expectation.
argument_rows <- function(entry) {
  switch(entry$kind,
    number = Map(function(v, label) {
      list(v, if (label %in% entry$either) "either" else if (entry$valid(v)) entry$ok else "error")
    }, scalar_catalogue, names(scalar_catalogue)),
    flag = list("NA" = list(NA, "error"), "character" = list("TRUE", "error"),
                "number" = list(1, "error"), "length 2" = list(c(TRUE, FALSE), "error"),
                "length 0" = list(logical(), "error"), "NULL" = list(NULL, "error"),
                "not the default" = list(!entry$default, "finite")),
    choice = {
      ch <- entry$choices
      short <- substr(ch[1], 1, 2)
      c(list("misspelt" = list(paste0(ch[1], "x"), "error"),
             "wrong case" = list(if (toupper(ch[1]) == ch[1]) tolower(ch[1]) else toupper(ch[1]), "error"),
             "empty" = list("", "error"), "NA" = list(NA_character_, "error"),
             "two of them" = list(rev(ch[1:2]), "error"), "number" = list(1, "error"),
             "NULL" = list(NULL, "error"),
             "abbreviated" = list(short, if (sum(startsWith(ch, short)) == 1L) "finite" else "error")),
        stats::setNames(lapply(ch[-1], function(v) list(v, "finite")), ch[-1]))
    },
    series = {
      p <- utils::modifyList(list(min = 1, na = "error", inf = "finite", many = "error", list = "error",
                                  column = "error", top = "finite", flat = "finite",
                                  short = "error"), entry$profile)
      p$allna <- if (is.null(p$allna)) p$na else p$allna
      p$allinf <- if (is.null(p$allinf)) p$inf else p$allinf
      out <- lapply(series_catalogue(), function(item) {
        v <- item[[1]]
        class <- item[[2]]
        expect <- switch(class, type = "error", scale = "finite", plain = "finite",
                         len = if (length(v) < p$min) "error" else p$short, p[[class]])
        list(v, expect)
      })
      for (label in names(p$labels)) out[[label]][[2]] <- p$labels[[label]]
      out
    },
    custom = entry$values)
}

# Each function: the arguments of a valid call, and what each argument
# takes. `with` adds arguments for that argument's rows (the bandwidth is
# tried with dependence = "hac"); `child` runs the rows of the sizes in a
# child process; `probability` asks the result to lie in [0, 1].
b <- base_series
fitter <- function(s) robust_arima(s, c(1, 0, 0))
# A series in units near the largest double has an innovation variance, the
# square of its scale, beyond the doubles: the fit warns and gives Inf.
sigma2_overflows <- list("huge (1e300)" = "value", "near the largest double" = "value")
# The outlier model's settings, as robust_arima and robust_ar take them.
outliers_arg <- custom_arg(list(
  "its control" = list(outlier_control(ls.min = 10), "finite"),
  "some settings" = list(list(ls.min = 10, types = "AO"), "finite"),
  "unknown entry" = list(list(foo = 1), "error"), "not a list" = list(3, "error"),
  "unnamed list" = list(list(3), "error"), "bad types" = list(list(types = "XX"), "error"),
  "bad ls.min" = list(list(ls.min = 0), "error")))
hostile_arguments <- list(
  outlier_control = list(base = list(), args = list(
    types = custom_arg(list(
      "AO only" = list("AO", "finite"), "two" = list(c("LS", "TC"), "finite"),
      "NULL" = list(NULL, "finite"), "unknown" = list("XX", "error"),
      "NA" = list(NA_character_, "error"), "number" = list(1, "error"),
      "empty" = list(character(), "error"))),
    cutoff = number_arg(lower = 0, open = c(TRUE, TRUE), null = TRUE),
    ls.min = number_arg(lower = 1, upper = 1e6, whole = TRUE, null = TRUE),
    end.cutoff = number_arg(lower = 0, open = c(TRUE, FALSE), null = TRUE, ok = "value"),
    tc.delta = number_arg(lower = 0, upper = 1, open = c(TRUE, TRUE), null = TRUE),
    maxit = number_arg(lower = 1, upper = 100, whole = TRUE, null = TRUE))),
  change_test = list(base = list(x = b), args = list(
    x = series_arg(min = 4, short = "finite"),
    method = choice_arg(c("wilcoxon", "hodges-lehmann")),
    alternative = choice_arg(c("two.sided", "greater", "less")),
    dependence = choice_arg(c("ar1", "none", "hac")),
    bandwidth = number_arg(lower = 1, null = TRUE, with = list(dependence = "hac")),
    season = number_arg(lower = 1, upper = 30, whole = TRUE, null = TRUE),
    exact = flag_arg(),
    B = number_arg(lower = 1, upper = 1e7, whole = TRUE, child = TRUE,
                   with = list(exact = TRUE, dependence = "none")),
    conf.level = number_arg(0, 1, open = c(TRUE, TRUE)))),
  change_points = list(base = list(x = b), args = list(
    x = series_arg(min = 4, short = "finite", allinf = "value"),
    level = number_arg(0, 1, open = c(TRUE, TRUE)),
    min_length = number_arg(lower = 2, upper = .Machine$integer.max, whole = TRUE),
    max_changes = number_arg(lower = 0, whole = TRUE, null = TRUE),
    dependence = choice_arg(c("ar1", "none", "hac")),
    bandwidth = number_arg(lower = 1, null = TRUE, with = list(dependence = "hac")),
    season = number_arg(lower = 1, upper = 30, whole = TRUE, null = TRUE),
    conf.level = number_arg(0, 1, open = c(TRUE, TRUE)))),
  wilcoxon_splits = list(base = list(x = b), args = list(
    x = series_arg(min = 2, short = "finite"))),
  hl_splits = list(base = list(x = b), args = list(
    x = series_arg(min = 2, short = "finite", inf = "error"))),
  window_sums = list(base = list(x = b, width = 2, fill = NULL), args = list(
    x = series_arg(min = 1, short = "finite", na = "value", inf = "value", top = "value",
                   labels = list("length 1" = "error:width")),
    width = number_arg(lower = 1, upper = 60, whole = TRUE),
    align = choice_arg(c("left", "right", "center")),
    fill = number_arg(null = TRUE, na = TRUE, ok = "value"),
    na.rm = flag_arg())),
  window_means = list(base = list(x = b, width = 2, fill = NULL), args = list(
    x = series_arg(min = 1, short = "finite", na = "value", inf = "value",
                   labels = list("length 1" = "error:width")),
    width = number_arg(lower = 1, upper = 60, whole = TRUE),
    align = choice_arg(c("left", "right", "center")),
    fill = number_arg(null = TRUE, na = TRUE, ok = "value"),
    na.rm = flag_arg())),
  tau_scale = list(base = list(x = b), args = list(
    x = series_arg(min = 0, short = "finite", na = "value", allinf = "value",
                   labels = list("length 0" = "value"),
                   many = "finite", column = "finite"),
    c1 = number_arg(lower = 0, open = c(TRUE, FALSE)),
    c2 = number_arg(lower = 0, open = c(TRUE, FALSE)),
    consistency = number_arg(lower = 0, open = c(TRUE, FALSE)),
    na.rm = flag_arg())),
  tau_consistency = list(base = list(c2 = 3), args = list(
    c2 = number_arg(lower = 0, open = c(TRUE, FALSE)))),
  smooth_psi = list(base = list(x = b), args = list(
    x = series_arg(min = 0, short = "finite", na = "value"),
    k1 = number_arg(lower = 0, upper = 3, open = c(FALSE, TRUE)),
    k2 = number_arg(lower = 2, upper = 1e150, open = c(TRUE, FALSE)),
    coef = custom_arg(list(
      "infinite" = list(c(Inf, 0, 0, 0), "error"), "NA" = list(c(NA, 0, 0, 0), "error"),
      "length 3" = list(c(1, 2, 3), "error"), "character" = list(letters[1:4], "error"),
      "list" = list(as.list(1:4), "error"), "NULL" = list(NULL, "error"),
      "Date" = list(as.Date("2020-01-01") + 0:3, "error"),
      "the cubic's own" = list(c(-72, 93, -38, 5), "finite"))))),
  psi_coefficients = list(base = list(), args = list(
    k1 = number_arg(lower = 0, upper = 3, open = c(FALSE, TRUE)),
    k2 = number_arg(lower = 2, upper = 1e150, open = c(TRUE, FALSE)))),
  psi_accuracy = list(base = list(), args = list(
    k1 = number_arg(lower = 0, upper = 3, open = c(FALSE, TRUE)),
    k2 = number_arg(lower = 2, upper = 1e300, open = c(TRUE, FALSE), ok = "value"))),
  pkolmogorov_exact = list(base = list(q = 0.3, n = 10), probability = TRUE, args = list(
    q = custom_arg(c(lapply(list("NA" = NA, "NaN" = NaN, "length 0" = numeric()),
                            function(v) list(v, "value")),
                     lapply(list("Inf" = Inf, "-Inf" = -Inf, "tiny (1e-300)" = 1e-300,
                                 "denormal" = 5e-324, "1e-16" = 1e-16, "huge" = 1e300,
                                 "vector" = c(0, 0.1, 0.5, 1, 2), "1x1 matrix" = matrix(0.3)),
                            function(v) list(v, "finite")),
                     lapply(list("character" = "0.3", "list" = list(0.3), "factor" = factor(1),
                                 "NULL" = NULL, "logical" = TRUE, "Date" = as.Date("2020-01-01")),
                            function(v) list(v, "error")))),
    n = number_arg(lower = 1, whole = TRUE, child = TRUE),
    alternative = choice_arg(c("two.sided", "greater", "less")),
    lower.tail = flag_arg(TRUE))),
  psmirnov_exact = list(base = list(q = 0.5, m = 5, n = 6), probability = TRUE, args = list(
    q = custom_arg(list("NA" = list(NA, "value"), "Inf" = list(Inf, "finite"),
                        "tiny (1e-300)" = list(1e-300, "finite"), "character" = list("0.5", "error"),
                        "NULL" = list(NULL, "error"))),
    m = number_arg(lower = 1, whole = TRUE, child = TRUE),
    n = number_arg(lower = 1, whole = TRUE, child = TRUE),
    alternative = choice_arg(c("two.sided", "greater", "less")),
    lower.tail = flag_arg(TRUE))),
  pkolmogorov_limit = list(base = list(q = 1), probability = TRUE, args = list(
    q = custom_arg(list("NA" = list(NA, "value"), "Inf" = list(Inf, "finite"),
                        "tiny (1e-300)" = list(1e-300, "finite"), "huge" = list(1e300, "finite"),
                        "character" = list("1", "error"), "NULL" = list(NULL, "error"))),
    tol = number_arg(0, 1, open = c(TRUE, TRUE)),
    lower.tail = flag_arg(TRUE))),
  ks_exact_test = list(base = list(x = b, y = rev(b) + 0.5), args = list(
    x = series_arg(min = 1, short = "finite", inf = "either"),
    y = custom_arg(list("pnorm" = list("pnorm", "finite"), "punif function" = list(punif, "finite"),
                        "a density" = list(dnorm, "error"), "unknown name" = list("pnrom", "error"),
                        "character data" = list(letters, "error"), "NA" = list(c(1, NA, 3), "error"),
                        "length 0" = list(numeric(), "error"), "Date" = list(as.Date("2020-01-01") + 0:9, "error"),
                        "constant" = list(rep(1, 30), "finite"), "huge" = list(rev(b) * 1e300, "finite"))),
    alternative = choice_arg(c("two.sided", "less", "greater")),
    exact = custom_arg(list("TRUE" = list(TRUE, "finite"), "FALSE" = list(FALSE, "finite"),
                            "NA" = list(NA, "error"), "character" = list("yes", "error"))))),
  robust_filter = list(base = list(x = b, ar = 0.5, sigma2 = 1), args = list(
    x = series_arg(min = 1, short = "finite", inf = "either", na = "either", allna = "error"),
    ar = custom_arg(list("non-stationary" = list(1.5, "error"), "NA" = list(NA, "error"),
                         "character" = list("a", "error"), "Inf" = list(Inf, "error"),
                         "two" = list(c(0.5, -0.2), "finite"), "none" = list(numeric(), "error"),
                         "an arima fit" = list(stats::arima(b, c(1, 0, 0)), "error:sigma2"))),
    ma = custom_arg(list("non-invertible" = list(2, "error"), "NA" = list(NA, "error"),
                         "one" = list(0.4, "finite"))),
    sigma2 = number_arg(lower = 0, upper = 1e300, open = c(TRUE, FALSE), either = "NULL"),
    center = number_arg(lower = -1e300, upper = 1e300, null = TRUE),
    k1 = number_arg(lower = 0, upper = 3, open = c(FALSE, TRUE)),
    k2 = number_arg(lower = 2, upper = 1e150, open = c(TRUE, FALSE)),
    c1 = number_arg(lower = 0, open = c(TRUE, FALSE)),
    # (the filter's divisor must be a normal double: c2 from about 1e-154)
    c2 = number_arg(lower = 1e-150, open = c(TRUE, FALSE)),
    consistency = number_arg(lower = .Machine$double.xmin, open = c(FALSE, FALSE)),
    gamma = custom_arg(list("not positive definite" = list(c(1, 2, 3), "error"),
                            "NA" = list(NA, "error"), "one" = list(4 / 3, "finite"))),
    cutoff = number_arg(lower = 0, open = c(TRUE, FALSE)))),
  robust_arima = list(base = list(x = b, order = c(1, 0, 0)), args = list(
    x = series_arg(min = 10, short = "finite", many = "finite", column = "finite", list = "value",
                   inf = "either", flat = "either", na = "finite", allna = "error",
                   labels = sigma2_overflows),
    order = custom_arg(list(
      "2^31" = list(c(2^31, 0, 0), "error"), "integer max" = list(c(.Machine$integer.max, 0, 0), "error"),
      "1e9" = list(c(1e9, 0, 0), "error"), "negative" = list(c(-1, 0, 0), "error"),
      "fraction" = list(c(1.5, 0, 0), "error"), "NA" = list(c(NA, 0, 0), "error"),
      "length 2" = list(c(1, 0), "error"), "character" = list(c("1", "0", "0"), "error"),
      "differenced" = list(c(1, 1, 0), "finite"), "moving average" = list(c(0, 0, 1), "finite")),
      child = TRUE),
    seasonal = custom_arg(list(
      "orders only" = list(c(1, 0, 0), "error"), "period 4" = list(list(order = c(1, 0, 0), period = 4), "finite"),
      "period 0" = list(list(order = c(1, 0, 0), period = 0), "error"),
      "period NA" = list(list(order = c(0, 0, 0), period = NA), "finite"),
      "character" = list("a", "error"))),
    xreg = custom_arg(list(
      "a column" = list(seq_along(b), "finite"), "two columns" = list(cbind(u = seq_along(b), v = cos(seq_along(b))), "finite"),
      "wrong length" = list(1:5, "error"), "character" = list(as.character(b), "error"),
      "with NA" = list(replace(as.double(seq_along(b)), 3, NA), "error"),
      "named intercept" = list(cbind(intercept = seq_along(b)), "error"))),
    include.mean = flag_arg(TRUE),
    fixed = custom_arg(list(
      "all fixed" = list(c(0.5, 1), "finite"), "one fixed" = list(c(NA, 1), "finite"),
      "named" = list(c(intercept = 1, ar1 = NA), "finite"), "wrong length" = list(1, "error"),
      "non-stationary" = list(c(2, NA), "error"), "character" = list("a", "error"),
      "a wrong name" = list(c(ar1 = 0.5, mu = 1), "error"), "Inf" = list(c(Inf, NA), "error"))),
    na.action = custom_arg(list(
      "na.omit" = list(stats::na.omit, "finite"), "its name" = list("na.omit", "either"),
      "NULL" = list(NULL, "either"), "number" = list(1, "error")),
      with = list(x = replace(b, c(10, 40), NA))),
    k1 = number_arg(lower = 0, upper = 3, open = c(FALSE, TRUE)),
    k2 = number_arg(lower = 2, upper = 1e150, open = c(TRUE, FALSE)),
    refine = flag_arg(TRUE),
    outliers = outliers_arg,
    init = custom_arg(list("NULL" = list(NULL, "finite"), "non-stationary" = list(c(2, 0), "error"),
                           "character" = list("a", "error"), "NA start" = list(c(NA, 0), "finite"))),
    optim.control = custom_arg(list("maxit -1" = list(list(maxit = -1), "error"),
                                    "maxit character" = list(list(maxit = "a"), "error"),
                                    "not a list" = list("a", "error"),
                                    "unknown entry" = list(list(foo = 1), "error"))),
    parallel = choice_arg(c("no", "future", "multicore")))),
  robust_auto_arima = list(base = list(x = b, max.p = 1, max.q = 1), args = list(
    x = series_arg(min = 1, short = "error", many = "finite", column = "finite", list = "value",
                   na = "finite", allna = "error", inf = "error", flat = "either",
                   labels = sigma2_overflows),
    d = number_arg(lower = 0, upper = 2, whole = TRUE, na = TRUE),
    # b has no seasonal period: D must be 0 (or chosen)
    D = number_arg(lower = 0, upper = 0, whole = TRUE, na = TRUE),
    max.p = number_arg(lower = 0, upper = 100, whole = TRUE),
    max.q = number_arg(lower = 0, upper = 100, whole = TRUE),
    max.P = number_arg(lower = 0, upper = 100, whole = TRUE),
    max.Q = number_arg(lower = 0, upper = 100, whole = TRUE),
    max.order = number_arg(lower = 0, upper = 100, whole = TRUE),
    max.d = number_arg(lower = 0, upper = 2, whole = TRUE),
    max.D = number_arg(lower = 0, upper = 1, whole = TRUE),
    start.p = number_arg(lower = 0, upper = 100, whole = TRUE),
    start.q = number_arg(lower = 0, upper = 100, whole = TRUE),
    start.P = number_arg(lower = 0, upper = 100, whole = TRUE),
    start.Q = number_arg(lower = 0, upper = 100, whole = TRUE),
    stationary = flag_arg(FALSE),
    seasonal = flag_arg(TRUE),
    ic = choice_arg(c("bic", "aicc", "aic")),
    stepwise = flag_arg(TRUE),
    trace = flag_arg(FALSE),
    xreg = custom_arg(list("NULL" = list(NULL, "finite"), "a trend" = list(seq_along(b), "either"),
                           "character" = list(letters, "error"),
                           "too short" = list(1:3, "error"))),
    allowdrift = flag_arg(TRUE),
    allowmean = flag_arg(TRUE),
    alpha = custom_arg(list("0.01" = list(0.01, "finite"), "0.2" = list(0.2, "error"),
                            "NA" = list(NA, "error"), "character" = list("0.05", "error"),
                            "two" = list(c(0.05, 0.1), "error"))),
    period = number_arg(lower = 1, upper = 60, whole = TRUE, na = TRUE),
    parallel = choice_arg(c("no", "future", "multicore")))),
  robust_ar = list(base = list(x = b, order.max = 2), args = list(
    x = series_arg(min = 1, short = "error:order.max", many = "finite", column = "finite",
                   list = "value", inf = "either", flat = "either", na = "finite", allna = "error",
                   labels = sigma2_overflows),
    order.max = number_arg(lower = 0, upper = 30, whole = TRUE, child = TRUE),
    include.mean = flag_arg(TRUE),
    na.action = custom_arg(list(
      "na.omit" = list(stats::na.omit, "finite"), "its name" = list("na.omit", "either"),
      "NULL" = list(NULL, "either"), "number" = list(1, "error")),
      with = list(x = replace(b, c(10, 40), NA))),
    k1 = number_arg(lower = 0, upper = 3, open = c(FALSE, TRUE)),
    k2 = number_arg(lower = 2, upper = 1e150, open = c(TRUE, FALSE)),
    refine = flag_arg(TRUE),
    outliers = outliers_arg,
    criterion = choice_arg(c("BIC", "AIC")),
    parallel = choice_arg(c("no", "future", "multicore")))),
  fit_many = list(base = list(x = cbind(a = b, b = rev(b)), fitter = fitter), args = list(
    x = custom_arg(list(
      "data frame" = list(data.frame(a = b, b = rev(b)), "finite"),
      "list" = list(list(a = b, b = rev(b)), "finite"),
      "empty list" = list(list(), "error"), "nested list" = list(list(a = list(b)), "error"),
      "duplicate names" = list(list(a = b, a = b), "error"), "a vector" = list(b, "error"),
      "character matrix" = list(matrix(letters, 13), "value"), "NULL" = list(NULL, "error"),
      "zero columns" = list(matrix(0, 60, 0), "error"))),
    fitter = custom_arg(list(
      "its name" = list("robust_arima", "error"), "NULL" = list(NULL, "error"),
      "returns a number" = list(function(s) 1, "error"),
      "fails" = list(function(s) stop("no"), "value"),
      "warns" = list(function(s) { warning("hm"); fitter(s) }, "finite"))),
    parallel = choice_arg(c("no", "future", "multicore")),
    call = custom_arg(list("a call" = list(call("quote", quote(f(x))), "finite"),
                           "character" = list("a", "error")))))
)

# The table: one row per function, argument and input.
hostile_table <- function() {
  rows <- list()
  for (fun in names(hostile_arguments)) {
    entry <- hostile_arguments[[fun]]
    for (arg in names(entry$args)) {
      a <- entry$args[[arg]]
      values <- argument_rows(a)
      for (label in names(values)) {
        args <- utils::modifyList(entry$base, if (is.null(a$with)) list() else a$with)
        args[arg] <- list(values[[label]][[1]])
        # a huge size may be refused past a documented limit, or computed
        child <- isTRUE(a$child) && label %in% sizes
        expect <- values[[label]][[2]]
        if (child && expect == "finite") expect <- "either"
        rows[[length(rows) + 1L]] <- list(
          label = sprintf("%s(%s = <%s>)", fun, arg, label), fun = fun, arg = arg,
          call = as.call(c(as.name(fun), args)), expect = expect, child = child,
          probability = isTRUE(entry$probability))
      }
    }
  }
  rows
}

# Results of hostile but valid calls, and the methods tried on each: a
# fixture is made by its call (itself a row, which must give a value), then
# each method is called on it as a user would, by the generic.
days <- as.Date("2020-01-01") + 0:59
fixture_calls <- list(
  htest = list(
    ct_const = quote(change_test(rep(2.5, 60))),
    ct_inf = quote(change_test(replace(b, 10, Inf))),
    ct_tiny = quote(change_test(b * 1e-310, method = "hodges-lehmann"))),
  changes = list(
    cp = quote(change_points(b)), cp_const = quote(change_points(rep(2.5, 60))),
    cp_inf = quote(change_points(replace(b, 10, -Inf))),
    cp_top = quote(change_points(b * 5e307)), cp_tiny = quote(change_points(b * 1e-310)),
    cp_month = quote(change_points(ts(b, start = 2000, frequency = 12))),
    cp_half = quote(change_points(ts(b, frequency = 0.5)))),
  splits = list(
    ws = quote(wilcoxon_splits(b)), ws_const = quote(wilcoxon_splits(rep(2.5, 60))),
    ws_inf = quote(wilcoxon_splits(c(b[1:20], -Inf, b[21:60]))),
    ws_top = quote(wilcoxon_splits(b * 5e307)),
    hs = quote(hl_splits(b)), hs_const = quote(hl_splits(rep(2.5, 60))),
    hs_top = quote(hl_splits(b * 5e307)), hs_tiny = quote(hl_splits(b * 1e-320))),
  filter = list(
    rf = quote(robust_filter(b, ar = 0.5, sigma2 = 1)),
    rf_const = quote(robust_filter(rep(2.5, 60), ar = 0.5, sigma2 = 1)),
    rf_tiny = quote(robust_filter(b * 1e-150, ar = 0.5, sigma2 = 1e-300))),
  fit = list(
    fit = quote(robust_arima(b, c(1, 0, 0))),
    fit_half = quote(robust_arima(ts(b, frequency = 0.5), c(1, 0, 0))),
    fit_tiny = quote(robust_arima(b * 1e-200, c(1, 0, 0))),
    fit_month = quote(robust_arima(ts(b, start = 2000, frequency = 12), c(0, 1, 1), seasonal = c(0, 1, 0)))),
  fits = list(
    fits = quote(robust_arima(cbind(a = b, b = rev(b)), c(1, 0, 0))),
    fits_failed = quote(fit_many(list(a = b, b = 1:3), fitter))))
if (has_zoo) {
  fixture_calls$htest$ct_date <- quote(change_test(zoo::zoo(b, days)))
  fixture_calls$changes$cp_date <- quote(change_points(zoo::zoo(b, days)))
  fixture_calls$changes$cp_clock <- quote(change_points(zoo::zoo(b, as.POSIXct("2020-03-28", tz = "Europe/Berlin") + 3600 * 0:59)))
  fixture_calls$changes$cp_irregular <- quote(change_points(zoo::zoo(b, cumsum(rep(c(1, 2.5, 0.5), 20)))))
  fixture_calls$splits$ws_date <- quote(wilcoxon_splits(zoo::zoo(b, days)))
  fixture_calls$splits$hs_date <- quote(hl_splits(zoo::zoo(b, days)))
  fixture_calls$filter$rf_date <- quote(robust_filter(zoo::zoo(b, days), ar = 0.5, sigma2 = 1))
  fixture_calls$fit$fit_date <- quote(robust_arima(zoo::zoo(b, days), c(1, 0, 0)))
  fixture_calls$fit$fit_irregular <- quote(robust_arima(zoo::zoo(b, cumsum(rep(c(1, 2.5, 0.5), 20))), c(1, 0, 0)))
}
if (has_xts) {
  fixture_calls$changes$cp_xts <- quote(change_points(xts::xts(b, days)))
  fixture_calls$fit$fit_xts <- quote(robust_arima(xts::xts(b, days), c(1, 0, 0)))
}

# Each method call, with what it must give; `F` stands for the fixture.
method_calls <- list(
  htest = list(list(quote(print(F)), "value")),
  changes = list(list(quote(print(F)), "value"), list(quote(summary(F)), "value"),
                 list(quote(plot(F)), "value"),
                 list(quote(plot(F, main = "changes", col = "blue", xlab = "t", lwd = 2)), "value")),
  splits = list(list(quote(print(F)), "value"), list(quote(summary(F)), "value"),
                list(quote(plot(F)), "value"), list(quote(plot(F, series.lab = NULL)), "value"),
                list(quote(plot(F, col = "red", ylim = c(-1, 1))), "value")),
  filter = list(list(quote(print(F)), "value"), list(quote(summary(F)), "value"),
                list(quote(plot(F)), "value"), list(quote(fitted(F)), "finite"),
                list(quote(residuals(F)), "value")),
  fit = list(list(quote(print(F)), "value"), list(quote(summary(F)), "value"),
             list(quote(plot(F)), "value"), list(quote(plot(F, which = "residuals")), "value"),
             list(quote(plot(F, which = "bogus")), "error:which"),
             list(quote(coef(F)), "finite"), list(quote(vcov(F)), "finite"),
             list(quote(nobs(F)), "finite"), list(quote(fitted(F)), "value"),
             list(quote(residuals(F)), "value"), list(quote(predict(F, n.ahead = 3)), "finite"),
             list(quote(predict(F, n.ahead = 0)), "error:n.ahead"),
             list(quote(predict(F, n.ahead = NA)), "error:n.ahead"),
             list(quote(predict(F, n.ahead = "3")), "error:n.ahead"),
             list(quote(predict(F, n.ahead = 2.5)), "error:n.ahead"),
             list(quote(predict(F, n.ahead = 1e9)), "either:n.ahead", child = TRUE, only = "fit"),
             list(quote(predict(F, n.ahead = .Machine$integer.max)), "either:n.ahead", child = TRUE,
                  only = "fit"),
             list(quote(predict(F, se.fit = NA)), "error:se.fit"),
             # the model methods and those for other packages' generics,
             # tried where this version of the package has them
             # (a fit without a likelihood may say so)
             list(quote(logLik(F)), "either"), list(quote(AIC(F)), "either"),
             list(quote(BIC(F)), "either"), list(quote(simulate(F, nsim = 2, seed = 1)), "value"),
             list(quote(tsdiag(F)), "value"), list(quote(forecast::forecast(F, h = 3)), "value"),
             list(quote(generics::tidy(F)), "value"), list(quote(generics::glance(F)), "value"),
             list(quote(generics::augment(F)), "value")),
  fits = list(list(quote(print(F)), "value"), list(quote(summary(F)), "value"),
              list(quote(coef(F)), "value"), list(quote(as.data.frame(F)), "value"),
              list(quote(predict(F, n.ahead = 2)), "value"), list(quote(plot(F)), "value"),
              list(quote(F[1]), "value"), list(quote(F["zz"]), "error:i"),
              list(quote(plot(F, series = "zz")), "error:series"),
              list(quote(predict(F, n.ahead = -1)), "error:n.ahead"),
              list(quote(forecast::forecast(F, h = 3)), "value"),
              list(quote(generics::tidy(F)), "value"), list(quote(generics::glance(F)), "value")))
method_classes <- c(htest = "htest", changes = "kelvo_changes", splits = "kelvo_splits",
                    filter = "kelvo_filter", fit = "kelvo_arima", fits = "kelvo_arima_list")

# The generic a method call calls, and whether the class has a method for
# it (a generic of another package only when that package is installed).
method_generic <- function(call) {
  f <- call[[1]]
  if (is.call(f)) as.character(f[[3]]) else as.character(f)
}
has_method <- function(call, class) {
  f <- call[[1]]
  envir <- if (is.call(f)) {
    if (!suppressMessages(requireNamespace(as.character(f[[2]]), quietly = TRUE))) return(FALSE)
    asNamespace(as.character(f[[2]]))
  } else globalenv()
  !is.null(utils::getS3method(method_generic(call), class, optional = TRUE, envir = envir))
}

fixture_cache <- new.env()

# The fixture `name` made by its call, or the problems its call had.
build_fixture <- function(name, call) {
  if (is.null(fixture_cache[[name]])) {
    out <- hostile_run(call, environment(), keep = TRUE)
    fixture_cache[[name]] <- list(value = out$value, problems = hostile_problems(out, call, "value"))
  }
  fixture_cache[[name]]
}

method_rows <- function() {
  rows <- list()
  for (kind in names(fixture_calls)) for (name in names(fixture_calls[[kind]])) {
    for (m in method_calls[[kind]]) {
      if (!is.null(m$only) && m$only != name) next
      if (!has_method(m[[1]], method_classes[[kind]])) next
      call <- do.call(substitute, list(m[[1]], list(F = as.name(name))))
      rows[[length(rows) + 1L]] <- list(
        label = sprintf("%s on %s", paste(deparse(call), collapse = ""),
                        paste(deparse(fixture_calls[[kind]][[name]]), collapse = "")),
        fixture = name, fixture_call = fixture_calls[[kind]][[name]], call = call,
        expect = m[[2]], arg = NULL, child = isTRUE(m$child), probability = FALSE)
    }
  }
  rows
}

# Long work on valid input: it must end, or stop at the time limit, well
# before the timeout that would kill it.
long_rows <- list(
  list(label = "change_test(<10^4 values>, exact = TRUE, B = 1e7) stops at a time limit",
       call = quote(change_test(sin(1:1e4), exact = TRUE, B = 1e7))),
  list(label = "window_sums(<the largest double, then 2e5 values>, 1e5) ends or stops at a time limit",
       call = quote(window_sums(c(.Machine$double.xmax, sin(1:2e5)), 1e5))),
  list(label = "change_points(<10^6 values>, min_length = 2) ends or stops at a time limit",
       call = quote(change_points(sin(1:1e6) + rep(0:9, each = 1e5), min_length = 2))),
  list(label = "robust_arima(<10^6 values>, c(0, 1, 1)) ends or stops at a time limit",
       call = quote(robust_arima(cumsum(sin(1:1e6)) + rep(0:9, each = 1e5), c(0, 1, 1)))))
long_rows <- lapply(long_rows, function(r) {
  c(r, list(expect = "value", arg = NULL, child = TRUE, seconds = 2, probability = FALSE))
})

# Rows that fail today in functions being rebuilt elsewhere, skipped with
# the reason until their rebuild makes them hold.
hostile_pending <- character()

run_hostile_row <- function(row, env = globalenv()) {
  reason <- hostile_pending[row$label]
  if (!is.na(reason)) skip(reason)
  if (grepl('parallel = "future"', row$label, fixed = TRUE) || grepl("<future>", row$label, fixed = TRUE)) {
    skip_if_not_installed("future.apply")
  }
  if (row$child && (.Platform$OS.type != "unix" || !nzchar(Sys.which("timeout")))) {
    skip("a child process is bounded with sh, ulimit and timeout, which this system lacks")
  }
  if (!is.null(row$fixture)) {
    made <- build_fixture(row$fixture, row$fixture_call)
    if (length(made$problems)) return(paste("the fixture failed:", made$problems))
    env <- list2env(stats::setNames(list(made$value), row$fixture), parent = env)
  }
  out <- if (!row$child) hostile_run(row$call, env) else
    hostile_child(row$call, as.list(env), seconds = if (is.null(row$seconds)) 10 else row$seconds)
  # "error:width": refused, naming another argument than the row's
  expect <- strsplit(row$expect, ":", fixed = TRUE)[[1]]
  arg <- if (length(expect) > 1L) expect[2] else row$arg
  hostile_problems(out, row$call, expect[1], arg, row$probability)
}

for (row in c(hostile_table(), method_rows(), long_rows)) {
  test_that(row$label, {
    expect_identical(run_hostile_row(row), character(), info = row$label)
  })
}

test_that("the table covers every export, argument and method on every result class", {
  expect_setequal(names(hostile_arguments), ls("package:kelvo"))
  for (fun in names(hostile_arguments)) {
    expect_setequal(names(hostile_arguments[[fun]]$args), setdiff(names(formals(fun)), "..."))
  }
  for (kind in setdiff(names(method_classes), "htest")) {
    class <- method_classes[[kind]]
    info <- attr(utils::methods(class = class), "info")
    calls <- Filter(function(m) has_method(m[[1]], class), method_calls[[kind]])
    tried <- vapply(calls, function(m) method_generic(m[[1]]), "")
    # (methods() may not list those registered on another package's generic)
    expect_identical(setdiff(info$generic, tried), character(), info = class)
  }
})
