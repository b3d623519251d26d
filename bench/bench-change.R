# Split-point rank statistics, split-point medians and running window sums.
#
# The yardsticks for the first two are the straightforward scans, written in
# C and built here in a temporary directory (they never go into the library):
# the pairwise update of the rank count, O(n^2), and the scan of the pair
# list at every split, O(n^3).

scan_source <- '
#include <stdint.h>
#include <R.h>
#include <Rinternals.h>

SEXP scan_wilcoxsukz(SEXP x_) {
  int64_t n = XLENGTH(x_);
  SEXP out = PROTECT(duplicate(x_));
  const double *x = REAL(x_);
  double *y = REAL(out);
  int64_t a = 0;
  for (int64_t j = 1; j < n; j++) {
    for (int64_t k = j; k < n; k++) a += x[j - 1] > x[k];
    for (int64_t i = 0; i < j - 1; i++) a -= x[i] > x[j - 1];
    int64_t J = j * (n - j), D = 2 * a - J;
    y[j - 1] = (((double)D * sqrt((double)J)) / sqrt((double)n)) / n / n;
  }
  UNPROTECT(1);
  return out;
}

SEXP scan_meddiffneu(SEXP d_, SEXP L_, SEXP U_, SEXP template_) {
  int64_t n = XLENGTH(template_), P = n * (n + 1) / 2;
  SEXP out = PROTECT(duplicate(template_));
  const double *d = REAL(d_), *L = REAL(L_), *U = REAL(U_);
  double *o = REAL(out);
  for (int64_t t = 1; t <= n; t++) {
    int64_t c = t * (n + 1 - t), lo = c / 2, hi = (c + 1) / 2, q = 0;
    double lower = 0.0;
    for (int64_t k = 0; k < P; k++) {
      if (!(L[k] <= (double)t && U[k] > (double)t)) continue;
      q++;
      if (q == lo) lower = d[k];
      if (q == hi) {
        o[t - 1] = d[k];
        if (c % 2 == 1) break;
      }
      if (q == lo + 1) {
        o[t - 1] = (d[k] + lower) * 0.5;
        break;
      }
    }
  }
  UNPROTECT(1);
  return out;
}
'
scan_dir <- tempfile("kelvo-bench-scan-")
dir.create(scan_dir)
writeLines(scan_source, file.path(scan_dir, "scan.c"))
scan_so <- file.path(scan_dir, paste0("scan", .Platform$dynlib.ext))
invisible(system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", shQuote(scan_so),
                    shQuote(file.path(scan_dir, "scan.c"))),
                  stdout = TRUE, stderr = TRUE))
scan_dll <- dyn.load(scan_so)
scan_call <- function(name, ...) .Call(getNativeSymbolInfo(name, scan_dll), ...)

# --- wilcoxsukz ------------------------------------------------------------
set.seed(1)
x5 <- round(rnorm(1e5), 2)  # ties included
x5[sample(1e5, 100)] <- NaN
stopifnot(identical(kcall("wilcoxsukz", x5), scan_call("scan_wilcoxsukz", x5)))
bench_table(
  "wilcoxsukz, n = 10^5 (ratio = yardstick time / kelvo time)",
  quote(kcall("wilcoxsukz", x5)),
  list("pairwise update, O(n^2), C" = quote(scan_call("scan_wilcoxsukz", x5)))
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
                    scan_call("scan_meddiffneu", pd, pL, pU, tmpl)))
bench_table(
  "meddiffneu, series of 2001 values (2,001,000 pairs)",
  quote(kcall("meddiffneu", pd, pL, pU, tmpl)),
  list("scan of the pair list, C" =
         quote(scan_call("scan_meddiffneu", pd, pL, pU, tmpl)))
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
