# window_sums and window_means as users call them, against the rolling sums
# they know: data.table's frollsum and frollmean on one thread (default
# "fast" algorithm, and "exact"), zoo's rollsum, and the entry point
# runmean's running sum that window_sums used to rest on. Speed at
# n = 10^7, and the error of every window against its exact sum, on
# adversarial series and on real ones.

have_dt <- requireNamespace("data.table", quietly = TRUE)
have_zoo <- requireNamespace("zoo", quietly = TRUE)
if (have_dt) data.table::setDTthreads(1L)
python <- Sys.which("python3")

# --- speed ------------------------------------------------------------------
set.seed(1)
x7 <- rnorm(1e7)
x7na <- x7
x7na[sample(1e7, 1000)] <- NA

cat("\nwindow_sums / window_means(x, 100), n = 10^7, against data.table on one thread",
    "(ratio = data.table's time / kelvo's)\n")
rows <- NULL
for (means in c(FALSE, TRUE)) for (na.rm in c(FALSE, TRUE)) for (data in c("no NA", "1000 NA")) {
  if (means && data == "1000 NA") next
  for (align in c("left", "right", "center")) {
    x <- if (data == "no NA") x7 else x7na
    ours <- if (means) quote(window_means(x, 100, align = align, na.rm = na.rm)) else
      quote(window_sums(x, 100, align = align, na.rm = na.rm))
    theirs <- if (means) quote(data.table::frollmean(x, 100L, align = align, na.rm = na.rm)) else
      quote(data.table::frollsum(x, 100L, align = align, na.rm = na.rm))
    tk <- median_time(ours)
    td <- if (have_dt) median_time(theirs) else NA
    rows <- rbind(rows, data.frame(
      call = if (means) "window_means vs frollmean" else "window_sums vs frollsum",
      align = align, na.rm = na.rm, data = data, kelvo = format_time(tk),
      data.table = if (have_dt) format_time(td) else "skipped",
      ratio = if (have_dt) sprintf("%.2fx", td / tk) else ""))
  }
}
print(rows, row.names = FALSE, right = FALSE)

cat("\nwindow_sums(x, w), n = 10^7, other widths (ratio = frollsum's time / kelvo's)\n")
rows <- NULL
for (w in c(1L, 3L, 10L, 1000L, 100000L)) {
  tk <- median_time(quote(window_sums(x7, w)))
  td <- if (have_dt) median_time(quote(data.table::frollsum(x7, w, align = "left"))) else NA
  rows <- rbind(rows, data.frame(width = w, kelvo = format_time(tk),
                                 frollsum = if (have_dt) format_time(td) else "skipped",
                                 ratio = if (have_dt) sprintf("%.2fx", td / tk) else ""))
}
print(rows, row.names = FALSE, right = FALSE)
rm(x7na)

x <- x7
bench_table(
  "window_sums(x, 100), n = 10^7, against sums that are exact too (ratio = frollsum's time / kelvo's)",
  quote(window_sums(x, 100)),
  list("data.table::frollsum(x, 100, algo = \"exact\"), 1 thread" =
         quote(data.table::frollsum(x, 100L, align = "left", algo = "exact"))),
  needs = list("data.table::frollsum(x, 100, algo = \"exact\"), 1 thread" = "data.table")
)

# One value at the largest double used to send window_sums down an O(n w)
# path that took minutes here and could not be interrupted.
y <- x7[1:1e6]
y_big <- y
y_big[5e5] <- .Machine$double.xmax
bench_table(
  "window_sums(x, 10^5), n = 10^6 holding one .Machine$double.xmax (ratio = time without it / with it)",
  quote(window_sums(y_big, 1e5)),
  list("the same series without it" = quote(window_sums(y, 1e5)))
)
rm(x, x7, y, y_big)

# --- accuracy ---------------------------------------------------------------
from_bits <- function(h) {
  bytes <- as.raw(strtoi(substring(rep(h, each = 8), seq(1, 15, 2), seq(2, 16, 2)), 16L))
  readBin(bytes, "double", n = length(h), size = 8, endian = "big")
}
to_bits <- function(v) {
  b <- writeBin(as.double(v), raw(), size = 8, endian = "big")
  vapply(split(as.character(b), rep(seq_along(v), each = 8)), paste, "", collapse = "")
}
ulp <- function(v) 2^pmax(floor(log2(v)) - 52, -1074)

contenders <- list(
  kelvo = function(x, w) window_sums(x, w, fill = NULL),
  "runmean (running sum)" = function(x, w) kcall("runmean", x, as.integer(w))[seq_len(length(x) - w + 1)],
  "frollsum fast" = function(x, w) {
    if (!have_dt) return(NULL)
    data.table::frollsum(x, w, align = "left")[seq_len(length(x) - w + 1)]
  },
  "frollsum exact" = function(x, w) {
    if (!have_dt) return(NULL)
    data.table::frollsum(x, w, align = "left", algo = "exact")[seq_len(length(x) - w + 1)]
  },
  "zoo rollsum" = function(x, w) if (have_zoo) as.vector(zoo::rollsum(x, w, align = "left")) else NULL
)

# The largest error over the windows, in units in the last place of the sum
# of each window's absolute values, and how many windows came out wrong
# outright (missing or infinite where the exact sum is not, or the reverse).
score <- function(got, hi, lo, abs_sum) {
  if (is.null(got)) return("skipped")
  special <- !is.finite(hi)
  zeros <- !special & abs_sum == 0  # all values zero: any error is wrong
  wrong <- sum(is.na(got) != is.na(hi)) +
    sum(!is.na(got) & !is.na(hi) & (is.infinite(got) != is.infinite(hi) |
                                    (is.infinite(got) & got != hi))) +
    sum(zeros & !is.na(got) & got != 0)
  ok <- !special & !zeros & is.finite(got)
  err <- abs((got[ok] - hi[ok]) - lo[ok]) / ulp(abs_sum[ok])
  worst <- if (any(ok)) max(err) else 0
  paste0(if (worst < 1e3) sprintf("%.2f", worst) else sprintf("%.1e", worst),
         if (wrong > 0) sprintf(" (%d wrong)", wrong) else "")
}

accuracy_table <- function(cases) {
  rows <- NULL
  for (cs in cases) {
    r <- data.frame(series = cs$name, width = cs$w, windows = length(cs$hi))
    for (nm in names(contenders)) {
      got <- tryCatch(contenders[[nm]](cs$x, cs$w), error = function(e) NULL)
      r[[nm]] <- score(got, cs$hi, cs$lo, cs$abs)
    }
    rows <- rbind(rows, r)
  }
  print(rows, row.names = FALSE, right = FALSE)
}

values <- utils::read.csv("tests/testthat/fixtures/window-series.csv", colClasses = "character")
sums <- utils::read.csv("tests/testthat/fixtures/window-sums.csv", colClasses = "character")
cases <- list()
for (name in unique(values$case)) {
  x <- from_bits(values$value[values$case == name])
  want <- sums[sums$case == name, ]
  for (w in unique(as.integer(want$width))) {
    r <- want[as.integer(want$width) == w, ]
    cases[[length(cases) + 1]] <- list(name = name, w = w, x = x, hi = from_bits(r$hi),
                                       lo = from_bits(r$lo), abs = from_bits(r$abs))
  }
}
cat("\nAdversarial series (tests/testthat/fixtures): largest error of a window's sum against",
    "its exact sum,\nin units in the last place of the sum of the window's absolute values",
    "(\"wrong\": missing or infinite where the exact sum is not, or the reverse, or not 0",
    "where every value is)\n")
accuracy_table(cases)

# Real series, their exact window sums from bench/exact_window_sums.py.
exact_sums <- function(x, w) {
  out <- system2(python, "bench/exact_window_sums.py", input = c(w, to_bits(x)), stdout = TRUE)
  f <- do.call(rbind, strsplit(out, " "))
  list(hi = from_bits(f[, 1]), lo = from_bits(f[, 2]), abs = from_bits(f[, 3]))
}
real <- list(
  list(name = "Nile", x = as.vector(Nile), w = 10),
  list(name = "sunspot.month", x = as.vector(sunspot.month), w = 12),
  list(name = "co2", x = as.vector(co2), w = 12),
  list(name = "EuStockMarkets DAX", x = as.vector(EuStockMarkets[, "DAX"]), w = 100),
  list(name = "DAX log returns", x = diff(log(as.vector(EuStockMarkets[, "DAX"]))), w = 20),
  list(name = "UKgas, quarterly", x = as.vector(UKgas), w = 4)
)
if (nzchar(python)) {
  for (i in seq_along(real)) real[[i]] <- c(real[[i]], exact_sums(real[[i]]$x, real[[i]]$w))
  cat("\nReal series (R's data sets): the same, exact sums from bench/exact_window_sums.py\n")
  accuracy_table(real)
} else {
  cat("\n(python3 not found: no exact sums for the real series)\n")
}

s <- sunspot.month
s[100] <- NA
cat(sprintf("\nsunspot.month with one NA: %d of %d window sums of 12 are NA\n",
            sum(is.na(window_sums(s, 12, fill = NULL))), length(s) - 11L))
