// Exact tails of the Kolmogorov-Smirnov statistics, each computed directly
// as a sum of positive terms (or, for small one-sided lower tails, a few
// alternating ones), never as 1 minus the other tail where that cancels:
//
// - one sample, one-sided: the Smirnov-Birnbaum-Tingey sum, in double-double
//   arithmetic, so that its n-fold sensitivity to the points d + j/n costs
//   no digits;
// - one sample, two-sided: a first-exit recursion over the uniform order
//   statistics, taken as a Poisson process conditioned on its count (Noe
//   1972, Durbin 1973), run to the middle of the unit interval only: the
//   band is symmetric under t -> 1 - t, so the second half is the first
//   one read backwards;
// - two samples: a walk over the anti-diagonals of the lattice that
//   accumulates the probability of leaving the band, with ties, and the
//   reflection sums of Gnedenko and Korolyuk for equal sizes;
// - the statistic of two samples, and Kolmogorov's limit in both tails.
//
// Every routine fixes its order of operations; the vector kernels perform,
// lane by lane, the same IEEE operations in the same order as the scalar
// code, so every build and every kernel gives the same bits.
#include "../kelvo.h"

namespace {

using std::int64_t;
using std::size_t;

// ===========================================================================
// Double-double arithmetic (Dekker 1971; the sum of Knuth and Moller): a
// value is the unevaluated sum hi + lo, |lo| <= ulp(hi) / 2, about 106 bits.
// The error-free steps below rely on every multiply and add being rounded
// on its own: contraction is off in every file (kelvo.h).

struct DD {
  double hi;
  double lo;
};

KELVO_ALWAYS_INLINE DD dd(double a) { return DD{a, 0.0}; }

// a + b = s + e exactly.
KELVO_ALWAYS_INLINE DD two_sum(double a, double b) {
  const double s = a + b;
  const double v = s - a;
  return DD{s, (a - (s - v)) + (b - v)};
}

// The same when |a| >= |b| or a = 0.
KELVO_ALWAYS_INLINE DD fast_two_sum(double a, double b) {
  const double s = a + b;
  return DD{s, b - (s - a)};
}

// a b = p + e exactly, by Veltkamp's split (|a|, |b| below 2^996).
KELVO_ALWAYS_INLINE DD two_prod(double a, double b) {
  const double p = a * b;
  const double ca = 134217729.0 * a;
  const double cb = 134217729.0 * b;
  const double ah = ca - (ca - a), al = a - ah;
  const double bh = cb - (cb - b), bl = b - bh;
  return DD{p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

KELVO_ALWAYS_INLINE DD dd_add(DD a, DD b) {
  DD s = two_sum(a.hi, b.hi);
  const DD t = two_sum(a.lo, b.lo);
  s.lo = s.lo + t.hi;
  s = fast_two_sum(s.hi, s.lo);
  s.lo = s.lo + t.lo;
  return fast_two_sum(s.hi, s.lo);
}

KELVO_ALWAYS_INLINE DD dd_add(DD a, double b) {
  DD s = two_sum(a.hi, b);
  s.lo = s.lo + a.lo;
  return fast_two_sum(s.hi, s.lo);
}

KELVO_ALWAYS_INLINE DD dd_neg(DD a) { return DD{-a.hi, -a.lo}; }
KELVO_ALWAYS_INLINE DD dd_sub(DD a, DD b) { return dd_add(a, dd_neg(b)); }

KELVO_ALWAYS_INLINE DD dd_mul(DD a, DD b) {
  DD p = two_prod(a.hi, b.hi);
  p.lo = p.lo + (a.hi * b.lo + a.lo * b.hi);
  return fast_two_sum(p.hi, p.lo);
}

KELVO_ALWAYS_INLINE DD dd_mul(DD a, double b) {
  DD p = two_prod(a.hi, b);
  p.lo = p.lo + a.lo * b;
  return fast_two_sum(p.hi, p.lo);
}

KELVO_ALWAYS_INLINE DD dd_div(DD a, double b) {
  const double q1 = a.hi / b;
  const DD p = two_prod(q1, b);
  DD r = two_sum(a.hi, -p.hi);
  r.lo = (r.lo - p.lo) + a.lo;
  const double q2 = (r.hi + r.lo) / b;
  return fast_two_sum(q1, q2);
}

KELVO_ALWAYS_INLINE DD dd_div(DD a, DD b) {
  const double q1 = a.hi / b.hi;
  DD r = dd_sub(a, dd_mul(b, q1));
  const double q2 = r.hi / b.hi;
  r = dd_sub(r, dd_mul(b, q2));
  const double q3 = r.hi / b.hi;
  return dd_add(fast_two_sum(q1, q2), q3);
}

// Exact comparisons of a double-double with 0 (hi carries the sign unless
// it is 0).
KELVO_ALWAYS_INLINE bool dd_positive(DD a) { return a.hi > 0.0 || (a.hi == 0.0 && a.lo > 0.0); }
KELVO_ALWAYS_INLINE bool dd_le(DD a, DD b) { return !dd_positive(dd_sub(a, b)); }

// floor(hi + lo): hi itself when it is not a whole number (|lo| is below
// its distance to the next whole number).
int64_t dd_floor(DD a) {
  double f = std::floor(a.hi);
  if (f == a.hi && a.lo < 0.0) f = f - 1.0;
  return static_cast<int64_t>(f);
}

// exp(hi + lo) = exp(hi) (1 + lo) to second order in lo (|lo| < 1e-16 |hi|
// and |hi| < 750 where it is used, so lo^2 / 2 is below 1e-28).
KELVO_ALWAYS_INLINE double exp_dd(DD a) { return std::exp(a.hi) * (1.0 + a.lo); }

// ln 2, ln(8!) + 1, pi^2 / 8 and sqrt(2 pi) as double-doubles (each the
// nearest double and the nearest double to the remainder, from 60-digit
// decimal arithmetic).
constexpr DD kLn2{0.6931471805599453, 2.3190468138462996e-17};
constexpr DD kLnUnitScale{11.60460290274525, -6.302121059784911e-16};
constexpr DD kPiSquaredOver8{1.2337005501361697, 7.831619385924639e-17};
constexpr DD kSqrt2Pi{2.5066282746310007, -1.8328579980459167e-16};
constexpr double kTwoPi = 6.283185307179586;

// ===========================================================================
// Numbers with a separate binary exponent: m 2^e, so that powers such as
// (1/2)^(10^6) and binomial coefficients such as C(10^6, 5 10^5) keep every
// bit of their double-double mantissa.

struct Scaled {
  DD m;
  int64_t e;
};

// Brings |m.hi| into [1/2, 1) (an exact scaling by a power of 2).
KELVO_ALWAYS_INLINE void normalize(Scaled& s) {
  if (s.m.hi == 0.0) {
    s.e = 0;
    return;
  }
  int k = 0;
  s.m.hi = std::frexp(s.m.hi, &k);
  s.m.lo = std::ldexp(s.m.lo, -k);
  s.e += k;
}

KELVO_ALWAYS_INLINE Scaled scaled(DD m) {
  Scaled s{m, 0};
  normalize(s);
  return s;
}

KELVO_ALWAYS_INLINE Scaled scaled_mul(Scaled a, Scaled b) {
  Scaled p{dd_mul(a.m, b.m), a.e + b.e};
  normalize(p);
  return p;
}

// The same where the mantissas lie in [1/2, 1): the product is renormalized
// only when it drifts below 2^-400, which keeps frexp out of the powers.
KELVO_ALWAYS_INLINE void mul_into(Scaled& a, const Scaled& b) {
  a.m = dd_mul(a.m, b.m);
  a.e += b.e;
  if (a.m.hi < 0x1p-400) normalize(a);
}

// x^a y^b for x, y > 0 (mantissas in [1/2, 1)) and whole a, b >= 0, by one
// left-to-right binary powering that multiplies by x, y or x y at each bit
// (Shamir's trick): about log2(max(a, b)) squarings and as many products.
Scaled power_product(const Scaled& x, int64_t a, const Scaled& y, int64_t b) {
  Scaled xy = x;
  mul_into(xy, y);
  normalize(xy);
  const Scaled* pick[4] = {nullptr, &x, &y, &xy};
  Scaled r{dd(1.0), 0};
  const int64_t top = std::max(a, b);
  int bit = 0;
  while (bit < 62 && (int64_t(1) << (bit + 1)) <= top) ++bit;
  for (; bit >= 0 && top > 0; --bit) {
    mul_into(r, r);
    const int which = int((a >> bit) & 1) + 2 * int((b >> bit) & 1);
    if (which) mul_into(r, *pick[which]);
  }
  normalize(r);
  return r;
}

// The double nearest to the value (gradual underflow below 2^-1022).
double to_double(Scaled s) {
  if (s.m.hi == 0.0) return 0.0;
  if (s.e > 1100) return s.m.hi > 0.0 ? HUGE_VAL : -HUGE_VAL;
  if (s.e < -1200) return 0.0;
  // |hi| in [1/2, 1): hi + lo rounds to hi, and one scaling rounds once
  // except in the subnormal range.
  return std::ldexp(s.m.hi + s.m.lo, static_cast<int>(s.e));
}

// A running sum of scaled terms of either sign.
struct ScaledSum {
  Scaled total{dd(0.0), 0};

  void add(Scaled t) {
    if (t.m.hi == 0.0) return;
    if (total.m.hi == 0.0) {
      total = t;
      return;
    }
    // align on the larger exponent; what falls below 2^-1100 of it is far
    // below the last bit of the sum
    if (t.e > total.e) std::swap(t, total);
    const int64_t shift = t.e - total.e;
    if (shift < -1100) return;
    const int k = static_cast<int>(shift);
    total.m = dd_add(total.m, DD{std::ldexp(t.m.hi, k), std::ldexp(t.m.lo, k)});
    normalize(total);
  }
};


// ===========================================================================
// Poisson probabilities by the saddle-point form of Loader (2000):
// dpois(m, lambda) = exp(-stirlerr(m) - bd0(m, lambda)) / sqrt(2 pi m),
// where the two corrections are small numbers computed to full relative
// precision, so the probability is accurate to a few units in the last
// place without logarithms of large magnitude.

// stirlerr(m) = ln m! - (m + 1/2) ln m + m - ln sqrt(2 pi), for m = 1..50
// from 60-digit decimal arithmetic.
constexpr double kStirlerr[51] = {
    0.0,                    0.08106146679532726,   0.0413406959554093,
    0.02767792568499834,    0.020790672103765093,  0.016644691189821193,
    0.013876128823070748,   0.01189670994589177,   0.010411265261972096,
    0.009255462182712733,   0.00833056343336287,   0.007573675487951841,
    0.00694284010720953,    0.006408994188004207,  0.0059513701127588475,
    0.005554733551962801,   0.0052076559196096404, 0.004901395948434738,
    0.004629153749334028,   0.004385560249232324,  0.004166319691996922,
    0.00396795421864086,    0.0037876180684444346, 0.0036229602246830948,
    0.003472021382978767,   0.003333155636728093,  0.003204970228055038,
    0.0030862786826087773,  0.002976063983550409,  0.0028734493623524663,
    0.0027776749297526936,  0.002688078828531143,  0.0026040819192516564,
    0.0025251752497567844,  0.002450909735438118,  0.002380887608234112,
    0.002314755290514684,   0.002252197424337524,  0.002192931843287834,
    0.0021367053177525,     0.0020832899383024218, 0.0020324800282566307,
    0.0019840894972457954,  0.0019379495639957995, 0.0018939067896006345,
    0.0018518213729931796,  0.0018115656687196307, 0.0017730228939128539,
    0.0017360859968765974,  0.0017006566641960617, 0.0016666444469833656};

// Beyond the table, Stirling's series to its sixth term, whose first
// omitted term is below 3e-22 from m = 51 on.
double stirlerr(int64_t m) {
  if (m <= 50) return kStirlerr[m];
  const double x = double(m);
  const double r = 1.0 / (x * x);
  const double s = 1.0 / 12 - (1.0 / 360 - (1.0 / 1260 - (1.0 / 1680 -
                   (1.0 / 1188 - (691.0 / 360360) * r) * r) * r) * r) * r;
  return s / x;
}

// 1 / (2j + 1) for the series of bd0.
constexpr double kOddReciprocal[32] = {
    1.0,       1.0 / 3,  1.0 / 5,  1.0 / 7,  1.0 / 9,  1.0 / 11, 1.0 / 13, 1.0 / 15,
    1.0 / 17,  1.0 / 19, 1.0 / 21, 1.0 / 23, 1.0 / 25, 1.0 / 27, 1.0 / 29, 1.0 / 31,
    1.0 / 33,  1.0 / 35, 1.0 / 37, 1.0 / 39, 1.0 / 41, 1.0 / 43, 1.0 / 45, 1.0 / 47,
    1.0 / 49,  1.0 / 51, 1.0 / 53, 1.0 / 55, 1.0 / 57, 1.0 / 59, 1.0 / 61, 1.0 / 63};

// The terms of bd0's series for |v|^2 up to z: z^terms < 2^-60.
constexpr double kBd0Bound[13] = {0.0,    8.7e-19, 9.3e-10, 9.5e-7, 3.0e-5, 2.4e-4, 9.7e-4,
                                  2.6e-3, 5.5e-3,  9.8e-3,  1.5e-2, 2.3e-2, 3.1e-2};
int bd0_terms(double z) {
  for (int t = 1; t <= 12; ++t) if (z <= kBd0Bound[t]) return t;
  return z <= 0.0625 ? 15 : z <= 0.125 ? 20 : 30;
}

// bd0(m, lambda) = m ln(m / lambda) + lambda - m for lambda = m - delta,
// delta given exactly as a double-double. Near lambda = m by the series in
// v = delta / (2m - delta) (Loader's), which has no cancellation; far from
// it directly, where the two parts do not cancel much. The low part of
// delta enters to first order: d bd0 / d delta = delta / lambda.
double bd0(double m, DD delta) {
  const double dh = delta.hi;
  const double lambda = m - dh;
  const double v = dh / (m + lambda);
  const double z = v * v;
  double s;
  if (z < 0.25) {
    // bd0 = delta v + 2 m v z sum_{j >= 1} z^(j-1) / (2j + 1), the sum by
    // Horner's rule (smallest terms first) to where z^J < 1e-18
    const int terms = bd0_terms(z);
    double p = kOddReciprocal[terms];
    for (int j = terms - 1; j >= 1; --j) p = p * z + kOddReciprocal[j];
    s = dh * v + (2.0 * m * v) * (z * p);
  } else {
    s = m * std::log(m / lambda) - dh;
  }
  return s + delta.lo * (dh / lambda);
}

// ln of dpois(m, m - delta) * sqrt(2 pi m), m >= 1.
double log_poisson_scaled(int64_t m, DD delta) {
  return -stirlerr(m) - bd0(double(m), delta);
}

// ===========================================================================
// One sample, one-sided: P(D+_n >= d) for 0 < d < 1 by the formula of
// Smirnov and of Birnbaum and Tingey (1951),
//
//   d sum_{j=0}^{J} C(n, j) (d + j/n)^(j-1) (1 - d - j/n)^(n-j),
//
// J the largest j with d + j/n < 1: positive terms. The powers magnify an
// error in d + j/n about n-fold, so every quantity is a double-double: the
// points are exact (d n is an exact double-double), the binomial
// coefficients a running product of exact quotients, the powers taken by
// squaring. The terms over j = J+1..n alternate; by Abel's identity the sum
// over all j = 0..n is 1, so those give the lower tail where it is small.

struct OneSided {
  DD x;  // d n, exactly
  int64_t n;
  int64_t last;  // J
};

OneSided one_sided_setup(double d, int64_t n) {
  OneSided s{two_prod(d, double(n)), n, 0};
  // J = ceil(n - d n) - 1, with n - d n exact as a double-double
  const DD rest = dd_sub(dd(double(n)), s.x);
  int64_t c = dd_floor(rest);
  if (!(double(c) == rest.hi && rest.lo == 0.0)) c += 1;  // ceil
  s.last = std::min(n, c - 1);
  return s;
}

// The terms j = from..to: C(n, j) (d + j/n)^(j-1) |1 - d - j/n|^(n-j),
// signed by (-1)^(n-j) where 1 - d - j/n < 0.
Scaled smirnov_terms(const OneSided& s, int64_t from, int64_t to, const kelvo::Poll& poll) {
  const double dn = double(s.n);
  ScaledSum sum;
  Scaled binom{dd(1.0), 0};
  for (int64_t j = 1; j <= from; ++j) {  // C(n, from), when from > 0
    binom.m = dd_div(dd_mul(binom.m, double(s.n - j + 1)), double(j));
    if (binom.m.hi > 0x1p100 || binom.m.hi < 0x1p-100) normalize(binom);
  }
  for (int64_t j = from; j <= to; ++j) {
    if (j > from) {
      binom.m = dd_div(dd_mul(binom.m, double(s.n - j + 1)), double(j));
      if (binom.m.hi > 0x1p100 || binom.m.hi < 0x1p-100) normalize(binom);
    }
    const DD px = dd_div(dd_add(s.x, double(j)), dn);               // d + j/n
    const DD py = dd_div(dd_sub(dd(double(s.n - j)), s.x), dn);     // 1 - d - j/n
    const bool negative = py.hi < 0.0;
    const Scaled y = scaled(negative ? dd_neg(py) : py);
    Scaled term = binom;
    normalize(term);
    if (j == 0) {
      term.m = dd_div(term.m, px);
      term = scaled_mul(term, power_product(y, s.n, y, 0));
    } else {
      term = scaled_mul(term, power_product(scaled(px), j - 1, y, s.n - j));
    }
    if (negative && (s.n - j) % 2 == 1) term.m = dd_neg(term.m);
    sum.add(term);
    if ((j & 0x3FF) == 0) poll();
  }
  return sum.total;
}

// P(D+_n >= d) as a scaled double-double; 0 < d < 1.
Scaled smirnov_upper(double d, int64_t n, const kelvo::Poll& poll) {
  const OneSided s = one_sided_setup(d, n);
  Scaled sum = smirnov_terms(s, 0, s.last, poll);
  sum.m = dd_mul(sum.m, d);
  normalize(sum);
  return sum;
}

// Below the smallest double by Massart's bound P(D+ >= d) <= exp(-2 n d^2)
// (1990), which also spares the n terms of very large samples.
bool one_sided_negligible(double d, int64_t n) {
  return -2.0 * double(n) * d * d < -745.2;
}

// P(D+_n >= d) (upper) or P(D+_n < d); D-_n has the same distribution.
double smirnov_one_sided(double d, int64_t n, bool upper, const kelvo::Poll& poll) {
  if (std::isnan(d)) return d;
  if (d <= 0.0) return upper ? 1.0 : 0.0;
  if (d >= 1.0) return upper ? 0.0 : 1.0;
  if (one_sided_negligible(d, n)) return upper ? 0.0 : 1.0;
  // the lower tail rounds to 1 when the upper one is below 2^-54
  if (!upper && -2.0 * double(n) * d * d < -38.0) return 1.0;
  const Scaled up = smirnov_upper(d, n, poll);
  if (upper) return to_double(up);
  const double upper_value = to_double(up);
  if (upper_value <= 1.0 - 1e-3) {
    // 1 - P(D+ >= d) in double-double: the sum is good to about 1e-30, so
    // the difference keeps its digits
    const Scaled one{dd(1.0), 0};
    ScaledSum diff;
    diff.add(one);
    diff.add(Scaled{dd_neg(up.m), up.e});
    return to_double(diff.total);
  }
  const OneSided s = one_sided_setup(d, n);
  Scaled low = smirnov_terms(s, s.last + 1, n, poll);
  low.m = dd_mul(low.m, d);
  normalize(low);
  return std::max(0.0, to_double(low));
}

// The corrected limit exp(-2 (sqrt(n) d + 1 / (6 sqrt(n)))^2) of P(D+ >= d)
// (Stephens 1970): an estimate, used only to choose a route and a length.
double one_sided_estimate(double d, int64_t n) {
  const double rn = std::sqrt(double(n));
  const double z = rn * d + 1.0 / (6.0 * rn);
  return std::exp(-2.0 * z * z);
}

// ===========================================================================
// Vector kernels. The inner loops work on vectors of L doubles: two on any
// x86-64 or with the portable fallback, four with AVX, eight with
// AVX-512F, picked at run time. Each lane performs the scalar statements of
// its element in their order, so every kernel gives the same bits.

using kelvo::kLanes;
using kelvo::load;
using kelvo::splat;
using kelvo::store;
using kelvo::vec2;

template <class V>
KELVO_KERNEL_INLINE void iota(V& v, double first) {
  double lanes[kLanes<V>];
  for (size_t k = 0; k < kLanes<V>; ++k) lanes[k] = first + double(k);
  load(v, lanes);
}

// out[o] = sum_{s=0}^{taps-1} kern[s] in[o - s] for o = 0..count-1, each sum
// from +0.0 in decreasing s: the smallest terms first. In the other order
// the far terms, each below half a unit in the last place of the sum, would
// be rounded away one by one, always downwards: a coherent loss of about
// 2e-17 a unit of time, 2e-14 over a thousand. The outputs are computed in
// whole blocks of 8 vectors (eight independent sums keep the adder busy),
// the last in 4 when that covers it, so up to 8 L - 1 outputs beyond count
// are written too: in[-taps+1 .. count + 8 L - 2] must be readable and out
// must have room.
template <class V>
constexpr size_t kBlock = 8 * kLanes<V>;

template <class V>
KELVO_KERNEL_INLINE void convolve_half_block(const double* in, double* out, const double* kern,
                                             int taps) {
  constexpr size_t L = kLanes<V>;
  V a0{}, a1{}, a2{}, a3{};
  for (int s = taps - 1; s >= 0; --s) {
    V k, r0, r1, r2, r3;
    splat(k, kern[s]);
    const double* p = in - s;
    load(r0, p), load(r1, p + L), load(r2, p + 2 * L), load(r3, p + 3 * L);
    a0 = a0 + k * r0;
    a1 = a1 + k * r1;
    a2 = a2 + k * r2;
    a3 = a3 + k * r3;
  }
  store(out, a0), store(out + L, a1), store(out + 2 * L, a2), store(out + 3 * L, a3);
}

template <class V>
KELVO_KERNEL_INLINE void convolve_body(const double* in, double* out, size_t count,
                                       const double* kern, int taps) {
  constexpr size_t L = kLanes<V>;
  for (size_t o = 0; o < count; o += kBlock<V>) {
    if (count - o <= 4 * L) {
      convolve_half_block<V>(in + o, out + o, kern, taps);
      break;
    }
    V a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    for (int s = taps - 1; s >= 0; --s) {
      V k, r0, r1, r2, r3, r4, r5, r6, r7;
      splat(k, kern[s]);
      const double* p = in + o - s;
      load(r0, p), load(r1, p + L), load(r2, p + 2 * L), load(r3, p + 3 * L);
      load(r4, p + 4 * L), load(r5, p + 5 * L), load(r6, p + 6 * L), load(r7, p + 7 * L);
      a0 = a0 + k * r0;
      a1 = a1 + k * r1;
      a2 = a2 + k * r2;
      a3 = a3 + k * r3;
      a4 = a4 + k * r4;
      a5 = a5 + k * r5;
      a6 = a6 + k * r6;
      a7 = a7 + k * r7;
    }
    store(out + o, a0), store(out + o + L, a1);
    store(out + o + 2 * L, a2), store(out + o + 3 * L, a3);
    store(out + o + 4 * L, a4), store(out + o + 5 * L, a5);
    store(out + o + 6 * L, a6), store(out + o + 7 * L, a7);
  }
}

void convolve_scalar(const double* in, double* out, size_t count, const double* kern,
                     int taps) {
  for (size_t o = 0; o < count; ++o) {
    double a = 0.0;
    for (int s = taps - 1; s >= 0; --s) a = a + kern[s] * in[o - s];
    out[o] = a;
  }
}

void convolve_vec2(const double* in, double* out, size_t count, const double* kern,
                   int taps) {
  convolve_body<vec2>(in, out, count, kern, taps);
}

// One step of the two-sample walk: cell c (lattice index i = first + c) of
// the new level collects in[c-1] (m - i + 1) + in[c] (b + i), divided by
// rest, in this order. in[-1] must be readable (0).
template <class V>
KELVO_KERNEL_INLINE void walk_body(const double* in, double* out, size_t count, double first,
                                   double m1, double b, double rest) {
  constexpr size_t L = kLanes<V>;
  V vm1, vb, vrest, step;
  splat(vm1, m1), splat(vb, b), splat(vrest, rest), splat(step, double(L));
  V fi;
  iota(fi, first);
  size_t c = 0;
  for (; c + L <= count; c += L) {
    V lower, here;
    load(lower, in + c - 1);
    load(here, in + c);
    store(out + c, (lower * (vm1 - fi) + here * (vb + fi)) / vrest);
    fi = fi + step;
  }
  for (; c < count; ++c) {
    const double i = first + double(c);
    out[c] = (in[c - 1] * (m1 - i) + in[c] * (b + i)) / rest;
  }
}

void walk_scalar(const double* in, double* out, size_t count, double first, double m1,
                 double b, double rest) {
  for (size_t c = 0; c < count; ++c) {
    const double i = first + double(c);
    out[c] = (in[c - 1] * (m1 - i) + in[c] * (b + i)) / rest;
  }
}

void walk_vec2(const double* in, double* out, size_t count, double first, double m1,
               double b, double rest) {
  walk_body<vec2>(in, out, count, first, m1, b, rest);
}

#if defined(__x86_64__) && KELVO_GNU_EXTENSIONS && !defined(KELVO_PORTABLE_KERNEL)
#define KELVO_HAVE_WIDE_KERNELS 1
typedef double vec4 __attribute__((vector_size(32)));
typedef double vec8 __attribute__((vector_size(64)));

__attribute__((target("avx"))) void convolve_avx(const double* in, double* out, size_t count,
                                                 const double* kern, int taps) {
  convolve_body<vec4>(in, out, count, kern, taps);
}
__attribute__((target("avx512f"))) void convolve_avx512(const double* in, double* out,
                                                        size_t count, const double* kern,
                                                        int taps) {
  convolve_body<vec8>(in, out, count, kern, taps);
}
__attribute__((target("avx"))) void walk_avx(const double* in, double* out, size_t count,
                                             double first, double m1, double b, double rest) {
  walk_body<vec4>(in, out, count, first, m1, b, rest);
}
__attribute__((target("avx512f"))) void walk_avx512(const double* in, double* out,
                                                    size_t count, double first, double m1,
                                                    double b, double rest) {
  walk_body<vec8>(in, out, count, first, m1, b, rest);
}
#endif

typedef void (*ConvolveKernel)(const double*, double*, size_t, const double*, int);
typedef void (*WalkKernel)(const double*, double*, size_t, double, double, double, double);

struct Kernels {
  ConvolveKernel convolve;
  WalkKernel walk;
};

// The widest kernel this processor runs; `plain` asks for the scalar loops
// (the tests compare the two).
Kernels pick_kernels(bool plain) {
  if (plain) return Kernels{convolve_scalar, walk_scalar};
#ifdef KELVO_HAVE_WIDE_KERNELS
  if (__builtin_cpu_supports("avx512f")) return Kernels{convolve_avx512, walk_avx512};
  if (__builtin_cpu_supports("avx")) return Kernels{convolve_avx, walk_avx};
#endif
  return Kernels{convolve_vec2, walk_vec2};
}

// ===========================================================================
// One sample, two-sided: the first-exit recursion.
//
// D_n < d exactly when the counting function N(t) of the uniform sample
// satisfies, for every i, N(i/n - d) <= i - 1 ("upper" breakpoints) and
// N((i-1)/n + d) >= i ("lower" breakpoints). Time is measured in units of
// 1/n, so the breakpoints sit at i - x and i - 1 + x with x = n d, kept as
// an exact double-double. Following Noe (1972) and Durbin (1973) the
// points are a Poisson process of rate 1 conditioned on N(n) = n: R(k), the
// probability of the unconditioned process to be at k at time t having met
// every condition so far, evolves between breakpoints by convolution with
// Poisson probabilities, and carries the conditional probability
// R(k) w(k, t), w(k, t) = dpois(n - k, n - t) / dpois(n, n). Where a state
// violates a condition its conditional probability is added to the
// probability of having left. Everything is positive.
//
// The recursion runs from 0 to the middle n/2 only. The conditions are
// symmetric under t -> n - t, k -> n - k, so the second half is the first
// read backwards and, given N(n/2) = k, the halves are independent: with
// S(k) = R(k) at n/2, pi(k) = dpois(k, n/2), F(k) = pi(k) - S(k) (the
// probability of being at k having left in the first half) and L1 the
// probability of leaving in the first half,
//
//   P(D_n >= d) = 2 L1 - sum_k F(k) F(n - k) / dpois(n, n),
//   P(D_n < d)  = sum_k S(k) S(n - k) / dpois(n, n).
//
// The subtracted sum is the probability of leaving in both halves, at most
// L1; its error, from the cancellation in F, is about eps L1, which is eps
// of the tail. Half the steps also halve the rounding.
//
// Steps. Between two upper breakpoints lies exactly one unit of time and at
// most one lower breakpoint, which can remove only the lowest state (the one
// just above the last bound), and only the mass that has not moved by then.
// So a unit is one convolution with the Poisson(1) probabilities, in which
// the lowest state, when it is due for removal, takes its own kernel
// e^-1 (1 - (1 - g)^s) / s! (g the offset of the lower breakpoint): the mass
// that moved before the breakpoint. The kernel is held as 8! / s!, whose
// first nine values are whole numbers, exact: a kernel with rounded values
// would scale the states coherently at every step, by up to 1e-16 a unit.
// The factor 1 / (8! e) of a unit is kept apart, in a scale (a
// double-double with a binary exponent) that multiplies the stored values,
// which are themselves rescaled now and then by exact powers of 2.
//
// Increments of more than K in one unit are dropped: under the conditioned
// law, the count of a unit is binomial with mean at most r = 1 + 2x/n in
// the first half, so a unit has such an increment with probability at most
// r^(K+1) / (K+1)!; over the n/2 units that bounds the error of either
// tail, and K is the smallest that keeps it below 1e-17 of the tail.

constexpr int kMaxTaps = 72;
constexpr size_t kMaxBlock = 64;  // the most outputs a convolution kernel writes at once
constexpr int kLeaving = 20;      // states above an upper bound whose leaving mass counts
constexpr double kUnitScale = 40320.0;  // 8!

struct FirstExit {
  double leave;  // P(D_n >= d)
  double stay;   // P(D_n < d)
};

// Poisson kernel of a segment of length lambda (exact double-double
// lambda): e^-lambda lambda^s / s!, s = 0..taps-1, and its double-double
// values.
void segment_kernel(DD lambda, int taps, double* kern, DD* exact) {
  DD p = dd(exp_dd(dd_neg(lambda)));
  for (int s = 0; s < taps; ++s) {
    if (s > 0) p = dd_div(dd_mul(p, lambda), double(s));
    exact[s] = p;
    kern[s] = p.hi;
  }
}

// The kernel of the lowest state when a lower breakpoint lies at fraction g
// of the segment: base[s] (1 - (1 - g)^s) as hi and lo parts; nothing stays
// at s = 0.
void removal_kernel(const DD* base, DD g, int taps, double* hi, double* lo) {
  const DD keep = dd_sub(dd(1.0), g);
  DD power = dd(1.0);
  hi[0] = lo[0] = 0.0;
  for (int s = 1; s < taps; ++s) {
    power = dd_mul(power, keep);
    const DD v = dd_mul(base[s], dd_sub(dd(1.0), power));
    hi[s] = v.hi;
    lo[s] = v.lo;
  }
}

// The number of taps for n, x and an error target relative to the tail.
int first_exit_taps(double x, int64_t n, double target) {
  const double r = 1.0 + 2.0 * x / double(n);
  const double budget = target / (0.5 * double(n) + 1.0);
  double bound = r;  // r^(K+1) / (K+1)! for K = 0
  int K = 0;
  while (bound > budget && K + 1 < kMaxTaps) {
    ++K;
    bound = bound * r / double(K + 1);
  }
  return std::max(K, 2) + 1;
}

// w(k, t) = dpois(m, m - delta) / dpois(n, n) with m = n - k >= 0 and
// delta = t - k, as exp(stirlerr(n) - stirlerr(m) - bd0) sqrt(n / m).
double poisson_weight(int64_t n, int64_t m, DD delta, double stirlerr_n) {
  if (m == 0) {  // dpois(0, lambda) = e^-lambda, lambda = -delta
    return exp_dd(dd_add(delta, stirlerr_n)) * std::sqrt(kTwoPi * double(n));
  }
  return std::exp(stirlerr_n + log_poisson_scaled(m, delta)) * std::sqrt(double(n) / double(m));
}

KELVO_O3_BEGIN
// out[s] += v hi[s] + v lo[s] for s = 1..count-1 (the removal kernel's
// contributions). The loops of this region are vectorized by the compiler,
// each element computed by the scalar statements in their order.
KELVO_NOINLINE void add_removal(double* out, const double* hi, const double* lo, double v,
                                size_t count) {
  for (size_t s = 1; s < count; ++s) out[s] = out[s] + (v * hi[s] + v * lo[s]);
}

// The largest of x[0..count-1] (all >= 0), and x times an exact power of 2.
KELVO_NOINLINE double largest(const double* x, size_t count) {
  double top = 0.0;
  for (size_t c = 0; c < count; ++c) top = x[c] > top ? x[c] : top;
  return top;
}
KELVO_NOINLINE void scale_by(double* x, size_t count, double factor) {
  for (size_t c = 0; c < count; ++c) x[c] = x[c] * factor;
}

// The exponents of the weights w(k, t) = dpois(m, m - delta) / dpois(n, n)
// for m = mass[0..count-1] (each > 50, with |delta| < m), as in
// poisson_weight: stirlerr(n) - stirlerr(m) - bd0(m, delta), bd0 by its
// series to `terms` terms, and the factors sqrt(n / m).
KELVO_NOINLINE void weight_exponents(const double* mass, size_t count, double n, DD delta,
                                     double stirlerr_n, int terms, double* exponent,
                                     double* root) {
  const double dh = delta.hi, dl = delta.lo;
  for (size_t c = 0; c < count; ++c) {
    const double m = mass[c];
    const double lambda = m - dh;
    const double v = dh / (m + lambda);
    const double z = v * v;
    double p = kOddReciprocal[terms];
    for (int j = terms - 1; j >= 1; --j) p = p * z + kOddReciprocal[j];
    const double b = (dh * v + (2.0 * m * v) * (z * p)) + dl * (dh / lambda);
    const double r = 1.0 / (m * m);
    const double st = (1.0 / 12 - (1.0 / 360 - (1.0 / 1260 - (1.0 / 1680 -
                      (1.0 / 1188 - (691.0 / 360360) * r) * r) * r) * r) * r) / m;
    exponent[c] = stirlerr_n + (-st - b);
    root[c] = std::sqrt(n / m);
  }
}

// ratio[i][c] = prod_{l=1}^{i} max(0, mass[c] + 1 - l) / room[c]: the
// weights of the states i above the first one leaving at an upper
// breakpoint, relative to that one's.
KELVO_NOINLINE void leaving_ratios(const double* mass, const double* room, size_t count,
                                   int rows, size_t stride, double* ratio) {
  for (size_t c = 0; c < count; ++c) ratio[c] = 1.0;
  for (int i = 1; i < rows; ++i) {
    const double* before = ratio + size_t(i - 1) * stride;
    double* here = ratio + size_t(i) * stride;
    for (size_t c = 0; c < count; ++c) {
      const double f = mass[c] + double(1 - i);
      here[c] = before[c] * ((f > 0.0 ? f : 0.0) / room[c]);
    }
  }
}
KELVO_O3_END

// 1 / (8! e), the factor of a unit held apart from the kernel 8! / s!.
constexpr DD kUnitFactor{9.123994076672677e-06, -7.085549130722061e-24};

class FirstExitRun {
 public:
  FirstExitRun(double d, int64_t n, int taps, const Kernels& kernels, const kelvo::Poll& poll)
      : n_(n), x_(two_prod(d, double(n))), taps_(taps), kernels_(kernels), poll_(poll) {}

  FirstExit run();

 private:
  void setup();
  void fill_weights(int64_t from);
  void rescale();
  void add_left(double value);
  FirstExit middle();

  const int64_t n_;
  const DD x_;
  const int taps_;
  const Kernels kernels_;
  const kelvo::Poll& poll_;
  double mid_ = 0.0;
  double stirlerr_n_ = 0.0;

  // the states lo_..hi_ as stored values at in_[pad_ ..]; the probability
  // of state k is in_[pad_ + k - lo_] times scale_
  std::vector<double> a_, b_;
  double* in_ = nullptr;
  double* out_ = nullptr;
  size_t pad_ = 0;
  size_t cap_ = 0;
  size_t in_extent_ = 0, out_extent_ = 0;  // one past the last index that may be nonzero
  int64_t lo_ = 0, hi_ = 0;
  Scaled scale_{dd(1.0), 0};
  int64_t power_e_ = 0;  // power_ = 2^power_e_, the binary part of the scale
  double power_ = 1.0;
  DD left_ = dd(0.0);

  // the kernels of a whole unit
  double unit_[kMaxTaps] = {0};
  DD unit_exact_[kMaxTaps];
  double unit_removal_hi_[kMaxTaps] = {0}, unit_removal_lo_[kMaxTaps] = {0};
  DD gap_ = dd(1.0);         // offset of the lower breakpoint in a unit, in (0, 1]
  int64_t gap_index_ = 0;    // that breakpoint in unit u is j = u + 1 - gap_index_
  double no_move_ = 0.0;     // e^-gap: no point in the unit before it

  // the weights of the breakpoints of the units weights_from_ ..
  static constexpr int64_t kChunk = 256;
  int64_t weights_from_ = -1;
  std::vector<double> upper_weight_, lower_weight_;
  std::vector<double> leaving_ratio_;  // kLeaving rows of kChunk
};

void FirstExitRun::setup() {
  mid_ = 0.5 * double(n_);
  stirlerr_n_ = stirlerr(n_);
  const DD two_x{2.0 * x_.hi, 2.0 * x_.lo};
  gap_index_ = dd_floor(two_x);
  gap_ = dd_sub(two_x, dd(double(gap_index_)));
  if (gap_.hi == 0.0 && gap_.lo == 0.0) {  // coinciding breakpoints: the
    gap_index_ -= 1;                        // lower one ends the unit
    gap_ = dd(1.0);
  }
  no_move_ = exp_dd(dd_neg(gap_));
  DD c = dd(kUnitScale);
  for (int s = 0; s < taps_; ++s) {
    if (s > 0) c = dd_div(c, double(s));
    unit_exact_[s] = c;
    unit_[s] = c.hi;
  }
  removal_kernel(unit_exact_, gap_, taps_, unit_removal_hi_, unit_removal_lo_);

  // The window of states never exceeds 2x + 2 at an upper breakpoint, and
  // grows by at most taps - 1 in the last, partial segment.
  const int64_t widest = std::min<int64_t>(n_ + 1, 2 * int64_t(std::ceil(x_.hi)) + 4) + taps_;
  if (widest > (int64_t(1) << 25)) {  // (the R layer refuses such sizes first)
    throw kelvo::make_error("the recursion over %lld states needs more than 1 GiB",
                            static_cast<long long>(widest));
  }
  pad_ = size_t(taps_) + 8;
  cap_ = size_t(widest) + 2 * pad_ + 2 * kMaxBlock;
  a_.assign(cap_, 0.0);
  b_.assign(cap_, 0.0);
  in_ = a_.data();
  out_ = b_.data();
  in_[pad_] = 1.0;
  in_extent_ = pad_ + 1;
  out_extent_ = 0;
  lo_ = hi_ = 0;
}

// The weights of units from .. from + kChunk - 1: of the first state above
// the upper bound, k = u + 1 at t = u + 1 - x (delta = t - k = -x), with
// the ratios of the states above it, and of the lowest state j - 1 at the
// lower breakpoint t = j - 1 + x, j = u + 1 - gap_index (delta = x). The
// exponentials are independent of each other, so they pipeline, and the
// rest is vectorized; masses up to 50 and far from lambda take the scalar
// route of poisson_weight.
void FirstExitRun::fill_weights(int64_t from) {
  weights_from_ = from;
  upper_weight_.resize(kChunk);
  lower_weight_.resize(kChunk);
  leaving_ratio_.resize(size_t(kChunk) * kLeaving);
  double mass[kChunk], exponent[kChunk], root[kChunk], room[kChunk];
  for (int side = 0; side < 2; ++side) {
    const DD delta = side == 0 ? dd_neg(x_) : x_;
    double* w = side == 0 ? upper_weight_.data() : lower_weight_.data();
    double smallest = double(n_);
    for (int64_t c = 0; c < kChunk; ++c) {
      const int64_t u = from + c;
      const int64_t m = side == 0 ? n_ - (u + 1) : n_ - (u - gap_index_);
      mass[c] = double(std::max<int64_t>(0, std::min(m, n_)));
      smallest = std::min(smallest, mass[c]);
    }
    const double v = x_.hi / (2.0 * smallest - std::fabs(x_.hi));
    const bool series = smallest > 50.0 && v * v < 0.25;
    if (series) {
      weight_exponents(mass, kChunk, double(n_), delta, stirlerr_n_, bd0_terms(v * v),
                       exponent, root);
    }
    for (int64_t c = 0; c < kChunk; ++c) {
      const int64_t u = from + c;
      const int64_t m = side == 0 ? n_ - (u + 1) : n_ - (u - gap_index_);
      if (m < 0 || m > n_) {
        w[c] = 0.0;
      } else {
        w[c] = series ? std::exp(exponent[c]) * root[c]
                      : poisson_weight(n_, m, delta, stirlerr_n_);
      }
    }
    if (side == 0) {
      for (int64_t c = 0; c < kChunk; ++c) room[c] = mass[c] + x_.hi;  // n - t
      leaving_ratios(mass, room, kChunk, kLeaving, kChunk, leaving_ratio_.data());
    }
  }
}

// Brings the largest stored value near 1 by an exact power of 2.
void FirstExitRun::rescale() {
  const size_t width = size_t(hi_ - lo_ + 1);
  const double top = largest(in_ + pad_, width);
  if (!(top > 0.0) || (top < 0x1p300 && top > 0x1p-300)) return;
  int k = 0;
  std::frexp(top, &k);
  scale_by(in_ + pad_, width, std::ldexp(1.0, -k));  // exact: |k| < 1100
  scale_.e += k;
}

// Adds value times the scale to the probability of having left (the
// product rounded once; the sum in double-double).
void FirstExitRun::add_left(double value) {
  if (scale_.e != power_e_) {
    power_e_ = scale_.e;
    power_ = (power_e_ >= -1000 && power_e_ <= 1000) ? std::ldexp(1.0, int(power_e_)) : 0.0;
  }
  const double v = scale_.m.hi * value + scale_.m.lo * value;
  if (power_ != 0.0) {
    left_ = dd_add(left_, v * power_);  // an exact scaling
  } else if (scale_.e > -1100) {
    left_ = dd_add(left_, std::ldexp(v, static_cast<int>(std::min<int64_t>(scale_.e, 1100))));
  }
}

FirstExit FirstExitRun::run() {
  setup();
  double kern[kMaxTaps];
  DD kern_exact[kMaxTaps];
  double removal_hi[kMaxTaps], removal_lo[kMaxTaps];

  // Unit u runs from the upper breakpoint u - x (or from 0) to the next,
  // (u + 1) - x, or to the middle. The units after the first that end at
  // or before the middle are whole: length 1 and the lower breakpoint at
  // offset gap, with no double-double bookkeeping.
  const int64_t first_unit = dd_floor(x_);  // the first upper breakpoint is i = first_unit + 1
  const int64_t last_whole = dd_floor(dd_add(dd_add(x_, mid_), -1.0));
  int64_t u = first_unit;
  DD start = dd(0.0);
  int64_t since_poll = 0;
  for (int64_t units = 0;; ++units) {
    if (weights_from_ < 0 || u >= weights_from_ + kChunk) fill_weights(u);
    const int64_t j = u + 1 - gap_index_;  // the lower breakpoint N(tau) >= j
    bool lower = j >= 1 && lo_ == j - 1;   // due for the lowest state, j - 1
    bool check = true, whole = true, last = false;
    DD offset = gap_;
    if (u == first_unit || u > last_whole) {
      if (u != first_unit) start = dd_sub(dd(double(u)), x_);
      const DD upper_time = dd_sub(dd(double(u + 1)), x_);
      check = dd_le(upper_time, dd(mid_));
      const DD end = check ? upper_time : dd(mid_);
      last = !check || (end.hi == mid_ && end.lo == 0.0);
      const DD length = dd_sub(end, start);
      whole = length.hi == 1.0 && length.lo == 0.0;
      const DD tau = dd_add(dd_sub(dd(double(u)), x_), gap_);
      offset = dd_sub(tau, start);
      lower = lower && dd_positive(offset) && dd_le(tau, end);
      if (!whole) {
        segment_kernel(length, taps_, kern, kern_exact);
        if (lower) {
          removal_kernel(kern_exact, dd_div(offset, length), taps_, removal_hi, removal_lo);
        }
      }
    }
    const double* k_used = whole ? unit_ : kern;
    const double* r_hi = whole ? unit_removal_hi_ : removal_hi;
    const double* r_lo = whole ? unit_removal_lo_ : removal_lo;

    // the lowest state's mass that has not moved by tau leaves there
    double lowest = 0.0;
    if (lower) {
      lowest = in_[pad_];
      in_[pad_] = 0.0;
      const bool usual = offset.hi == gap_.hi && offset.lo == gap_.lo;
      const double no_move = usual ? no_move_ : exp_dd(dd_neg(offset));
      add_left(lowest * no_move * lower_weight_[u - weights_from_]);
    }

    // convolve: outputs for the states lo..min(hi + taps - 1, n), written so
    // that the new lowest state lands at pad_
    const int64_t out_hi = std::min(hi_ + taps_ - 1, n_);
    const size_t count = size_t(out_hi - lo_ + 1);
    const size_t at = pad_ - (lower ? 1 : 0);
    kernels_.convolve(in_ + pad_, out_ + at, count, k_used, taps_);
    if (lower) add_removal(out_ + at, r_hi, r_lo, lowest, std::min(size_t(taps_), count));
    if (whole) {
      scale_.m = dd_mul(scale_.m, kUnitFactor);
      if (scale_.m.hi < 0x1p-500) normalize(scale_);
    }

    int64_t new_lo = lo_ + (lower ? 1 : 0);
    int64_t new_hi = out_hi;
    if (check && out_hi > u) {
      // N((u+1) - x) <= u: the states above leave, weighted from the first
      // by w(k + 1) / w(k) = (n - k) / (n - t). From the bound up they fall
      // at least as fast as 1/s! (they hold the mass of increments beyond
      // what the band allowed), so the first kLeaving carry all but 1e-20
      // of this one step's mass.
      const size_t first = at + size_t(u + 1 - lo_);
      const size_t above = std::min(size_t(out_hi - u), size_t(kLeaving));
      const double* ratio = leaving_ratio_.data() + (u - weights_from_);
      // four partial sums (smallest terms first in each), so that the
      // latencies overlap
      double part[4] = {0.0, 0.0, 0.0, 0.0};
      for (size_t c = above; c-- > 0;) {
        part[c & 3] = part[c & 3] + out_[first + c] * ratio[c * kChunk];
      }
      const double sum = ((part[3] + part[2]) + part[1]) + part[0];
      std::fill(out_ + first, out_ + first + size_t(out_hi - u), 0.0);
      if (sum > 0.0) add_left(sum * upper_weight_[u - weights_from_]);
      new_hi = u;
    }
    // every path has left (cannot happen for d > 1/(2n), where the band
    // always holds a state)
    if (new_lo > new_hi) return FirstExit{1.0, 0.0};
    // the removed lowest state's slot holds 0, as the padding below it
    if (lower) out_[at] = 0.0;
    // everything this buffer held beyond the new window is cleared, so that
    // it reads 0 there as the next input
    const size_t width = size_t(new_hi - new_lo + 1);
    const size_t written = std::max(out_extent_, std::min(cap_, at + count + kMaxBlock));
    std::fill(out_ + pad_ + width, out_ + std::max(written, pad_ + width), 0.0);
    out_extent_ = pad_ + width;
    std::swap(in_, out_);
    std::swap(in_extent_, out_extent_);
    lo_ = new_lo;
    hi_ = new_hi;

    if ((units & 7) == 7) rescale();
    since_poll += int64_t(count) * taps_;
    if (since_poll > (1 << 22)) {
      since_poll = 0;
      poll_();
    }
    if (last) break;
    ++u;
  }
  rescale();
  return middle();
}

FirstExit FirstExitRun::middle() {
  const int64_t n = n_;
  // pi(k) = dpois(k, n/2) and the normalizing dpois(n, n), all times
  // sqrt(2 pi), which cancels in pi(k) pi(n - k) / dpois(n, n) but for one
  // factor sqrt(2 pi)
  const int64_t a0 = std::max<int64_t>(0, std::min(lo_, n - hi_));
  const int64_t a1 = n - a0;
  std::vector<double> pi(size_t(a1 - a0 + 1));
  auto pi_scaled = [&](int64_t k) {
    if (k == 0) return std::exp(-mid_) * kSqrt2Pi.hi;
    return std::exp(log_poisson_scaled(k, dd(double(k) - mid_))) / std::sqrt(double(k));
  };
  for (int64_t k = a0; k <= a1; ++k) pi[size_t(k - a0)] = pi_scaled(k);
  const double norm = std::exp(-stirlerr_n_) / std::sqrt(double(n));  // dpois(n, n) sqrt(2 pi)
  const double scale = to_double(scaled_mul(scale_, Scaled{kSqrt2Pi, 0}));

  auto state = [&](int64_t k) {
    return (k >= lo_ && k <= hi_) ? in_[pad_ + size_t(k - lo_)] * scale : 0.0;
  };

  FirstExit out{0.0, 0.0};
  // left in both halves: the window's span, then the binomial tails beyond
  DD both = dd(0.0);
  for (int64_t k = a0; k <= a1; ++k) {
    const double f = pi[size_t(k - a0)] - state(k);
    const double g = pi[size_t(n - k - a0)] - state(n - k);
    both = dd_add(both, (f * g) / norm);
  }
  if (a0 > 0) {
    // b(k) = C(n, k) / 2^n = pi(k) pi(n - k) / dpois(n, n), summed downwards
    // from a0 - 1 while it matters
    double b = (pi_scaled(a0 - 1) * pi_scaled(n - a0 + 1)) / norm;
    DD tail = dd(0.0);
    for (int64_t k = a0 - 1; k >= 0; --k) {
      tail = dd_add(tail, b);
      if (b < 1e-40 * tail.hi) break;
      b = (b * double(k)) / double(n - k + 1);
      if ((k & 0xFFFF) == 0) poll_();
    }
    both = dd_add(both, dd_mul(tail, 2.0));
  }
  both = dd_div(both, kSqrt2Pi);
  const DD leave = dd_sub(dd_mul(left_, 2.0), both);

  // the stays: products of the stored values, scaled once (they may be far
  // below the smallest double)
  DD products = dd(0.0);
  for (int64_t k = lo_; k <= hi_; ++k) {
    const int64_t other = n - k;
    if (other < lo_ || other > hi_) continue;
    products = dd_add(products, in_[pad_ + size_t(k - lo_)] * in_[pad_ + size_t(other - lo_)]);
  }
  Scaled stay{dd(0.0), 0};
  if (products.hi > 0.0) {
    // scale^2 / dpois(n, n) = scale^2 exp(stirlerr(n)) sqrt(2 pi n)
    stay = scaled_mul(scaled_mul(scale_, scale_), scaled(products));
    stay.m = dd_mul(stay.m, std::exp(stirlerr_n_) * std::sqrt(kTwoPi * double(n)));
    normalize(stay);
  }
  out.stay = to_double(stay);
  // Where the stays are the smaller part, 1 minus them is the better upper
  // tail: its error is that of the stays times stay / leave, below the
  // error of 2 L1 - B, which 2 L1 + B scales.
  if (out.stay < leave.hi) {
    ScaledSum rest;
    rest.add(Scaled{dd(1.0), 0});
    rest.add(Scaled{dd_neg(stay.m), stay.e});
    out.leave = to_double(rest.total);
  } else {
    out.leave = leave.hi;
  }
  return out;
}

FirstExit first_exit(double d, int64_t n, double target, const Kernels& kernels,
                     const kelvo::Poll& poll) {
  const double x = d * double(n);
  const int taps = first_exit_taps(x, n, target);
  FirstExitRun run(d, n, taps, kernels, poll);
  return run.run();
}

// ===========================================================================
// One sample, both statistics, both tails.
//
// The two-sided upper tail, for 1/(2n) < d < 1:
// - d >= 1/2: 2 P(D+ >= d) exactly, as D+ + D- <= 1 keeps both one-sided
//   statistics from reaching d;
// - where p = P(D+ >= d) <= 4e-15: 2p. The event D+ >= d is decreasing and
//   D- >= d increasing in the independent uniforms, so by Harris's
//   inequality (1960) their joint probability is at most p^2 and 2p is
//   within p / 2 of the truth relative, below 2e-15 (Simard and L'Ecuyer
//   2011 switch at p near 2e-16);
// - elsewhere the first-exit recursion.
// The two-sided lower tail comes from the recursion too (1 - 2p for
// d >= 1/2): measured against exact values it is more accurate than the
// matrix method of the exact entry point, as much as a hundredfold for
// tails near 1e-200.

struct Options {
  Kernels kernels;
};

double kolmogorov_upper(double d, int64_t n, const Options& o, const kelvo::Poll& poll) {
  if (std::isnan(d)) return d;
  if (d <= 1.0 / (2.0 * double(n))) return 1.0;
  if (d >= 1.0) return 0.0;
  if (d >= 0.5) return 2.0 * smirnov_one_sided(d, n, true, poll);
  // Down to p = 1e-16 the estimate exceeds p by at most 15% from n = 1000
  // on and five-fold from n = 100 (measured), but by orders of magnitude
  // for smaller n: there p is computed (a hundred terms at most).
  const double estimate = one_sided_estimate(d, n);
  double low = 0.1 * estimate;
  if (n < 100 || estimate <= (n >= 1000 ? 1.2e-14 : 5e-14)) {
    const double p = smirnov_one_sided(d, n, true, poll);
    if (p <= 4e-15) return 2.0 * p;
    low = 0.5 * p;
  }
  return first_exit(d, n, 1e-17 * low, o.kernels, poll).leave;
}

double kolmogorov_lower(double d, int64_t n, const Options& o, const kelvo::Poll& poll) {
  if (std::isnan(d)) return d;
  if (d <= 1.0 / (2.0 * double(n))) return 0.0;
  if (d >= 1.0) return 1.0;
  // the upper tail is below 2 exp(-2 n d^2) (Massart 1990): 1 to double
  // precision where that is below 2^-55
  if (-2.0 * double(n) * d * d < -38.8) return 1.0;
  if (d >= 0.5) {
    const Scaled p = smirnov_upper(d, n, poll);
    ScaledSum diff;
    diff.add(Scaled{dd(1.0), 0});
    diff.add(Scaled{dd_mul(dd_neg(p.m), 2.0), p.e});
    return std::max(0.0, to_double(diff.total));
  }
  return first_exit(d, n, 1e-17, o.kernels, poll).stay;
}

// Every element of q in place: alternative 0 two-sided, 1 one-sided.
void kolmogorov_all(double* q, size_t count, int64_t n, int alternative, bool lower,
                    const Options& o, const kelvo::Poll& poll) {
  for (size_t i = 0; i < count; ++i) {
    const double d = q[i];
    if (alternative == 1) {
      q[i] = smirnov_one_sided(d, n, !lower, poll);
    } else {
      q[i] = lower ? kolmogorov_lower(d, n, o, poll) : kolmogorov_upper(d, n, o, poll);
    }
    poll();
  }
}

// ===========================================================================
// Two samples: the band walk.
//
// A pair of samples of sizes m and n, merged in order, is a lattice path
// from (0, 0) to (m, n): a step in i for each value of the first sample, in
// j for each of the second. Under the null hypothesis every one of the
// C(m + n, m) orders is equally likely, so the path is a walk that, from
// (i, j) after t = i + j steps, moves in i with probability (m - i) /
// (m + n - t). The statistics are functions of w = i n - j m: D+ = max w /
// (m n), D- = max(-w) / (m n), D = max |w| / (m n).
//
// The walk is carried one anti-diagonal t at a time, as the probability of
// being at each cell having stayed inside the band. At every level where the
// band applies, the mass of the cells outside it is added to the mass that
// has left (in double-double) and removed, so both tails are sums of
// positive terms and the total is conserved. Probabilities never exceed 1,
// so nothing overflows; cells whose mass falls below 1e-312 / ((m + n)
// (m + 1)) are dropped from the ends now and then, which changes either
// tail by less than 1e-312. Within a run of tied values the empirical
// distribution functions are not observed, so with ties the band applies
// only at the levels that end a run (given the tie pattern the orders stay
// equally likely).
//
// The cells run over the smaller sample, so memory is O(min(m, n)); the
// statistics of the swapped pair are those of the pair with "greater" and
// "less" exchanged. Sizes: m (m + n) must stay below 2^62, which the R layer
// guarantees.

enum Side { kTwoSided = 0, kGreater = 1, kLess = 2 };

struct Walk {
  double stay;
  double leave;
};

Walk smirnov_walk(int64_t m, int64_t n, int64_t r, int side, const int* checks,
                  const Kernels& kernels, const kelvo::Poll& poll) {
  if (m > n) {
    std::swap(m, n);
    if (side == kGreater) side = kLess;
    else if (side == kLess) side = kGreater;
  }
  // (the R layer refuses such sizes first, from the user's call)
  if (m > (int64_t(1) << 26)) {
    throw kelvo::make_error("the walk over a sample of %lld values needs more than 1 GiB",
                            static_cast<long long>(m));
  }
  const int64_t total = m + n;
  const double cut = 1e-312 / (double(total) * double(m + 1));
  std::vector<double> a(size_t(m) + 72, 0.0), b(size_t(m) + 72, 0.0);
  const size_t pad = 8;  // cell lo at index pad; index pad - 1 reads 0
  double* g = a.data();
  double* h = b.data();
  g[pad] = 1.0;
  int64_t lo = 0, hi = 0, keep_lo_run = 0;
  DD left = dd(0.0);
  int64_t since_poll = 0;
  const double m1 = double(m) + 1.0;
  for (int64_t t = 1; t <= total; ++t) {
    // one step: cell i of the new level collects g[i-1] (m - i + 1) and
    // g[i] (n - (t - 1 - i)), over m + n - (t - 1) (both moves formed
    // directly: 1 minus the first would lose digits where it is small)
    const double rest = double(total - (t - 1));
    const size_t count = size_t(hi + 1 - lo + 1);
    kernels.walk(g + pad, h + pad, count, double(lo), m1, double(n - t + 1), rest);
    h[pad + count] = 0.0;
    std::swap(g, h);
    hi += 1;
    // the cells that may hold mass and stay: the lattice, then the band;
    // w = i (m + n) - t m on level t
    int64_t keep_lo = std::max<int64_t>(0, t - n);
    int64_t keep_hi = std::min<int64_t>(m, t);
    if (checks == nullptr || checks[t - 1]) {
      const int64_t tm = t * m;
      if (side != kGreater && tm > r) {  // -w <= r: i >= ceil((t m - r) / (m + n))
        keep_lo = std::max(keep_lo, (tm - r + total - 1) / total);
      }
      if (side != kLess) keep_hi = std::min(keep_hi, (r + tm) / total);  // w <= r
    }
    // mass never moves to smaller i, so cells below an earlier cut stay empty
    keep_lo_run = std::max(keep_lo_run, keep_lo);
    const int64_t new_lo = std::max(keep_lo_run, lo);
    const int64_t new_hi = std::min(keep_hi, hi);
    if (new_lo > lo || new_hi < hi) {
      if (new_lo > std::min(new_hi, hi)) {
        for (int64_t i = lo; i <= hi; ++i) left = dd_add(left, g[pad + size_t(i - lo)]);
        return Walk{0.0, dd_add(left, 0.0).hi};
      }
      // cells beyond the lattice hold exactly 0; those beyond the band leave
      for (int64_t i = lo; i < new_lo; ++i) left = dd_add(left, g[pad + size_t(i - lo)]);
      for (int64_t i = new_hi + 1; i <= hi; ++i) left = dd_add(left, g[pad + size_t(i - lo)]);
      const size_t shift = size_t(new_lo - lo);
      const size_t width = size_t(new_hi - new_lo + 1);
      if (shift > 0) std::memmove(g + pad, g + pad + shift, width * sizeof(double));
      std::fill(g + pad + width, g + pad + size_t(hi - lo + 1), 0.0);
      lo = new_lo;
      hi = new_hi;
    }
    if (t % 16 == 0 && (g[pad] < cut || g[pad + size_t(hi - lo)] < cut)) {
      int64_t first = -1, last = -1;
      for (int64_t c = 0; c <= hi - lo; ++c) {
        if (g[pad + size_t(c)] >= cut) {
          if (first < 0) first = c;
          last = c;
        }
      }
      if (first < 0) return Walk{0.0, left.hi};
      const size_t width = size_t(last - first + 1);
      std::memmove(g + pad, g + pad + size_t(first), width * sizeof(double));
      std::fill(g + pad + width, g + pad + size_t(hi - lo + 1), 0.0);
      hi = lo + last;
      lo = lo + first;
    }
    since_poll += hi - lo + 1;
    if (since_poll > (1 << 20)) {
      since_poll = 0;
      poll();
    }
  }
  return Walk{g[pad + size_t(hi - lo)], left.hi};
}

// For equal sizes without ties the tails have closed forms by reflection:
// with k = floor(r / n) + 1 (the path leaves when |i - j| reaches k),
//   P(D+ >= k/n) = C(2n, n - k) / C(2n, n)
//   P(D  >= k/n) = 2 sum_{l >= 1} (-1)^(l + 1) C(2n, n - l k) / C(2n, n)
// (Gnedenko and Korolyuk 1951). The ratios are running products of
// (n - u + 1) / (n + u) in double-double, grown on demand and shared by
// every threshold of one call. The alternating sum is used only where its
// second term is below a tenth of the first, so that rounding is amplified
// at most 1.25-fold; elsewhere (false) the walk decides.
class ReflectionRatios {
 public:
  explicit ReflectionRatios(int64_t n) : n_(n) { ratio_.push_back(Scaled{dd(1.0), 0}); }

  // C(2n, n - u) / C(2n, n); 0 from where the ratios, which only fall, are
  // below 2^-1100.
  Scaled at(int64_t u, const kelvo::Poll& poll) {
    while (!vanished_ && int64_t(ratio_.size()) <= u) {
      const int64_t v = int64_t(ratio_.size());
      Scaled next = ratio_.back();
      next.m = dd_div(dd_mul(next.m, double(n_ - v + 1)), double(n_ + v));
      if (next.m.hi < 0x1p-500) {
        normalize(next);
        if (next.e < -1100) {
          vanished_ = true;
          break;
        }
      }
      ratio_.push_back(next);
      if ((v & 0xFFFFF) == 0) poll();
    }
    if (u >= int64_t(ratio_.size())) return Scaled{dd(0.0), 0};
    Scaled value = ratio_[size_t(u)];
    normalize(value);
    return value;
  }

 private:
  const int64_t n_;
  std::vector<Scaled> ratio_;
  bool vanished_ = false;
};

bool smirnov_reflection(int64_t n, int64_t r, int side, ReflectionRatios& ratios, Walk& out,
                        const kelvo::Poll& poll) {
  const int64_t k = r / n + 1;
  if (k > n) {
    out = Walk{1.0, 0.0};
    return true;
  }
  const Scaled first = ratios.at(k, poll);
  const double first_value = to_double(first);
  auto one_minus = [](const Scaled& v) {
    ScaledSum rest;
    rest.add(Scaled{dd(1.0), 0});
    rest.add(Scaled{dd_neg(v.m), v.e});
    return to_double(rest.total);
  };
  if (side != kTwoSided) {
    if (first_value > 0.5) return false;  // the walk forms the lower tail better
    out = Walk{one_minus(first), first_value};
    return true;
  }
  if (2 * k <= n && to_double(ratios.at(2 * k, poll)) > 0.1 * first_value) return false;
  ScaledSum sum;
  for (int64_t l = n / k; l >= 1; --l) {  // smallest terms first
    const Scaled term = ratios.at(l * k, poll);
    if (term.m.hi == 0.0) continue;
    sum.add(Scaled{l % 2 == 0 ? dd_neg(term.m) : term.m, term.e});
  }
  Scaled leave = sum.total;
  leave.m = dd_mul(leave.m, 2.0);
  normalize(leave);
  out = Walk{one_minus(leave), to_double(leave)};
  return true;
}

// Both tails for the integer threshold r: P(stat <= r / (m n)) and
// P(stat > r / (m n)).
Walk smirnov_tails(int64_t r, int64_t m, int64_t n, int side, const int* checks,
                   ReflectionRatios& ratios, const Kernels& kernels, const kelvo::Poll& poll) {
  if (r < 0) return Walk{0.0, 1.0};
  if (double(r) >= double(m) * double(n)) return Walk{1.0, 0.0};
  if (checks == nullptr && m == n) {
    Walk out{0.0, 0.0};
    if (smirnov_reflection(n, r, side, ratios, out, poll)) return out;
  }
  return smirnov_walk(m, n, r, side, checks, kernels, poll);
}

// ===========================================================================
// The statistic of two samples: the largest w = i n - j m (and -w, |w|) over
// the ends of the runs of tied values of the merged sample, exact in 64-bit
// integers; and where the runs end, when there are ties.

struct Statistic {
  int64_t top[3];  // two-sided, greater, less
  int64_t longest_run;
  bool ties;
  std::vector<int> ends;  // one per merged value, when ties
};

void smirnov_statistic(const double* x, size_t m, const double* y, size_t n, Statistic& s,
                       const kelvo::Poll& poll) {
  // (-0 comes back as +0: the two compare equal, so the runs are the same)
  const std::vector<double> xs = kelvo::sorted_copy(m, x, poll);
  const std::vector<double> ys = kelvo::sorted_copy(n, y, poll);
  s.top[0] = s.top[1] = s.top[2] = 0;
  s.longest_run = 0;
  s.ties = false;
  s.ends.assign(m + n, 0);
  size_t i = 0, j = 0;
  const int64_t im = int64_t(m), in = int64_t(n);
  while (i < m || j < n) {
    const double v = (j >= n || (i < m && xs[i] <= ys[j])) ? xs[i] : ys[j];
    const size_t before = i + j;
    while (i < m && xs[i] == v) ++i;
    while (j < n && ys[j] == v) ++j;
    const int64_t run = int64_t(i + j - before);
    s.longest_run = std::max(s.longest_run, run);
    if (run > 1) s.ties = true;
    s.ends[i + j - 1] = 1;
    const int64_t w = int64_t(i) * in - int64_t(j) * im;
    s.top[0] = std::max(s.top[0], w < 0 ? -w : w);
    s.top[1] = std::max(s.top[1], w);
    s.top[2] = std::max(s.top[2], -w);
    if (((i + j) >> 16) != (before >> 16)) poll();  // past another 2^16 values
  }
}

// ===========================================================================
// Kolmogorov's limit K(x) = lim P(sqrt(n) D_n <= x), both tails to full
// precision:
// - x < 1: K(x) = sqrt(2 pi) / x sum_{k odd} exp(-k^2 pi^2 / (8 x^2)), a
//   sum of positive terms, each ratio below e^-9; 1 - K(x) >= 0.27 from it;
// - x >= 1: 1 - K(x) = 2 sum_{k >= 1} (-1)^(k-1) exp(-2 k^2 x^2), whose
//   second term is below e^-6 of the first, so nothing cancels; K(x) =
//   1 - that (>= 0.73).
// The exponents are formed in double-double: x^2 rounded would carry a
// relative error of 1e-16 into an exponent of several hundred far out, and
// that error into the value.

DD limit_small_series(double x) {  // K(x) for 0 < x < 1
  const DD q = dd_div(kPiSquaredOver8, two_prod(x, x));
  DD sum = dd(0.0);
  for (int k = 1; k < 200; k += 2) {
    const DD y = dd_mul(q, -double(k) * double(k));
    if (y.hi < -745.5) break;
    const double t = exp_dd(y);
    sum = dd_add(sum, t);
    if (t < 1e-36 * sum.hi) break;
  }
  return dd_div(dd_mul(sum, kSqrt2Pi), x);
}

DD limit_large_series(double x) {  // 1 - K(x) for x >= 1
  const DD xx = two_prod(x, x);
  double terms[64];
  int count = 0;
  for (int k = 1; k < 64; ++k) {
    const DD y = dd_mul(xx, -2.0 * double(k) * double(k));
    if (y.hi < -745.5) break;
    const double t = exp_dd(y);
    terms[count++] = (k % 2 == 1) ? t : -t;
    if (t < 1e-36 * terms[0]) break;
  }
  DD sum = dd(0.0);
  for (int k = count - 1; k >= 0; --k) sum = dd_add(sum, terms[k]);
  return dd_mul(sum, 2.0);
}

double kolmogorov_limit(double x, bool lower) {
  if (std::isnan(x)) return x;
  // K(x) < 1e-900 below 0.035 and 1 - K(x) < 1e-700 above 27: 0 and 1 in
  // double (and x^2 would under- or overflow far beyond)
  if (x < 0.035) return lower ? 0.0 : 1.0;
  if (x > 27.0) return lower ? 1.0 : 0.0;
  if (x < 1.0) {
    const DD k = limit_small_series(x);
    return lower ? k.hi : dd_sub(dd(1.0), k).hi;
  }
  const DD upper = limit_large_series(x);
  return lower ? dd_sub(dd(1.0), upper).hi : upper.hi;
}

}  // namespace

// ===========================================================================
// R adapters. Arguments are checked by the R functions, which call these
// only with the types and ranges that they document.

#define KELVO_ADAPTERS
#include "../kelvo.h"

namespace {

int64_t as_size(SEXP x) { return static_cast<int64_t>(Rf_asReal(x)); }

}  // namespace

// The tails of the one-sample statistics at every element of q: q double,
// n a whole number >= 1 (double), alternative 0 (two-sided) or 1
// (one-sided), lower TRUE for P(D < q), plain TRUE for the scalar kernels.
extern "C" SEXP kelvo_kolmogorov_tails(SEXP q, SEXP n, SEXP alternative, SEXP lower,
                                       SEXP plain) {
  const size_t count = static_cast<size_t>(Rf_xlength(q));
  const int64_t size = as_size(n);
  const int alt = Rf_asInteger(alternative);
  const bool low = Rf_asLogical(lower) == 1;
  const Options o{pick_kernels(Rf_asLogical(plain) == 1)};
  return kelvo::filled_result(
      "kolmogorov_tails", Rf_duplicate(q), [&](double* v, const kelvo::Poll& poll) {
        kolmogorov_all(v, count, size, alt, low, o, poll);
      });
}

// The tails of the two-sample statistics for integer thresholds r (doubles):
// P(stat <= r / (m n)) or, lower FALSE, P(stat > r / (m n)); side 0, 1 or 2
// (two-sided, greater, less); checks NULL or an integer vector of length
// m + n, nonzero where the band applies.
extern "C" SEXP kelvo_smirnov_tails(SEXP r, SEXP m, SEXP n, SEXP side, SEXP lower,
                                    SEXP checks, SEXP plain) {
  const size_t count = static_cast<size_t>(Rf_xlength(r));
  const int64_t sm = as_size(m), sn = as_size(n);
  const int sd = Rf_asInteger(side);
  const bool low = Rf_asLogical(lower) == 1;
  const int* ck = Rf_isNull(checks) ? nullptr : INTEGER(checks);
  const Kernels kernels = pick_kernels(Rf_asLogical(plain) == 1);
  return kelvo::filled_result(
      "smirnov_tails", Rf_duplicate(r), [&](double* v, const kelvo::Poll& poll) {
        ReflectionRatios ratios(sn);
        for (size_t i = 0; i < count; ++i) {
          if (std::isnan(v[i])) continue;
          // thresholds beyond the support are settled without a conversion
          // that could overflow
          if (v[i] < 0.0 || v[i] >= double(sm) * double(sn)) {
            v[i] = (v[i] < 0.0) == low ? 0.0 : 1.0;
            continue;
          }
          const Walk w =
              smirnov_tails(static_cast<int64_t>(v[i]), sm, sn, sd, ck, ratios, kernels, poll);
          v[i] = low ? w.stay : w.leave;
        }
      });
}

// The statistic of two samples of finite doubles: list(top = the largest
// |w|, w and -w as doubles, ends = NULL or an integer vector marking the
// ends of the runs of ties, run = the longest run).
extern "C" SEXP kelvo_smirnov_statistic(SEXP x, SEXP y) {
  const size_t m = static_cast<size_t>(Rf_xlength(x));
  const size_t n = static_cast<size_t>(Rf_xlength(y));
  const double* xv = REAL(x);
  const double* yv = REAL(y);
  SEXP top = PROTECT(Rf_allocVector(REALSXP, 3));
  SEXP run = PROTECT(Rf_allocVector(REALSXP, 1));
  SEXP ends = PROTECT(Rf_allocVector(INTSXP, R_xlen_t(m + n)));
  double* tv = REAL(top);
  double* rv = REAL(run);
  int* ev = INTEGER(ends);
  bool ties = false;
  kelvo::run_routine("smirnov_statistic", [&](const kelvo::Poll& poll) {
    Statistic s;
    smirnov_statistic(xv, m, yv, n, s, poll);
    for (int k = 0; k < 3; ++k) tv[k] = double(s.top[k]);
    rv[0] = double(s.longest_run);
    ties = s.ties;
    std::copy(s.ends.begin(), s.ends.end(), ev);
  });
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, top);
  SET_VECTOR_ELT(out, 1, ties ? ends : R_NilValue);
  SET_VECTOR_ELT(out, 2, run);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("top"));
  SET_STRING_ELT(names, 1, Rf_mkChar("ends"));
  SET_STRING_ELT(names, 2, Rf_mkChar("run"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(5);
  return out;
}

// K(x) (lower TRUE) or 1 - K(x) at every element of x.
extern "C" SEXP kelvo_kolmogorov_limit(SEXP x, SEXP lower) {
  const size_t count = static_cast<size_t>(Rf_xlength(x));
  const bool low = Rf_asLogical(lower) == 1;
  return kelvo::filled_result(
      "kolmogorov_limit", Rf_duplicate(x), [&](double* v, const kelvo::Poll& poll) {
        for (size_t i = 0; i < count; ++i) {
          v[i] = kolmogorov_limit(v[i], low);
          if ((i & 0xFFFF) == 0xFFFF) poll();
        }
      });
}
