/* Test-only: the split-point scans exactly as written, O(n^2) and O(n^3). */
#include <stdint.h>
#include <R.h>
#include <Rinternals.h>

SEXP ref_wilcoxsukz(SEXP x_) {
  int64_t n = XLENGTH(x_);
  /* The loop ends at j = n - 1, so the last element keeps its input value. */
  SEXP out = PROTECT(duplicate(x_));
  const double *x = REAL(x_);
  double *y = REAL(out);
  int64_t a = 0;
  for (int64_t j = 1; j < n; j++) {
    /* Moving x[j - 1] into the left part adds its wins over later values and drops earlier values'
       wins over it: for 3, 1, 2, a is 2, then 1. */
    for (int64_t k = j; k < n; k++) a += x[j - 1] > x[k];
    for (int64_t i = 0; i < j - 1; i++) a -= x[i] > x[j - 1];
    int64_t J = j * (n - j), D = 2 * a - J;
    y[j - 1] = (((double)D * sqrt((double)J)) / sqrt((double)n)) / n / n;
  }
  UNPROTECT(1);
  return out;
}

SEXP ref_meddiffneu(SEXP d_, SEXP L_, SEXP U_, SEXP template_) {
  int64_t n = XLENGTH(template_), P = n * (n + 1) / 2;
  SEXP out = PROTECT(duplicate(template_));
  const double *d = REAL(d_), *L = REAL(L_), *U = REAL(U_);
  double *o = REAL(out);
  for (int64_t t = 1; t <= n; t++) {
    /* The ranks yield a median only if d is ascending. With c = 6, hits 3 and 4 are averaged; with
       c = 3, hit 2 ends the scan. */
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
