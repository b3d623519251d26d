// Robust filters: AR(1), AR(p + 1) built from AR(p) and one more partial
// autocorrelation, and ARMA(p, q).
//
// Each filter predicts the next value, standardizes the prediction residual
// by the prediction scale, passes it through the smoothed psi, and corrects
// the state and its covariance with the psi value in place of the residual.
// The result goes into the caller's copy of the series vector y (length at
// least 2n + 1 for n series values):
//
//   y[0 .. n-1]     filtered values (final when written; later revisions of
//                   the state window never reach them)
//   y[n]            tau scale of the residuals
//   y[n+1 .. 2n]    residuals
//   y[2n+1]         (even lengths only) left as it came in
//
// Every step fixes its order of operations, so the rounding is fixed: sums
// run from 0.0 in ascending index order and products are taken in the order
// written.
#include "kelvo.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

// The covariance passes are element-wise loops over rows (see
// KELVO_O3_BEGIN).
KELVO_O3_BEGIN

namespace {

using std::size_t;

struct PsiParams {
  double a0, a1, a2, a3, k1, k2;
  double operator()(double u) const {
    return kelvo::smooth_psi(u, a0, a1, a2, a3, k1, k2);
  }
};

struct TauParams {
  double c1, c2, consistency;
};

using kelvo::PollBudget;
using kelvo::doubles;

// d * d without overflow; an impossible size is reported as exhausted memory.
size_t square_size(size_t d) {
  if (d != 0 && d > (SIZE_MAX / sizeof(double)) / d) throw std::bad_alloc();
  return d * d;
}

// ===========================================================================
// AR(1)

// sqrt(m), and the products and quotients of a scalar step that depend on
// the prediction variance m alone, recomputed only when m's bits change (a
// bitwise test: -0.0 and +0.0 have different roots). Once the filtered
// variance is small next to the noise, m rounds to the same double step
// after step; the cached values are then the same operations on the same
// operands, so the same values, but the test is a branch the processor
// predicts, and a step no longer waits for the last one's root and
// divisions.
// The AR(1) filter needs only the root (kQuotients false); the state filter
// also uses (1 / s) / s, m * m and m / s.
template <bool kQuotients>
struct RootCache {
  uint64_t bits = 0;
  bool valid = false;
  double m = 0.0, s = 0.0, inv_s_s = 0.0, m_m = 0.0, m_over_s = 0.0;

  void update(double m_new) {
    uint64_t b;
    std::memcpy(&b, &m_new, sizeof b);
    if (valid && b == bits) return;
    bits = b;
    valid = true;
    m = m_new;
    s = std::sqrt(m_new);
    if (kQuotients) {
      inv_s_s = (1.0 / s) / s;
      m_m = m_new * m_new;
      m_over_s = m_new / s;
    }
  }
};

// The scalar filter. P is the filtered variance, M the prediction variance.
void ar1_filter(size_t n, double* y, double phi, double sigma2,
                const PsiParams psi, const TauParams& tau,
                const kelvo::Poll& poll) {
  double* resid = y + n + 1;
  const double Q = (1.0 - phi * phi) * sigma2;
  const double phi2 = phi * phi;
  double P = sigma2;
  double previous = 0.0;  // the pre-sample value
  // The root of M is taken from a RootCache (see there): after a step in the
  // identity zone P is exactly +0, so M has the same bits from step to step.
  RootCache<false> cache;
  PollBudget budget(poll);
  for (size_t t = 0; t < n; ++t) {
    const double pred = previous * phi;
    cache.update(P * phi2 + Q);
    const double M = cache.m, s = cache.s;
    const double r = y[t] - pred;
    resid[t] = r;
    const double u = r / s;
    const double ps = psi(u);
    const double filtered = ps * s + pred;
    // At u = 0 the weight psi(u) / u is 0 / 0; its limit through the
    // identity zone is 1. Taking the limit keeps P finite when a residual is
    // exactly 0 (a first value of 0 is enough), where 0 / 0 would turn every
    // later value into NaN.
    const double w = (u == 0.0) ? 1.0 : ps / u;
    P = M - w * M;
    y[t] = filtered;
    previous = filtered;
    budget.charge(16);
  }
  y[n] = kelvo::tau_scale(n, resid, tau.c1, tau.c2, tau.consistency);
}

// ===========================================================================
// AR(p + 1) and ARMA(p, q): one state-space loop
//
// The transition matrix F is a companion matrix: row 0 holds the coefficients
// f0[0..d-1], and row i >= 1 holds a single 1 at column i - 1. The two dense
// products of a step, FP = F P and M = FP F', therefore reduce to
//
//   FP[0][j] = sum_k f0[k] P[k][j]                 (ascending k, from 0.0)
//   FP[i][j] = 0.0 + P[i-1][j]                     (i >= 1)
//   M[i][0]  = sum_k FP[i][k] f0[k]                (ascending k, from 0.0)
//   M[i][j]  = 0.0 + FP[i][j-1]                    (j >= 1)
//
// and these are the dense sums' values exactly whenever row 0 of FP is
// finite: the dense sum for a copied entry adds zero products to 0.0 and the
// one entry times 1, which gives 0.0 + entry (the 0.0 turns a -0.0 into
// +0.0, as the dense sum does); and a sum from 0.0 never depends on the signs
// of its zero terms, so M[i][0] may use P[i-1][k] in place of FP[i][k].
// Row 0 of FP is finite only if P is (a non-finite P[k][j] makes the term
// f0[k] P[k][j] infinite or NaN, and 0 times it NaN). When it is not, the
// zero entries of F matter (0 times infinity is NaN), and the step takes the
// dense products instead; the one exception is a P that is entirely NaN,
// where both ways give NaN everywhere. That state is absorbing (a NaN weight
// makes every entry of P NaN again), and recognising it keeps a series with a
// missing value at O(d^2) per step.
//
// The step then costs at most three passes over P: row 0 of FP, column 0 of
// M (the AR filter reads it off row 0 of FP, see companion_column0), and the
// covariance update, which builds each remaining M[i][k] on the fly and
// writes P in place (row i reads only row i - 1, so rows run from the bottom).
//
// The state window holds the last d filtered values, most recent last. It
// slides along a buffer and is moved back to the buffer's start when it
// reaches the end, so the memory stays O(d) whatever n is.

enum class Model { ar, arma };

struct StateModel {
  size_t d;           // state dimension
  const double* f0;   // row 0 of F, d values
  // ar: the AR(p + 1) innovation variance, added to M[0][0] alone.
  double q00;
  // arma: the prediction runs over the p AR coefficients only, and the noise
  // term h[j] * (h[i] * sigma2) goes into every element of M; hs[i] holds
  // h[i] * sigma2.
  size_t p;
  const double* phi;
  const double* h;
  const double* hs;
  const double* gamma;  // d autocovariances, lags 0 .. d-1
};

// Entry (i, k) of the companion matrix.
inline double f_entry(const StateModel& mod, size_t i, size_t k) {
  if (i == 0) return mod.f0[k];
  return (k + 1 == i) ? 1.0 : 0.0;
}

// The dense products of one step, for a P with non-finite entries: X = F P,
// then M = X F' into P, then the noise. m receives column 0 of M.
template <Model kind>
void dense_prediction(const StateModel& mod, double* P, double* X, double* m) {
  const size_t d = mod.d;
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) {
      double sum = 0.0;
      for (size_t k = 0; k < d; ++k) sum = sum + f_entry(mod, i, k) * P[k * d + j];
      X[i * d + j] = sum;
    }
  for (size_t i = 0; i < d; ++i)
    for (size_t j = 0; j < d; ++j) {
      double sum = 0.0;
      for (size_t k = 0; k < d; ++k) sum = sum + X[i * d + k] * f_entry(mod, j, k);
      P[i * d + j] = sum;
    }
  if (kind == Model::ar) {
    P[0] = P[0] + mod.q00;
  } else {
    for (size_t i = 0; i < d; ++i)
      for (size_t j = 0; j < d; ++j)
        P[i * d + j] = mod.h[j] * mod.hs[i] + P[i * d + j];
  }
  for (size_t i = 0; i < d; ++i) m[i] = P[i * d];
}

// Row 0 of FP = F P: a[j] = sum_k f0[k] P[k][j], each entry accumulated in
// ascending k (the loop runs over k outside and j inside, which keeps every
// entry's order and lets the inner loop work on whole rows).
inline void fp_row0(size_t d, const double* KELVO_RESTRICT f0,
                    const double* KELVO_RESTRICT P, double* KELVO_RESTRICT a) {
  for (size_t j = 0; j < d; ++j) a[j] = 0.0;
  for (size_t k = 0; k < d; ++k) {
    const double c = f0[k];
    const double* KELVO_RESTRICT row = P + k * d;
    for (size_t j = 0; j < d; ++j) a[j] = a[j] + c * row[j];
  }
}

// out[i] = sum_{k < len} rows[i][k] c[k] for `count` rows of stride d, four
// rows at a time so that four independent sums are in flight.
inline void row_dots(size_t count, size_t d, size_t len, const double* rows,
                     const double* c, double* out) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const double* r0 = rows + i * d;
    const double* r1 = r0 + d;
    const double* r2 = r1 + d;
    const double* r3 = r2 + d;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (size_t k = 0; k < len; ++k) {
      s0 = s0 + r0[k] * c[k];
      s1 = s1 + r1[k] * c[k];
      s2 = s2 + r2[k] * c[k];
      s3 = s3 + r3[k] * c[k];
    }
    out[i] = s0;
    out[i + 1] = s1;
    out[i + 2] = s2;
    out[i + 3] = s3;
  }
  for (; i < count; ++i) {
    const double* r = rows + i * d;
    double s = 0.0;
    for (size_t k = 0; k < len; ++k) s = s + r[k] * c[k];
    out[i] = s;
  }
}

// Column 0 of M, from P and a = row 0 of FP, for a finite a (or a P that is
// entirely NaN).
//
// M[0][0] = sum_k a[k] f0[k]. For i >= 1, M[i][0] = sum_k P[i-1][k] f0[k].
// Two savings, both exact when a is finite (so P is too):
// - a zero f0[k] adds a zero term, and a sum from 0.0 ignores zero terms,
//   so the sums may stop at the last nonzero coefficient (filter4's f0 is 0
//   from index p on). An all-NaN P needs every term (0 * NaN is NaN).
// - In the AR(p + 1) filter P is exactly symmetric: the Toeplitz start is,
//   and a step keeps it so (M[i][k] and M[k][i] are built from mirrored
//   entries by commutative products, G = m m' is symmetric, and the noise
//   touches M[0][0] alone). Then M[i][0] = sum_k f0[k] P[k][i-1] = a[i-1].
//   The ARMA noise term h[k] (h[i] sigma2) is not symmetric in its rounding,
//   so filter4 forms column 0 from the rows of P.
template <Model kind>
void companion_column0(const StateModel& mod, const double* P, const double* a,
                       bool all_nan, double* m) {
  const size_t d = mod.d;
  const size_t len = (kind == Model::arma && !all_nan) ? mod.p : d;
  double sum = 0.0;
  for (size_t k = 0; k < len; ++k) sum = sum + a[k] * mod.f0[k];
  m[0] = sum;
  if (kind == Model::ar) {
    for (size_t i = 1; i < d; ++i) m[i] = a[i - 1];
    m[0] = m[0] + mod.q00;
  } else {
    row_dots(d - 1, d, len, P, mod.f0, m + 1);
    for (size_t i = 0; i < d; ++i) m[i] = mod.h[0] * mod.hs[i] + m[i];
  }
}

// P = M - (m m') w, with M built entry by entry from the old P (rows from
// the bottom, so row i - 1 is still old when row i reads it) and from a.
template <Model kind>
void companion_update(const StateModel& mod, double* P, const double* a,
                      const double* m, double w) {
  const size_t d = mod.d;
  const double* KELVO_RESTRICT h = mod.h;
  for (size_t i = d - 1; i >= 1; --i) {
    double* KELVO_RESTRICT row = P + i * d;
    const double* KELVO_RESTRICT above = P + (i - 1) * d;
    const double mi = m[i];
    const double hsi = kind == Model::arma ? mod.hs[i] : 0.0;
    for (size_t k = 1; k < d; ++k) {
      double Mik = 0.0 + above[k - 1];
      if (kind == Model::arma) Mik = h[k] * hsi + Mik;
      row[k] = Mik - (m[k] * mi) * w;
    }
    row[0] = mi - (m[0] * mi) * w;
  }
  const double m0 = m[0];
  const double hs0 = kind == Model::arma ? mod.hs[0] : 0.0;
  for (size_t k = 1; k < d; ++k) {
    double M0k = 0.0 + a[k - 1];
    if (kind == Model::arma) M0k = h[k] * hs0 + M0k;
    P[k] = M0k - (m[k] * m0) * w;
  }
  P[0] = m0 - (m0 * m0) * w;
}

// The weight ((((1 / s) / s) psi) / r) s. At r = 0 it is 0 / 0; its limit
// through the identity zone, where psi(u) / u = 1, is (1 / s) / s. Without it
// a residual of exactly 0 (a first value of 0 is enough) would turn every
// later value into NaN.
// inv_s_s is (1 / s) / s, passed in so that a caller may keep it.
inline double state_weight(double r, double s, double inv_s_s, double ps) {
  return (r == 0.0) ? inv_s_s : ((inv_s_s * ps) / r) * s;
}

// A state of one value: F = [f0], and every formula is the dense one (there
// is no zero entry to skip), for any input. The prediction is the previous
// filtered value times the coefficient.
template <Model kind>
void scalar_state_filter(size_t n, double* y, const StateModel& mod,
                         const PsiParams psi, const TauParams& tau,
                         const kelvo::Poll& poll) {
  double* resid = y + n + 1;
  const double f0 = mod.f0[0];
  double P = mod.gamma[0];
  double x = 0.0;  // the pre-sample state
  RootCache<true> cache;
  PollBudget budget(poll);
  for (size_t t = 0; t < n; ++t) {
    double r, yhat;
    if (kind == Model::ar) {
      r = y[t] - f0 * x;
      yhat = 0.0 + x * f0;
    } else {
      yhat = mod.p == 1 ? 0.0 + x * mod.phi[0] : 0.0;
      r = y[t] - yhat;
    }
    resid[t] = r;
    const double a = 0.0 + f0 * P;
    double m_new = 0.0 + a * f0;
    m_new = (kind == Model::ar) ? m_new + mod.q00 : mod.h[0] * mod.hs[0] + m_new;
    cache.update(m_new);
    const double m = cache.m, s = cache.s;
    const double ps = psi(r / s);
    const double w = state_weight(r, s, cache.inv_s_s, ps);
    P = m - cache.m_m * w;
    x = yhat + cache.m_over_s * ps;
    y[t] = x;
    budget.charge(24);
  }
  y[n] = kelvo::tau_scale(n, resid, tau.c1, tau.c2, tau.consistency);
}

template <Model kind>
void state_filter(size_t n, double* y, const StateModel& mod,
                  const PsiParams& psi, const TauParams& tau,
                  const kelvo::Poll& poll) {
  const size_t d = mod.d;
  if (d == 1) return scalar_state_filter<kind>(n, y, mod, psi, tau, poll);
  const double* f0 = mod.f0;
  double* resid = y + n + 1;

  const size_t dd = square_size(d);
  std::unique_ptr<double[]> P_store = doubles(dd);
  std::unique_ptr<double[]> X_store = doubles(dd);  // dense steps only
  std::unique_ptr<double[]> a_store = doubles(d);
  std::unique_ptr<double[]> m_store = doubles(d);
  const size_t slide = d > 4096 ? d : 4096;
  const size_t capacity = d + slide;
  std::unique_ptr<double[]> win_store = doubles(capacity);
  double* P = P_store.get();
  double* X = X_store.get();
  double* a = a_store.get();
  double* m = m_store.get();
  double* win = win_store.get();

  for (size_t i = 0; i < d; ++i)
    for (size_t k = 0; k < d; ++k)
      P[i * d + k] = mod.gamma[i > k ? i - k : k - i];
  for (size_t j = 0; j < capacity; ++j) win[j] = 0.0;

  bool all_nan = false;  // P entirely NaN (after a NaN weight)
  size_t offset = 0;     // series time of win[0]
  PollBudget budget(poll);
  for (size_t t = 0; t < n; ++t) {
    if (t + d - offset == capacity) {
      // Move the last d values to the front; the rest is dead.
      for (size_t j = 0; j < d; ++j) win[j] = win[t - offset + j];
      offset = t;
    }
    // x(t-1)[k] = x[d - 1 - k]; the predicted state's head goes to x[d].
    double* x = win + (t - offset);

    double r, yhat;
    if (kind == Model::ar) {
      // The residual accumulates term by term from the observation,
      // separately from the prediction.
      r = y[t];
      yhat = 0.0;
      for (size_t k = 0; k < d; ++k) {
        const double xk = x[d - 1 - k];
        r = r - f0[k] * xk;
        yhat = yhat + xk * f0[k];
      }
    } else {
      yhat = 0.0;
      for (size_t k = 0; k < mod.p; ++k) yhat = yhat + x[d - 1 - k] * mod.phi[k];
      r = y[t] - yhat;
    }
    resid[t] = r;
    x[d] = yhat;

    fp_row0(d, f0, P, a);
    bool companion = true;
    if (!all_nan)
      for (size_t j = 0; j < d; ++j)
        if (!std::isfinite(a[j])) {
          companion = false;
          break;
        }
    if (companion)
      companion_column0<kind>(mod, P, a, all_nan, m);
    else
      dense_prediction<kind>(mod, P, X, m);

    const double s = std::sqrt(m[0]);
    const double ps = psi(r / s);
    const double w = state_weight(r, s, (1.0 / s) / s, ps);

    if (companion) {
      companion_update<kind>(mod, P, a, m, w);
    } else {
      for (size_t i = 0; i < d; ++i)
        for (size_t k = 0; k < d; ++k)
          P[i * d + k] = P[i * d + k] - (m[k] * m[i]) * w;
    }
    all_nan = std::isnan(w);

    // The filtered value, and the revision of the p earlier values held in
    // the window (those never reach y).
    for (size_t i = 0; i < d; ++i) x[d - i] = x[d - i] + (m[i] / s) * ps;
    y[t] = x[d];

    budget.charge(companion ? 4 * dd + 8 * d : 2 * dd * d + 4 * dd);
  }
  y[n] = kelvo::tau_scale(n, resid, tau.c1, tau.c2, tau.consistency);
}

}  // namespace

KELVO_O3_END

// ===========================================================================
// R side

#define KELVO_ADAPTERS
#include "kelvo.h"

namespace {

// A gamma shorter than the state dimension would be read past its end.
void check_gamma(const char* where, R_xlen_t have, R_xlen_t need) {
  if (have < need)
    Rf_error(
        "%s: 'gamma' (the autocovariances at lags 0 to %lld) must hold at "
        "least %lld values for this model, but it holds %lld",
        where, static_cast<long long>(need - 1), static_cast<long long>(need),
        static_cast<long long>(have));
}

// The psi and tau constants, each the first element of its handle as a
// double (NA flows through the arithmetic as NaN).
PsiParams read_psi(SEXP a0, SEXP a1, SEXP a2, SEXP a3, SEXP k1, SEXP k2) {
  return PsiParams{Rf_asReal(a0), Rf_asReal(a1), Rf_asReal(a2),
                   Rf_asReal(a3), Rf_asReal(k1), Rf_asReal(k2)};
}

TauParams read_tau(SEXP c1, SEXP c2, SEXP consistency) {
  return TauParams{Rf_asReal(c1), Rf_asReal(c2), Rf_asReal(consistency)};
}

// The frame of the three filters: the result is a copy of the series vector
// x, and filter(n, y, poll) fills it in for the n = (L - 1) / 2 series
// values of a vector of length L. An empty vector has no room even for the
// residual scale and comes back as its empty copy.
template <class Filter>
SEXP filter_result(const char* where, SEXP x, Filter&& filter) {
  kelvo::require_no_destructor<Filter>();
  const R_xlen_t len = Rf_xlength(x);
  if (len == 0) return Rf_duplicate(x);
  const size_t n = static_cast<size_t>((len - 1) / 2);
  return kelvo::filled_result(
      where, Rf_duplicate(x),
      [&](double* y, const kelvo::Poll& poll) { filter(n, y, poll); });
}

}  // namespace

KELVO_EXPORT SEXP filterinit2(SEXP x, SEXP phi, SEXP a0, SEXP a1, SEXP a2,
                              SEXP a3, SEXP k1, SEXP k2, SEXP c1, SEXP c2,
                              SEXP consistency, SEXP sigma2) {
  REAL(x);  // a non-double vector fails here, with R's own error
  const double phiv = Rf_asReal(phi);
  const PsiParams psi = read_psi(a0, a1, a2, a3, k1, k2);
  const TauParams tau = read_tau(c1, c2, consistency);
  const double s2 = Rf_asReal(sigma2);
  return filter_result(
      "filterinit2", x, [&](size_t n, double* y, const kelvo::Poll& poll) {
        ar1_filter(n, y, phiv, s2, psi, tau, poll);
      });
}

KELVO_EXPORT SEXP filter2(SEXP x, SEXP alpha, SEXP sigma, SEXP phi, SEXP a0,
                          SEXP a1, SEXP a2, SEXP a3, SEXP k1, SEXP k2,
                          SEXP c1, SEXP c2, SEXP consistency, SEXP gamma) {
  const size_t p = static_cast<size_t>(Rf_xlength(phi));
  REAL(x);
  const double* g = REAL(gamma);
  const TauParams tau = read_tau(c1, c2, consistency);
  const PsiParams psi = read_psi(a0, a1, a2, a3, k1, k2);
  const double* ph = REAL(phi);
  const double sig = Rf_asReal(sigma);
  const double alp = Rf_asReal(alpha);
  check_gamma("filter2", Rf_xlength(gamma), Rf_xlength(phi) + 1);
  return filter_result("filter2", x, [&](size_t n, double* y,
                                         const kelvo::Poll& poll) {
    // Row 0 of F: the AR(p + 1) coefficients of one Durbin-Levinson step.
    const size_t d = p + 1;
    std::unique_ptr<double[]> f0 = doubles(d);
    f0[p] = alp;
    for (size_t j = 0; j < p; ++j) f0[j] = ph[j] - ph[p - 1 - j] * alp;
    StateModel mod{};
    mod.d = d;
    mod.f0 = f0.get();
    mod.q00 = (1.0 - alp * alp) * (sig * sig);
    mod.gamma = g;
    state_filter<Model::ar>(n, y, mod, psi, tau, poll);
  });
}

KELVO_EXPORT SEXP filter4(SEXP x, SEXP phi, SEXP theta, SEXP sigma2, SEXP a0,
                          SEXP a1, SEXP a2, SEXP a3, SEXP k1, SEXP k2,
                          SEXP c1, SEXP c2, SEXP consistency, SEXP gamma) {
  const R_xlen_t p = Rf_xlength(phi);
  const R_xlen_t q = Rf_xlength(theta);
  REAL(x);
  const double* g = REAL(gamma);
  const TauParams tau = read_tau(c1, c2, consistency);
  const PsiParams psi = read_psi(a0, a1, a2, a3, k1, k2);
  const double s2 = Rf_asReal(sigma2);
  const double* th = REAL(theta);
  const double* ph = REAL(phi);
  const R_xlen_t dim = p > q + 1 ? p : q + 1;
  check_gamma("filter4", Rf_xlength(gamma), dim);
  return filter_result("filter4", x, [&](size_t n, double* y,
                                         const kelvo::Poll& poll) {
    const size_t d = static_cast<size_t>(dim);
    const size_t pp = static_cast<size_t>(p), qq = static_cast<size_t>(q);
    std::unique_ptr<double[]> f0 = doubles(d);
    std::unique_ptr<double[]> h = doubles(d);
    std::unique_ptr<double[]> hs = doubles(d);
    for (size_t j = 0; j < d; ++j) f0[j] = j < pp ? ph[j] : 0.0;
    // The moving-average coefficients load the noise with a minus sign.
    h[0] = 1.0;
    for (size_t j = 1; j < d; ++j) h[j] = j <= qq ? -th[j - 1] : 0.0;
    for (size_t i = 0; i < d; ++i) hs[i] = h[i] * s2;
    StateModel mod{};
    mod.d = d;
    mod.f0 = f0.get();
    mod.p = pp;
    mod.phi = ph;
    mod.h = h.get();
    mod.hs = hs.get();
    mod.gamma = g;
    state_filter<Model::arma>(n, y, mod, psi, tau, poll);
  });
}
