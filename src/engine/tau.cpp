// The tau scale where the plain routine cannot give it: infinite values,
// data near the largest double, cut-offs so small that no value keeps a
// weight, and clipping bounds or divisors whose squares leave the range of
// doubles. The R function calls the plain routine first and comes here only
// when its answer is not a finite positive number or its arguments are
// outside the range where that answer is known to be right.
//
// The estimate is the same; what changes is how each step keeps its numbers
// representable. Where the plain routine's operations cannot overflow or
// underflow, this one performs them in the same order, so that the two
// agree to the last bit (a far value gives what a merely large one gives).
//
//   med, s0   the median and the raw median absolute deviation, of the data
//             scaled by a power of two when they are so large that a sum of
//             n of them could overflow (the scale cancels in the result);
//   weights   (1 - u^2)^2 for u = |x - med| / (c1 s0) <= 1, and zero beyond,
//             decided by comparing u with 1 rather than by forming 1 - u^2,
//             which is -Inf for an infinite u and turns the weight into NaN;
//   mu        the weighted mean, or the median when no value has a weight
//             (c1 so small that every value lies beyond the cut-off): the
//             limit of the weighted mean as c1 shrinks towards the first
//             value that keeps one;
//   terms     min(((x - mu) / s0)^2, c2^2), the square taken as the plain
//             routine takes it and, where that overflows, decided from the
//             standardized deviation itself;
//   result    s0 sqrt(mean(terms) / consistency), or, when c2^2, the
//             consistency or that quotient leave the range of doubles, the
//             same number from mantissas and exponents apart.
//
// The weighted centre mu is also given alone (Yohai and Zamar, 1988;
// Maronna and Zamar, 2002): the level the robust filter returns to, computed
// once per call on series of any length, in two selections and one pass
// where R's median() would sort.
#include "../kelvo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr std::size_t kPollEvery = std::size_t(1) << 16;

KELVO_ALWAYS_INLINE bool is_finite(double v) {
  return std::fabs(v) <= std::numeric_limits<double>::max();  // false for NaN
}

// Normal doubles only: no rounding into subnormals, no infinity.
KELVO_ALWAYS_INLINE bool is_normal(double v) {
  return std::fabs(v) >= DBL_MIN && std::fabs(v) <= DBL_MAX;
}

// The median of v[0 .. n-1] (reordered), n >= 1, as the plain routine forms
// it: the middle order statistic, or half the sum of the two middle ones.
double median_of(double* v, std::size_t n) {
  const std::size_t r = n % 2 == 1 ? (n - 1) / 2 : n / 2 - 1;
  std::nth_element(v, v + r, v + n);
  if (n % 2 == 1) return v[r];
  const double upper = *std::min_element(v + r + 1, v + n);
  return 0.5 * (v[r] + upper);
}

// The weight of a value at distance d from the median, k = c1 s0.
KELVO_ALWAYS_INLINE double weight(double d, double k, double s0, double c1) {
  if (d == 0) return 1.0;
  // A subnormal k has lost digits; the same ratio in two steps has not.
  const double u = is_normal(k) ? d / k : (d / s0) / c1;
  if (!(u <= 1.0)) return 0.0;  // beyond the cut-off, infinite or NaN
  const double t = 1.0 - u * u;
  const double h = (std::fabs(t) + t) * 0.5;
  return h * h;
}

// The weighted mean of y[0 .. n-1] around med, in index order, or med
// itself when no value keeps a weight.
double weighted_centre(std::size_t n, const double* y, double med, double s0,
                       double c1, const kelvo::Poll& poll) {
  const double k = c1 * s0;
  double numerator = 0.0, weight_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weight(std::fabs(y[i] - med), k, s0, c1);
    if (w != 0.0) numerator += w * y[i];  // adding 0 would change nothing
    weight_sum += w;
    if (i % kPollEvery == kPollEvery - 1) poll();
  }
  return weight_sum > 0 ? numerator / weight_sum : med;
}

// The power of two that brings n values whose largest finite magnitude is
// `largest` into the range where a sum of n of them cannot overflow (0 when
// they are there already).
int overflow_shift(std::size_t n, double largest) {
  const int room = 1015 - std::ilogb(static_cast<double>(n));
  return largest > 0 && std::ilogb(largest) > room ? std::ilogb(largest) - room : 0;
}

// The centre alone, which the robust filter returns to: NaN values left
// out, NaN when none is left, the median when the raw scale is zero.
double centre_of(std::size_t n, const double* x, double c1, const kelvo::Poll& poll) {
  std::unique_ptr<double[]> y(new double[n == 0 ? 1 : n]);
  std::size_t k = 0;
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    y[k++] = x[i];
    if (is_finite(x[i])) largest = std::max(largest, std::fabs(x[i]));
  }
  if (k == 0) return std::numeric_limits<double>::quiet_NaN();
  const int shift = overflow_shift(k, largest);
  if (shift > 0)
    for (std::size_t i = 0; i < k; ++i) y[i] = std::ldexp(y[i], -shift);
  std::unique_ptr<double[]> scratch(new double[k]);
  std::copy(y.get(), y.get() + k, scratch.get());
  poll();
  const double med = median_of(scratch.get(), k);
  poll();
  for (std::size_t i = 0; i < k; ++i) scratch[i] = std::fabs(y[i] - med);
  const double s0 = median_of(scratch.get(), k);
  poll();
  const double mu = s0 > 0 ? weighted_centre(k, y.get(), med, s0, c1, poll) : med;
  return std::ldexp(mu, shift);
}

// Inputs of the estimate, in the units of the scaled data.
struct TauInput {
  std::size_t n;
  const double* y;  // the data, scaled
  double c1, c2;
  double consistency;   // the divisor, as a double
  double root_unit;     // sqrt(consistency) = root_unit * root_rest, each a
  double root_rest;     // double: this stays exact when consistency is not
};

// a * b / c * f for positive a, b, c and a moderate f, where a * b or b / c
// may leave the range of doubles while the result does not.
double product_ratio(double a, double b, double c, double f) {
  int ea, eb, ec;
  const double ma = std::frexp(a, &ea), mb = std::frexp(b, &eb),
               mc = std::frexp(c, &ec);
  return std::ldexp(ma * mb / mc * f, ea + eb - ec);
}

// The result from mantissas and exponents apart: with t_i the clipped
// standardized deviations min(|x_i - mu| / s0, c2) and T their largest,
// s0 T sqrt(mean((t / T)^2)) / sqrt(consistency).
double scaled_result(const TauInput& in, double mu, double s0,
                     const kelvo::Poll& poll) {
  double unit = s0, cap = in.c2, top = 0.0;
  for (std::size_t i = 0; i < in.n; ++i)
    top = std::max(top, std::min(std::fabs(in.y[i] - mu) / unit, cap));
  poll();
  if (top == 0.0) return 0.0;
  if (!is_finite(top)) {
    // c2 infinite and some standardized deviation beyond the largest
    // double: nothing is clipped, so the deviations themselves serve.
    unit = 1.0;
    top = 0.0;
    for (std::size_t i = 0; i < in.n; ++i)
      top = std::max(top, std::fabs(in.y[i] - mu));
    poll();
    if (!is_finite(top)) return top;  // an infinite value, not clipped
  }
  double total = 0.0;
  for (std::size_t i = 0; i < in.n; ++i) {
    const double t = std::min(std::fabs(in.y[i] - mu) / unit, cap) / top;
    total += t * t;
    if (i % kPollEvery == kPollEvery - 1) poll();
  }
  const double root = std::sqrt(total / static_cast<double>(in.n));
  return product_ratio(unit, top, in.root_unit, root / in.root_rest);
}

double tau_of_scaled(const TauInput& in, const kelvo::Poll& poll) {
  const std::size_t n = in.n;
  std::unique_ptr<double[]> scratch(new double[n]);
  std::copy(in.y, in.y + n, scratch.get());
  poll();
  const double med = median_of(scratch.get(), n);
  poll();
  for (std::size_t i = 0; i < n; ++i) scratch[i] = std::fabs(in.y[i] - med);
  const double s0 = median_of(scratch.get(), n);
  if (!is_finite(med) || !is_finite(s0))
    return std::numeric_limits<double>::quiet_NaN();
  if (s0 == 0) return 0.0;  // the limit, see the R function's help
  poll();

  const double mu = weighted_centre(n, in.y, med, s0, in.c1, poll);

  const double c2sq = in.c2 * in.c2;
  if (is_normal(c2sq) && is_normal(in.consistency)) {
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = in.y[i] - mu;
      const double q = d / s0;
      double r = (q * d) / s0;
      if (!is_finite(r)) r = std::fabs(q) > in.c2 ? c2sq : q * q;
      total += (c2sq < r) ? c2sq : r;
      if (i % kPollEvery == kPollEvery - 1) poll();
    }
    const double out =
        s0 * std::sqrt(total / static_cast<double>(n) / in.consistency);
    if (is_finite(out) && out > 0) return out;
  }
  return scaled_result(in, mu, s0, poll);
}

}  // namespace

// ===========================================================================
// R entry point

#define KELVO_ADAPTERS
#include "../kelvo.h"

// tau_scale(x, c1, c2, consistency, root_unit, root_rest): x a double vector
// without NA or NaN, the other arguments positive numbers (c1 and c2 may be
// infinite), sqrt(consistency) = root_unit * root_rest.
extern "C" SEXP kelvo_tau_scale(SEXP x, SEXP c1, SEXP c2, SEXP consistency,
                                SEXP root_unit, SEXP root_rest) {
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  const double* values = REAL(x);  // R's own error for a non-double vector
  TauInput in;
  in.n = n;
  in.c1 = Rf_asReal(c1);
  in.c2 = Rf_asReal(c2);
  in.consistency = Rf_asReal(consistency);
  in.root_unit = Rf_asReal(root_unit);
  in.root_rest = Rf_asReal(root_rest);
  // The divisor itself may have underflowed to 0; its root's factors not.
  for (double v : {in.c1, in.c2, in.root_unit, in.root_rest})
    if (!(v > 0)) Rf_error("the tuning constants must be positive numbers");
  if (!(in.consistency >= 0)) Rf_error("the divisor must not be negative");
  return kelvo::scalar_result("tau_scale", [&](const kelvo::Poll& poll) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // Scaled by a power of two when a sum of n values could overflow: exact
    // (but for the low bits of subnormals, nothing beside such data), and
    // undone at the end.
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      if (is_finite(values[i])) largest = std::max(largest, std::fabs(values[i]));
    poll();
    const int shift = overflow_shift(n, largest);
    std::unique_ptr<double[]> scaled;
    in.y = values;
    if (shift > 0) {
      scaled.reset(new double[n]);
      for (std::size_t i = 0; i < n; ++i)
        scaled[i] = std::ldexp(values[i], -shift);
      in.y = scaled.get();
    }
    return std::ldexp(tau_of_scaled(in, poll), shift);
  });
}

// tau_location(x, c1): the tau scale's weighted centre of a double vector
// (NaN left out), c1 the weights' cut-off in raw median absolute deviations.
extern "C" SEXP kelvo_tau_location(SEXP x, SEXP c1) {
  if (TYPEOF(x) != REALSXP) Rf_error("tau_location: 'x' must be a double vector");
  if (TYPEOF(c1) != REALSXP || Rf_xlength(c1) != 1 || !(REAL(c1)[0] > 0))
    Rf_error("tau_location: 'c1' must be a single positive number");
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  const double* v = REAL(x);
  const double c = REAL(c1)[0];
  return kelvo::scalar_result("tau_location", [&](const kelvo::Poll& poll) {
    return centre_of(n, v, c, poll);
  });
}
