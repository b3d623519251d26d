// Kolmogorov-Smirnov distributions: the exact one-sample distribution by the
// matrix method of Marsaglia, Tsang and Wang, the exact two-sample
// distribution by counting lattice paths, and Kolmogorov's limit.
//
// The arithmetic of every routine is fixed operation by operation, so each
// result is reproducible to the last bit. Where a faster loop is used it
// performs the same IEEE operations on the same operands in the same order
// for every element it produces; comments at each such place say why.
#include "kelvo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using std::int64_t;
using std::size_t;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ===========================================================================
// Exact one-sample distribution

// The largest trunc(d * n) for which the exact method is offered: matrix
// order m = 2 trunc(d n) + 1 = 46,339. Sizes and counts here are 64-bit, so
// the limit is not one of the arithmetic: at this order each of the three
// matrices takes 17 GB and each of the ~2 log2(n) products about 10^14
// multiply-adds, which is past what one call should take on. Beyond it a
// call either has the answer 1 (see kolmogorov_exact) or gets an error that
// says so.
constexpr int64_t kMaxBandIndex = 23169;

constexpr double kBig = 1e140;     // matPower rescales above this,
constexpr double kSmall = 1e-140;  // the factor loop below this.

// The product's inner loops work on blocks of out: four rows by 2L columns,
// with vectors of L doubles: two-double vectors on any target, four-double
// vectors where the processor has AVX. Vector operations here are
// element-wise IEEE multiplies and adds, and contraction is off in every
// file (kelvo.h), so even where the AVX kernel's target has FMA as well (a
// -march=native build) no multiply and add are fused: a vector of L doubles
// does exactly what L scalar statements would, and every kernel gives the
// same bits.
using kelvo::kLanes;
using kelvo::load;
using kelvo::splat;
using kelvo::store;
using kelvo::vec2;

constexpr size_t kRows = 4;  // rows of a block

// Scratch of matMultiply: one panel of w columns of right, stored row after
// row (w m doubles), so that the inner loop reads it in sequence.
struct Panel {
  std::vector<double> data;
  explicit Panel(size_t m) : data(8 * m) {}
};

// out[0..3][0..2L-1] (row stride m) from the rows 0..3 of left and the
// packed columns of right. Each of the 8L elements is one accumulator that
// starts at 0.0 and receives left[i][t] * right[t][j] for t = 0, 1, ..., m-1
// in this order: exactly the textbook sum. Only the order in which different
// elements are worked on changes, which keeps them in registers.
template <class V>
KELVO_KERNEL_INLINE void block_kernel(const double* left, size_t m,
                                      const double* panel, double* out) {
  constexpr size_t L = kLanes<V>, width = 2 * L;
  const double* l0 = left;
  const double* l1 = left + m;
  const double* l2 = left + 2 * m;
  const double* l3 = left + 3 * m;
  V c00{}, c01{}, c10{}, c11{}, c20{}, c21{}, c30{}, c31{};  // +0.0
  for (size_t t = 0; t < m; ++t) {
    V r0, r1, a0, a1, a2, a3;
    load(r0, panel + width * t);
    load(r1, panel + width * t + L);
    splat(a0, l0[t]), splat(a1, l1[t]), splat(a2, l2[t]), splat(a3, l3[t]);
    c00 = c00 + a0 * r0;
    c01 = c01 + a0 * r1;
    c10 = c10 + a1 * r0;
    c11 = c11 + a1 * r1;
    c20 = c20 + a2 * r0;
    c21 = c21 + a2 * r1;
    c30 = c30 + a3 * r0;
    c31 = c31 + a3 * r1;
  }
  store(out, c00), store(out + L, c01);
  store(out + m, c10), store(out + m + L, c11);
  store(out + 2 * m, c20), store(out + 2 * m + L, c21);
  store(out + 3 * m, c30), store(out + 3 * m + L, c31);
}

void block_4x4(const double* left, size_t m, const double* panel, double* out) {
  block_kernel<vec2>(left, m, panel, out);
}

#if defined(__x86_64__) && KELVO_GNU_EXTENSIONS && !defined(KELVO_PORTABLE_KERNEL)
#define KELVO_HAVE_AVX_KERNEL 1
typedef double vec4 __attribute__((vector_size(32)));

__attribute__((target("avx"))) void block_4x8_avx(const double* left, size_t m,
                                                  const double* panel,
                                                  double* out) {
  block_kernel<vec4>(left, m, panel, out);
}
#endif

// One element the textbook way, for the rows and columns that do not fill
// a block.
double dot(const double* row, const double* column, size_t stride, size_t m) {
  double s = 0.0;
  for (size_t t = 0; t < m; ++t) s = s + row[t] * column[t * stride];
  return s;
}

typedef void (*BlockKernel)(const double*, size_t, const double*, double*);

// out = left x right for square row-major matrices of order m; out is a
// different block from both.
//
// Rows are taken in bands that fit the level-2 cache (about 256 KB of left),
// and for each band the columns `width` at a time: the packed panel stays in
// the level-1 cache while the band's blocks use it. Elements outside whole
// blocks (m is odd here) are plain dot products. Polls about every 2^16 /
// (4 width) blocks, a few million multiply-adds.
void multiply_with(BlockKernel kernel, size_t width, const double* left,
                   const double* right, double* out, size_t m, Panel& panel,
                   const kelvo::Poll& poll) {
  const size_t rows = m - m % kRows;  // rows in whole blocks
  const size_t cols = m - m % width;  // columns in whole blocks
  const size_t band_rows =
      std::max(kRows, ((size_t(1) << 15) / (m + 1)) / kRows * kRows);
  const size_t blocks_per_poll = std::max<size_t>(1, (size_t(1) << 16) / (m + 1));
  double* pk = panel.data.data();
  size_t since_poll = 0;
  for (size_t b0 = 0; b0 < rows; b0 += band_rows) {
    const size_t b1 = std::min(rows, b0 + band_rows);
    for (size_t j0 = 0; j0 < cols; j0 += width) {
      for (size_t t = 0; t < m; ++t)
        for (size_t c = 0; c < width; ++c) pk[width * t + c] = right[t * m + j0 + c];
      for (size_t i0 = b0; i0 < b1; i0 += kRows) {
        kernel(left + i0 * m, m, pk, out + i0 * m + j0);
        if (++since_poll == blocks_per_poll) {
          since_poll = 0;
          poll();
        }
      }
    }
  }
  // The last rows against every column, then the last columns against the
  // rows above them.
  for (size_t i = rows; i < m; ++i) {
    for (size_t j = 0; j < m; ++j) out[i * m + j] = dot(left + i * m, right + j, m, m);
    poll();
  }
  for (size_t j = cols; j < m; ++j) {
    for (size_t i = 0; i < rows; ++i) out[i * m + j] = dot(left + i * m, right + j, m, m);
    poll();
  }
}

// The AVX kernel where the processor has it. Both kernels give the same
// bits; a build with KELVO_PORTABLE_KERNEL defined has only the portable one
// (the sanitizer build does, so that the tests check both).
bool use_avx_kernel() {
#ifdef KELVO_HAVE_AVX_KERNEL
  return __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

void matMultiply(const double* left, const double* right, double* out,
                 size_t m, Panel& panel, bool avx, const kelvo::Poll& poll) {
#ifdef KELVO_HAVE_AVX_KERNEL
  if (avx) {
    multiply_with(block_4x8_avx, 8, left, right, out, m, panel, poll);
    return;
  }
#else
  (void)avx;
#endif
  multiply_with(block_4x4, 4, left, right, out, m, panel, poll);
}

// V * 10^e = A^p for p >= 1, by repeated squaring. B is scratch of m * m
// doubles (and panel that of matMultiply), shared by every level: a level uses it only after the deeper
// level has returned. The exponent is 64-bit (it doubles at every level, and
// a 32-bit one would overflow for very large p).
void matPower(const double* A, double* V, int64_t& e, size_t m, int64_t p,
              double* B, Panel& panel, bool avx, const kelvo::Poll& poll) {
  const size_t count = m * m;
  if (p == 1) {
    std::copy(A, A + count, V);
    e = 0;
    return;
  }
  matPower(A, V, e, m, p / 2, B, panel, avx, poll);
  matMultiply(V, V, B, m, panel, avx, poll);
  if (p % 2 == 1)
    matMultiply(A, B, V, m, panel, avx, poll);  // A on the left
  else
    std::copy(B, B + count, V);
  e = 2 * e;
  const size_t centre = m / 2;
  if (V[centre * m + centre] > kBig) {
    for (size_t i = 0; i < count; ++i) V[i] = V[i] * kSmall;
    e += 140;
  }
}

// The matrix H of order m = 2k - 1 for h = k - d n: a band of ones (lower
// triangle and first superdiagonal), a border that loses powers of h, a
// corner term, and every element on or below the diagonal divided by 1, 2,
// ..., i - j + 1 in turn.
void build_h(std::vector<double>& H, size_t m, double h) {
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j <= std::min(i + 1, m - 1); ++j) H[i * m + j] = 1.0;

  // Border, the first column and the last row interleaved in this order:
  // the corner H[m-1][0] loses h^m first from the last row (i = 1) and
  // then from the first column (i = m).
  for (size_t i = 1; i <= m; ++i) {
    H[(i - 1) * m] -= std::pow(h, double(i));
    H[(m - 1) * m + (i - 1)] -= std::pow(h, double(m + 1 - i));
  }
  if (2.0 * h - 1.0 > 0.0)
    H[(m - 1) * m] = std::pow(2.0 * h - 1.0, double(m)) + H[(m - 1) * m];

  // Factorials. An element that is still exactly 1 (every one off the first
  // column and the last row) divided successively by 1, 2, ..., g gives the
  // same double whatever its position, so those are taken from one table of
  // successive quotients; the border elements are divided one by one.
  std::vector<double> ones_divided(m + 1);
  ones_divided[0] = 1.0;
  for (size_t g = 1; g <= m; ++g) ones_divided[g] = ones_divided[g - 1] / double(g);
  auto divide_successively = [](double v, size_t g) {
    for (size_t f = 1; f <= g; ++f) v = v / double(f);
    return v;
  };
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      const size_t g = i - j + 1;
      double& x = H[i * m + j];
      x = (j == 0 || i == m - 1) ? divide_successively(x, g) : ones_divided[g];
    }
  }
}

// P(D_n < d) for 1/(2n) < d < 1 (the caller settles every other d).
double kolmogorov_exact(double d, int64_t n, const kelvo::Poll& poll) {
  const double dn = d * double(n);
  const double band = std::trunc(dn);  // in [0, n), so it fits any integer
  if (band > double(kMaxBandIndex)) {
    // The Dvoretzky-Kiefer-Wolfowitz-Massart bound P(D_n >= d) <=
    // 2 exp(-2 n d^2). Every value within 2^-54 below 1 rounds to 1; a bound
    // below 2^-55 leaves room for the rounding of the bound itself, and then
    // the true value is 1 to double precision.
    const double tail = 2.0 * std::exp(-2.0 * double(n) * d * d);
    if (tail < 0x1p-55) return 1.0;
    throw kelvo::make_error(
        "the exact computation is too large for n = %lld and d = %.17g: it "
        "needs a matrix of order %.0f, and at most %lld is supported",
        static_cast<long long>(n), d, 2.0 * band + 1.0,
        static_cast<long long>(2 * kMaxBandIndex + 1));
  }
  const int64_t k = static_cast<int64_t>(band) + 1;
  const size_t m = static_cast<size_t>(2 * k - 1);
  const double h = double(k) - dn;

  std::vector<double> H(m * m, 0.0), Q(m * m, 0.0), B(m * m, 0.0);
  build_h(H, m, h);
  Panel panel(m);
  int64_t eQ = 0;
  matPower(H.data(), Q.data(), eQ, m, n, B.data(), panel, use_avx_kernel(),
           poll);

  const size_t c = static_cast<size_t>(k - 1);
  double s = Q[c * m + c];
  for (int64_t i = 1; i <= n; ++i) {
    s = (s * double(i)) / double(n);
    if (s < kSmall) {
      s = s * kBig;
      eQ -= 140;
    }
    if ((i & 0xFFFFF) == 0) poll();
  }
  return s * std::pow(10.0, double(eQ));
}

// The whole distribution function, with its decided edges. n >= 1.
double kolmogorov_cdf(double d, int64_t n, const kelvo::Poll& poll) {
  if (std::isnan(d)) return d;
  // D_n >= 1/(2n) always, so the value is 0 up to there; and D_n <= 1.
  if (d <= 1.0 / (2.0 * double(n))) return 0.0;
  if (d >= 1.0) return 1.0;
  return kolmogorov_exact(d, n, poll);
}

// ===========================================================================
// Exact two-sample distribution

// One row of the lattice, i = 0..m against j = 0..n (m <= n): the columns j
// that the exclusion test |i/m - j/n| > q admits form one interval [lo, hi].
// For q >= 0 the test splits in two monotone halves: a - j/n > q (true for
// small j only) and j/n - a > q (true for large j only), where a - x and
// x - a round to the same magnitude. Both ends are found from an estimate
// and a few steps of the exact test, so the band is the test's own.
struct Band {
  int64_t lo, hi;  // empty when lo > hi
};

Band admissible_band(double a, int64_t n, double q) {
  const double dn = double(n);
  auto left_out = [&](int64_t j) { return a - double(j) / dn > q; };
  auto right_out = [&](int64_t j) { return double(j) / dn - a > q; };
  auto clamp_index = [&](double x) -> int64_t {
    if (!(x > 0.0)) return 0;  // also -inf
    if (x >= dn) return n;
    return static_cast<int64_t>(x);
  };
  int64_t lo = clamp_index(std::ceil((a - q) * dn));
  while (lo > 0 && !left_out(lo - 1)) --lo;
  while (lo <= n && left_out(lo)) ++lo;
  int64_t hi = clamp_index(std::floor((a + q) * dn));
  while (hi < n && !right_out(hi + 1)) ++hi;
  while (hi >= 0 && right_out(hi)) --hi;
  return Band{lo, hi};
}

// Sets u to zero on [from, to] (nothing when from > to).
void clear(std::vector<double>& u, int64_t from, int64_t to) {
  for (int64_t j = from; j <= to; ++j) u[size_t(j)] = 0.0;
}

// The scaled path counts u[j] = N(i, j) / C(i + n, i), row after row, on the
// admissible band only: the cells outside it are exactly 0, as the full
// recursion would make them. The array keeps that invariant: before a row
// is updated, the cells of the previous band that leave the band are
// cleared, so that u[lo - 1] reads 0 as the excluded cell it is.
//
// Returns false as soon as a nonzero product or sum falls below the normal
// range: from there on the lost low bits drift into the cells above. Then
// the value is not this recursion's to give.
bool smirnov_counts(int64_t m, int64_t n, double q, double& result,
                    const kelvo::Poll& poll) {
  std::vector<double> u(size_t(n) + 1, 0.0);
  Band prev = admissible_band(0.0, n, q);
  if (prev.lo > prev.hi) {
    result = 0.0;
    return true;
  }
  for (int64_t j = prev.lo; j <= prev.hi; ++j) u[size_t(j)] = 1.0;

  int64_t since_poll = 0;
  for (int64_t i = 1; i <= m; ++i) {
    const double w = double(i) / double(i + n);
    const double a = double(i) / double(m);
    const Band b = admissible_band(a, n, q);
    if (b.lo > b.hi) {
      result = 0.0;  // every path crosses this row
      return true;
    }
    clear(u, prev.lo, std::min(prev.hi, b.lo - 1));
    clear(u, std::max(prev.lo, b.hi + 1), prev.hi);

    bool tiny = false;
    int64_t j = b.lo;
    if (j == 0) {
      const double p = u[0] * w;
      tiny |= (p > 0.0) & (p < DBL_MIN);
      u[0] = p;
      j = 1;
    }
    for (; j <= b.hi; ++j) {
      const double p = u[size_t(j)] * w;
      const double s = p + u[size_t(j) - 1];
      tiny |= ((p > 0.0) & (p < DBL_MIN)) | ((s > 0.0) & (s < DBL_MIN));
      u[size_t(j)] = s;
    }
    if (tiny) return false;
    prev = b;
    since_poll += b.hi - b.lo + 1;
    if (since_poll > (1 << 20)) {
      since_poll = 0;
      poll();
    }
  }
  result = u[size_t(n)];
  return true;
}

// The same probability with a form that cannot underflow: v(i, j) is the
// share of admissible paths among all lattice paths from (0, 0) to (i, j),
// so v(i, j) = v(i-1, j) i/(i+j) + v(i, j-1) j/(i+j), a convex combination
// in [0, 1], and v(m, n) is the probability. Same band, same invariant.
double smirnov_shares(int64_t m, int64_t n, double q, const kelvo::Poll& poll) {
  std::vector<double> v(size_t(n) + 1, 0.0);
  Band prev = admissible_band(0.0, n, q);
  if (prev.lo > prev.hi) return 0.0;
  for (int64_t j = prev.lo; j <= prev.hi; ++j) v[size_t(j)] = 1.0;

  int64_t since_poll = 0;
  for (int64_t i = 1; i <= m; ++i) {
    const double a = double(i) / double(m);
    const Band b = admissible_band(a, n, q);
    if (b.lo > b.hi) return 0.0;
    clear(v, prev.lo, std::min(prev.hi, b.lo - 1));
    clear(v, std::max(prev.lo, b.hi + 1), prev.hi);
    int64_t j = b.lo;
    if (j == 0) j = 1;  // v(i, 0) = v(i-1, 0): the only path is straight up
    const double di = double(i);
    for (; j <= b.hi; ++j) {
      const double sum = double(i + j);
      v[size_t(j)] = v[size_t(j)] * (di / sum) + v[size_t(j) - 1] * (double(j) / sum);
    }
    prev = b;
    since_poll += b.hi - b.lo + 1;
    if (since_poll > (1 << 20)) {
      since_poll = 0;
      poll();
    }
  }
  return v[size_t(n)];
}

// P(D_{m,n} < d) for sizes m, n >= 1 in either order.
double smirnov_cdf(double d, int64_t m, int64_t n, const kelvo::Poll& poll) {
  if (std::isnan(d)) return d;
  if (m > n) std::swap(m, n);
  const double mn = double(m) * double(n);
  const double q = (std::floor((d * double(m)) * double(n) - 1e-7) + 0.5) / mn;
  if (q < 0.0) return 0.0;  // every point excluded, (0, 0) included
  double result = 0.0;
  if (smirnov_counts(m, n, q, result, poll)) return result;
  return smirnov_shares(m, n, q, poll);
}

// ===========================================================================
// Limiting distribution

constexpr double kMinusPiSquaredOver8 = -1.2337005501361697;
constexpr double kInvSqrt2Pi = 0.3989422804014327;

// The bound on the terms of the small-x series (odd k < kmax). A tolerance
// of 0 asks for full precision: 27 is the bound of the smallest positive
// tolerance, beyond which no term can matter. Tolerances above e^2 leave no
// term; the square root is never converted to an integer unless finite.
int limiting_kmax(double tol) {
  if (tol == 0.0) return 27;
  const double r = std::sqrt(2.0 - std::log(tol));
  if (!(r >= 0.0) || r > 1e6) return 0;  // NaN; +inf cannot occur for tol > 0
  return static_cast<int>(std::trunc(r));
}

double limiting_cdf(double x, double tol, int kmax) {
  if (x < 1.0) {
    const double z = kMinusPiSquaredOver8 / (x * x);
    const double w = std::log(x);
    if (kmax <= 1) return 0.0;
    double s = 0.0;
    for (int k = 1; k < kmax; k += 2) s = s + std::exp(double(k * k) * z - w);
    return s / kInvSqrt2Pi;
  }
  if (std::isnan(x)) return x;
  if (tol >= 1.0) return 1.0;
  const double z = (-2.0 * x) * x;
  double s = -1.0;
  double p = 1.0;
  double k = 1.0;
  for (;;) {
    const double next = std::exp((z * k) * k) * (s + s) + p;
    s = -s;
    k = k + 1.0;
    if (std::fabs(p - next) > tol) {
      p = next;
      continue;
    }
    return next;
  }
}

// Every element in place. NaN tolerance: every element becomes that NaN;
// a negative one (whose series never stops) gives NaN everywhere.
void limiting_all(double* x, size_t count, double tol, const kelvo::Poll& poll) {
  if (std::isnan(tol) || tol < 0.0) {
    const double fill = std::isnan(tol) ? tol : kNaN;
    for (size_t i = 0; i < count; ++i) x[i] = fill;
    return;
  }
  const int kmax = limiting_kmax(tol);
  for (size_t i = 0; i < count; ++i) {
    x[i] = limiting_cdf(x[i], tol, kmax);
    if ((i & 0xFFFF) == 0xFFFF) poll();
  }
}

}  // namespace

// ===========================================================================
// R entry points

#define KELVO_ADAPTERS
#include "kelvo.h"

// P(D_n < d). A size below 1 or NA gives NaN, as does a NaN statistic.
KELVO_EXPORT SEXP pKolmogorov2x(SEXP statistic, SEXP size) {
  const int n = Rf_asInteger(size);
  const double d = Rf_asReal(statistic);
  if (n == NA_INTEGER || n < 1) return Rf_ScalarReal(R_NaN);
  return kelvo::scalar_result("pKolmogorov2x", [&](const kelvo::Poll& poll) {
    return kolmogorov_cdf(d, n, poll);
  });
}

// P(D_{m,n} < d). Sizes below 1 or NA give NaN, as does a NaN statistic.
KELVO_EXPORT SEXP pSmirnov2x(SEXP statistic, SEXP size_m, SEXP size_n) {
  const int m = Rf_asInteger(size_m);
  const int n = Rf_asInteger(size_n);
  const double d = Rf_asReal(statistic);
  if (m == NA_INTEGER || n == NA_INTEGER || m < 1 || n < 1)
    return Rf_ScalarReal(R_NaN);
  return kelvo::scalar_result("pSmirnov2x", [&](const kelvo::Poll& poll) {
    return smirnov_cdf(d, m, n, poll);
  });
}

// K(x) for every element of a copy of the vector.
KELVO_EXPORT SEXP pKS2(SEXP statistics, SEXP tolerance) {
  const size_t count = static_cast<size_t>(Rf_xlength(statistics));
  const double tol = Rf_asReal(tolerance);
  REAL(statistics);  // a non-double vector fails here, with R's own error
  return kelvo::filled_result(
      "pKS2", Rf_duplicate(statistics),
      [&](double* x, const kelvo::Poll& poll) {
        limiting_all(x, count, tol, poll);
      });
}
