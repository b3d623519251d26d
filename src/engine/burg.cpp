// Burg's estimate of an autoregression (Brockwell and Davis, 2016, section
// 5.1.2): at each order the partial autocorrelation that minimises the sum
// of the squared forward and backward prediction errors, the errors then
// stepped down one order. Its R form made several copies of the series an
// order; this keeps that form's arithmetic, so that the estimate has the
// same bits:
//   - each sum is R's sum() of a vector of doubles: the terms formed in
//     double (f_i^2 + b_i^2 as one double, f_i b_i as another), added in
//     ascending order in long double, the total rounded to double once
//     (and +-Inf beyond the largest double, as R gives it);
//   - the coefficient is (2 * sum f b) / sum (f^2 + b^2), zero when the
//     denominator is not positive;
//   - the errors step down as f_i <- f_{i+1} - a b_{i+1} and b_i <- b_i - a
//     f_i, each a product then a difference in double.
// Only the partial autocorrelations come back: R steps the coefficients up
// from them (dl_step_up()), so those bits are R's own.
#include "../kelvo.h"

#include <cfloat>
#include <cstddef>
#include <limits>
#include <memory>

namespace {

using std::size_t;
using kelvo::doubles;

// R's sum() of the doubles term(i), i = 0 .. m - 1.
template <typename Term>
double r_sum(size_t m, Term term) {
  long double s = 0.0L;
  for (size_t i = 0; i < m; ++i) s += static_cast<long double>(term(i));
  if (s > DBL_MAX) return std::numeric_limits<double>::infinity();
  if (s < -DBL_MAX) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(s);
}

// The first p partial autocorrelations of Burg's estimate for the n values
// y (complete, centred) into a.
void burg_pacf(const double* y, size_t n, size_t p, double* a, const kelvo::Poll& poll) {
  kelvo::PollBudget budget(poll);
  size_t m = n > 0 ? n - 1 : 0;
  std::unique_ptr<double[]> f = doubles(m > 0 ? m : 1), b = doubles(m > 0 ? m : 1);
  for (size_t i = 0; i < m; ++i) {
    f[i] = y[i + 1];
    b[i] = y[i];
  }
  for (size_t k = 0; k < p; ++k) {
    const double den = r_sum(m, [&](size_t i) {
      const double ff = f[i] * f[i];
      const double bb = b[i] * b[i];
      return ff + bb;
    });
    const double num = r_sum(m, [&](size_t i) { return f[i] * b[i]; });
    const double ak = den > 0 ? 2 * num / den : 0.0;
    a[k] = ak;
    if (k + 1 < p && m > 0) {
      // f_new_i = f_{i+1} - a b_{i+1}, b_i = b_i - a f_i, i < m - 1: in
      // place, b_i read before f_i is overwritten
      for (size_t i = 0; i + 1 < m; ++i) {
        const double fi = f[i];
        const double ab = ak * b[i + 1];
        f[i] = f[i + 1] - ab;
        const double af = ak * fi;
        b[i] = b[i] - af;
      }
      --m;
    }
    budget.charge(3 * (m + 1));
  }
}

}  // namespace

#define KELVO_ADAPTERS
#include "../kelvo.h"

// burg_pacf(y, p): the first p partial autocorrelations of Burg's
// autoregression of the complete, centred double vector y.
extern "C" SEXP kelvo_burg_pacf(SEXP y, SEXP p) {
  const char* where = "burg_pacf";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  if (TYPEOF(p) != INTSXP || Rf_xlength(p) != 1 || INTEGER(p)[0] == NA_INTEGER ||
      INTEGER(p)[0] < 0)
    Rf_error("%s: 'p' must be a nonnegative integer", where);
  const double* yv = REAL(y);
  const size_t n = static_cast<size_t>(Rf_xlength(y));
  const size_t order = static_cast<size_t>(INTEGER(p)[0]);
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(yv[i])) Rf_error("%s: 'y' must hold finite values", where);
  SEXP result = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(order));
  return kelvo::filled_result(where, result, [&](double* a, const kelvo::Poll& poll) {
    burg_pacf(yv, n, order, a, poll);
  });
}
