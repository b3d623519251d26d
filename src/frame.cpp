// The call frame shared by every entry point, the comparators, the tau scale
// and the smoothed psi.
//
// Layout of every source file in this library: first the plain numeric
// routines, which see only doubles and sizes; then, after the adapters'
// section of kelvo.h (and with it the R headers), the .Call adapters, each of
// which reads and checks its handles and hands the routine to one of the
// skeletons there.
#include "kelvo.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

// ===========================================================================
// Comparators

namespace {

int compare_doubles(const void* a, const void* b) {
  const double x = *static_cast<const double*>(a);
  const double y = *static_cast<const double*>(b);
  if (y > x) return -1;
  if (x > y) return 1;
  return 0;  // equal, +0.0 against -0.0, or a NaN on either side
}

}  // namespace

KELVO_EXPORT int compare(const void* a, const void* b) {
  return compare_doubles(a, b);
}

KELVO_EXPORT int compare2(const void* a, const void* b) {
  return compare_doubles(a, b);
}

// ===========================================================================
// Tau scale

// The selections' passes and the terms of the sums are element-wise loops
// (see KELVO_O3_BEGIN).
KELVO_O3_BEGIN

namespace {

// Medians by sampled selection.
//
// The median is an order statistic, so any exact selection gives the value a
// full ascending sort would put at the middle index. For finite values, <
// is a strict weak order and every selection method agrees on the value;
// only the sign of a zero median may differ between methods (+0.0 and -0.0
// tie), and that never matters here: the median enters the estimate only
// through |x - med|, which is +0.0 for x = +-0.0 whichever zero med is.
//
// Large inputs use one sampling round (as in Floyd and Rivest's method): a
// sorted sample brackets the wanted ranks between two values lo <= hi, one
// pass counts the values below lo and gathers those in [lo, hi], and the
// wanted ranks are then selected among the few gathered ones. The counts are
// exact, so when the bracket misses (unlucky sample, heavy ties) we know it
// and fall back to selecting over all values: the result never depends on
// the sample, only the time does.

constexpr std::size_t kSampleFrom = 4096;

// Order statistics r and, when want_next, r + 1 of v[0..m-1]. Reorders v.
void select_in(double* v, std::size_t m, std::size_t r, bool want_next,
               double& at_r, double& at_next) {
  std::nth_element(v, v + r, v + m);
  at_r = v[r];
  if (want_next) at_next = *std::min_element(v + r + 1, v + m);
}

// The ranks a median needs: r, and r + 1 as well for even n.
struct MedianRanks {
  std::size_t r;
  bool want_next;
  explicit MedianRanks(std::size_t n)
      : r(n % 2 == 1 ? (n - 1) / 2 : n / 2 - 1), want_next(n % 2 == 0) {}
  std::size_t last() const { return want_next ? r + 1 : r; }
  double median(double lower, double upper) const {
    return want_next ? 0.5 * (lower + upper) : lower;
  }
};

// Values collected in one pass: those inside a bracket, plus a count of
// those below it. Storing every value and advancing only for the kept ones
// makes the loop branch-free, so half-and-half comparisons cost nothing.
// The buffer has two slots to spare for those stores (the pass looks at
// `full` after every second value); more than `room` kept values means the
// bracket is poor: `full` says so, and the pass must stop.
struct Gathered {
  std::unique_ptr<double[]> values;
  std::size_t room = 0, kept = 0, below = 0;
  bool full = false;
  explicit Gathered(std::size_t room_)
      : values(new double[room_ + 2]), room(room_) {}
  void offer(double v, bool inside) {
    values[kept] = v;
    kept += inside;
    full = kept > room;
  }
  bool holds(const MedianRanks& mr) const {
    return !full && below <= mr.r && mr.last() < below + kept;
  }
  double median(const MedianRanks& mr) {
    double lower = 0.0, upper = 0.0;
    select_in(values.get(), kept, mr.r - below, mr.want_next, lower, upper);
    return mr.median(lower, upper);
  }
};

// The values a median is taken of: the data themselves, or their absolute
// deviations from a centre. pair(i) gives values i and i + 1 in a vector of
// two doubles, formed by the same IEEE operations as the scalar read.
#if KELVO_GNU_EXTENSIONS
typedef double pair_of_doubles
    __attribute__((vector_size(16), aligned(8), may_alias));
typedef std::int64_t pair_of_masks __attribute__((vector_size(16)));

inline pair_of_doubles abs_pair(pair_of_doubles v) {
  const pair_of_masks magnitude = {INT64_MAX, INT64_MAX};
  return (pair_of_doubles)((pair_of_masks)v & magnitude);  // fabs: clear the sign
}
#endif

struct DataValues {
  const double* x;
  double operator()(std::size_t i) const { return x[i]; }
#if KELVO_GNU_EXTENSIONS
  pair_of_doubles pair(std::size_t i) const {
    return *reinterpret_cast<const pair_of_doubles*>(x + i);
  }
#endif
};

struct Deviations {
  const double* x;
  double centre;
  double operator()(std::size_t i) const { return std::fabs(x[i] - centre); }
#if KELVO_GNU_EXTENSIONS
  pair_of_doubles pair(std::size_t i) const {
    return abs_pair(*reinterpret_cast<const pair_of_doubles*>(x + i) - centre);
  }
#endif
};

// About n^(2/3) evenly spaced values of value_of: the sample.
template <class ValueOf>
std::vector<double> sampled(std::size_t n, ValueOf value_of) {
  const std::size_t m =
      static_cast<std::size_t>(std::cbrt(double(n)) * std::cbrt(double(n)));
  std::vector<double> sample(m);
  for (std::size_t j = 0; j < m; ++j) sample[j] = value_of(j * (n / m));
  return sample;
}

// Sample values that bracket rank r of the population with five standard
// deviations of the sample rank to spare on either side (a miss, which only
// costs time, has odds of about one in two million), and the number of
// population values the bracket is expected to hold.
struct Bracket {
  double lo, hi;
  std::size_t expected;
};

// Reorders the (finite) sample: only its two order statistics are needed.
Bracket bracket_rank(std::vector<double>& sample, std::size_t n,
                     std::size_t r) {
  const std::size_t m = sample.size();
  const double centre = double(r) * double(m) / double(n);
  const double delta = 2.5 * std::sqrt(double(m));
  const std::size_t lo_rank = centre > delta ? std::size_t(centre - delta) : 0;
  const std::size_t hi_rank = std::min(m - 1, std::size_t(centre + delta) + 1);
  const auto lo = sample.begin() + lo_rank, hi = sample.begin() + hi_rank;
  std::nth_element(sample.begin(), lo, sample.end());
  if (hi > lo) std::nth_element(lo + 1, hi, sample.end());  // *lo stays put
  return {*lo, *hi, (hi_rank - lo_rank + 1) * (n / m + 1)};
}

std::size_t gather_room(std::size_t expected, std::size_t n) {
  return std::min(n, 4 * expected + 64);
}

inline bool is_finite(double v) {
  return std::fabs(v) <= std::numeric_limits<double>::max();  // false for NaN
}

bool all_finite(std::size_t n, const double* x) {
  for (std::size_t i = 0; i < n; ++i)
    if (!is_finite(x[i])) return false;
  return true;
}

// The gathering pass of median_if_finite over values 0 .. 2 floor(n / 2) - 1,
// two at a time: the comparisons and counts run on pairs, and only the
// stores go one value at a time. It stops early when the buffer overflows
// and returns where it stopped; `finite` turns false on a NaN or infinity.
// Without vector types it leaves every value to the caller's scalar loop,
// which keeps the same order of offers and the same counts.
#if !KELVO_GNU_EXTENSIONS
template <class Values>
std::size_t gather_pairs(std::size_t, const Values&, const Bracket&, Gathered&,
                         bool&) {
  return 0;
}
#else
template <class Values>
std::size_t gather_pairs(std::size_t n, const Values& values, const Bracket& b,
                         Gathered& g, bool& finite) {
  const double largest = std::numeric_limits<double>::max();
  pair_of_masks below = {0, 0}, bad = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= n && !g.full; i += 2) {
    const pair_of_doubles v = values.pair(i);
    below -= (v < b.lo);  // a true comparison is -1, a false one 0
    bad -= ~(abs_pair(v) <= largest);  // -1 where not finite
    const pair_of_masks inside = (v >= b.lo) & (v <= b.hi);
    g.offer(v[0], inside[0] != 0);
    g.offer(v[1], inside[1] != 0);
  }
  g.below += static_cast<std::size_t>(below[0] + below[1]);
  finite &= (bad[0] + bad[1]) == 0;
  return i;
}
#endif

// The median of the n >= 1 values value_of(i), i = 0..n-1, into med, if
// they are all finite. With `check` false the caller vouches that they are;
// with `check` true a NaN or an infinity makes the result false, found on
// the way: on long inputs the one pass that gathers the bracket also checks,
// since the pass is bound by memory traffic, not by its arithmetic.
// For n >= kSampleFrom, `sample` holds the values of an evenly spaced
// sample (see sampled), in any order; it is reordered.
template <class ValueOf>
bool median_if_finite(std::size_t n, ValueOf value_of, bool check,
                      std::vector<double>& sample, double& med) {
  const MedianRanks mr(n);
  if (n >= kSampleFrom) {
    // Selection with < needs a strict weak order, which NaN breaks.
    if (check && !all_finite(sample.size(), sample.data())) return false;
    const Bracket b = bracket_rank(sample, n, mr.r);
    Gathered g(gather_room(b.expected, n));
    bool finite = true;
    std::size_t i = gather_pairs(n, value_of, b, g, finite);
    for (; i < n && !g.full; ++i) {
      const double v = value_of(i);
      finite &= is_finite(v);
      g.below += (v < b.lo);
      g.offer(v, (v >= b.lo) & (v <= b.hi));
    }
    if (check) {
      for (; i < n && finite; ++i) finite &= is_finite(value_of(i));
      if (!finite) return false;
    }
    if (g.holds(mr)) {
      med = g.median(mr);
      return true;
    }
  } else if (check) {
    for (std::size_t i = 0; i < n; ++i)
      if (!is_finite(value_of(i))) return false;
  }
  Gathered all(n);
  for (std::size_t i = 0; i < n; ++i) all.offer(value_of(i), true);
  med = all.median(mr);
  return true;
}


// The estimate when some value is NaN or infinite. The weight of such a value
// is NaN (an infinite u makes |t| + t equal to inf - inf), so the NaN reaches
// the weighted mean and from there every term: the result is NaN whatever the
// other values are. We return the first NaN of x itself, so that R's NA (a
// NaN with its own payload) comes back as NA, and the default NaN when the
// only non-finite values are infinities.
double tau_scale_nonfinite(std::size_t n, const double* x) {
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(x[i])) return x[i];
  return std::numeric_limits<double>::quiet_NaN();
}

// Both medians of the estimate: med of x, and s0 of |x - med|. Returns
// false, with nothing computed, if x holds a NaN or an infinity.
//
// One sample serves both: the deviations of the sampled values from med are
// a sample of the deviations, so the second selection reads no x at random.
bool tau_medians(std::size_t n, const double* x, double& med, double& s0) {
  const DataValues value{x};
  std::vector<double> sample;
  if (n >= kSampleFrom) sample = sampled(n, value);
  if (!median_if_finite(n, value, true, sample, med)) return false;
  for (double& v : sample) v = std::fabs(v - med);
  median_if_finite(n, Deviations{x, med}, false, sample, s0);
  return true;
}

// Terms of the two weighted sums, formed kTermBlock at a time, so that the
// loop forming them holds no sum and may run several elements at once.
constexpr std::size_t kTermBlock = 32;

// w[i] = h * h with h = max(1 - u^2, 0), u = |x[i] - med| / k. The
// deviation is recomputed from x rather than kept, which gives the same
// double. max is written as (|t| + t) / 2, which is NaN for an infinite u.
void tau_weights(std::size_t len, const double* x, double med, double k,
                 double* w) {
  for (std::size_t i = 0; i < len; ++i) {
    const double u = std::fabs(x[i] - med) / k;
    const double t = 1.0 - u * u;
    const double h = (std::fabs(t) + t) * 0.5;
    w[i] = h * h;
  }
}

// out[i] = min(c2sq, r) with r = ((d / s0) * d) / s0, d = x[i] - mu. A NaN r
// fails the comparison and stays NaN.
void clipped_squares(std::size_t len, const double* x, double mu, double s0,
                     double c2sq, double* out) {
  for (std::size_t i = 0; i < len; ++i) {
    const double d = x[i] - mu;
    const double r = ((d / s0) * d) / s0;
    out[i] = (c2sq < r) ? c2sq : r;
  }
}

KELVO_O3_END

}  // namespace

double kelvo::tau_scale(std::size_t n, const double* x, double c1, double c2,
                        double consistency) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  // Selection with < needs a strict weak order, which NaN breaks; and the
  // result for non-finite data is known without selecting anything. x itself
  // is never written: the selections work on scratch copies.
  double med = 0.0, s0 = 0.0;
  if (!tau_medians(n, x, med, s0)) return tau_scale_nonfinite(n, x);

  // Weighted mean, then the mean clipped square of the standardized
  // deviations from it. Each sum runs from 0.0 in index order; the terms
  // are formed a block at a time first (they depend on nothing but x[i], so
  // the compiler may compute several at once, each with the same correctly
  // rounded operations), and then added in order.
  const double k = c1 * s0;
  const double c2sq = c2 * c2;
  double numerator = 0.0, weight_sum = 0.0;
  double terms[kTermBlock];
  for (std::size_t b = 0; b < n; b += kTermBlock) {
    const std::size_t len = std::min(kTermBlock, n - b);
    tau_weights(len, x + b, med, k, terms);
    for (std::size_t i = 0; i < len; ++i) {
      numerator += terms[i] * x[b + i];
      weight_sum += terms[i];
    }
  }
  const double mu = numerator / weight_sum;

  double total = 0.0;
  for (std::size_t b = 0; b < n; b += kTermBlock) {
    const std::size_t len = std::min(kTermBlock, n - b);
    clipped_squares(len, x + b, mu, s0, c2sq, terms);
    for (std::size_t i = 0; i < len; ++i) total += terms[i];
  }
  return s0 * std::sqrt(total / static_cast<double>(n) / consistency);
}

KELVO_EXPORT double scaleTau(int n, const double* x, double c1, double c2,
                             double consistency) {
  if (n <= 0 || x == nullptr) return std::numeric_limits<double>::quiet_NaN();
  try {
    return kelvo::tau_scale(static_cast<std::size_t>(n), x, c1, c2,
                            consistency);
  } catch (...) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

// ===========================================================================
// Smoothed psi

KELVO_EXPORT double smoothpsi3(double x, double a0, double a1, double a2,
                               double a3, double k1, double k2) {
  return kelvo::smooth_psi(x, a0, a1, a2, a3, k1, k2);
}

// ===========================================================================
// Errors, seen from numeric code

kelvo::Error kelvo::make_error(const char* format, ...) {
  Error e;
  va_list args;
  va_start(args, format);
  std::vsnprintf(e.message, sizeof e.message, format, args);
  va_end(args);
  return e;
}

// ===========================================================================
// R side: the frame

#define KELVO_ADAPTERS
#include "kelvo.h"

namespace {

// Interrupt checks. R_CheckUserInterrupt longjmps when the user pressed
// Ctrl-C or a time limit expired; that jump must not cross C++ frames. It
// runs under R_UnwindProtect, whose cleanup jumps back into poll_interrupt's
// own frame (which holds no C++ object) and we continue as a C++ exception;
// the adapter resumes R's unwind with the token after its own cleanup.
SEXP interrupt_check_body(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

void interrupt_check_cleanup(void* jump_buffer, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jump_buffer), 1);
}

void poll_interrupt(void* token) {
  std::jmp_buf jump_buffer;
  if (setjmp(jump_buffer) != 0) throw kelvo::Unwind{token};
  R_UnwindProtect(interrupt_check_body, nullptr, interrupt_check_cleanup,
                  &jump_buffer, static_cast<SEXP>(token));
}

}  // namespace

kelvo::Poll kelvo::r_interrupt_poll(void* token) {
  Poll poll;
  poll.check = poll_interrupt;
  poll.context = token;
  return poll;
}

void kelvo::raise_if(const Failure& f, const char* where) {
  switch (f.kind) {
    case FailureKind::none:
      return;
    case FailureKind::unwind:
      R_ContinueUnwind(static_cast<SEXP>(f.token));
      return;  // not reached
    case FailureKind::out_of_memory:
      Rf_error("%s: cannot allocate the scratch memory this input needs",
               where);
    case FailureKind::error:
      Rf_error("%s: %s", where, f.message);
    case FailureKind::internal:
      Rf_error("%s: internal error: %s", where, f.message);
  }
}

// ===========================================================================
// R entry points

// Tau scale of a double vector. The vector is only read (it may be shared by
// other R objects), so it is passed to the routine without a copy. Lengths
// are taken in 64 bits: long vectors work.
KELVO_EXPORT SEXP scaleTau2(SEXP x, SEXP c1, SEXP c2, SEXP consistency) {
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  const double* values = REAL(x);  // R's own error for a non-double vector
  const double c1v = Rf_asReal(c1);
  const double c2v = Rf_asReal(c2);
  const double cons = Rf_asReal(consistency);
  return kelvo::scalar_result("scaleTau2", [&](const kelvo::Poll&) {
    return kelvo::tau_scale(n, values, c1v, c2v, cons);
  });
}

// The psi applied element by element to a copy of the vector, polling for
// an interrupt between blocks of elements.
KELVO_EXPORT SEXP smoothpsi2(SEXP x, SEXP a0, SEXP a1, SEXP a2, SEXP a3,
                             SEXP k1, SEXP k2) {
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  REAL(x);  // a non-double vector fails here, with R's own error
  const double c0 = Rf_asReal(a0), c1 = Rf_asReal(a1), c2 = Rf_asReal(a2),
               c3 = Rf_asReal(a3), lo = Rf_asReal(k1), hi = Rf_asReal(k2);
  return kelvo::filled_result(
      "smoothpsi2", Rf_duplicate(x), [&](double* v, const kelvo::Poll& poll) {
        constexpr std::size_t kBlock = std::size_t(1) << 16;
        for (std::size_t b = 0; b < n; b += kBlock) {
          const std::size_t end = std::min(n, b + kBlock);
          for (std::size_t i = b; i < end; ++i)
            v[i] = kelvo::smooth_psi(v[i], c0, c1, c2, c3, lo, hi);
          poll();
        }
      });
}
