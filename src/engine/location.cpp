// The weighted centre of the tau scale (Yohai and Zamar, 1988; Maronna and
// Zamar, 2002): bisquare weights (1 - u^2)^2 around the median, u = (x -
// median) / (c1 s0), s0 the raw median absolute deviation, zero weight
// beyond |u| = 1; the median itself when s0 is 0 (more than half of the
// values equal). It is the centre the robust filter returns to, computed
// once per call on series of any length, so it is compiled: two selections
// and one pass, where R's median() sorts.
//
// NaN values are left out; the result is NaN when nothing is left. The two
// middle values of an even count are averaged as x / 2 + y / 2, which is
// the correctly rounded mean (each half is exact) and cannot overflow. The
// weighted sums run in index order.
#include "../kelvo.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace {

using std::size_t;

std::unique_ptr<double[]> doubles(size_t count) {
  double* block = new (std::nothrow) double[count == 0 ? 1 : count];
  if (block == nullptr) throw std::bad_alloc();
  return std::unique_ptr<double[]>(block);
}

// The median of v[0..n-1], n >= 1; reorders v.
double median_of(double* v, size_t n) {
  const size_t r = (n - 1) / 2;
  std::nth_element(v, v + r, v + n);
  const double lower = v[r];
  if (n % 2 == 1) return lower;
  const double upper = *std::min_element(v + r + 1, v + n);
  return lower * 0.5 + upper * 0.5;
}

double weighted_centre(size_t n, const double* x, double c1) {
  std::unique_ptr<double[]> v = doubles(n);
  size_t k = 0;
  for (size_t i = 0; i < n; ++i)
    if (!std::isnan(x[i])) v[k++] = x[i];
  if (k == 0) return std::numeric_limits<double>::quiet_NaN();
  const double med = median_of(v.get(), k);
  for (size_t i = 0; i < k; ++i) v[i] = std::fabs(v[i] - med);
  const double s0 = median_of(v.get(), k);
  if (!(s0 > 0)) return med;
  const double scale = c1 * s0;
  double numerator = 0.0, weight = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    const double u = (x[i] - med) / scale;
    if (!(std::fabs(u) < 1.0)) continue;
    const double h = 1.0 - u * u;
    const double w = h * h;
    numerator = numerator + w * x[i];
    weight = weight + w;
  }
  return numerator / weight;
}

}  // namespace

#define KELVO_ADAPTERS
#include "../kelvo.h"

// tau_location(x, c1): a double vector (NaN left out) and the weights'
// cut-off in raw median absolute deviations.
extern "C" SEXP kelvo_tau_location(SEXP x, SEXP c1) {
  if (TYPEOF(x) != REALSXP) Rf_error("tau_location: 'x' must be a double vector");
  if (TYPEOF(c1) != REALSXP || Rf_xlength(c1) != 1 || !(REAL(c1)[0] > 0))
    Rf_error("tau_location: 'c1' must be a single positive number");
  const size_t n = static_cast<size_t>(Rf_xlength(x));
  const double* v = REAL(x);
  const double c = REAL(c1)[0];
  return kelvo::scalar_result("tau_location", [&](const kelvo::Poll&) {
    return weighted_centre(n, v, c);
  });
}
