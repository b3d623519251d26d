// The M-estimate of a regression that starts the robust fits of regression
// terms (Huber, 1981, chapter 7): iteratively reweighted least squares with
// Huber's weights (k = 1.345), the scale the normalized median absolute
// deviation of the residuals, then Tukey's bisquare (c = 4.685) from there.
//
// The R function this replaces ran each step as R does it, and this one
// keeps those steps' arithmetic, so that the estimate has the same bits:
//   - every least-squares fit is LINPACK's dqrls with R's tolerance 1e-7,
//     which is what .lm.fit() calls (the same Householder QR, the same
//     pivoting of the columns it finds dependent);
//   - the fitted values are sum_j X_ij b_j accumulated in ascending j from
//     zero, one product added at a time: the order of the reference BLAS's
//     matrix-vector product, which is R's X %*% b here (and the exact
//     product b X_i1 for a single column, whatever the BLAS);
//   - the median of an even number of values is the mean of the two middle
//     ones as R's mean() forms it, in long double with its correction pass.
#include "../kelvo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include <R_ext/Applic.h>
#include <R_ext/RS.h>

namespace {

using std::size_t;
using kelvo::doubles;

// dqrls's rank tolerance, as .lm.fit() passes it.
constexpr double kRankTolerance = 1e-7;

// The steps of each of the two rounds.
constexpr int kSteps = 50;

// The scratch of one least-squares fit of an n x k design.
struct LeastSquares {
  size_t n, k;
  std::unique_ptr<double[]> x, y, b, rsd, qty, qraux, work, in_order;
  std::unique_ptr<int[]> pivot;
  LeastSquares(size_t n_, size_t k_)
      : n(n_), k(k_), x(doubles(n_ * k_)), y(doubles(n_)), b(doubles(k_)),
        rsd(doubles(n_)), qty(doubles(n_)), qraux(doubles(k_)), work(doubles(2 * k_)),
        in_order(doubles(k_)), pivot(new int[k_]) {}

  // The fit of the y in `y` on the design in `x` (both overwritten): the
  // coefficients into b, in the columns' order (a dependent column's is 0);
  // returns the rank.
  int fit() {
    int nn = static_cast<int>(n), kk = static_cast<int>(k), ny = 1, rank = 0;
    double tol = kRankTolerance;
    for (size_t j = 0; j < k; ++j) pivot[j] = static_cast<int>(j) + 1;
    F77_CALL(dqrls)(x.get(), &nn, &kk, y.get(), &ny, &tol, b.get(), rsd.get(), qty.get(),
                    &rank, pivot.get(), qraux.get(), work.get());
    if (rank < kk) {
      // dqrls gives the coefficients of the columns in their pivoted order,
      // those of the columns it left out last
      for (size_t j = static_cast<size_t>(rank); j < k; ++j) b[j] = 0.0;
      for (size_t j = 0; j < k; ++j) in_order[static_cast<size_t>(pivot[j] - 1)] = b[j];
      for (size_t j = 0; j < k; ++j) b[j] = in_order[j];
    }
    return rank;
  }
};

// R's mean() of two doubles.
double mean_of_two(double a, double b) {
  long double s = static_cast<long double>(a) + static_cast<long double>(b);
  s /= 2.0L;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0.0L;
    t += static_cast<long double>(a) - s;
    t += static_cast<long double>(b) - s;
    s += t / 2.0L;
  }
  return static_cast<double>(s);
}

// The median of v[0 .. n-1] (reordered), n >= 1.
double median_of(double* v, size_t n) {
  const size_t half = (n + 1) / 2 - 1;  // 0-based
  std::nth_element(v, v + half, v + n);
  if (n % 2 == 1) return v[half];
  return mean_of_two(v[half], *std::min_element(v + half + 1, v + n));
}

// stats::mad(r) with its defaults; scratch holds n values.
double mad_of(const double* r, size_t n, double* scratch) {
  for (size_t i = 0; i < n; ++i) scratch[i] = r[i];
  const double centre = median_of(scratch, n);
  for (size_t i = 0; i < n; ++i) scratch[i] = std::fabs(r[i] - centre);
  return 1.4826 * median_of(scratch, n);
}

double huber_weight(double u) {
  const double w = 1.345 / (u > 1e-300 ? u : 1e-300);
  return w < 1.0 ? w : 1.0;
}

double bisquare_weight(double u) {
  if (!(u < 4.685)) return 0.0;
  const double t = u / 4.685;
  const double h = 1.0 - t * t;
  return h * h;
}

// One round of reweighting from b (updated in place).
template <class Weight>
void reweight(const double* y, const double* X, size_t n, size_t k, double* b,
              Weight weight, LeastSquares& ls, double* r, double* wt, double* scratch,
              const kelvo::Poll& poll) {
  for (int step = 0; step < kSteps; ++step) {
    poll();
    for (size_t i = 0; i < n; ++i) {
      double fitted = 0.0;
      for (size_t j = 0; j < k; ++j) fitted = fitted + b[j] * X[i + j * n];
      r[i] = y[i] - fitted;
    }
    const double s = mad_of(r, n, scratch);
    if (!(s > 0)) return;
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      wt[i] = weight(std::fabs(r[i]) / s);
      if (wt[i] > 0) ++kept;
    }
    if (kept <= k) return;
    for (size_t i = 0; i < n; ++i) {
      const double root = std::sqrt(wt[i]);
      for (size_t j = 0; j < k; ++j) ls.x[i + j * n] = X[i + j * n] * root;
      ls.y[i] = y[i] * root;
    }
    if (ls.fit() < static_cast<int>(k)) return;
    double change = 0.0;
    for (size_t j = 0; j < k; ++j) {
      const double d = std::fabs(ls.b[j] - b[j]);
      // max(): a NaN difference is the maximum
      if (d > change || std::isnan(d)) change = d;
      b[j] = ls.b[j];
    }
    if (change < 1e-9 * s) return;
  }
}

// The estimate of y (n finite values) on the n x k design X (finite, column
// major, n > k >= 1) into b.
void m_regression(const double* y, const double* X, size_t n, size_t k, double* b,
                  const kelvo::Poll& poll) {
  LeastSquares ls(n, k);
  for (size_t i = 0; i < n * k; ++i) ls.x[i] = X[i];
  for (size_t i = 0; i < n; ++i) ls.y[i] = y[i];
  ls.fit();
  for (size_t j = 0; j < k; ++j) b[j] = ls.b[j];
  std::unique_ptr<double[]> r = doubles(n), wt = doubles(n), scratch = doubles(n);
  reweight(y, X, n, k, b, huber_weight, ls, r.get(), wt.get(), scratch.get(), poll);
  reweight(y, X, n, k, b, bisquare_weight, ls, r.get(), wt.get(), scratch.get(), poll);
}

}  // namespace

#define KELVO_ADAPTERS
#include "../kelvo.h"

// m_regression(y, X): the coefficients of the M-estimate of the regression
// of the double vector y on the columns of the double matrix X (one row per
// value of y, finite values, fewer columns than rows).
extern "C" SEXP kelvo_m_regression(SEXP y, SEXP X) {
  const char* where = "m_regression";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  const R_xlen_t n = Rf_xlength(y);
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(X) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
      INTEGER(dim)[0] != n)
    Rf_error("%s: 'X' must be a double matrix with one row per value of 'y'", where);
  const R_xlen_t k = INTEGER(dim)[1];
  if (k < 1 || k >= n || n > 2147483647 / (k > 0 ? k : 1))
    Rf_error("%s: 'X' must have at least one column and fewer columns than rows", where);
  const double* yv = REAL(y);
  const double* xv = REAL(X);
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(yv[i])) Rf_error("%s: 'y' must hold finite values", where);
  for (R_xlen_t i = 0; i < n * k; ++i)
    if (!std::isfinite(xv[i])) Rf_error("%s: 'X' must hold finite values", where);
  SEXP result = Rf_allocVector(REALSXP, k);
  return kelvo::filled_result(where, result, [&](double* b, const kelvo::Poll& poll) {
    m_regression(yv, xv, static_cast<size_t>(n), static_cast<size_t>(k), b, poll);
  });
}
