# Split-point rank statistics, split-point medians and running window sums.
#
# The yardsticks for the first two are the straightforward scans, written in
# C and built here in a temporary directory (they never go into the library):
# the pairwise update of the rank count, O(n^2), and the scan of the pair
# list at every split, O(n^3).

scan_call <- function(name, ...) {
  c_call("tests/testthat/literal/change_literal.c", name, ...)
}

# --- wilcoxsukz ------------------------------------------------------------
set.seed(1)
x5 <- round(rnorm(1e5), 2)  # ties included
x5[sample(1e5, 100)] <- NaN
stopifnot(identical(kcall("wilcoxsukz", x5), scan_call("ref_wilcoxsukz", x5)))
bench_table(
  "wilcoxsukz, n = 10^5 (ratio = yardstick time / kelvo time)",
  quote(kcall("wilcoxsukz", x5)),
  list("pairwise update, O(n^2), C" = quote(scan_call("ref_wilcoxsukz", x5)))
)

x6 <- c(rnorm(5e5), rnorm(5e5, 0.3))
bench_table(
  "wilcoxsukz, n = 10^6",
  quote(kcall("wilcoxsukz", x6)),
  list("sort(x)" = quote(sort(x6)))
)

# --- meddiffneu ------------------------------------------------------------
# A series of 2001 values with a level shift: every pair once, sorted by the
# later value minus the earlier one (2,001,000 pairs, 2000 split points).
N <- 2001
s <- c(rnorm(1000), rnorm(N - 1000, 1))
ij <- which(upper.tri(matrix(0, N, N)), arr.ind = TRUE)
pd <- s[ij[, 2]] - s[ij[, 1]]
o <- order(pd)
pd <- pd[o]
pL <- as.double(ij[o, 1])
pU <- as.double(ij[o, 2])
rm(ij, o)
tmpl <- numeric(N - 1)
stopifnot(identical(kcall("meddiffneu", pd, pL, pU, tmpl),
                    scan_call("ref_meddiffneu", pd, pL, pU, tmpl)))
bench_table(
  "meddiffneu, series of 2001 values (2,001,000 pairs)",
  quote(kcall("meddiffneu", pd, pL, pU, tmpl)),
  list("scan of the pair list, C" =
         quote(scan_call("ref_meddiffneu", pd, pL, pU, tmpl)))
)

# --- runmean ---------------------------------------------------------------
x7 <- rnorm(1e7)
bench_table(
  "runmean, n = 10^7, w = 100",
  quote(kcall("runmean", x7, 100L)),
  list("x + 0 (a copy by R)" = quote(x7 + 0),
       "data.table::frollsum" = quote(data.table::frollsum(x7, 100L))),
  needs = list("data.table::frollsum" = "data.table")
)
