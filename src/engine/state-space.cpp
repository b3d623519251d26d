// The robust state-space filter of ARIMA models, in the levels of the
// series, and forecasts from its last state.
//
// The model. An ARIMA(p, d, q)(P, D, Q)[s] model with its seasonal
// polynomials multiplied out is phi(B) w_t = theta(B) e_t for the
// differenced series w_t = y_t - delta_1 y_{t-1} - ... - delta_nd y_{t-nd},
// with var(e_t) = sigma2. Its state (Harvey's form, the one stats::makeARIMA
// builds) holds r = max(p, q + 1) ARMA components and the nd last values of
// the series:
//
//   alpha_t = (w_t, phi_2 w_{t-1} + ... + theta_1 e_t + ..., ...,
//              y_{t-1}, ..., y_{t-nd}),
//   y_t = Z alpha_t,  Z = (1, 0, ..., 0, delta_1, ..., delta_nd),
//   alpha_{t+1} = T alpha_t + R e_{t+1},  R = (1, theta_1, ..., theta_{r-1},
//                                               0, ..., 0)',
//
// where T carries phi in its first column and ones on the superdiagonal of
// the ARMA block, Z in row r (the new lag y_t), and shifts the lags below.
// Every product with T or Z is written out from that structure, skipping
// structural zeros (a zero coefficient of phi or delta contributes nothing,
// so a state variance that is infinite never meets a zero to make NaN): a
// prediction of the covariance costs O(m^2) with m = r + nd, not O(m^3).
//
// The filter (the approximate conditional-mean filter of Masreliez, 1975,
// and Martin, 1979; Maronna, Martin, Yohai and Salibian-Barrera, 2019, ch.
// 8). At each time, with a and M the prediction of the state and its
// covariance: the innovation v = y - Z a, its variance f = Z M Z', the
// standardized residual u = v / sqrt(f), and the update
//   a <- a + M Z' psi(u) / sqrt(f),  P <- M - w M Z' Z M / f,
// with w = psi(u) / u (1 at u = 0): the weight rule of the AR entry points.
// With the identity psi it is the Kalman filter. A missing value (NaN) is a
// prediction without an update.
//
// The start (Durbin and Koopman, 2012, ch. 5): the ARMA part from its
// stationary covariance, the nd lags exactly diffuse, P = P_star + kappa
// P_inf with kappa -> infinity. A step whose diffuse variance F_inf = Z P_inf
// Z' is positive takes the exact limit of the update (no psi: nothing can be
// an outlier against an infinite variance), and removes one dimension from
// P_inf; after nd of them P_inf is zero and the filter goes on as above.
// Missing values and steps that see no diffuse part (F_inf = 0) follow the
// same recursions on P_star. A caller may instead give the first state
// mean and covariance, as stats::KalmanRun takes them.
//
// The steady state: once the prediction covariance has converged (after a
// step with weight 1, no entry moved by more than `steady_tol` times f) the
// gain and f are kept and the covariance recursion skipped, for as long as
// every step has weight 1; a step with w != 1 or a missing value leaves it,
// and the recursion returns to it when it comes that close to it again.
//
// Units: the pass runs on y / c, c the power of two with sqrt(sigma2) / c in
// [1/2, 1), and gives its outputs back times c. Scaling by a power of two
// is exact, so this changes no bit wherever neither way overflows or
// underflows, and it keeps the squares in range for series in any unit
// (sigma2 = 1e-300 squares to nothing, sigma2 / c^2 is about 1).
//
// Rounding: every sum runs in a fixed order (ascending indices, the terms
// named in the order written), so results do not depend on the compiler's
// flags (contraction is off, see kelvo.h).
#include "../kelvo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace {

using std::size_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The largest state dimension the filter takes: it keeps up to seven m x m
// matrices, under 1 GB at this size, and a step costs about 10 m^2
// operations.
constexpr size_t kMaxDimension = 4096;

// The longest forecast: 16 bytes per step ahead.
constexpr double kMaxHorizon = 1e7;

// A diffuse variance at or below this fraction of its first value (the sum
// of the squared differencing coefficients, plus 1) is zero up to rounding:
// P_inf starts as the identity on the lags and every diffuse update removes
// one exact dimension, so what remains of a removed one is rounding, some
// 1e-16 of that scale.
constexpr double kDiffuseTolerance = 1e-9;

using kelvo::PollBudget;
using kelvo::doubles;

// ===========================================================================
// ARMA algebra for the start

// Autocovariances at lags 0..lags-1 of the stationary ARMA model, exact
// (finite sums). With U the AR part alone, x = theta(B) U and
//   gamma_x(h) = sum_{k=-q}^{q} c_|k| gamma_U(h + k),
// c the autocovariances of the MA coefficients (theta_0 = 1). gamma_U comes
// from the partial autocorrelations a_k (the step-down): its
// autocorrelations at lags 1..p by the step-up, rho_k = a_k prod_{i<k}(1 -
// a_i^2) + sum_j phi_j^(k-1) rho_{k-j}, later lags by Yule-Walker, and
// gamma_U(0) = sigma2 / prod(1 - a_k^2). Throws when the AR part is not
// stationary (a partial autocorrelation outside (-1, 1)).
void arma_autocovariances(const double* phi, size_t p, const double* theta,
                          size_t q, double sigma2, size_t lags, double* out,
                          PollBudget& budget) {
  std::unique_ptr<double[]> th = doubles(q + 1);
  th[0] = 1.0;
  for (size_t j = 0; j < q; ++j) th[j + 1] = theta[j];
  std::unique_ptr<double[]> c = doubles(q + 1);
  for (size_t h = 0; h <= q; ++h) {
    double s = 0.0;
    for (size_t i = 0; i + h <= q; ++i) s = s + th[i] * th[i + h];
    c[h] = s;
    budget.charge(q);
  }
  if (p == 0) {
    for (size_t h = 0; h < lags; ++h) out[h] = h <= q ? sigma2 * c[h] : 0.0;
    return;
  }
  // step-down: cur holds the order-k coefficients
  std::unique_ptr<double[]> cur = doubles(p);
  std::unique_ptr<double[]> next = doubles(p);
  std::unique_ptr<double[]> a = doubles(p);
  for (size_t j = 0; j < p; ++j) cur[j] = phi[j];
  for (size_t k = p; k >= 1; --k) {
    const double ak = cur[k - 1];
    if (!(std::fabs(ak) < 1.0))
      throw kelvo::make_error(
          "the AR polynomial is not stationary (partial autocorrelation %d is "
          "%.17g)",
          static_cast<int>(k), ak);
    a[k - 1] = ak;
    const double denom = 1.0 - ak * ak;
    for (size_t j = 0; j + 1 < k; ++j)
      next[j] = (cur[j] + ak * cur[k - 2 - j]) / denom;
    for (size_t j = 0; j + 1 < k; ++j) cur[j] = next[j];
    budget.charge(4 * k);
  }
  // step-up with the autocorrelations, then Yule-Walker beyond lag p
  const size_t L = lags + q > p + 1 ? lags + q : p + 1;
  std::unique_ptr<double[]> rho = doubles(L + 1);
  rho[0] = 1.0;
  double shrink = 1.0;
  for (size_t k = 1; k <= p; ++k) {
    const double ak = a[k - 1];
    double s = 0.0;
    for (size_t j = 1; j < k; ++j) s = s + cur[j - 1] * rho[k - j];
    rho[k] = ak * shrink + s;
    for (size_t j = 0; j + 1 < k; ++j) next[j] = cur[j] - ak * cur[k - 2 - j];
    for (size_t j = 0; j + 1 < k; ++j) cur[j] = next[j];
    cur[k - 1] = ak;
    shrink = shrink * (1.0 - ak * ak);
    budget.charge(4 * k);
  }
  for (size_t k = p + 1; k <= L; ++k) {
    double s = 0.0;
    for (size_t j = 1; j <= p; ++j) s = s + phi[j - 1] * rho[k - j];
    rho[k] = s;
    budget.charge(p);
  }
  const double scale = sigma2 / shrink;
  for (size_t h = 0; h < lags; ++h) {
    double s = c[0] * rho[h];
    for (size_t k = 1; k <= q; ++k) {
      const size_t back = h >= k ? h - k : k - h;
      s = s + c[k] * (rho[back] + rho[h + k]);
    }
    out[h] = scale * s;
    budget.charge(q + 1);
  }
}

// ===========================================================================
// The model and the products with its transition

struct Model {
  size_t r = 0, nd = 0, m = 0;
  std::unique_ptr<double[]> phi;    // r values, zeros beyond p
  std::unique_ptr<double[]> th;     // R's ARMA part: 1, theta_1, ..., zeros
  std::unique_ptr<double[]> delta;  // nd values
  std::unique_ptr<double[]> rs;     // th[i] * sigma2
  size_t p = 0, q = 0;              // the lengths of phi and theta given
  double sigma2 = 1.0;
  double diffuse_scale = 1.0;       // 1 + sum delta_j^2
  // indices of the nonzero delta_j, ascending
  std::unique_ptr<size_t[]> dnz;
  size_t ndnz = 0;
};

Model make_model(const double* phi, size_t p, const double* theta, size_t q,
                 const double* delta, size_t nd, double sigma2) {
  Model md;
  md.r = p > q + 1 ? p : q + 1;
  md.nd = nd;
  md.m = md.r + nd;
  md.p = p;
  md.q = q;
  md.sigma2 = sigma2;
  md.phi = doubles(md.r);
  md.th = doubles(md.r);
  md.rs = doubles(md.r);
  md.delta = doubles(nd);
  for (size_t i = 0; i < md.r; ++i) md.phi[i] = i < p ? phi[i] : 0.0;
  md.th[0] = 1.0;
  for (size_t i = 1; i < md.r; ++i) md.th[i] = i <= q ? theta[i - 1] : 0.0;
  for (size_t i = 0; i < md.r; ++i) md.rs[i] = md.th[i] * sigma2;
  double ds = 1.0;
  size_t count = 0;
  for (size_t j = 0; j < nd; ++j) {
    md.delta[j] = delta[j];
    ds = ds + delta[j] * delta[j];
    if (delta[j] != 0.0) ++count;
  }
  md.diffuse_scale = ds;
  md.dnz.reset(new (std::nothrow) size_t[count == 0 ? 1 : count]);
  if (!md.dnz) throw std::bad_alloc();
  for (size_t j = 0; j < nd; ++j)
    if (delta[j] != 0.0) md.dnz[md.ndnz++] = j;
  return md;
}

}  // namespace

// The element-wise row loops below are what the products cost, and the
// pass calls them at every step, so everything from here to the adapters is
// one -O3 region (see KELVO_O3_BEGIN in kelvo.h: vectorizing keeps each
// element's operations, and within one region the small helpers inline).
KELVO_O3_BEGIN

namespace {

// The state dimension: a constant kM (1 to 10, the models of everyday use
// and the orders an autoregression's order search runs through, whose loops
// then unroll: their steps are a few dozen to a few hundred operations, so
// loop overhead is much of a step) or the model's own (kM = 0). An unrolled
// loop keeps every element's operations in their order, so each kernel
// gives the bits of the general one.
template <size_t kM>
KELVO_ALWAYS_INLINE size_t dim(const Model& md) {
  return kM != 0 ? kM : md.m;
}

// Z x for a state vector (or a row of a matrix): the first entry plus the
// differencing coefficients times the lags, in ascending lag order.
KELVO_ALWAYS_INLINE double z_dot(const Model& md, const double* x) {
  double s = x[0];
  for (size_t k = 0; k < md.ndnz; ++k) {
    const size_t j = md.dnz[k];
    s = s + md.delta[j] * x[md.r + j];
  }
  return s;
}

// out = T a (out and a distinct).
void transition_mean(const Model& md, const double* a, double* out) {
  const size_t r = md.r;
  for (size_t i = 0; i < r; ++i) {
    double x = i + 1 < r ? a[i + 1] : 0.0;
    if (md.phi[i] != 0.0) x = md.phi[i] * a[0] + x;
    out[i] = x;
  }
  if (md.nd == 0) return;
  out[r] = z_dot(md, a);
  for (size_t j = 1; j < md.nd; ++j) out[r + j] = a[r + j - 1];
}

// X = T P for a full m x m matrix P (rows combined).
template <size_t kM>
void transition_rows(const Model& md, const double* KELVO_RESTRICT P,
                     double* KELVO_RESTRICT X) {
  const size_t m = dim<kM>(md), r = md.r;
  const double* row0 = P;
  for (size_t i = 0; i < r; ++i) {
    double* KELVO_RESTRICT out = X + i * m;
    const double f = md.phi[i];
    if (i + 1 < r) {
      const double* KELVO_RESTRICT below = P + (i + 1) * m;
      if (f != 0.0) {
        for (size_t k = 0; k < m; ++k) out[k] = f * row0[k] + below[k];
      } else {
        for (size_t k = 0; k < m; ++k) out[k] = below[k];
      }
    } else if (f != 0.0) {
      for (size_t k = 0; k < m; ++k) out[k] = f * row0[k];
    } else {
      for (size_t k = 0; k < m; ++k) out[k] = 0.0;
    }
  }
  if (md.nd == 0) return;
  double* KELVO_RESTRICT lag = X + r * m;
  for (size_t k = 0; k < m; ++k) lag[k] = row0[k];
  for (size_t t = 0; t < md.ndnz; ++t) {
    const size_t j = md.dnz[t];
    const double dj = md.delta[j];
    const double* KELVO_RESTRICT src = P + (r + j) * m;
    for (size_t k = 0; k < m; ++k) lag[k] = lag[k] + dj * src[k];
  }
  for (size_t j = 1; j < md.nd; ++j) {
    const double* KELVO_RESTRICT src = P + (r + j - 1) * m;
    double* KELVO_RESTRICT out = X + (r + j) * m;
    for (size_t k = 0; k < m; ++k) out[k] = src[k];
  }
}

// The upper triangle of M = X T' (each row of X combined by T's rows), plus
// V = sigma2 R R' when `noise`, mirrored into the lower triangle: M is
// exactly symmetric, so its rounding cannot drift apart between the halves.
template <size_t kM>
void transition_columns(const Model& md, const double* KELVO_RESTRICT X,
                        double* KELVO_RESTRICT M, bool noise) {
  const size_t m = dim<kM>(md), r = md.r;
  for (size_t i = 0; i < m; ++i) {
    const double* KELVO_RESTRICT row = X + i * m;
    double* KELVO_RESTRICT out = M + i * m;
    for (size_t k = i; k < r; ++k) {
      double x = k + 1 < r ? row[k + 1] : 0.0;
      if (md.phi[k] != 0.0) x = md.phi[k] * row[0] + x;
      out[k] = x;
    }
    if (md.nd == 0) continue;
    if (r >= i) out[r] = z_dot(md, row);
    for (size_t k = (r + 1 > i ? r + 1 : i); k < m; ++k) out[k] = row[k - 1];
  }
  if (noise) {
    // R is nonzero in its first q + 1 entries only
    const size_t last = md.q + 1 < r ? md.q + 1 : r;
    for (size_t i = 0; i < last; ++i)
      for (size_t k = i; k < last; ++k)
        M[i * m + k] = md.rs[i] * md.th[k] + M[i * m + k];
  }
  for (size_t i = 1; i < m; ++i)
    for (size_t k = 0; k < i; ++k) M[i * m + k] = M[k * m + i];
}

// M = T P T' (+ V), through the scratch X.
template <size_t kM = 0>
void predict_covariance(const Model& md, const double* P, double* X, double* M,
                        bool noise) {
  transition_rows<kM>(md, P, X);
  transition_columns<kM>(md, X, M, noise);
}

// mz = M Z' (M symmetric, so row by row); returns Z M Z'.
template <size_t kM = 0>
double gain(const Model& md, const double* M, double* mz) {
  const size_t m = dim<kM>(md);
  for (size_t i = 0; i < m; ++i) mz[i] = z_dot(md, M + i * m);
  return z_dot(md, mz);
}

// P = M - (mz mz') c, upper triangle then mirrored.
template <size_t kM = 0>
void rank_one_update(size_t m_given, const double* KELVO_RESTRICT M,
                     const double* KELVO_RESTRICT mz, double c,
                     double* KELVO_RESTRICT P) {
  const size_t m = kM != 0 ? kM : m_given;
  for (size_t i = 0; i < m; ++i) {
    const double mi = mz[i];
    for (size_t k = i; k < m; ++k)
      P[i * m + k] = M[i * m + k] - (mi * mz[k]) * c;
  }
  for (size_t i = 1; i < m; ++i)
    for (size_t k = 0; k < i; ++k) P[i * m + k] = P[k * m + i];
}

// The exact diffuse update (Koopman and Durbin, 2000; Durbin and Koopman,
// 2012, section 5.2) for F_inf > 0, with mi = M_inf Z', ms = M_star Z':
//   P_star <- M_star - (mi ms' + ms mi') / F_inf + mi mi' F_star / F_inf^2,
//   P_inf  <- M_inf - mi mi' / F_inf.
void diffuse_update(size_t m, const double* KELVO_RESTRICT Ms,
                    const double* KELVO_RESTRICT Mi,
                    const double* KELVO_RESTRICT mi,
                    const double* KELVO_RESTRICT ms, double fi, double fs,
                    double* KELVO_RESTRICT Ps, double* KELVO_RESTRICT Pi) {
  const double inv = 1.0 / fi;
  const double both = fs / (fi * fi);
  for (size_t i = 0; i < m; ++i)
    for (size_t k = i; k < m; ++k) {
      const double ii = mi[i] * mi[k];
      const double cross = mi[i] * ms[k] + ms[i] * mi[k];
      Ps[i * m + k] = (Ms[i * m + k] - cross * inv) + ii * both;
      Pi[i * m + k] = Mi[i * m + k] - ii * inv;
    }
  for (size_t i = 1; i < m; ++i)
    for (size_t k = 0; k < i; ++k) {
      Ps[i * m + k] = Ps[k * m + i];
      Pi[i * m + k] = Pi[k * m + i];
    }
}

// Has the prediction covariance converged? No entry of the upper triangle
// moved by more than tol * f.
template <size_t kM = 0>
bool converged(size_t m_given, const double* Mnew, const double* Mold, double bound) {
  const size_t m = kM != 0 ? kM : m_given;
  for (size_t i = 0; i < m; ++i)
    for (size_t k = i; k < m; ++k)
      if (!(std::fabs(Mnew[i * m + k] - Mold[i * m + k]) <= bound)) return false;
  return true;
}

// The stationary covariance of the ARMA block, r x r into Q (row stride
// `stride`). From the state's definition, alpha_{i,t} = sum_{j>=0} (phi_{i+j}
// w_{t-1-j} + theta_{i+j-1} e_{t-j}) (1-based i), its covariances with w_t
// are
//   Q[1][l] = sum_j (phi_{l+j} gamma(j + 1) + theta_{l+j-1} sigma2 psi_j),
// psi the MA(infinity) weights, and Q = T Q T' + sigma2 R R' gives the rest
// from the last row up:
//   Q[i][l] = phi_i phi_l Q[1][1] + phi_i Q[1][l+1] + phi_l Q[1][i+1]
//             + Q[i+1][l+1] + sigma2 R_i R_l.
// O(r^2) once the autocovariances are known.
void stationary_covariance(const Model& md, double* Q, size_t stride,
                           PollBudget& budget) {
  const size_t r = md.r;
  std::unique_ptr<double[]> g = doubles(r + 1);
  arma_autocovariances(md.phi.get(), md.p, md.th.get() + 1, md.q, md.sigma2,
                       r + 1, g.get(), budget);
  std::unique_ptr<double[]> psi = doubles(r);
  for (size_t j = 0; j < r; ++j) {
    double s = md.th[j];
    for (size_t i = 1; i <= j && i <= md.p; ++i) s = s + md.phi[i - 1] * psi[j - i];
    psi[j] = s;
  }
  // 0-based: phi_{l+1+j} is md.phi[l + j], theta_{l+j} is md.th[l + j]
  Q[0] = g[0];
  for (size_t l = 1; l < r; ++l) {
    double s = 0.0;
    for (size_t j = 0; l + j < r; ++j)
      s = s + (md.phi[l + j] * g[j + 1] + md.th[l + j] * (md.sigma2 * psi[j]));
    Q[l] = s;
  }
  const double q11 = Q[0];
  for (size_t i = r - 1; i >= 1; --i) {
    for (size_t l = i; l < r; ++l) {
      const double fi = md.phi[i], fl = md.phi[l];
      const double first_l = l + 1 < r ? Q[l + 1] : 0.0;
      const double first_i = i + 1 < r ? Q[i + 1] : 0.0;
      const double below = (i + 1 < r && l + 1 < r) ? Q[(i + 1) * stride + l + 1] : 0.0;
      double s = (fi * fl) * q11;
      s = s + fi * first_l;
      s = s + fl * first_i;
      s = s + below;
      s = s + md.rs[i] * md.th[l];
      Q[i * stride + l] = s;
    }
    budget.charge(4 * r);
  }
  for (size_t i = 1; i < r; ++i)
    for (size_t l = 0; l < i; ++l) Q[i * stride + l] = Q[l * stride + i];
}

// What a pass computes beyond its scalars; every pointer may be null.
struct Outputs {
  double* residuals = nullptr;  // v
  double* sd = nullptr;         // sqrt(f)
  double* std = nullptr;        // u
  double* filtered = nullptr;   // Z a_{t|t}
  double* weights = nullptr;    // psi(u) / u
  int* diffuse = nullptr;       // the step initialised the levels
  int* changed = nullptr;       // |u| >= k1: the psi moved the value
  int* outlier = nullptr;       // |u| > cutoff
  double* state = nullptr;      // m: the prediction of the next state
  double* cov = nullptr;        // m x m: its covariance
  double* cov_inf = nullptr;    // m x m: its diffuse part
  bool tau_std = false, tau_raw = false;
  bool sum_log_f = false;       // the sum of log f (a log each new f)
};

struct Summary {
  double tau_std = kNaN, tau_raw = kNaN;
  double sum_log_f = 0.0, sum_sq = 0.0;
  size_t used = 0, diffuse = 0, missing = 0, steady = 0;
  // steps whose observation is finite but whose residual or filtered value
  // is not, in the units of y: the series' values overflow the arithmetic
  size_t overflow = 0;
  bool still_diffuse = false;
};

struct Tuning {
  bool identity = true;
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0, k1 = 0, k2 = 0;
  double c1 = 4.5, c2 = 3, consistency = 1;
  double cutoff = 3;
};

// The tau scale of the used steps' values; a zero raw scale (more than half
// of them equal) gives 0, as tau_scale() does in R, where the shared routine
// gives NaN.
double tau_of(size_t n, const double* x, const Tuning& tn) {
  if (n == 0) return kNaN;
  const double s = kelvo::tau_scale(n, x, tn.c1, tn.c2, tn.consistency);
  if (!std::isnan(s)) return s;
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i])) return s;
  return 0.0;
}

// The tau scale of an output's values at the used steps, which are its
// non-NaN entries (missing and diffuse steps hold NaN): the output itself
// when every step was used, else a compact copy.
double tau_of_output(size_t n, size_t used, const double* x, const Tuning& tn) {
  if (used == n) return tau_of(n, x, tn);
  std::unique_ptr<double[]> v = doubles(used);
  size_t k = 0;
  for (size_t t = 0; t < n && k < used; ++t)
    if (!std::isnan(x[t])) v[k++] = x[t];
  return tau_of(k, v.get(), tn);
}

struct Start {
  const double* a0 = nullptr;  // the state at time 0 (T a0 is predicted)
  const double* P0 = nullptr;  // the covariance of the first prediction
  // the level taken out of y (a mean, a trend, regression effects) and put
  // back into the filtered values: none, one value, or one per time
  const double* level = nullptr;
  size_t level_length = 0;
};

// The power of two c with sqrt(sigma2) / c in [0.5, 1): the unit of a pass.
double unit_of(double sigma2) {
  int e = 0;
  std::frexp(std::sqrt(sigma2), &e);
  return std::ldexp(1.0, e);
}

// The prediction variance f of a step and what the update takes from it.
// Its reciprocals are formed once, when f changes: a step then multiplies,
// and waits for no division (the standardized residual u = v / sqrt(f) is
// v times 1 / sqrt(f), which may differ from the quotient in the last bit).
struct Variance {
  double f = 0.0, s = 0.0, log_f = 0.0, inv_f = 0.0, inv_s = 0.0;
};

Variance variance_of(double f, bool want_log) {
  Variance v;
  v.f = f;
  v.s = std::sqrt(f);
  if (want_log) v.log_f = std::log(f);
  v.inv_f = 1.0 / f;
  v.inv_s = 1.0 / v.s;
  return v;
}

// The steady state once found: its covariance, gain and prediction
// variance, kept for the returns to it.
struct SteadyState {
  std::unique_ptr<double[]> M, mz;
  bool found = false;
  Variance pv;
};

// After an update, with Mn the next predicted covariance: back to the
// steady state when Mn comes within the tolerance of it (M, mz and pv are
// then its own, bit for bit, so a return never drifts), into a new one when
// Mn has stopped moving from M (remembered in `fixed`), or neither (M takes
// Mn). Returns whether the pass is now steady.
template <size_t kM>
bool settle(const Model& md, size_t m, double tol, bool want_log,
            std::unique_ptr<double[]>& Mn, std::unique_ptr<double[]>& M, double* mz,
            Variance& pv, SteadyState& fixed) {
  const size_t mm = m * m;
  if (fixed.found && converged<kM>(m, Mn.get(), fixed.M.get(), tol * fixed.pv.f)) {
    for (size_t i = 0; i < mm; ++i) M[i] = fixed.M[i];
    for (size_t i = 0; i < m; ++i) mz[i] = fixed.mz[i];
    pv = fixed.pv;
    return true;
  }
  if (!converged<kM>(m, Mn.get(), M.get(), tol * pv.f)) {
    M.swap(Mn);
    return false;
  }
  M.swap(Mn);
  pv = variance_of(gain<kM>(md, M.get(), mz), want_log);
  if (!fixed.found) {
    fixed.M = doubles(mm);
    fixed.mz = doubles(m);
    fixed.found = true;
  }
  for (size_t i = 0; i < mm; ++i) fixed.M[i] = M[i];
  for (size_t i = 0; i < m; ++i) fixed.mz[i] = mz[i];
  fixed.pv = pv;
  return true;
}

// The outputs of a step that made no update (a missing value, or a diffuse
// step): no residual, no weight, no flag but `diffuse`.
void write_no_update(const Outputs& out, size_t t, double sd, double filtered,
                     bool diffuse) {
  if (out.residuals) out.residuals[t] = kNaN;
  if (out.sd) out.sd[t] = sd;
  if (out.std) out.std[t] = kNaN;
  if (out.filtered) out.filtered[t] = filtered;
  if (out.weights) out.weights[t] = kNaN;
  if (out.diffuse) out.diffuse[t] = diffuse;
  if (out.changed) out.changed[t] = 0;
  if (out.outlier) out.outlier[t] = 0;
}

// The pass over y[0..n-1], in units of c (the model's sigma2 is in those
// units already; a0 and P0 are not). kM: see dim().
template <size_t kM>
Summary run_filter(const double* y, size_t n, const Model& md, double c,
                   const Tuning& tn, const Start& start, double steady_tol,
                   const Outputs& out, const kelvo::Poll& poll) {
  const double inv = 1.0 / c;
  const size_t m = dim<kM>(md);
  const size_t mm = m * m;
  std::unique_ptr<double[]> a = doubles(m), a_next = doubles(m);
  std::unique_ptr<double[]> mz = doubles(m), mzi = doubles(m);
  std::unique_ptr<double[]> M = doubles(mm), Mn = doubles(mm), P = doubles(mm),
                            X = doubles(mm);
  const bool diffuse_start = start.P0 == nullptr && md.nd > 0;
  std::unique_ptr<double[]> Mi, Pi;
  if (diffuse_start) {
    Mi = doubles(mm);
    Pi = doubles(mm);
  }
  // the values the tau scales are taken of, unless the outputs hold them
  // already (see used_values)
  std::unique_ptr<double[]> keep_std, keep_raw;
  if (out.tau_std && out.std == nullptr) keep_std = doubles(n);
  if (out.tau_raw && out.residuals == nullptr) keep_raw = doubles(n);

  PollBudget budget(poll);
  // the first prediction
  if (start.P0 != nullptr) {
    for (size_t i = 0; i < mm; ++i) M[i] = (start.P0[i] * inv) * inv;
    if (start.a0 != nullptr) {
      for (size_t i = 0; i < m; ++i) a_next[i] = start.a0[i] * inv;
      transition_mean(md, a_next.get(), a.get());
    } else {
      for (size_t i = 0; i < m; ++i) a[i] = 0.0;
    }
  } else {
    for (size_t i = 0; i < mm; ++i) M[i] = 0.0;
    stationary_covariance(md, M.get(), m, budget);
    for (size_t i = 0; i < m; ++i) a[i] = 0.0;
    if (diffuse_start) {
      for (size_t i = 0; i < mm; ++i) Mi[i] = 0.0;
      for (size_t j = 0; j < md.nd; ++j) Mi[(md.r + j) * m + md.r + j] = 1.0;
    }
  }

  Summary sm;
  bool diffuse_phase = diffuse_start;
  size_t diffuse_left = md.nd;
  bool steady = false;
  Variance pv;  // of the current prediction
  // The steady state once found, kept for the returns to it: after a step
  // with w < 1 or a missing value the covariance converges back to the same
  // fixed point, and is taken to be there when it comes within the
  // tolerance of it.
  SteadyState fixed;
  const double diffuse_tol = kDiffuseTolerance * md.diffuse_scale;

  for (size_t t = 0; t < n; ++t) {
    const double yhat = z_dot(md, a.get());
    double fi = 0.0;
    if (diffuse_phase) fi = gain(md, Mi.get(), mzi.get());
    if (!steady) pv = variance_of(gain<kM>(md, M.get(), mz.get()), out.sum_log_f);
    const double lt = start.level_length == 0 ? 0.0
                      : start.level_length == 1 ? start.level[0] : start.level[t];
    const double yt = (y[t] - lt) * inv;
    const bool observed = !std::isnan(yt);
    const bool diffuse_step = diffuse_phase && fi > diffuse_tol;
    // which covariances the step filtered (into P and Pi); the others are
    // predicted on from M and Mi as they are
    bool filtered_star = false, filtered_inf = false;

    if (observed && diffuse_step) {
      const double v = yt - yhat;
      const double g = v / fi;
      for (size_t i = 0; i < m; ++i) a[i] = a[i] + mzi[i] * g;
      diffuse_update(m, M.get(), Mi.get(), mzi.get(), mz.get(), fi, pv.f, P.get(),
                     Pi.get());
      filtered_star = filtered_inf = true;
      ++sm.diffuse;
      write_no_update(out, t, kInf, y[t], true);
      if (--diffuse_left == 0) {
        // every lag is known now: what P_inf holds is rounding
        diffuse_phase = false;
        Mi.reset();
        Pi.reset();
      }
    } else if (!observed) {
      ++sm.missing;
      const double predicted = yhat * c + lt;
      if (!std::isfinite(predicted)) ++sm.overflow;
      write_no_update(out, t, diffuse_step ? kInf : pv.s * c, predicted, false);
      steady = false;
    } else {
      const double v = yt - yhat;
      const double s = pv.s;
      const double u = v * pv.inv_s;
      // ps = psi(u), w = psi(u) / u, and the gain's factor g = psi(u) /
      // sqrt(f); in the identity zone w = 1 and g = v / f, taken from v
      // directly. psi(u) / u is 0 / 0 at u = 0; its limit through the
      // identity zone is 1 (a residual of exactly 0 would otherwise make P
      // NaN).
      double ps = u, w = 1.0, g;
      if (!tn.identity) ps = kelvo::smooth_psi(u, tn.a0, tn.a1, tn.a2, tn.a3, tn.k1, tn.k2);
      if (ps == u) {
        g = v * pv.inv_f;
      } else {
        w = ps / u;
        g = ps * pv.inv_s;
      }
      for (size_t i = 0; i < m; ++i) a[i] = a[i] + mz[i] * g;
      const double residual = v * c;
      // in the identity zone the update returns the observation, which is
      // given back as it is rather than as yhat + s u
      const double filtered = ps == u ? y[t] : (yhat + s * ps) * c + lt;
      if (!(std::isfinite(residual) && std::isfinite(filtered)) && std::isfinite(y[t]))
        ++sm.overflow;
      if (out.residuals) out.residuals[t] = residual;
      if (out.sd) out.sd[t] = s * c;
      if (out.std) out.std[t] = u;
      if (out.filtered) out.filtered[t] = filtered;
      if (out.weights) out.weights[t] = w;
      if (out.diffuse) out.diffuse[t] = 0;
      const double size = std::fabs(u);
      if (out.changed) out.changed[t] = size >= tn.k1;
      if (out.outlier) out.outlier[t] = size > tn.cutoff;
      if (keep_std) keep_std[sm.used] = u;
      if (keep_raw) keep_raw[sm.used] = v;
      sm.sum_log_f = sm.sum_log_f + pv.log_f;
      sm.sum_sq = sm.sum_sq + u * u;
      ++sm.used;
      if (steady && w == 1.0) {
        ++sm.steady;
        transition_mean(md, a.get(), a_next.get());
        a.swap(a_next);
        budget.charge(4 * m);
        continue;
      }
      steady = false;
      // w / f; for w = 1 the same bits as 1 / f, which the step has already
      // (and the next covariance need not wait for a division)
      rank_one_update<kM>(m, M.get(), mz.get(), w == 1.0 ? pv.inv_f : w / pv.f, P.get());
      filtered_star = true;
      if (w == 1.0 && !diffuse_phase && steady_tol >= 0.0) {
        // a candidate for the steady state: predict, then compare with the
        // steady state known, or else with the last prediction
        transition_mean(md, a.get(), a_next.get());
        a.swap(a_next);
        predict_covariance<kM>(md, P.get(), X.get(), Mn.get(), true);
        steady = settle<kM>(md, m, steady_tol, out.sum_log_f, Mn, M, mz.get(), pv, fixed);
        budget.charge(12 * mm);
        continue;
      }
    }

    // predict the next state and covariance from the filtered ones (P, or M
    // itself after a missing value)
    transition_mean(md, a.get(), a_next.get());
    a.swap(a_next);
    predict_covariance<kM>(md, filtered_star ? P.get() : M.get(), X.get(), Mn.get(),
                       true);
    M.swap(Mn);
    if (diffuse_phase) {
      predict_covariance(md, filtered_inf ? Pi.get() : Mi.get(), X.get(),
                         Mn.get(), false);
      Mi.swap(Mn);
    }
    budget.charge(12 * mm);
  }

  sm.still_diffuse = diffuse_phase;
  if (out.state) for (size_t i = 0; i < m; ++i) out.state[i] = a[i] * c;
  if (out.cov) for (size_t i = 0; i < mm; ++i) out.cov[i] = (M[i] * c) * c;
  // the diffuse part is in units of kappa, which has none
  if (out.cov_inf)
    for (size_t i = 0; i < mm; ++i) out.cov_inf[i] = diffuse_phase ? Mi[i] : 0.0;
  if (out.tau_std) {
    sm.tau_std = keep_std ? tau_of(sm.used, keep_std.get(), tn)
                          : tau_of_output(n, sm.used, out.std, tn);
  }
  if (out.tau_raw) {
    // (the output is in the units of y already: c scales a tau exactly)
    sm.tau_raw = keep_raw ? tau_of(sm.used, keep_raw.get(), tn) * c
                          : tau_of_output(n, sm.used, out.residuals, tn);
  }
  sm.sum_log_f = sm.sum_log_f + static_cast<double>(sm.used) * (2.0 * std::log(c));
  return sm;
}

// h-step forecasts from the prediction of the first state after the series
// (a, its covariance M and diffuse part Mi, which may be null): the means
// Z a_j and variances Z M_j Z' (infinite while a diffuse part remains) of
// a_{j+1} = T a_j, M_{j+1} = T M_j T' + V.
void run_forecast(const Model& md, double c, const double* a0, const double* M0,
                  const double* Mi0, size_t h, double* mean, double* var,
                  const kelvo::Poll& poll) {
  const double inv = 1.0 / c;
  const size_t m = md.m, mm = m * m;
  std::unique_ptr<double[]> a = doubles(m), a_next = doubles(m), mz = doubles(m);
  std::unique_ptr<double[]> M = doubles(mm), Mn = doubles(mm), X = doubles(mm);
  std::unique_ptr<double[]> Mi;
  for (size_t i = 0; i < m; ++i) a[i] = a0[i] * inv;
  for (size_t i = 0; i < mm; ++i) M[i] = (M0[i] * inv) * inv;
  bool diffuse = false;
  if (Mi0 != nullptr) {
    for (size_t i = 0; i < mm && !diffuse; ++i) diffuse = Mi0[i] != 0.0;
  }
  if (diffuse) {
    Mi = doubles(mm);
    for (size_t i = 0; i < mm; ++i) Mi[i] = Mi0[i];
  }
  const double diffuse_tol = kDiffuseTolerance * md.diffuse_scale;
  PollBudget budget(poll);
  for (size_t j = 0; j < h; ++j) {
    mean[j] = z_dot(md, a.get()) * c;
    const double f = gain(md, M.get(), mz.get());
    double fi = 0.0;
    if (diffuse) fi = gain(md, Mi.get(), mz.get());
    var[j] = fi > diffuse_tol ? kInf : (f * c) * c;
    if (j + 1 == h) break;
    transition_mean(md, a.get(), a_next.get());
    a.swap(a_next);
    predict_covariance(md, M.get(), X.get(), Mn.get(), true);
    M.swap(Mn);
    if (diffuse) {
      predict_covariance(md, Mi.get(), X.get(), Mn.get(), false);
      Mi.swap(Mn);
    }
    budget.charge(12 * mm);
  }
}


// a <- T a in place, each entry formed as transition_mean() forms it: the
// new lag from the old state first, the ARMA part upwards (each entry reads
// the one above it, not yet moved), the older lags downwards. The regression
// pass moves every column's state each step, and the copy back from a
// scratch state was about a twentieth of its time.
void transition_mean_in_place(const Model& md, double* a) {
  const size_t r = md.r;
  const double lag = md.nd == 0 ? 0.0 : z_dot(md, a);
  const double a0 = a[0];
  for (size_t i = 0; i < r; ++i) {
    double x = i + 1 < r ? a[i + 1] : 0.0;
    if (md.phi[i] != 0.0) x = md.phi[i] * a0 + x;
    a[i] = x;
  }
  if (md.nd == 0) return;
  for (size_t j = md.nd - 1; j >= 1; --j) a[r + j] = a[r + j - 1];
  a[r] = lag;
}

// The entries below the diagonal that the regression pass reads between two
// fused predictions, copied from above it: column 0 and the two
// subdiagonals (rows of X = T P), and the rows and columns of the lags that
// Z reads (the gain and the lag row). The others are stale until
// mirror_all() fills them for the routines that read whole rows.
template <size_t kM>
void mirror_read_entries(const Model& md, double* KELVO_RESTRICT M) {
  const size_t m = dim<kM>(md), r = md.r;
  for (size_t i = 1; i < m; ++i) M[i * m] = M[i];
  for (size_t i = 0; i + 1 < m; ++i) M[(i + 1) * m + i] = M[i * m + i + 1];
  for (size_t i = 0; i + 2 < m; ++i) M[(i + 2) * m + i] = M[i * m + i + 2];
  for (size_t t = 0; t < md.ndnz; ++t) {
    const size_t c = r + md.dnz[t];
    for (size_t k = 0; k < c; ++k) M[c * m + k] = M[k * m + c];
    for (size_t i = c + 1; i < m; ++i) M[i * m + c] = M[c * m + i];
  }
}

void mirror_all(size_t m, double* KELVO_RESTRICT M) {
  for (size_t i = 1; i < m; ++i)
    for (size_t k = 0; k < i; ++k) M[i * m + k] = M[k * m + i];
}

// M_next = T (M - c mz mz') T' + V: rank_one_update() and
// predict_covariance() with the noise, fused, to the bit. Each entry of P =
// M - c mz mz' is formed where it is used, as M[a][k] - (mz[a] mz[k]) c
// from row a of M (M is exactly symmetric and the product commutes, so that
// is the value the update's mirror would hold), and each entry of X = T P
// where M_next reads it: nothing m x m is written but M_next, whose lower
// triangle is filled only where it is read (mirror_read_entries(): column
// reads are slow). On a seasonal model (m = 27 for the airline model) the
// covariance steps are nearly all of a regression pass, and the three
// passes over m x m matrices, with their strided mirrors and a copy call
// per row, were most of those.
//
// Every entry keeps its operations and their order: X's entries as
// transition_rows() forms them (phi_i P_0 + P_{i+1}, the lag row from P_0
// up, the shifted lags), M_next's upper triangle as transition_columns()
// does from them, the noise added last.
template <size_t kM>
void predict_updated(const Model& md, const double* KELVO_RESTRICT M,
                     const double* KELVO_RESTRICT mz, double c, double* KELVO_RESTRICT Mn,
                     double* KELVO_RESTRICT p0) {
  const size_t m = dim<kM>(md), r = md.r;
  const double z0 = mz[0];
  for (size_t k = 0; k < m; ++k) p0[k] = M[k] - (z0 * mz[k]) * c;
  // M_next's columns [i, ar_end) carry an AR coefficient, [.., r - 1) are
  // the plain shift, r - 1 the last ARMA column, r the new lag (Z of the
  // row), beyond r the older lags shifted
  const size_t ar_end = md.p < r - 1 ? md.p : r - 1;
  auto columns = [&](size_t i, double* KELVO_RESTRICT out, auto&& x_at) {
    const double x0 = x_at(0);
    for (size_t k = i; k < ar_end; ++k) {
      double x = x_at(k + 1);
      if (md.phi[k] != 0.0) x = md.phi[k] * x0 + x;
      out[k] = x;
    }
    for (size_t k = i > ar_end ? i : ar_end; k + 1 < r; ++k) out[k] = x_at(k + 1);
    if (i < r) {
      double x = 0.0;
      if (md.phi[r - 1] != 0.0) x = md.phi[r - 1] * x0 + x;
      out[r - 1] = x;
    }
    if (md.nd == 0) return;
    if (r >= i) {
      double s = x0;
      for (size_t t = 0; t < md.ndnz; ++t) {
        const size_t j = md.dnz[t];
        s = s + md.delta[j] * x_at(r + j);
      }
      out[r] = s;
    }
    for (size_t k = (r + 1 > i ? r + 1 : i); k < m; ++k) out[k] = x_at(k - 1);
  };
  for (size_t i = 0; i < m; ++i) {
    double* KELVO_RESTRICT out = Mn + i * m;
    if (i < r) {
      const double f = md.phi[i];
      if (i + 1 < r) {
        const double* KELVO_RESTRICT below = M + (i + 1) * m;
        const double zb = mz[i + 1];
        if (f != 0.0) {
          columns(i, out, [&](size_t k) { return f * p0[k] + (below[k] - (zb * mz[k]) * c); });
        } else {
          columns(i, out, [&](size_t k) { return below[k] - (zb * mz[k]) * c; });
        }
      } else if (f != 0.0) {
        columns(i, out, [&](size_t k) { return f * p0[k]; });
      } else {
        columns(i, out, [](size_t) { return 0.0; });
      }
    } else if (i == r) {
      // the lag row, each entry summed from P_0 up in the order of dnz
      columns(i, out, [&](size_t k) {
        double x = p0[k];
        for (size_t t = 0; t < md.ndnz; ++t) {
          const size_t j = md.dnz[t];
          x = x + md.delta[j] * (M[(r + j) * m + k] - (mz[r + j] * mz[k]) * c);
        }
        return x;
      });
    } else {
      const double* KELVO_RESTRICT src = M + (i - 1) * m;
      const double zs = mz[i - 1];
      columns(i, out, [&](size_t k) { return src[k] - (zs * mz[k]) * c; });
    }
  }
  const size_t last = md.q + 1 < r ? md.q + 1 : r;
  for (size_t i = 0; i < last; ++i)
    for (size_t k = i; k < last; ++k) Mn[i * m + k] = md.rs[i] * md.th[k] + Mn[i * m + k];
  mirror_read_entries<kM>(md, Mn);
}

// The regression pass: the exact Kalman filter (the psi the identity) of
// y - level and of k regression columns at once. The prediction covariances
// and gains depend only on the model and on which values of y are missing,
// not on the data, so one covariance recursion serves all k + 1 series and
// each further series costs O(m) a step for its mean. The covariance runs
// with sigma2 = 1: f is then a_t = f_t / sigma2, the prediction variance
// relative to the innovation variance, which no unit of the data can push
// out of range, and the means run in the units of the data.
//
// At every used step (observed, after the diffuse start) the innovation of
// each series over sqrt(a_t), u = v / sqrt(a_t), is taken into
// cross = sum_t u_t u_t' ((k + 1) x (k + 1), y first). That is all that
// generalized least squares of y on the columns needs under the model:
// beta = C_XX^-1 C_Xy, the residual sum of squares C_yy - C_yX beta, and
// with sigma2 = RSS / nobs, -2 log-likelihood = nobs log(2 pi sigma2) +
// sum log a_t + nobs (Brockwell and Davis, 2016, section 5.2; the diffuse
// steps, which the start spends on the levels, are left out as in the
// robust pass).
struct GlsSummary {
  double sum_log_a = 0.0;
  size_t used = 0, diffuse = 0, missing = 0;
  bool still_diffuse = false;
};

// The columns of a regression pass that have started: a column is zero up
// to its first nonzero value, and so are its state, innovations and cross
// products, exactly (every product with a zero is a zero of either sign
// and every sum with one leaves the other term as it was, the cross
// products starting at +0), so the pass takes a column in at its first
// nonzero value and does the same arithmetic on it from there. What would
// break that, a gain or an innovation that is not finite (0 times it is
// NaN), starts every column at once. A pulse or a level shift is zero
// before its time: the events' columns of a window start in its middle,
// and a pass over a long series with hundreds of pulses does a fraction of
// the work. The rows (0 the series, j the column j) are kept ascending, so
// that each cross product is the upper triangle's, as in the full loops.
//
// A column ends the same way: once its values are all zero from the next
// time on and its state is zero to the last bit, its innovations are zeros
// of either sign for good (while the gains stay finite), and so is every
// product they add; the cross products, which start at +0 and so are never
// -0, do not change by a bit. Such a column is set aside; a pulse's state
// falls to zero within a few hundred steps (a few for an autoregression),
// so a pass with a hundred pulses no longer carries each to the end of the
// series. A gain, a variance or an innovation that is not finite takes the
// columns set aside back in with the others, as their products with it
// would be NaN.
class Columns {
 public:
  Columns(const double* X, size_t n, size_t k) : k_(k) {
    start_ = std::unique_ptr<size_t[]>(new (std::nothrow) size_t[k + 1]);
    order_ = std::unique_ptr<size_t[]>(new (std::nothrow) size_t[k + 1]);
    act_ = std::unique_ptr<size_t[]>(new (std::nothrow) size_t[k + 1]);
    on_ = std::unique_ptr<bool[]>(new (std::nothrow) bool[k + 1]);
    end_ = std::unique_ptr<size_t[]>(new (std::nothrow) size_t[k + 1]);
    ended_ = std::unique_ptr<bool[]>(new (std::nothrow) bool[k + 1]);
    if (!start_ || !order_ || !act_ || !on_ || !end_ || !ended_) throw std::bad_alloc();
    for (size_t j = 0; j < k; ++j) {
      size_t t = 0;
      while (t < n && X[t + j * n] == 0.0) ++t;
      start_[j] = t;
      order_[j] = j;
      on_[j + 1] = false;
      ended_[j + 1] = false;
      // one past the last nonzero value
      size_t e = n;
      while (e > t && X[e - 1 + j * n] == 0.0) --e;
      end_[j + 1] = e;
    }
    end_[0] = n;
    ended_[0] = false;
    std::sort(order_.get(), order_.get() + k,
              [&](size_t a, size_t b) { return start_[a] < start_[b]; });
    act_[0] = 0;
    on_[0] = true;
    count_ = 1;
  }
  // the columns whose first nonzero value is at t or before
  void activate_from(size_t t) {
    while (next_ < k_ && start_[order_[next_]] <= t) add(order_[next_++] + 1);
  }
  void activate_all() {
    while (next_ < k_) add(order_[next_++] + 1);
    if (ended_count_ == 0) return;
    for (size_t row = 1; row <= k_; ++row)
      if (ended_[row]) {
        ended_[row] = false;
        add(row);
      }
    ended_count_ = 0;
  }
  bool all() const { return count_ == k_ + 1; }
  bool any_ended() const { return ended_count_ > 0; }
  bool is_active(size_t row) const { return on_[row]; }
  size_t count() const { return count_; }
  const size_t* rows() const { return act_.get(); }
  // a <- T a for the started rows of the states A (m per row)
  void move(const Model& md, double* A, size_t m) const {
    for (size_t a = 0; a < count_; ++a) transition_mean_in_place(md, A + act_[a] * m);
  }
  // after the step at t (the states moved to t + 1): set aside the columns
  // that have ended
  void end_after(size_t t, const double* A, size_t m) {
    size_t kept = 1;
    for (size_t a = 1; a < count_; ++a) {
      const size_t row = act_[a];
      if (end_[row] <= t + 1 && zero_state(A + row * m, m)) {
        on_[row] = false;
        ended_[row] = true;
        ++ended_count_;
      } else {
        act_[kept++] = row;
      }
    }
    count_ = kept;
  }

 private:
  void add(size_t row) {
    size_t at = count_++;
    while (at > 0 && act_[at - 1] > row) {
      act_[at] = act_[at - 1];
      --at;
    }
    act_[at] = row;
    on_[row] = true;
  }
  static bool zero_state(const double* a, size_t m) {
    for (size_t i = 0; i < m; ++i)
      if (a[i] != 0.0) return false;
    return true;
  }
  size_t k_ = 0, next_ = 0, count_ = 0, ended_count_ = 0;
  std::unique_ptr<size_t[]> start_, order_, act_, end_;
  std::unique_ptr<bool[]> on_, ended_;
};

bool all_finite(const double* x, size_t m) {
  for (size_t i = 0; i < m; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

bool all_finite_at(const double* x, const size_t* at, size_t count) {
  for (size_t a = 0; a < count; ++a)
    if (!std::isfinite(x[at[a]])) return false;
  return true;
}

template <size_t kM>
GlsSummary run_gls(const double* y, size_t n, const double* X, size_t k,
                   const Model& md, const Start& start, double steady_tol,
                   double* cross, double* whitened, const kelvo::Poll& poll) {
  const size_t m = dim<kM>(md);
  const size_t mm = m * m;
  const size_t rows = k + 1;
  std::unique_ptr<double[]> A = doubles(rows * m);
  std::unique_ptr<double[]> v = doubles(rows), u = doubles(rows);
  std::unique_ptr<double[]> mz = doubles(m), mzi = doubles(m);
  std::unique_ptr<double[]> M = doubles(mm), Mn = doubles(mm), P = doubles(mm),
                            Xs = doubles(mm), p0 = doubles(m);
  const bool diffuse_start = md.nd > 0;
  std::unique_ptr<double[]> Mi, Pi;
  if (diffuse_start) {
    Mi = doubles(mm);
    Pi = doubles(mm);
  }
  for (size_t i = 0; i < rows * rows; ++i) cross[i] = 0.0;
  for (size_t i = 0; i < rows * m; ++i) A[i] = 0.0;
  Columns cols(X, n, k);

  PollBudget budget(poll);
  for (size_t i = 0; i < mm; ++i) M[i] = 0.0;
  stationary_covariance(md, M.get(), m, budget);
  if (diffuse_start) {
    for (size_t i = 0; i < mm; ++i) Mi[i] = 0.0;
    for (size_t j = 0; j < md.nd; ++j) Mi[(md.r + j) * m + md.r + j] = 1.0;
  }

  GlsSummary sm;
  bool diffuse_phase = diffuse_start;
  size_t diffuse_left = md.nd;
  bool steady = false;
  Variance pv;
  SteadyState fixed;
  const double diffuse_tol = kDiffuseTolerance * md.diffuse_scale;

  for (size_t t = 0; t < n; ++t) {
    double fi = 0.0;
    if (diffuse_phase) fi = gain(md, Mi.get(), mzi.get());
    if (!steady) pv = variance_of(gain<kM>(md, M.get(), mz.get()), true);
    const double lt = start.level_length == 0 ? 0.0
                      : start.level_length == 1 ? start.level[0] : start.level[t];
    const double yt = y[t] - lt;
    const bool observed = !std::isnan(yt);
    const bool diffuse_step = diffuse_phase && fi > diffuse_tol;
    bool filtered_star = false, filtered_inf = false;
    bool predicted = false;  // Mn holds the next prediction already
    if (whitened) whitened[t] = kNaN;
    cols.activate_from(t);
    // a gain that is not finite would turn the zero states of the columns
    // not yet started into NaN, as it turns every other: they start now
    if (!cols.all() && observed &&
        !all_finite(diffuse_step ? mzi.get() : mz.get(), m))
      cols.activate_all();
    // (a variance so small that its inverse overflows would make the zero
    // innovations of the columns set aside NaN)
    if (cols.any_ended() && observed &&
        !(diffuse_step ? std::isfinite(1.0 / fi)
                       : std::isfinite(pv.inv_f) && std::isfinite(pv.inv_s)))
      cols.activate_all();
    const size_t na = cols.count();
    const size_t* act = cols.rows();

    if (observed) {
      v[0] = yt - z_dot(md, A.get());
      for (size_t a = 1; a < na; ++a) {
        const size_t j = act[a];
        v[j] = X[t + (j - 1) * n] - z_dot(md, A.get() + j * m);
      }
    }
    if (observed && diffuse_step) {
      const double inv_fi = 1.0 / fi;
      for (size_t h = 0; h < na; ++h) {
        const size_t j = act[h];
        const double g = v[j] * inv_fi;
        double* a = A.get() + j * m;
        for (size_t i = 0; i < m; ++i) a[i] = a[i] + mzi[i] * g;
      }
      diffuse_update(m, M.get(), Mi.get(), mzi.get(), mz.get(), fi, pv.f, P.get(),
                     Pi.get());
      filtered_star = filtered_inf = true;
      ++sm.diffuse;
      if (--diffuse_left == 0) {
        diffuse_phase = false;
        Mi.reset();
        Pi.reset();
      }
    } else if (!observed) {
      ++sm.missing;
      steady = false;
    } else {
      for (size_t a = 0; a < na; ++a) u[act[a]] = v[act[a]] * pv.inv_s;
      if (!cols.all() && !all_finite_at(u.get(), act, na)) {
        // 0 times a value that is not finite is NaN, in the cross
        // products of the columns not started too
        for (size_t j = 0; j < rows; ++j)
          if (!cols.is_active(j)) u[j] = v[j] = 0.0;
        cols.activate_all();
      }
      const size_t nu = cols.count();
      const size_t* au = cols.rows();
      if (nu == 1 || au[nu - 1] - au[1] == nu - 2) {
        // the rows are 0 and a run lo .. hi (pulses at ascending times, as
        // those of the positions set aside): the same sums, each in the
        // same order, without the indirection, so the loop can run over
        // several products at once
        const double* KELVO_RESTRICT uu = u.get();
        cross[0] = cross[0] + uu[0] * uu[0];
        if (nu > 1) {
          const size_t lo = au[1], hi = au[nu - 1];
          double* KELVO_RESTRICT row0 = cross;
          for (size_t b = lo; b <= hi; ++b) row0[b] = row0[b] + uu[0] * uu[b];
          for (size_t j = lo; j <= hi; ++j) {
            const double uj = uu[j];
            double* KELVO_RESTRICT row = cross + j * rows;
            for (size_t b = j; b <= hi; ++b) row[b] = row[b] + uj * uu[b];
          }
        }
      } else {
        for (size_t a = 0; a < nu; ++a) {
          const size_t j = au[a];
          const double uj = u[j];
          double* KELVO_RESTRICT row = cross + j * rows;
          for (size_t b = a; b < nu; ++b) row[au[b]] = row[au[b]] + uj * u[au[b]];
        }
      }
      if (whitened) whitened[t] = u[0];
      for (size_t h = 0; h < nu; ++h) {
        const size_t j = au[h];
        const double g = v[j] * pv.inv_f;
        double* a = A.get() + j * m;
        for (size_t i = 0; i < m; ++i) a[i] = a[i] + mz[i] * g;
      }
      sm.sum_log_a = sm.sum_log_a + pv.log_f;
      ++sm.used;
      budget.charge(nu * (m + nu));
      if (!steady) {
        predict_updated<kM>(md, M.get(), mz.get(), pv.inv_f, Mn.get(), p0.get());
        predicted = true;
        if (!diffuse_phase && steady_tol >= 0.0) {
          // a candidate for the steady state, as in the robust pass
          steady = settle<kM>(md, m, steady_tol, true, Mn, M, mz.get(), pv, fixed);
          cols.move(md, A.get(), m);
          cols.end_after(t, A.get(), m);
          budget.charge(12 * mm);
          continue;
        }
      }
      if (steady) {
        cols.move(md, A.get(), m);
        cols.end_after(t, A.get(), m);
        continue;
      }
    }

    cols.move(md, A.get(), m);
    cols.end_after(t, A.get(), m);
    if (!predicted) {
      // (M's stale entries filled first: see mirror_read_entries())
      if (!filtered_star) mirror_all(m, M.get());
      predict_covariance<kM>(md, filtered_star ? P.get() : M.get(), Xs.get(), Mn.get(), true);
    }
    M.swap(Mn);
    if (diffuse_phase) {
      predict_covariance(md, filtered_inf ? Pi.get() : Mi.get(), Xs.get(),
                         Mn.get(), false);
      Mi.swap(Mn);
    }
    budget.charge(12 * mm);
  }
  for (size_t j = 1; j < rows; ++j)
    for (size_t l = 0; l < j; ++l) cross[j * rows + l] = cross[l * rows + j];
  sm.still_diffuse = diffuse_phase;
  return sm;
}

}  // namespace

// The regression pass for callers in other subsystems (the outlier model's
// cluster tests): the model from its polynomials, the covariance run with
// sigma2 = 1 as the adapter below runs it, the kernel chosen by the state
// dimension.
kelvo::GlsPass kelvo::gls_cross_products(const double* y, size_t n, const double* X, size_t k,
                                         const double* phi, size_t p, const double* theta,
                                         size_t q, const double* delta, size_t nd,
                                         const double* level, size_t level_length,
                                         double steady_tol, double* cross, double* whitened,
                                         const Poll& poll) {
  const Model md = make_model(phi, p, theta, q, delta, nd, 1.0);
  Start st;
  st.level = level;
  st.level_length = level_length;
  GlsSummary sm;
  switch (md.m) {
    case 1: sm = run_gls<1>(y, n, X, k, md, st, steady_tol, cross, whitened, poll); break;
    case 2: sm = run_gls<2>(y, n, X, k, md, st, steady_tol, cross, whitened, poll); break;
    case 3: sm = run_gls<3>(y, n, X, k, md, st, steady_tol, cross, whitened, poll); break;
    case 4: sm = run_gls<4>(y, n, X, k, md, st, steady_tol, cross, whitened, poll); break;
    default: sm = run_gls<0>(y, n, X, k, md, st, steady_tol, cross, whitened, poll);
  }
  GlsPass out;
  out.sum_log_a = sm.sum_log_a;
  out.used = sm.used;
  out.diffuse = sm.diffuse;
  out.missing = sm.missing;
  out.still_diffuse = sm.still_diffuse;
  return out;
}

KELVO_O3_END

// ===========================================================================
// The profile likelihood of the refinement

namespace {

// -2 log-likelihood of a regression pass at the generalized least squares
// coefficients and the innovation variance that maximise it:
//   nobs log(2 pi RSS / nobs) + sum log a_t + nobs,
// RSS = C_yy - c' C_XX^-1 c over the identified columns. A column is
// identified while its squared distance from the span of the columns kept
// before it, with every column scaled to unit length, exceeds 1e-10 (a
// column that repeats earlier ones, a level shift where the mean already
// is, is the one left out); the scaled factor L then gives RSS = C_yy -
// |L^-1 (c / s)|^2 without a second decomposition. NaN when no step was
// used, -Inf when the residual sum of squares vanishes.
constexpr double kPi = 3.141592653589793;

double profile_minus2ll(const double* cross, size_t rows, const kelvo::GlsPass& sm) {
  const size_t k = rows - 1;
  double rss = cross[0];
  if (k > 0) {
    std::unique_ptr<double[]> s = doubles(k), L = doubles(k * k), w = doubles(k);
    // (the nothrow form, as doubles() has it, for the sanitizer's sake)
    std::unique_ptr<size_t[]> kept(new (std::nothrow) size_t[k]);
    if (!kept) throw std::bad_alloc();
    size_t nk = 0;
    for (size_t j = 0; j < k; ++j) {
      const double d = cross[(j + 1) * rows + j + 1];
      if (!(std::isfinite(d) && d > 0.0)) continue;
      s[j] = std::sqrt(d);
      // the row of L for column j against the columns kept so far
      double* lj = L.get() + nk * k;
      double rest = (d / s[j]) / s[j];
      for (size_t i = 0; i < nk; ++i) {
        const size_t ci = kept[i];
        double v = (cross[(ci + 1) * rows + j + 1] / s[ci]) / s[j];
        for (size_t h = 0; h < i; ++h) v = v - L[i * k + h] * lj[h];
        v = v / L[i * k + i];
        lj[i] = v;
        rest = rest - v * v;
      }
      if (rest > 1e-10) {
        lj[nk] = std::sqrt(rest);
        kept[nk++] = j;
      }
    }
    double explained = 0.0;
    for (size_t i = 0; i < nk; ++i) {
      const size_t ci = kept[i];
      double v = cross[ci + 1] / s[ci];
      for (size_t h = 0; h < i; ++h) v = v - L[i * k + h] * w[h];
      v = v / L[i * k + i];
      w[i] = v;
      explained = explained + v * v;
    }
    rss = rss - explained;
  }
  if (sm.used == 0) return kNaN;
  if (!(rss > 0.0)) rss = 0.0;
  const double nobs = static_cast<double>(sm.used);
  const double sigma2 = rss / nobs;
  return (nobs * std::log((2.0 * kPi) * sigma2) + sm.sum_log_a) + nobs;
}

}  // namespace

// ===========================================================================
// The models of the searches' coordinates

namespace {

// The four polynomials of a seasonal ARMA model in the order of their
// coefficients (ar, ma, sar, sma), each either held at given values or
// searched whole through its partial autocorrelations, a_i = tanh(x_i)
// (x clamped to +-limit), with the MA polynomials' signs turned (1 + theta
// z is invertible when 1 - (-theta) z is stationary).
struct SearchParts {
  size_t len[4] = {0, 0, 0, 0};
  bool searched[4] = {false, false, false, false};
  const double* held = nullptr;  // len[0] + ... + len[3] values
  size_t period = 1;
  double limit = 9;
};

// Partial autocorrelations to coefficients, the step-up phi_j <- phi_j -
// a phi_{k-j}, phi_k = a, into phi (k values) through scratch (k values).
void pacf_up(const double* a, size_t k, double* phi, double* scratch) {
  for (size_t m = 0; m < k; ++m) {
    for (size_t j = 0; j < m; ++j) scratch[j] = phi[j] - a[m] * phi[m - 1 - j];
    for (size_t j = 0; j < m; ++j) phi[j] = scratch[j];
    phi[m] = a[m];
  }
}

// The step-down of k coefficients: is every partial autocorrelation
// finite and below `bound` in size? (phi is overwritten.)
bool pacf_within(double* phi, size_t k, double bound, double* scratch) {
  for (size_t m = k; m > 0; --m) {
    const double a = phi[m - 1];
    if (!std::isfinite(a) || !(std::fabs(a) < 1.0) || std::fabs(a) > bound) return false;
    const double d = 1.0 - a * a;
    for (size_t j = 0; j + 1 < m; ++j) scratch[j] = (phi[j] + a * phi[m - 2 - j]) / d;
    for (size_t j = 0; j + 1 < m; ++j) phi[j] = scratch[j];
  }
  return true;
}

// (1 + sign a(B)) (1 + sign b(B^s)) without its leading 1, times sign: the
// expanded AR (sign -1) or MA (sign +1) coefficients, each product term
// accumulated in ascending order of the first factor's powers, trailing
// zeros dropped. out holds p + P s values, work p + P s + 1; returns the
// length kept.
size_t expand_pair(const double* a, size_t p, const double* b, size_t P, size_t s,
                   double sign, double* out, double* work) {
  const size_t lb = P * s + 1, total = p + P * s + 1;
  for (size_t t = 0; t < total; ++t) work[t] = 0.0;
  for (size_t i = 0; i <= p; ++i) {
    const double ai = i == 0 ? 1.0 : sign * a[i - 1];
    for (size_t j = 0; j < lb; ++j) {
      double bj = 1.0;
      if (j > 0) bj = j % s == 0 ? sign * b[j / s - 1] : sign * 0.0;
      work[i + j] = work[i + j] + ai * bj;
    }
  }
  size_t len = total - 1;
  for (size_t t = 0; t < len; ++t) out[t] = sign * work[t + 1];
  while (len > 0 && out[len - 1] == 0.0) --len;
  return len;
}

// The expanded AR and MA coefficients of the model at x: false when a
// polynomial of several partial autocorrelations steps back to one within
// 1e-7 of +-1 (the rounding of the step-up near the boundary), where the
// point is outside the region. coef holds the four parts' coefficients
// (len[0] + ... + len[3]); scratch 2 max(len) values.
bool arma_at(const double* x, const SearchParts& sp, double* coef, double* ar,
             size_t* nar, double* ma, size_t* nma, double* scratch, double* work) {
  size_t at = 0, k = 0;
  double* part[4];
  size_t widest = 0;
  for (int i = 0; i < 4; ++i) widest = sp.len[i] > widest ? sp.len[i] : widest;
  double* a = scratch;
  double* tmp = scratch + widest;
  for (int i = 0; i < 4; ++i) {
    const size_t m = sp.len[i];
    part[i] = coef + at;
    if (!sp.searched[i]) {
      for (size_t j = 0; j < m; ++j) part[i][j] = sp.held[at + j];
    } else {
      const double sign = (i == 1 || i == 3) ? -1.0 : 1.0;
      for (size_t j = 0; j < m; ++j) {
        double v = x[k + j];
        // pmax(-limit, pmin(limit, v)), NaN kept
        if (v > sp.limit) v = sp.limit;
        if (v < -sp.limit) v = -sp.limit;
        a[j] = std::tanh(v);
      }
      pacf_up(a, m, part[i], tmp);
      for (size_t j = 0; j < m; ++j) part[i][j] = sign * part[i][j];
      k += m;
      if (m > 1) {
        for (size_t j = 0; j < m; ++j) a[j] = sign * part[i][j];
        if (!pacf_within(a, m, 1.0 - 1e-7, tmp)) return false;
      }
    }
    at += m;
  }
  const size_t s = sp.len[2] + sp.len[3] > 0 ? sp.period : 1;
  *nar = expand_pair(part[0], sp.len[0], part[2], sp.len[2], s, -1.0, ar, work);
  *nma = expand_pair(part[1], sp.len[1], part[3], sp.len[3], s, 1.0, ma, work);
  return true;
}

}  // namespace

// ===========================================================================
// R side

#define KELVO_ADAPTERS
#include "../kelvo.h"

namespace {

// A double vector of finite values (possibly empty), or an R error naming it.
const double* finite_doubles(SEXP x, const char* where, const char* what,
                             size_t* length) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("%s: '%s' must be a double vector", where, what);
  const R_xlen_t n = Rf_xlength(x);
  const double* v = REAL(x);
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      Rf_error("%s: '%s' must hold finite values; element %lld is %g", where,
               what, static_cast<long long>(i + 1), v[i]);
  *length = static_cast<size_t>(n);
  return v;
}

double positive_scalar(SEXP x, const char* where, const char* what) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 1 || !std::isfinite(REAL(x)[0]) ||
      !(REAL(x)[0] > 0))
    Rf_error("%s: '%s' must be a single positive finite number", where, what);
  return REAL(x)[0];
}

// The model's handles, checked; the state dimension within its limit.
struct ModelArgs {
  const double *phi, *theta, *delta;
  size_t p, q, nd, m;
  double sigma2;
};

ModelArgs read_model(SEXP phi, SEXP theta, SEXP delta, SEXP sigma2,
                     const char* where) {
  ModelArgs a{};
  a.phi = finite_doubles(phi, where, "phi", &a.p);
  a.theta = finite_doubles(theta, where, "theta", &a.q);
  a.delta = finite_doubles(delta, where, "delta", &a.nd);
  a.sigma2 = positive_scalar(sigma2, where, "sigma2");
  const size_t r = a.p > a.q + 1 ? a.p : a.q + 1;
  if (r > kMaxDimension || a.nd > kMaxDimension - r)
    Rf_error(
        "%s: the state of this model has dimension %.0f; at most %d is "
        "supported (the filter keeps several matrices of that size squared)",
        where, static_cast<double>(r) + static_cast<double>(a.nd),
        static_cast<int>(kMaxDimension));
  a.m = r + a.nd;
  return a;
}

// An optional m-vector or m x m matrix (NULL for none).
const double* optional_state(SEXP x, size_t want, const char* where,
                             const char* what) {
  if (Rf_isNull(x)) return nullptr;
  size_t len = 0;
  const double* v = finite_doubles(x, where, what, &len);
  if (len != want)
    Rf_error("%s: '%s' must hold %.0f values for this model, not %.0f", where,
             what, static_cast<double>(want), static_cast<double>(len));
  return v;
}

// The tuning of a pass: c(identity, a0, a1, a2, a3, k1, k2, c1, c2,
// consistency, cutoff).
Tuning read_tuning(SEXP tuning, const char* where) {
  if (TYPEOF(tuning) != REALSXP || Rf_xlength(tuning) != 11)
    Rf_error("%s: 'tuning' must be a double vector of 11 values", where);
  const double* tv = REAL(tuning);
  Tuning tn;
  tn.identity = tv[0] != 0.0;
  tn.a0 = tv[1];
  tn.a1 = tv[2];
  tn.a2 = tv[3];
  tn.a3 = tv[4];
  tn.k1 = tv[5];
  tn.k2 = tv[6];
  tn.c1 = tv[7];
  tn.c2 = tv[8];
  tn.consistency = tv[9];
  tn.cutoff = tv[10];
  for (int i = 1; i < 11; ++i)
    if (std::isnan(tv[i])) Rf_error("%s: 'tuning' holds NaN", where);
  return tn;
}

// The level of a pass (NULL, one value or n values) into st.
void read_level(SEXP level, size_t n, const char* where, Start* st) {
  if (Rf_isNull(level)) return;
  st->level = finite_doubles(level, where, "level", &st->level_length);
  if (st->level_length != 1 && st->level_length != n)
    Rf_error("%s: 'level' must hold 1 or %.0f values, not %.0f", where,
             static_cast<double>(n), static_cast<double>(st->level_length));
}

double read_steady_tol(SEXP steady_tol, const char* where) {
  if (TYPEOF(steady_tol) != REALSXP || Rf_xlength(steady_tol) != 1 ||
      std::isnan(REAL(steady_tol)[0]))
    Rf_error("%s: 'steady_tol' must be a single number", where);
  return REAL(steady_tol)[0];
}

// The regression columns of a pass: NULL, or an n x k double matrix of
// finite values (*k its columns).
const double* read_regressors(SEXP X, size_t n, const char* where, size_t* k) {
  *k = 0;
  if (Rf_isNull(X)) return nullptr;
  size_t len = 0;
  const double* xv = finite_doubles(X, where, "X", &len);
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
      static_cast<size_t>(INTEGER(dim)[0]) != n)
    Rf_error("%s: 'X' must be a matrix with one row per value of 'y'", where);
  *k = static_cast<size_t>(INTEGER(dim)[1]);
  if (*k > 10000) Rf_error("%s: at most 10000 columns in 'X'", where);
  return xv;
}

// The arguments of a regression pass (ss_gls, ss_profile), checked.
struct GlsArgs {
  const double* y = nullptr;
  size_t n = 0;
  ModelArgs ma{};
  const double* X = nullptr;
  size_t k = 0;
  Start st;
  double tol = 0;
};

GlsArgs read_gls_args(SEXP y, SEXP X, SEXP phi, SEXP theta, SEXP delta, SEXP level,
                      SEXP steady_tol, const char* where) {
  GlsArgs g;
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  g.n = static_cast<size_t>(Rf_xlength(y));
  g.y = REAL(y);
  SEXP one = PROTECT(Rf_ScalarReal(1.0));
  g.ma = read_model(phi, theta, delta, one, where);
  UNPROTECT(1);
  g.X = read_regressors(X, g.n, where, &g.k);
  read_level(level, g.n, where, &g.st);
  g.tol = read_steady_tol(steady_tol, where);
  return g;
}

// The robust pass, its state dimension unrolled where it is small (see dim()).
Summary filter_pass(const double* y, size_t n, const Model& md, double c,
                    const Tuning& tn, const Start& st, double tol, const Outputs& out,
                    const kelvo::Poll& poll) {
  switch (md.m) {
    case 1: return run_filter<1>(y, n, md, c, tn, st, tol, out, poll);
    case 2: return run_filter<2>(y, n, md, c, tn, st, tol, out, poll);
    case 3: return run_filter<3>(y, n, md, c, tn, st, tol, out, poll);
    case 4: return run_filter<4>(y, n, md, c, tn, st, tol, out, poll);
    case 5: return run_filter<5>(y, n, md, c, tn, st, tol, out, poll);
    case 6: return run_filter<6>(y, n, md, c, tn, st, tol, out, poll);
    case 7: return run_filter<7>(y, n, md, c, tn, st, tol, out, poll);
    case 8: return run_filter<8>(y, n, md, c, tn, st, tol, out, poll);
    case 9: return run_filter<9>(y, n, md, c, tn, st, tol, out, poll);
    case 10: return run_filter<10>(y, n, md, c, tn, st, tol, out, poll);
    default: return run_filter<0>(y, n, md, c, tn, st, tol, out, poll);
  }
}

// The regression pass of checked arguments.
kelvo::GlsPass gls_pass(const GlsArgs& g, double* cross, double* whitened,
                        const kelvo::Poll& poll) {
  const ModelArgs& ma = g.ma;
  return kelvo::gls_cross_products(g.y, g.n, g.X, g.k, ma.phi, ma.p, ma.theta, ma.q, ma.delta,
                                   ma.nd, g.st.level, g.st.level_length, g.tol, cross,
                                   whitened, poll);
}

// list(first = a, second = b), unprotected (a and b protected by the caller).
SEXP named_pair(const char* first, SEXP a, const char* second, SEXP b) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, a);
  SET_VECTOR_ELT(result, 1, b);
  SEXP rnames = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(rnames, 0, Rf_mkChar(first));
  SET_STRING_ELT(rnames, 1, Rf_mkChar(second));
  Rf_setAttrib(result, R_NamesSymbol, rnames);
  UNPROTECT(2);
  return result;
}

// Output bits of ss_filter.
enum : int {
  kResiduals = 1,
  kSd = 2,
  kStd = 4,
  kFiltered = 8,
  kWeights = 16,
  kDiffuse = 32,
  kState = 64,
  kTauStd = 128,
  kTauRaw = 256,
  kChanged = 512,
  kOutlier = 1024,
  kSumLogF = 2048
};

SEXP new_doubles(R_xlen_t n, int* protected_count) {
  SEXP v = PROTECT(Rf_allocVector(REALSXP, n));
  ++*protected_count;
  return v;
}

SEXP new_logicals(R_xlen_t n, int* protected_count) {
  SEXP v = PROTECT(Rf_allocVector(LGLSXP, n));
  ++*protected_count;
  return v;
}

}  // namespace

// ss_filter(y, phi, theta, delta, sigma2, tuning, a0, P0, steady_tol, what,
// level):
// tuning = c(identity, a0, a1, a2, a3, k1, k2, c1, c2, consistency,
// cutoff); what the sum of the output bits above. Returns a named list of
// the outputs asked for and the scalars (sum_log_f, sum_sq, nobs, ndiffuse,
// nmissing, nsteady, noverflow, still_diffuse).
extern "C" SEXP kelvo_ss_filter(SEXP y, SEXP phi, SEXP theta, SEXP delta, SEXP sigma2,
                          SEXP tuning, SEXP a0, SEXP P0, SEXP steady_tol,
                          SEXP what, SEXP level) {
  const char* where = "ss_filter";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  const size_t n = static_cast<size_t>(Rf_xlength(y));
  const double* yv = REAL(y);
  const ModelArgs ma = read_model(phi, theta, delta, sigma2, where);
  const Tuning tn = read_tuning(tuning, where);
  Start st;
  st.a0 = optional_state(a0, ma.m, where, "a0");
  st.P0 = optional_state(P0, ma.m * ma.m, where, "P0");
  if (st.a0 != nullptr && st.P0 == nullptr)
    Rf_error("%s: 'a0' needs 'P0'", where);
  read_level(level, n, where, &st);
  const double tol = read_steady_tol(steady_tol, where);
  if (TYPEOF(what) != INTSXP || Rf_xlength(what) != 1 ||
      INTEGER(what)[0] == NA_INTEGER || INTEGER(what)[0] < 0 ||
      INTEGER(what)[0] > 4095)
    Rf_error("%s: 'what' must be a single integer from 0 to 4095", where);
  const int bits = INTEGER(what)[0];
  const R_xlen_t nn = static_cast<R_xlen_t>(n);
  const R_xlen_t mm = static_cast<R_xlen_t>(ma.m * ma.m);

  int np = 0;
  Outputs out;
  SEXP r_res = R_NilValue, r_sd = R_NilValue, r_std = R_NilValue,
       r_filt = R_NilValue, r_w = R_NilValue, r_diff = R_NilValue,
       r_a = R_NilValue, r_P = R_NilValue, r_Pi = R_NilValue,
       r_changed = R_NilValue, r_outlier = R_NilValue;
  if (bits & kResiduals) out.residuals = REAL(r_res = new_doubles(nn, &np));
  if (bits & kSd) out.sd = REAL(r_sd = new_doubles(nn, &np));
  if (bits & kStd) out.std = REAL(r_std = new_doubles(nn, &np));
  if (bits & kFiltered) out.filtered = REAL(r_filt = new_doubles(nn, &np));
  if (bits & kWeights) out.weights = REAL(r_w = new_doubles(nn, &np));
  if (bits & kDiffuse) out.diffuse = LOGICAL(r_diff = new_logicals(nn, &np));
  if (bits & kChanged) out.changed = LOGICAL(r_changed = new_logicals(nn, &np));
  if (bits & kOutlier) out.outlier = LOGICAL(r_outlier = new_logicals(nn, &np));
  if (bits & kState) {
    out.state = REAL(r_a = new_doubles(static_cast<R_xlen_t>(ma.m), &np));
    out.cov = REAL(r_P = new_doubles(mm, &np));
    out.cov_inf = REAL(r_Pi = new_doubles(mm, &np));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(ma.m);
    Rf_setAttrib(r_P, R_DimSymbol, dim);
    Rf_setAttrib(r_Pi, R_DimSymbol, dim);
    UNPROTECT(1);
  }
  out.tau_std = (bits & kTauStd) != 0;
  out.tau_raw = (bits & kTauRaw) != 0;
  out.sum_log_f = (bits & kSumLogF) != 0;

  Summary sm;
  const double c = unit_of(ma.sigma2);
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    const Model md = make_model(ma.phi, ma.p, ma.theta, ma.q, ma.delta, ma.nd,
                                (ma.sigma2 / c) / c);
    sm = filter_pass(yv, n, md, c, tn, st, tol, out, poll);
  });

  const char* names[] = {"residuals", "sd",        "std",       "filtered",
                         "weights",   "diffuse",   "changed",   "outlier",
                         "a",         "P",         "P_inf",     "tau",
                         "tau_raw",   "sum_log_f", "sum_sq",    "nobs",
                         "ndiffuse",  "nmissing",  "nsteady",   "noverflow",
                         "still_diffuse"};
  const int count = sizeof names / sizeof names[0];
  SEXP result = PROTECT(Rf_allocVector(VECSXP, count));
  ++np;
  SEXP rnames = PROTECT(Rf_allocVector(STRSXP, count));
  ++np;
  for (int i = 0; i < count; ++i) SET_STRING_ELT(rnames, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(result, 0, r_res);
  SET_VECTOR_ELT(result, 1, r_sd);
  SET_VECTOR_ELT(result, 2, r_std);
  SET_VECTOR_ELT(result, 3, r_filt);
  SET_VECTOR_ELT(result, 4, r_w);
  SET_VECTOR_ELT(result, 5, r_diff);
  SET_VECTOR_ELT(result, 6, r_changed);
  SET_VECTOR_ELT(result, 7, r_outlier);
  SET_VECTOR_ELT(result, 8, r_a);
  SET_VECTOR_ELT(result, 9, r_P);
  SET_VECTOR_ELT(result, 10, r_Pi);
  if (out.tau_std) SET_VECTOR_ELT(result, 11, Rf_ScalarReal(sm.tau_std));
  if (out.tau_raw) SET_VECTOR_ELT(result, 12, Rf_ScalarReal(sm.tau_raw));
  if (out.sum_log_f) SET_VECTOR_ELT(result, 13, Rf_ScalarReal(sm.sum_log_f));
  SET_VECTOR_ELT(result, 14, Rf_ScalarReal(sm.sum_sq));
  SET_VECTOR_ELT(result, 15, Rf_ScalarReal(static_cast<double>(sm.used)));
  SET_VECTOR_ELT(result, 16, Rf_ScalarReal(static_cast<double>(sm.diffuse)));
  SET_VECTOR_ELT(result, 17, Rf_ScalarReal(static_cast<double>(sm.missing)));
  SET_VECTOR_ELT(result, 18, Rf_ScalarReal(static_cast<double>(sm.steady)));
  SET_VECTOR_ELT(result, 19, Rf_ScalarReal(static_cast<double>(sm.overflow)));
  SET_VECTOR_ELT(result, 20, Rf_ScalarLogical(sm.still_diffuse));
  Rf_setAttrib(result, R_NamesSymbol, rnames);
  UNPROTECT(np);
  return result;
}

// ss_forecast(phi, theta, delta, sigma2, a, P, P_inf, h): list(mean, var).
extern "C" SEXP kelvo_ss_forecast(SEXP phi, SEXP theta, SEXP delta, SEXP sigma2,
                            SEXP a, SEXP P, SEXP P_inf, SEXP h) {
  const char* where = "ss_forecast";
  const ModelArgs ma = read_model(phi, theta, delta, sigma2, where);
  if (TYPEOF(h) != REALSXP || Rf_xlength(h) != 1 || !(REAL(h)[0] >= 1) ||
      !(REAL(h)[0] <= kMaxHorizon) || REAL(h)[0] != std::floor(REAL(h)[0]))
    Rf_error("%s: 'h' must be a whole number from 1 to %.0f", where, kMaxHorizon);
  const size_t steps = static_cast<size_t>(REAL(h)[0]);
  const double* av = optional_state(a, ma.m, where, "a");
  const double* Pv = optional_state(P, ma.m * ma.m, where, "P");
  const double* Piv = optional_state(P_inf, ma.m * ma.m, where, "P_inf");
  if (av == nullptr || Pv == nullptr) Rf_error("%s: 'a' and 'P' are needed", where);
  SEXP mean = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(steps)));
  SEXP var = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(steps)));
  double* mv = REAL(mean);
  double* vv = REAL(var);
  const double c = unit_of(ma.sigma2);
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    const Model md = make_model(ma.phi, ma.p, ma.theta, ma.q, ma.delta, ma.nd,
                                (ma.sigma2 / c) / c);
    run_forecast(md, c, av, Pv, Piv, steps, mv, vv, poll);
  });
  SEXP result = named_pair("mean", mean, "var", var);
  UNPROTECT(2);
  return result;
}

// arma_autocovariances(phi, theta, sigma2, lags): the autocovariances at
// lags 0..lags-1.
extern "C" SEXP kelvo_arma_acvf(SEXP phi, SEXP theta, SEXP sigma2, SEXP lags) {
  const char* where = "arma_autocovariances";
  size_t p = 0, q = 0;
  const double* ph = finite_doubles(phi, where, "phi", &p);
  const double* th = finite_doubles(theta, where, "theta", &q);
  if (TYPEOF(sigma2) != REALSXP || Rf_xlength(sigma2) != 1)
    Rf_error("%s: 'sigma2' must be a single number", where);
  const double s2 = REAL(sigma2)[0];
  if (TYPEOF(lags) != REALSXP || Rf_xlength(lags) != 1 || !(REAL(lags)[0] >= 0) ||
      !(REAL(lags)[0] <= 1e7) || REAL(lags)[0] != std::floor(REAL(lags)[0]))
    Rf_error("%s: 'lags' must be a whole number from 0 to 1e7", where);
  const size_t L = static_cast<size_t>(REAL(lags)[0]);
  if (p > 100000 || q > 100000)
    Rf_error("%s: at most 100000 coefficients in each polynomial", where);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(L)));
  double* ov = REAL(out);
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    PollBudget budget(poll);
    arma_autocovariances(ph, p, th, q, s2, L, ov, budget);
  });
  UNPROTECT(1);
  return out;
}

// ss_gls(y, X, phi, theta, delta, level, steady_tol, whiten): the regression
// pass of y (NaN missing) and the columns of the n x k double matrix X (or
// NULL) under the model. Returns list(cross, sum_log_a, nobs, ndiffuse,
// nmissing, still_diffuse, whitened): the (k + 1) x (k + 1) cross products
// of the innovations over sqrt(a_t) (y first), the sum of log a_t, the
// counts of the steps, and (when `whiten`) the innovations of y over
// sqrt(a_t), NaN where there are none.
extern "C" SEXP kelvo_ss_gls(SEXP y, SEXP X, SEXP phi, SEXP theta, SEXP delta,
                             SEXP level, SEXP steady_tol, SEXP whiten) {
  const char* where = "ss_gls";
  const GlsArgs g = read_gls_args(y, X, phi, theta, delta, level, steady_tol, where);
  if (TYPEOF(whiten) != LGLSXP || Rf_xlength(whiten) != 1 ||
      LOGICAL(whiten)[0] == NA_LOGICAL)
    Rf_error("%s: 'whiten' must be TRUE or FALSE", where);
  const bool want_whitened = LOGICAL(whiten)[0] != 0;

  const R_xlen_t rows = static_cast<R_xlen_t>(g.k + 1);
  SEXP r_cross = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(rows),
                                        static_cast<int>(rows)));
  SEXP r_white = PROTECT(want_whitened
                             ? Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.n))
                             : R_NilValue);
  double* cv = REAL(r_cross);
  double* wv = want_whitened ? REAL(r_white) : nullptr;
  kelvo::GlsPass sm;
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    sm = gls_pass(g, cv, wv, poll);
  });
  const char* names[] = {"cross", "sum_log_a", "nobs", "ndiffuse",
                         "nmissing", "still_diffuse", "whitened"};
  const int count = sizeof names / sizeof names[0];
  SEXP result = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP rnames = PROTECT(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; ++i) SET_STRING_ELT(rnames, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(result, 0, r_cross);
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(sm.sum_log_a));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(sm.used)));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(static_cast<double>(sm.diffuse)));
  SET_VECTOR_ELT(result, 4, Rf_ScalarReal(static_cast<double>(sm.missing)));
  SET_VECTOR_ELT(result, 5, Rf_ScalarLogical(sm.still_diffuse));
  SET_VECTOR_ELT(result, 6, r_white);
  Rf_setAttrib(result, R_NamesSymbol, rnames);
  UNPROTECT(4);
  return result;
}

// ss_profile(y, X, phi, theta, delta, level, steady_tol): the regression
// pass of ss_gls() reduced to -2 log-likelihood at its generalized least
// squares maximum, one number: what the refinement's search evaluates, so
// that no cross-product matrix is handed to R and decomposed there at every
// step of it.
extern "C" SEXP kelvo_ss_profile(SEXP y, SEXP X, SEXP phi, SEXP theta, SEXP delta,
                                 SEXP level, SEXP steady_tol) {
  const char* where = "ss_profile";
  const GlsArgs g = read_gls_args(y, X, phi, theta, delta, level, steady_tol, where);
  return kelvo::scalar_result(where, [&](const kelvo::Poll& poll) {
    const size_t rows = g.k + 1;
    std::unique_ptr<double[]> cross = doubles(rows * rows);
    const kelvo::GlsPass sm = gls_pass(g, cross.get(), nullptr, poll);
    return profile_minus2ll(cross.get(), rows, sm);
  });
}

namespace {

// The settings of the criterion's passes that ss_tau_grid() and ss_tau_at()
// share, checked as ss_filter() checks them: the psi's tuning, the level
// (for a series of n values) and the steady-state tolerance.
struct PassSettings {
  Tuning tuning;
  Start start;
  double steady_tol = 0.0;
};

PassSettings read_pass_settings(SEXP tuning, SEXP level, SEXP steady_tol, size_t n,
                                const char* where) {
  PassSettings ps;
  ps.tuning = read_tuning(tuning, where);
  read_level(level, n, where, &ps.start);
  ps.steady_tol = read_steady_tol(steady_tol, where);
  return ps;
}

// The robust estimate's criterion of a pass, sum log f_t + nobs log tau^2,
// Inf when the tau scale is not positive.
double criterion_value(const Summary& sm) {
  return sm.tau_std > 0.0
             ? sm.sum_log_f + static_cast<double>(sm.used) * std::log(sm.tau_std * sm.tau_std)
             : kInf;
}

}  // namespace

// ss_tau_grid(y, phi, theta, delta, sigma2, tuning, level, steady_tol): the
// criterion of the robust estimate, sum log f_t + nobs log tau^2 (Inf when
// the tau scale is not positive), and the tau scale of the standardized
// residuals, for the models of the columns of the p x G matrix phi, each
// with its own sigma2 (G values) and the shared theta and delta: a grid of
// candidates in one call, each pass as ss_filter() runs it (so each value
// has the bits of the single pass). list(value, tau).
extern "C" SEXP kelvo_ss_tau_grid(SEXP y, SEXP phi, SEXP theta, SEXP delta,
                                  SEXP sigma2, SEXP tuning, SEXP level,
                                  SEXP steady_tol) {
  const char* where = "ss_tau_grid";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  const size_t n = static_cast<size_t>(Rf_xlength(y));
  const double* yv = REAL(y);
  SEXP dim = Rf_getAttrib(phi, R_DimSymbol);
  if (TYPEOF(phi) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
    Rf_error("%s: 'phi' must be a double matrix", where);
  const size_t p = static_cast<size_t>(INTEGER(dim)[0]);
  const size_t G = static_cast<size_t>(INTEGER(dim)[1]);
  if (TYPEOF(sigma2) != REALSXP || static_cast<size_t>(Rf_xlength(sigma2)) != G)
    Rf_error("%s: 'sigma2' must hold one value per column of 'phi'", where);
  size_t len = 0;
  const double* pv = finite_doubles(phi, where, "phi", &len);
  const double* sv = REAL(sigma2);
  for (size_t j = 0; j < G; ++j)
    if (!(std::isfinite(sv[j]) && sv[j] > 0))
      Rf_error("%s: 'sigma2' must hold positive finite numbers; element %.0f is %g",
               where, static_cast<double>(j + 1), sv[j]);
  // the shared parts and the state's size checked as ss_filter() checks
  // them, on the first candidate (the others differ only in phi's values)
  SEXP first = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p)));
  for (size_t i = 0; i < p; ++i) REAL(first)[i] = G > 0 ? pv[i] : 0.0;
  SEXP one = PROTECT(Rf_ScalarReal(1.0));
  const ModelArgs base = read_model(first, theta, delta, one, where);
  UNPROTECT(2);
  const PassSettings ps = read_pass_settings(tuning, level, steady_tol, n, where);
  SEXP value = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(G)));
  SEXP tau = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(G)));
  double* vv = REAL(value);
  double* tv = REAL(tau);
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    Outputs out;
    out.tau_std = true;
    out.sum_log_f = true;
    for (size_t j = 0; j < G; ++j) {
      const double c = unit_of(sv[j]);
      const Model md = make_model(pv + j * p, p, base.theta, base.q, base.delta,
                                  base.nd, (sv[j] / c) / c);
      const Summary sm = filter_pass(yv, n, md, c, ps.tuning, ps.start, ps.steady_tol, out, poll);
      tv[j] = sm.tau_std;
      vv[j] = criterion_value(sm);
    }
  });
  SEXP result = named_pair("value", value, "tau", tau);
  UNPROTECT(2);
  return result;
}

// arma_at(x, orders, searched, held, period, limit): the expanded AR and MA
// coefficients (list(phi, theta), stats::arima's signs) of the search's
// point x, orders = c(p, q, P, Q), searched the four parts taken from x
// (the others at `held`, p + q + P + Q values in the order of the
// coefficients); NULL for a point outside the region.
namespace {

// The search's coordinates of arma_at(), checked: orders = c(p, q, P, Q),
// searched the four parts taken from the point (the others at `held`, p + q
// + P + Q values in the order of the coefficients), and the sizes of the
// expanded polynomials and of the scratch the expansion takes.
struct SearchArgs {
  SearchParts sp;
  size_t total = 0, from_x = 0, widest = 0, n_ar = 0, n_ma = 0, n_work = 0;
};

SearchArgs read_search(SEXP orders, SEXP searched, SEXP held, SEXP period, SEXP limit,
                       const char* where) {
  if (TYPEOF(orders) != INTSXP || Rf_xlength(orders) != 4)
    Rf_error("%s: 'orders' must be 4 integers", where);
  if (TYPEOF(searched) != LGLSXP || Rf_xlength(searched) != 4)
    Rf_error("%s: 'searched' must be 4 logicals", where);
  if (TYPEOF(period) != INTSXP || Rf_xlength(period) != 1 || INTEGER(period)[0] < 1)
    Rf_error("%s: 'period' must be a positive integer", where);
  if (TYPEOF(limit) != REALSXP || Rf_xlength(limit) != 1 || !(REAL(limit)[0] > 0))
    Rf_error("%s: 'limit' must be a positive number", where);
  SearchArgs g;
  SearchParts& sp = g.sp;
  for (int i = 0; i < 4; ++i) {
    const int v = INTEGER(orders)[i];
    if (v == NA_INTEGER || v < 0 || v > 100000)
      Rf_error("%s: 'orders' must be whole numbers from 0 to 100000", where);
    sp.len[i] = static_cast<size_t>(v);
    sp.searched[i] = LOGICAL(searched)[i] == TRUE;
    g.total += sp.len[i];
    if (sp.searched[i]) g.from_x += sp.len[i];
    g.widest = sp.len[i] > g.widest ? sp.len[i] : g.widest;
  }
  if (TYPEOF(held) != REALSXP || static_cast<size_t>(Rf_xlength(held)) != g.total)
    Rf_error("%s: 'held' must hold %.0f values", where, static_cast<double>(g.total));
  sp.held = REAL(held);
  sp.period = static_cast<size_t>(INTEGER(period)[0]);
  sp.limit = REAL(limit)[0];
  const size_t s = sp.len[2] + sp.len[3] > 0 ? sp.period : 1;
  g.n_ar = sp.len[0] + sp.len[2] * s;
  g.n_ma = sp.len[1] + sp.len[3] * s;
  g.n_work = (g.n_ar > g.n_ma ? g.n_ar : g.n_ma) + 1;
  return g;
}

}  // namespace

// arma_at(x, orders, searched, held, period, limit): the expanded AR and MA
// coefficients (list(phi, theta), stats::arima's signs) of the search's
// point x (see read_search); NULL for a point outside the region.
extern "C" SEXP kelvo_arma_at(SEXP x, SEXP orders, SEXP searched, SEXP held,
                              SEXP period, SEXP limit) {
  const char* where = "arma_at";
  if (TYPEOF(x) != REALSXP) Rf_error("%s: 'x' must be a double vector", where);
  const SearchArgs g = read_search(orders, searched, held, period, limit, where);
  if (static_cast<size_t>(Rf_xlength(x)) != g.from_x)
    Rf_error("%s: 'x' must hold %.0f values", where, static_cast<double>(g.from_x));
  SEXP coef = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.total)));
  SEXP ar = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.n_ar)));
  SEXP ma = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.n_ma)));
  SEXP scratch = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(2 * g.widest + 1)));
  SEXP work = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.n_work)));
  size_t nar = 0, nma = 0;
  const bool ok = arma_at(REAL(x), g.sp, REAL(coef), REAL(ar), &nar, REAL(ma), &nma,
                          REAL(scratch), REAL(work));
  if (!ok) {
    UNPROTECT(5);
    return R_NilValue;
  }
  SEXP phi = PROTECT(Rf_lengthgets(ar, static_cast<R_xlen_t>(nar)));
  SEXP theta = PROTECT(Rf_lengthgets(ma, static_cast<R_xlen_t>(nma)));
  SEXP result = named_pair("phi", phi, "theta", theta);
  UNPROTECT(7);
  return result;
}

// ss_tau_at(y, x, orders, searched, held, period, limit, delta, sigma2,
// tuning, level, steady_tol): the robust estimate's criterion, sum log f_t +
// nobs log tau^2 (Inf when the tau scale is not positive), and the tau
// scale of the standardized residuals, at each column of the matrix x (the
// points of a search, see arma_at()) with the innovation variance sigma2:
// the model of arma_at() and the pass of ss_filter() in one call, so that a
// search pays one .Call per point, or one per grid, and builds no model in
// R. list(value, tau, inside): a point outside the region has value Inf,
// tau NA and inside FALSE, and costs no pass.
extern "C" SEXP kelvo_ss_tau_at(SEXP y, SEXP x, SEXP orders, SEXP searched, SEXP held,
                                SEXP period, SEXP limit, SEXP delta, SEXP sigma2,
                                SEXP tuning, SEXP level, SEXP steady_tol) {
  const char* where = "ss_tau_at";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  const size_t n = static_cast<size_t>(Rf_xlength(y));
  const double* yv = REAL(y);
  if (TYPEOF(x) != REALSXP) Rf_error("%s: 'x' must be a double matrix", where);
  const SearchArgs g = read_search(orders, searched, held, period, limit, where);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  size_t points = 0;
  if (TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2) {
    if (static_cast<size_t>(INTEGER(dim)[0]) != g.from_x)
      Rf_error("%s: 'x' must have %.0f rows", where, static_cast<double>(g.from_x));
    points = static_cast<size_t>(INTEGER(dim)[1]);
  } else {
    if (static_cast<size_t>(Rf_xlength(x)) != g.from_x)
      Rf_error("%s: 'x' must hold %.0f values", where, static_cast<double>(g.from_x));
    points = 1;
  }
  // the model's shared parts and its size checked as ss_filter() checks
  // them, on polynomials of the expanded lengths
  SEXP zero_ar = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.n_ar)));
  SEXP zero_ma = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.n_ma)));
  for (size_t i = 0; i < g.n_ar; ++i) REAL(zero_ar)[i] = 0.0;
  for (size_t i = 0; i < g.n_ma; ++i) REAL(zero_ma)[i] = 0.0;
  const ModelArgs ma = read_model(zero_ar, zero_ma, delta, sigma2, where);
  UNPROTECT(2);
  const PassSettings ps = read_pass_settings(tuning, level, steady_tol, n, where);
  const double* xv = REAL(x);
  SEXP value = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(points)));
  SEXP tau = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(points)));
  SEXP inside = PROTECT(Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(points)));
  double* vv = REAL(value);
  double* tv = REAL(tau);
  int* iv = LOGICAL(inside);
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    std::unique_ptr<double[]> coef = doubles(g.total), ar = doubles(g.n_ar),
                              mac = doubles(g.n_ma), scratch = doubles(2 * g.widest + 1),
                              work = doubles(g.n_work);
    Outputs out;
    out.tau_std = true;
    out.sum_log_f = true;
    const double c = unit_of(ma.sigma2);
    for (size_t j = 0; j < points; ++j) {
      size_t nar = 0, nma = 0;
      if (!arma_at(xv + j * g.from_x, g.sp, coef.get(), ar.get(), &nar, mac.get(), &nma,
                   scratch.get(), work.get())) {
        vv[j] = kInf;
        tv[j] = NA_REAL;
        iv[j] = 0;
        continue;
      }
      for (size_t i = 0; i < nar; ++i)
        if (!std::isfinite(ar[i])) throw kelvo::make_error("the point's AR polynomial is not finite");
      for (size_t i = 0; i < nma; ++i)
        if (!std::isfinite(mac[i])) throw kelvo::make_error("the point's MA polynomial is not finite");
      const Model md = make_model(ar.get(), nar, mac.get(), nma, ma.delta, ma.nd,
                                  (ma.sigma2 / c) / c);
      const Summary sm = filter_pass(yv, n, md, c, ps.tuning, ps.start, ps.steady_tol, out, poll);
      tv[j] = sm.tau_std;
      vv[j] = criterion_value(sm);
      iv[j] = 1;
    }
  });
  const char* names[] = {"value", "tau", "inside"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP rnames = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_VECTOR_ELT(result, 0, value);
  SET_VECTOR_ELT(result, 1, tau);
  SET_VECTOR_ELT(result, 2, inside);
  for (int i = 0; i < 3; ++i) SET_STRING_ELT(rnames, i, Rf_mkChar(names[i]));
  Rf_setAttrib(result, R_NamesSymbol, rnames);
  UNPROTECT(5);
  return result;
}

// ===========================================================================
// One-dimensional searches of the criterion in one call

namespace {

// Brent's (1973, chapter 5) minimiser of a function of one variable on
// [lower, upper]: golden-section steps, parabolic steps where the last ones
// shrank the bracket fast enough, no evaluation within tol1 = sqrt(eps)
// |x| + tol / 3 of another. Every operation is written in the order of the
// classical C translation of Brent's procedure that stats::optimize() runs,
// so that the points visited, and the minimum, have the same bits as there:
// the R searches this replaces went through optimize(), and a search that
// visits other points ends elsewhere on the rough criterion. eval(u, &fu)
// returns false for a value that is not finite (optimize() goes on with the
// largest double and a warning there; the caller then runs optimize()
// itself), or when `capacity` evaluations are spent. The points and values
// are recorded in trace_x / trace_f (capacity entries each).
struct BrentOutcome {
  double x = 0.0, fx = 0.0;
  size_t evaluations = 0;
  bool finished = false;
};

template <class Eval>
BrentOutcome brent_minimise(double lower, double upper, double tol, size_t capacity,
                            Eval&& eval) {
  BrentOutcome out;
  const double c = (3.0 - std::sqrt(5.0)) * 0.5;
  const double eps = std::sqrt(std::numeric_limits<double>::epsilon());
  double a = lower, b = upper;
  double v = a + c * (b - a), w = v, x = v;
  double d = 0.0, e = 0.0;
  const double tol3 = tol / 3.0;
  double fx = 0.0;
  out.evaluations = 1;
  if (!eval(x, &fx)) return out;
  double fv = fx, fw = fx;
  for (;;) {
    const double xm = (a + b) * 0.5;
    const double tol1 = eps * std::fabs(x) + tol3;
    const double t2 = tol1 * 2.0;
    if (std::fabs(x - xm) <= t2 - (b - a) * 0.5) break;
    double p = 0.0, q = 0.0, r = 0.0;
    if (std::fabs(e) > tol1) {
      r = (x - w) * (fx - fv);
      q = (x - v) * (fx - fw);
      p = (x - v) * q - (x - w) * r;
      q = (q - r) * 2.0;
      if (q > 0.0) p = -p; else q = -q;
      r = e;
      e = d;
    }
    double u = 0.0;
    if (std::fabs(p) >= std::fabs(q * 0.5 * r) || p <= q * (a - x) || p >= q * (b - x)) {
      e = x < xm ? b - x : a - x;
      d = c * e;
    } else {
      d = p / q;
      u = x + d;
      // not too close to the ends of the bracket
      if (u - a < t2 || b - u < t2) {
        d = tol1;
        if (x >= xm) d = -d;
      }
    }
    // nor to x
    if (std::fabs(d) >= tol1) u = x + d;
    else if (d > 0.0) u = x + tol1;
    else u = x - tol1;
    if (out.evaluations == capacity) return out;
    double fu = 0.0;
    ++out.evaluations;
    if (!eval(u, &fu)) return out;
    if (fu <= fx) {
      if (u < x) b = x; else a = x;
      v = w; w = x; x = u;
      fv = fw; fw = fx; fx = fu;
    } else {
      if (u < x) a = u; else b = u;
      if (fu <= fw || w == x) {
        v = w; fv = fw;
        w = u; fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u; fv = fu;
      }
    }
  }
  out.x = x;
  out.fx = fx;
  out.finished = true;
  return out;
}

// More evaluations than Brent's method spends on any bracket the searches
// give it (about 20 for theirs): beyond it the caller's optimize() decides.
constexpr size_t kBrentCapacity = 400;

// The interval and tolerance of a search, checked as optimize() checks them.
struct BrentArgs {
  double lower = 0.0, upper = 0.0, tol = 0.0;
};

BrentArgs read_brent(SEXP interval, SEXP tol, const char* where) {
  if (TYPEOF(interval) != REALSXP || Rf_xlength(interval) != 2)
    Rf_error("%s: 'interval' must be 2 numbers", where);
  BrentArgs g;
  g.lower = REAL(interval)[0];
  g.upper = REAL(interval)[1];
  if (!(std::isfinite(g.lower) && std::isfinite(g.upper) && g.lower < g.upper))
    Rf_error("%s: 'interval' must be finite and increasing", where);
  if (TYPEOF(tol) != REALSXP || Rf_xlength(tol) != 1 || !(REAL(tol)[0] > 0))
    Rf_error("%s: 'tol' must be a positive number", where);
  g.tol = REAL(tol)[0];
  return g;
}

// The result of a search: list(x, value, tau) of its evaluations in order,
// the minimum, its value and tau, and whether it finished (when not, the
// trace stops at the evaluation that ended it).
SEXP brent_result(SEXP tx, SEXP tf, SEXP tt, const BrentOutcome& bo, double tau_min) {
  const R_xlen_t used = static_cast<R_xlen_t>(bo.evaluations);
  SEXP x = PROTECT(Rf_lengthgets(tx, used));
  SEXP f = PROTECT(Rf_lengthgets(tf, used));
  SEXP t = PROTECT(Rf_lengthgets(tt, used));
  const char* names[] = {"x", "value", "tau", "minimum", "objective", "tau_min", "finished"};
  const int count = sizeof names / sizeof names[0];
  SEXP result = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP rnames = PROTECT(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; ++i) SET_STRING_ELT(rnames, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(result, 0, x);
  SET_VECTOR_ELT(result, 1, f);
  SET_VECTOR_ELT(result, 2, t);
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(bo.finished ? bo.x : NA_REAL));
  SET_VECTOR_ELT(result, 4, Rf_ScalarReal(bo.finished ? bo.fx : NA_REAL));
  SET_VECTOR_ELT(result, 5, Rf_ScalarReal(bo.finished ? tau_min : NA_REAL));
  SET_VECTOR_ELT(result, 6, Rf_ScalarLogical(bo.finished));
  Rf_setAttrib(result, R_NamesSymbol, rnames);
  UNPROTECT(5);
  return result;
}

// Brent's search of `value_at` (which fills a value and a tau for a point
// and says whether the value is finite), recording its evaluations.
template <class ValueAt>
BrentOutcome traced_search(const BrentArgs& g, double* tx, double* tf, double* tt,
                           double* tau_min, ValueAt&& value_at) {
  size_t k = 0;
  const BrentOutcome bo = brent_minimise(g.lower, g.upper, g.tol, kBrentCapacity,
                                         [&](double u, double* fu) {
    double tau = NA_REAL;
    const bool finite = value_at(u, fu, &tau);
    tx[k] = u;
    tf[k] = *fu;
    tt[k] = tau;
    ++k;
    return finite;
  });
  // the tau of the minimum is that of the last evaluation there
  for (size_t i = bo.evaluations; i-- > 0;) {
    if (tx[i] == bo.x) {
      *tau_min = tt[i];
      break;
    }
  }
  return bo;
}

// A traced search in the skeleton, with its result as brent_result() makes
// it: body(poll, search) sets up the evaluation's scratch and hands the
// evaluation to search().
template <class Body>
SEXP brent_search(const char* where, const BrentArgs& g, Body&& body) {
  SEXP tx = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(kBrentCapacity)));
  SEXP tf = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(kBrentCapacity)));
  SEXP tt = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(kBrentCapacity)));
  double* xv = REAL(tx);
  double* fv = REAL(tf);
  double* tv = REAL(tt);
  BrentOutcome bo;
  double tau_min = NA_REAL;
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    body(poll, [&](auto&& value_at) { bo = traced_search(g, xv, fv, tv, &tau_min, value_at); });
  });
  SEXP result = brent_result(tx, tf, tt, bo, tau_min);
  UNPROTECT(3);
  return result;
}

// The arguments of a search over whole ARMA polynomials that evaluates
// the criterion over `scale` plus `offset` at its points (the model of
// arma_at() at each, as ss_tau_at() evaluates it), checked as ss_tau_at()
// checks them.
struct PointSearch {
  SearchArgs sa;
  ModelArgs ma;
  PassSettings ps;
  double scale = 1.0, offset = 0.0;
};

PointSearch read_point_search(SEXP orders, SEXP searched, SEXP held, SEXP period,
                              SEXP limit, SEXP delta, SEXP sigma2, SEXP tuning, SEXP level,
                              SEXP steady_tol, SEXP scale, SEXP offset, size_t n,
                              const char* where) {
  PointSearch g;
  g.sa = read_search(orders, searched, held, period, limit, where);
  if (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != 1 || !(REAL(scale)[0] > 0) ||
      TYPEOF(offset) != REALSXP || Rf_xlength(offset) != 1 || !std::isfinite(REAL(offset)[0]))
    Rf_error("%s: 'scale' and 'offset' must be a positive and a finite number", where);
  g.scale = REAL(scale)[0];
  g.offset = REAL(offset)[0];
  SEXP zero_ar = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.sa.n_ar)));
  SEXP zero_ma = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(g.sa.n_ma)));
  for (size_t i = 0; i < g.sa.n_ar; ++i) REAL(zero_ar)[i] = 0.0;
  for (size_t i = 0; i < g.sa.n_ma; ++i) REAL(zero_ma)[i] = 0.0;
  g.ma = read_model(zero_ar, zero_ma, delta, sigma2, where);
  UNPROTECT(2);
  g.ps = read_pass_settings(tuning, level, steady_tol, n, where);
  return g;
}

// The scratch of a PointSearch's evaluations, and the evaluation: false
// (no pass) for a point outside the region, else the criterion's value over
// scale plus offset and its tau.
class PointCriterion {
 public:
  PointCriterion(const PointSearch& g, const double* y, size_t n)
      : g_(g), y_(y), n_(n), c_(unit_of(g.ma.sigma2)), coef_(doubles(g.sa.total)),
        ar_(doubles(g.sa.n_ar)), ma_(doubles(g.sa.n_ma)),
        scratch_(doubles(2 * g.sa.widest + 1)), work_(doubles(g.sa.n_work)) {
    out_.tau_std = true;
    out_.sum_log_f = true;
  }

  bool operator()(const double* x, const kelvo::Poll& poll, double* value, double* tau) {
    size_t nar = 0, nma = 0;
    if (!arma_at(x, g_.sa.sp, coef_.get(), ar_.get(), &nar, ma_.get(), &nma, scratch_.get(),
                 work_.get()))
      return false;
    for (size_t i = 0; i < nar; ++i)
      if (!std::isfinite(ar_[i])) throw kelvo::make_error("the point's AR polynomial is not finite");
    for (size_t i = 0; i < nma; ++i)
      if (!std::isfinite(ma_[i])) throw kelvo::make_error("the point's MA polynomial is not finite");
    const Model md = make_model(ar_.get(), nar, ma_.get(), nma, g_.ma.delta, g_.ma.nd,
                                (g_.ma.sigma2 / c_) / c_);
    const Summary sm = filter_pass(y_, n_, md, c_, g_.ps.tuning, g_.ps.start, g_.ps.steady_tol,
                                   out_, poll);
    *tau = sm.tau_std;
    *value = criterion_value(sm) / g_.scale + g_.offset;
    return true;
  }

 private:
  const PointSearch& g_;
  const double* y_;
  size_t n_;
  double c_;
  std::unique_ptr<double[]> coef_, ar_, ma_, scratch_, work_;
  Outputs out_;
};

}  // namespace

// ss_tau_brent_up(y, interval, tol, phi, delta, sigma2, tuning, level,
// steady_tol): the robust recursion's optimize() of the criterion (sum log
// f_t + nobs log tau^2) over x = atanh(a), a the next partial
// autocorrelation of the AR polynomial phi (the candidate dl_step_up(phi,
// a), formed with its products), with the innovation variance sigma2 held:
// the whole search in one call (see brent_result()).
extern "C" SEXP kelvo_ss_tau_brent_up(SEXP y, SEXP interval, SEXP tol, SEXP phi, SEXP delta,
                                      SEXP sigma2, SEXP tuning, SEXP level,
                                      SEXP steady_tol) {
  const char* where = "ss_tau_brent_up";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  const size_t n = static_cast<size_t>(Rf_xlength(y));
  const double* yv = REAL(y);
  const BrentArgs g = read_brent(interval, tol, where);
  size_t k = 0;
  const double* pv = finite_doubles(phi, where, "phi", &k);
  // the shared parts and the state's size checked on a candidate of k + 1
  // coefficients
  SEXP first = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(k + 1)));
  for (size_t i = 0; i <= k; ++i) REAL(first)[i] = 0.0;
  SEXP none = PROTECT(Rf_allocVector(REALSXP, 0));
  const ModelArgs ma = read_model(first, none, delta, sigma2, where);
  UNPROTECT(2);
  const PassSettings ps = read_pass_settings(tuning, level, steady_tol, n, where);
  return brent_search(where, g, [&](const kelvo::Poll& poll, auto&& search) {
    std::unique_ptr<double[]> cand = doubles(k + 1);
    Outputs out;
    out.tau_std = true;
    out.sum_log_f = true;
    const double c = unit_of(ma.sigma2);
    search([&](double u, double* fu, double* tau) {
      const double a = std::tanh(u);
      for (size_t j = 0; j < k; ++j) cand[j] = pv[j] - a * pv[k - 1 - j];
      cand[k] = a;
      if (!std::isfinite(a)) throw kelvo::make_error("the candidate is not finite");
      const Model md = make_model(cand.get(), k + 1, nullptr, 0, ma.delta, ma.nd,
                                  (ma.sigma2 / c) / c);
      const Summary sm = filter_pass(yv, n, md, c, ps.tuning, ps.start, ps.steady_tol, out,
                                     poll);
      *tau = sm.tau_std;
      *fu = criterion_value(sm);
      return std::isfinite(*fu);
    });
  });
}

// ss_tau_brent_at(y, interval, tol, orders, searched, held, period, limit,
// delta, sigma2, tuning, level, steady_tol, scale, offset): the optimize()
// of a search over one coordinate of whole ARMA polynomials (the model of
// arma_at() at each point, as ss_tau_at() evaluates it), of the criterion
// over `scale` plus `offset`, in one call (see brent_result()).
extern "C" SEXP kelvo_ss_tau_brent_at(SEXP y, SEXP interval, SEXP tol, SEXP orders,
                                      SEXP searched, SEXP held, SEXP period, SEXP limit,
                                      SEXP delta, SEXP sigma2, SEXP tuning, SEXP level,
                                      SEXP steady_tol, SEXP scale, SEXP offset) {
  const char* where = "ss_tau_brent_at";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  const size_t n = static_cast<size_t>(Rf_xlength(y));
  const double* yv = REAL(y);
  const BrentArgs g = read_brent(interval, tol, where);
  const PointSearch ps = read_point_search(orders, searched, held, period, limit, delta, sigma2,
                                           tuning, level, steady_tol, scale, offset, n, where);
  if (ps.sa.from_x != 1) Rf_error("%s: the search must have one coordinate", where);
  return brent_search(where, g, [&](const kelvo::Poll& poll, auto&& search) {
    PointCriterion criterion(ps, yv, n);
    search([&](double u, double* fu, double* tau) {
      if (!criterion(&u, poll, fu, tau)) {
        *fu = kInf;
        return false;
      }
      return std::isfinite(*fu);
    });
  });
}

namespace {

// The Nelder and Mead (1965) simplex search as Nash (1990, Algorithm 19)
// gives it, with the arithmetic and the order of operations of the C
// translation that stats::optim(method = "Nelder-Mead") runs, so that the
// vertices, and the minimum, have optim()'s bits: the search it replaces
// went through optim(). P holds the n + 1 vertices in columns of n + 2
// rows (n coordinates, the value, and a spare column C for the centroid);
// a value that is not finite counts as `big`, as there. eval(x, &f)
// returns false to stop (the start's value not finite, where optim()
// stops with an error, or an interrupt the caller sees).
struct SimplexOutcome {
  double value = 0.0;
  size_t evaluations = 0;
  int fail = 0;
  bool finished = false;
};

constexpr double kSimplexBig = 1.0e+35;

template <class Eval>
SimplexOutcome nelder_mead(size_t n, double* Bvec, double* X, double abstol, double intol,
                           double alpha, double bet, double gamm, long maxit, Eval&& eval) {
  SimplexOutcome out;
  const size_t n1 = n + 1, C = n + 2;
  // P[i][j], i < n + 1 rows (coordinates, then the value), j < n + 2 columns
  std::unique_ptr<double[]> Pm = doubles((n + 1) * (n + 2));
  auto P = [&](size_t i, size_t j) -> double& { return Pm[i * (n + 2) + j]; };
  double f = 0.0;
  if (!eval(Bvec, &f) || !std::isfinite(f)) return out;
  long funcount = 1;
  const double convtol = intol * (std::fabs(f) + intol);
  P(n1 - 1, 0) = f;
  for (size_t i = 0; i < n; ++i) P(i, 0) = Bvec[i];
  size_t L = 1;
  double size = 0.0;
  double step = 0.0;
  for (size_t i = 0; i < n; ++i)
    if (0.1 * std::fabs(Bvec[i]) > step) step = 0.1 * std::fabs(Bvec[i]);
  if (step == 0.0) step = 0.1;
  for (size_t j = 2; j <= n1; ++j) {
    for (size_t i = 0; i < n; ++i) P(i, j - 1) = Bvec[i];
    double trystep = step;
    while (P(j - 2, j - 1) == Bvec[j - 2]) {
      P(j - 2, j - 1) = Bvec[j - 2] + trystep;
      trystep *= 10;
    }
    size += trystep;
  }
  double oldsize = size;
  bool calcvert = true;
  do {
    if (calcvert) {
      for (size_t j = 0; j < n1; ++j) {
        if (j + 1 != L) {
          for (size_t i = 0; i < n; ++i) Bvec[i] = P(i, j);
          if (!eval(Bvec, &f)) return out;
          if (!std::isfinite(f)) f = kSimplexBig;
          ++funcount;
          P(n1 - 1, j) = f;
        }
      }
      calcvert = false;
    }
    double VL = P(n1 - 1, L - 1), VH = VL;
    size_t H = L;
    for (size_t j = 1; j <= n1; ++j) {
      if (j != L) {
        f = P(n1 - 1, j - 1);
        if (f < VL) {
          L = j;
          VL = f;
        }
        if (f > VH) {
          H = j;
          VH = f;
        }
      }
    }
    if (VH <= VL + convtol || VL <= abstol) break;
    for (size_t i = 0; i < n; ++i) {
      double temp = -P(i, H - 1);
      for (size_t j = 0; j < n1; ++j) temp += P(i, j);
      P(i, C - 1) = temp / static_cast<double>(static_cast<int>(n));
    }
    for (size_t i = 0; i < n; ++i)
      Bvec[i] = (1.0 + alpha) * P(i, C - 1) - alpha * P(i, H - 1);
    if (!eval(Bvec, &f)) return out;
    if (!std::isfinite(f)) f = kSimplexBig;
    ++funcount;
    const double VR = f;
    if (VR < VL) {
      P(n1 - 1, C - 1) = f;
      for (size_t i = 0; i < n; ++i) {
        f = gamm * Bvec[i] + (1 - gamm) * P(i, C - 1);
        P(i, C - 1) = Bvec[i];
        Bvec[i] = f;
      }
      if (!eval(Bvec, &f)) return out;
      if (!std::isfinite(f)) f = kSimplexBig;
      ++funcount;
      if (f < VR) {
        for (size_t i = 0; i < n; ++i) P(i, H - 1) = Bvec[i];
        P(n1 - 1, H - 1) = f;
      } else {
        for (size_t i = 0; i < n; ++i) P(i, H - 1) = P(i, C - 1);
        P(n1 - 1, H - 1) = VR;
      }
    } else {
      if (VR < VH) {
        for (size_t i = 0; i < n; ++i) P(i, H - 1) = Bvec[i];
        P(n1 - 1, H - 1) = VR;
      }
      for (size_t i = 0; i < n; ++i) Bvec[i] = (1 - bet) * P(i, H - 1) + bet * P(i, C - 1);
      if (!eval(Bvec, &f)) return out;
      if (!std::isfinite(f)) f = kSimplexBig;
      ++funcount;
      if (f < P(n1 - 1, H - 1)) {
        for (size_t i = 0; i < n; ++i) P(i, H - 1) = Bvec[i];
        P(n1 - 1, H - 1) = f;
      } else if (VR >= VH) {
        // shrink towards the lowest vertex
        calcvert = true;
        size = 0.0;
        for (size_t j = 0; j < n1; ++j) {
          if (j + 1 != L) {
            for (size_t i = 0; i < n; ++i) {
              P(i, j) = bet * (P(i, j) - P(i, L - 1)) + P(i, L - 1);
              size += std::fabs(P(i, j) - P(i, L - 1));
            }
          }
        }
        if (size < oldsize) {
          oldsize = size;
        } else {
          out.fail = 10;
          break;
        }
      }
    }
  } while (funcount <= maxit);
  out.value = P(n1 - 1, L - 1);
  for (size_t i = 0; i < n; ++i) X[i] = P(i, L - 1);
  if (funcount > maxit) out.fail = 1;
  out.evaluations = static_cast<size_t>(funcount);
  out.finished = true;
  return out;
}

}  // namespace

// ss_tau_simplex(y, x0, control, orders, searched, held, period, limit,
// delta, sigma2, tuning, level, steady_tol, scale, offset): optim()'s
// Nelder-Mead search of a search over whole ARMA polynomials (the model of
// arma_at() at each point, as ss_tau_at() evaluates it) of the criterion
// over `scale` plus `offset`, from x0, in one call; control = c(abstol,
// reltol, alpha, beta, gamma, maxit). list(par, value, convergence, x,
// values, tau, inside, finished): the minimum, optim()'s code, and the
// evaluations in order (the points as columns of x); `finished` FALSE when
// the start's value is not finite (optim() stops there with an error).
extern "C" SEXP kelvo_ss_tau_simplex(SEXP y, SEXP x0, SEXP control, SEXP orders,
                                     SEXP searched, SEXP held, SEXP period, SEXP limit,
                                     SEXP delta, SEXP sigma2, SEXP tuning, SEXP level,
                                     SEXP steady_tol, SEXP scale, SEXP offset) {
  const char* where = "ss_tau_simplex";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  const size_t n = static_cast<size_t>(Rf_xlength(y));
  const double* yv = REAL(y);
  const PointSearch ps = read_point_search(orders, searched, held, period, limit, delta, sigma2,
                                           tuning, level, steady_tol, scale, offset, n, where);
  const size_t d = ps.sa.from_x;
  if (TYPEOF(x0) != REALSXP || static_cast<size_t>(Rf_xlength(x0)) != d || d < 1)
    Rf_error("%s: 'x0' must hold %.0f values", where, static_cast<double>(d));
  for (size_t i = 0; i < d; ++i)
    if (!std::isfinite(REAL(x0)[i])) Rf_error("%s: 'x0' must be finite", where);
  if (TYPEOF(control) != REALSXP || Rf_xlength(control) != 6)
    Rf_error("%s: 'control' must be 6 numbers", where);
  const double* cv = REAL(control);
  if (!(cv[5] >= 1 && cv[5] <= 1e6)) Rf_error("%s: 'maxit' must be from 1 to 1e6", where);
  const long maxit = static_cast<long>(cv[5]);
  // every evaluation is recorded; the search makes at most maxit + 2 + d
  const size_t capacity = static_cast<size_t>(maxit) + 3 + d;
  SEXP tx = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(d), static_cast<int>(capacity)));
  SEXP tf = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(capacity)));
  SEXP tt = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(capacity)));
  SEXP ti = PROTECT(Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(capacity)));
  SEXP par = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(d)));
  double* txv = REAL(tx);
  double* tfv = REAL(tf);
  double* ttv = REAL(tt);
  int* tiv = LOGICAL(ti);
  double* pv = REAL(par);
  SimplexOutcome so;
  size_t k = 0;
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    PointCriterion criterion(ps, yv, n);
    std::unique_ptr<double[]> bvec = doubles(d);
    for (size_t i = 0; i < d; ++i) bvec[i] = REAL(x0)[i];
    so = nelder_mead(d, bvec.get(), pv, cv[0], cv[1], cv[2], cv[3], cv[4], maxit,
                     [&](const double* x, double* fx) {
      if (k == capacity) return false;
      for (size_t i = 0; i < d; ++i) txv[k * d + i] = x[i];
      double tau = NA_REAL;
      const bool inside = criterion(x, poll, fx, &tau);
      if (!inside) *fx = kInf;
      tfv[k] = *fx;
      ttv[k] = inside ? tau : NA_REAL;
      tiv[k] = inside;
      ++k;
      return true;
    });
  });
  const R_xlen_t used = static_cast<R_xlen_t>(k);
  SEXP x_used = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(d), static_cast<int>(used)));
  for (R_xlen_t i = 0; i < used * static_cast<R_xlen_t>(d); ++i) REAL(x_used)[i] = txv[i];
  SEXP f_used = PROTECT(Rf_lengthgets(tf, used));
  SEXP t_used = PROTECT(Rf_lengthgets(tt, used));
  SEXP i_used = PROTECT(Rf_lengthgets(ti, used));
  const char* names[] = {"par", "value", "convergence", "x", "values", "tau", "inside",
                         "finished"};
  const int count = sizeof names / sizeof names[0];
  SEXP result = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP rnames = PROTECT(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; ++i) SET_STRING_ELT(rnames, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(result, 0, par);
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(so.value));
  SET_VECTOR_ELT(result, 2, Rf_ScalarInteger(so.fail));
  SET_VECTOR_ELT(result, 3, x_used);
  SET_VECTOR_ELT(result, 4, f_used);
  SET_VECTOR_ELT(result, 5, t_used);
  SET_VECTOR_ELT(result, 6, i_used);
  SET_VECTOR_ELT(result, 7, Rf_ScalarLogical(so.finished));
  Rf_setAttrib(result, R_NamesSymbol, rnames);
  UNPROTECT(11);
  return result;
}
