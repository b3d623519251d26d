# window_sums as users call it, against the rolling sums they know.

x7 <- rnorm(1e7)
have_dt <- requireNamespace("data.table", quietly = TRUE)
if (have_dt) data.table::setDTthreads(1L)
bench_table(
  "window_sums(x, 100), n = 10^7, no NA (default: left-aligned, NA-filled to n values)",
  quote(window_sums(x7, 100)),
  list("data.table::frollsum(x, 100), 1 thread" = quote(data.table::frollsum(x7, 100L)),
       "data.table::frollsum(x, 100, align = \"left\"), 1 thread" =
         quote(data.table::frollsum(x7, 100L, align = "left"))),
  needs = list("data.table::frollsum(x, 100), 1 thread" = "data.table",
               "data.table::frollsum(x, 100, align = \"left\"), 1 thread" = "data.table")
)
bench_table(
  "window_sums(x, 100, align = \"right\"), n = 10^7, no NA",
  quote(window_sums(x7, 100, align = "right")),
  list("data.table::frollsum(x, 100), 1 thread" = quote(data.table::frollsum(x7, 100L))),
  needs = list("data.table::frollsum(x, 100), 1 thread" = "data.table")
)
x6 <- x7[1:1e6]
x6[sample(1e6, 100)] <- NA
bench_table(
  "window_sums(x, 100, na.rm = TRUE), n = 10^6 with 100 NA",
  quote(window_sums(x6, 100, na.rm = TRUE)),
  list("data.table::frollsum(x, 100, na.rm = TRUE), 1 thread" =
         quote(data.table::frollsum(x6, 100L, na.rm = TRUE, align = "left"))),
  needs = list("data.table::frollsum(x, 100, na.rm = TRUE), 1 thread" = "data.table")
)
x5 <- x6[1:1e5]
bench_table(
  "window_sums(x, 100, na.rm = TRUE), n = 10^5 with 10 NA",
  quote(window_sums(x5, 100, na.rm = TRUE)),
  list("zoo::rollsum(x, 100, na.rm = TRUE, fill = NA)" =
         quote(zoo::rollsum(x5, 100L, na.rm = TRUE, fill = NA, align = "left"))),
  needs = list("zoo::rollsum(x, 100, na.rm = TRUE, fill = NA)" = "zoo")
)
s <- sunspot.month
s[100] <- NA
cat(sprintf("\nsunspot.month with one NA: %d of %d window sums of 12 are NA\n",
            sum(is.na(window_sums(s, 12, fill = NULL))), length(s) - 11L))
