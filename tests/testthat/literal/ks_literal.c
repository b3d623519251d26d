/* Test and benchmark helper: a plain, literal transcription of the exact
 * Kolmogorov and Smirnov recursions as documented (textbook i-j-t matrix
 * product, one scratch block per level, the full lattice), to compare the
 * library's faster loops with, bit for bit. It is not built into the library. */
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <float.h>
#include <R.h>
#include <Rinternals.h>

static void lit_matMultiply(const double *left, const double *right,
                            double *out, int m) {
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) {
      double s = 0.0;
      for (int t = 0; t < m; t++) s += left[i * m + t] * right[t * m + j];
      out[i * m + j] = s;
    }
}

static void lit_matPower(const double *A, double *V, int *e, int m, int p) {
  if (p == 1) {
    for (int i = 0; i < m * m; i++) V[i] = A[i];
    *e = 0;
    return;
  }
  lit_matPower(A, V, e, m, p / 2);
  double *B = (double *) R_chk_calloc((size_t) m * m, sizeof(double));
  lit_matMultiply(V, V, B, m);
  int eB = 2 * (*e);
  if (p % 2 == 0) {
    for (int i = 0; i < m * m; i++) V[i] = B[i];
    *e = eB;
  } else {
    lit_matMultiply(A, B, V, m);
    *e = eB;
  }
  if (V[(m / 2) * m + (m / 2)] > 1e140) {
    for (int i = 0; i < m * m; i++) V[i] = V[i] * 1e-140;
    *e += 140;
  }
  R_chk_free(B);
}

SEXP lit_pKolmogorov2x(SEXP statistic, SEXP size) {
  int n = asInteger(size);
  double d = asReal(statistic);
  int k = (int) (d * n) + 1;
  int m = 2 * k - 1;
  double h = k - d * n;
  double *H = (double *) R_chk_calloc((size_t) m * m, sizeof(double));
  double *Q = (double *) R_chk_calloc((size_t) m * m, sizeof(double));
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++)
      H[i * m + j] = (i - j + 1 < 0) ? 0 : 1;
  for (int i = 1; i <= m; i++) {
    H[(i - 1) * m] -= pow(h, (double) i);
    H[(m - 1) * m + i - 1] -= pow(h, (double) (m - i + 1));
  }
  if (2 * h - 1 > 0) H[(m - 1) * m] += pow(2 * h - 1, (double) m);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++)
      if (i - j + 1 > 0)
        for (int g = 1; g <= i - j + 1; g++) H[i * m + j] /= g;
  int eQ;
  lit_matPower(H, Q, &eQ, m, n);
  double s = Q[(k - 1) * m + k - 1];
  for (int i = 1; i <= n; i++) {
    s = s * i / n;
    if (s < 1e-140) {
      s *= 1e140;
      eQ -= 140;
    }
  }
  s *= pow(10.0, (double) eQ);
  R_chk_free(H);
  R_chk_free(Q);
  return ScalarReal(s);
}

/* One product of two square matrices given as R matrices (column-major in
 * R; the product of the transposed storage is the transposed product, so
 * t(lit(t(A), t(B))) is A %*% B): for timing the textbook loop alone. */
SEXP lit_matmul(SEXP left, SEXP right) {
  int m = nrows(left);
  SEXP out = PROTECT(allocMatrix(REALSXP, m, m));
  lit_matMultiply(REAL(right), REAL(left), REAL(out), m);
  UNPROTECT(1);
  return out;
}

/* The full-lattice recursion; the second element of the result is 1 when a
 * nonzero product or sum of an admissible cell left the normal range. */
SEXP lit_pSmirnov2x(SEXP statistic, SEXP size_m, SEXP size_n) {
  int m = asInteger(size_m), n = asInteger(size_n);
  double d = asReal(statistic);
  if (m > n) { int t = n; n = m; m = t; }
  double md = (double) m, nd = (double) n;
  double q = (floor(d * md * nd - 1e-7) + 0.5) / (md * nd);
  double *u = (double *) R_alloc(n + 1, sizeof(double));
  int tiny = 0;
  for (int j = 0; j <= n; j++) u[j] = ((j / nd) > q) ? 0 : 1;
  for (int i = 1; i <= m; i++) {
    double w = (double) i / ((double) (i + n));
    if ((i / md) > q) u[0] = 0;
    else {
      u[0] = w * u[0];
      if (u[0] > 0 && u[0] < DBL_MIN) tiny = 1;
    }
    for (int j = 1; j <= n; j++) {
      if (fabs(i / md - j / nd) > q) u[j] = 0;
      else {
        double p = w * u[j];
        double s = p + u[j - 1];
        if ((p > 0 && p < DBL_MIN) || (s > 0 && s < DBL_MIN)) tiny = 1;
        u[j] = s;
      }
    }
  }
  SEXP out = PROTECT(allocVector(REALSXP, 2));
  REAL(out)[0] = u[n];
  REAL(out)[1] = tiny;
  UNPROTECT(1);
  return out;
}
