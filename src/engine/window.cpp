// Window sums and means: the sum of every window of w consecutive values,
// accurate in every window whatever came before it, in O(n).
//
// The numerical choice. A running sum (subtract the value that leaves, add
// the one that enters) is O(n) but carries every rounding error, and every
// huge or infinite value, into all later windows: after 1e16, 1, 1, 1 the
// window of the three ones sums to 1, not 3. Restarting it every w steps
// limits how far an error travels but not its size: the windows that
// follow a huge value within the next w steps still lose everything it
// absorbed. So no window here is formed from values outside it.
//
// Cut the series into blocks of w values. A window that starts at offset r
// of block j is the tail of block j from r on plus the head of block j + 1
// up to offset r - 1. One backward pass over a block gives all its tails,
// one forward pass over the next block all the heads, so every window costs
// a few operations whatever w is, and each of the two partial sums holds
// only values of the window it serves. (The same split into running prefix
// and suffix aggregates is how van Herk, 1992, and Gil and Werman, 1993,
// get running maxima in O(1) per window.)
//
// The partial sums are compensated: each addition is Knuth's TwoSum, which
// gives the rounded sum and its exact rounding error, and the errors are
// added up beside the sum (Ogita, Rump and Oishi's Sum2, 2005). Tail and
// head are joined by adding their sums, then their error terms (see join).
// The error of a window's sum S is then at most 2u |S| + (w^2 + 2w) u^2
// sum |x| over the window's own values (u = 2^-53): about two units in the
// last place of the sum of the window's absolute values at most, for any
// width below about 10^7, and usually below one unit of the exact sum.
//
// Speed. Each value enters one tail and one head, a dozen additions in all;
// the chains of a block are sequential, so the fast pass runs two blocks
// side by side in the lanes of a vector (four where the processor has AVX2),
// with the same operations in the same order in each lane, and asks for the
// memory the next blocks will first touch ahead of time. Windows of fewer
// than six values are summed one by one instead.
//
// Values that are not finite, and sums that overflow, are taken care of per
// block: a block whose sums are all finite (the fast path, almost always)
// needs nothing more, since a NaN or an infinity in a partial sum stays in
// every later one and so shows in every window it touches. A block with a
// non-finite sum is summed again with its non-finite values taken as zero
// (they are then counted per window, and decide the result as sum() would),
// and if a partial sum still overflows, once more with the values scaled by
// a power of two small enough for no sum of w of them to overflow. A window
// takes its scaled sum only when one of its own partial sums overflowed, so
// its absolute values add up to at least the largest double and the scaled
// values' lost low bits (below 2^-1040 or so) are nothing beside them.
//
// References: D. E. Knuth, The Art of Computer Programming, vol. 2, 3rd ed.
// (1997), section 4.2.2; T. Ogita, S. M. Rump and S. Oishi, Accurate sum and
// dot product, SIAM J. Sci. Comput. 26 (2005) 1955-1988; M. van Herk, A fast
// algorithm for local minimum and maximum filters on rectangular and
// octagonal kernels, Pattern Recognit. Lett. 13 (1992) 517-521; J. Gil and
// M. Werman, Computing 2-D min, median, and max filters, IEEE Trans. Pattern
// Anal. Mach. Intell. 15 (1993) 504-507.
#include "../kelvo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Long loops poll once per this many values.
constexpr std::size_t kPollEvery = std::size_t(1) << 16;

KELVO_ALWAYS_INLINE bool is_finite(double v) {
  return std::fabs(v) <= std::numeric_limits<double>::max();  // false for NaN
}

// ---------------------------------------------------------------------------
// Lanes: L doubles operated on side by side. The fast pass sums L blocks at
// once, one per lane. Each lane performs exactly the operations, in the
// order, of the one-block code, so the bits are the same whatever the
// number of lanes; the portable fallback spells the lanes out.
#if KELVO_GNU_EXTENSIONS
template <int L>
struct LaneType;
template <>
struct LaneType<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct LaneType<4> {
  typedef double type __attribute__((vector_size(32)));
};
template <int L>
using Lanes = typename LaneType<L>::type;
#else
template <int L>
struct Lanes {
  double v[L];
  double operator[](int i) const { return v[i]; }
  double& operator[](int i) { return v[i]; }
};
template <int L>
KELVO_ALWAYS_INLINE Lanes<L> operator+(Lanes<L> a, const Lanes<L>& b) {
  for (int i = 0; i < L; ++i) a.v[i] = a.v[i] + b.v[i];
  return a;
}
template <int L>
KELVO_ALWAYS_INLINE Lanes<L> operator-(Lanes<L> a, const Lanes<L>& b) {
  for (int i = 0; i < L; ++i) a.v[i] = a.v[i] - b.v[i];
  return a;
}
#endif

// Four-lane values never pass by value through a function compiled for the
// baseline instruction set, whose calling convention for them differs from
// AVX's: the helpers take them by reference and give results through
// references, and only the loops compiled for AVX2 hold them by value.

// p[0], p[stride], .. p[(L - 1) stride] into lanes, and back; written out
// for each width, since GCC keeps a vector built in a loop in memory.
template <int L>
KELVO_ALWAYS_INLINE void gather(const double* p, std::size_t stride,
                                Lanes<L>& v) {
  static_assert(L == 2 || L == 4, "two or four lanes");
  if constexpr (L == 2) {
    v = Lanes<2>{p[0], p[stride]};
  } else {
    v = Lanes<4>{p[0], p[stride], p[2 * stride], p[3 * stride]};
  }
}
template <int L>
KELVO_ALWAYS_INLINE void scatter(const Lanes<L>& v, double* p,
                                 std::size_t stride) {
  p[0] = v[0];
  p[stride] = v[1];
  if constexpr (L == 4) {
    p[2 * stride] = v[2];
    p[3 * stride] = v[3];
  }
}

// L consecutive doubles into lanes, and back (memcpy: any alignment).
template <int L>
KELVO_ALWAYS_INLINE void load(const double* p, Lanes<L>& v) {
  std::memcpy(&v, p, sizeof v);
}
template <int L>
KELVO_ALWAYS_INLINE void store(const Lanes<L>& v, double* p) {
  std::memcpy(p, &v, sizeof v);
}

// Asks for the cache line of p to be fetched (for writing, if `write`): a
// hint, which changes no value.
template <bool write>
KELVO_ALWAYS_INLINE void prefetch(const double* p) {
#if KELVO_GNU_EXTENSIONS
  __builtin_prefetch(p, write ? 1 : 0, 3);
#else
  (void)p;
#endif
}

// ---------------------------------------------------------------------------
// Compensated sums

// Knuth's TwoSum: s = fl(a + b) and a + b = s + e exactly, for any order of
// magnitudes, as long as nothing overflows. Written out so that no compiler
// may reassociate it (contraction is off in this library; see kelvo.h).
// s may be a.
template <class T>
KELVO_ALWAYS_INLINE void two_sum(const T& a, const T& b, T& s, T& e) {
  const T x = a, y = b;
  const T sum = x + y;
  const T b_virtual = sum - x;
  e = (x - (sum - b_virtual)) + (y - b_virtual);
  s = sum;
}

// A compensated partial sum: hi is the rounded sum, lo the sum of the
// rounding errors made on the way (Sum2's two accumulators).
template <class T>
struct Partial {
  T hi, lo;
  KELVO_ALWAYS_INLINE void add(const T& v) {
    T e;
    two_sum(hi, v, hi, e);
    lo = lo + e;
  }
};

// The sum of a tail (th, tl) and a head (hh, hl), into s: the two sums, then
// their error terms. Each of the three additions rounds once, and the error
// terms are tiny beside the sums, so this is within 2u |S| of the exact sum
// S of the two partial sums' values (plus their own u^2 terms); a TwoSum
// here would make it u |S| at the price of six more operations per window.
template <class T>
KELVO_ALWAYS_INLINE void join(const T& th, const T& tl, const T& hh,
                              const T& hl, T& s) {
  s = (th + hh) + (tl + hl);
}

// s - s is +0.0 for a finite s, NaN otherwise; added up from +0.0 it stays
// +0.0 while every s is finite. So the loops that form the sums find a
// non-finite one without a branch or a second pass.
template <class T>
KELVO_ALWAYS_INLINE void poison(T& acc, const T& s) {
  acc = acc + (s - s);
}

// The running state of a block's heads: the partial sum, and the poison of
// the window sums formed so far.
template <class T>
struct Heads {
  Partial<T> h;
  T poison;
};

// How a value enters the one-block sums: itself, or 0 for NaN and the
// infinities, which are counted instead (and scaled, for the pass that
// avoids overflow).
struct AsIs {
  KELVO_ALWAYS_INLINE double operator()(double v) const { return v; }
};
struct FiniteOnly {
  double scale;  // a power of two
  KELVO_ALWAYS_INLINE double operator()(double v) const {
    return is_finite(v) ? v * scale : 0.0;
  }
};

// ---------------------------------------------------------------------------
// The loops. Each runs over at most kPollEvery values between polls, in a
// function of its own that takes and returns its partial sums by value, so
// that they stay in registers. (Across a call GCC keeps them in memory, and
// each addition then waits for a store and a load.)

// One block's tails. Adds x[from - 1], x[from - 2], .., x[to] to p and
// returns it; for offsets below `stored` the new partial sum (the tail from
// there on) goes to hi and lo at that offset.
template <class Value>
KELVO_NOINLINE Partial<double> tails(Partial<double> p, const double* x,
                                     std::size_t from, std::size_t to,
                                     std::size_t stored, const Value& value,
                                     double* KELVO_RESTRICT hi,
                                     double* KELVO_RESTRICT lo) {
  std::size_t r = from;
  for (; r > to && r > stored; --r) p.add(value(x[r - 1]));
  for (; r > to; --r) {
    p.add(value(x[r - 1]));
    hi[r - 1] = p.hi;
    lo[r - 1] = p.lo;
  }
  return p;
}

// One block's windows: for r = from .. to - 1, adds next[r - 1] to the head
// and joins it to the tail at r, into out[r]. out may be hi.
template <class Value>
KELVO_NOINLINE Heads<double> heads(Heads<double> s, const double* next,
                                   std::size_t from, std::size_t to,
                                   const Value& value, const double* hi,
                                   const double* lo, double* out) {
  for (std::size_t r = from; r < to; ++r) {
    s.h.add(value(next[r - 1]));
    double sum;
    join(hi[r], lo[r], s.h.hi, s.h.lo, sum);
    poison(s.poison, sum);
    out[r] = sum;
  }
  return s;
}

// The same for L whole blocks a, a + w, .., one per lane, the tails' high
// parts in the windows' own slots of out (from a on) and their low parts in
// lo, L per offset. The state is copied in and out, so that the loop holds
// it in registers.
template <int L>
KELVO_ALWAYS_INLINE void lane_tails(Partial<Lanes<L>>& state, const double* a,
                                    std::size_t w, std::size_t from,
                                    std::size_t to, double* out,
                                    double* KELVO_RESTRICT lo) {
  Partial<Lanes<L>> p = state;
  for (std::size_t r = from; r > to; --r) {
    Lanes<L> v;
    gather<L>(a + r - 1, w, v);
    p.add(v);
    scatter<L>(p.hi, out + r - 1, w);
    store<L>(p.lo, lo + (r - 1) * L);
  }
  state = p;
}

// The heads of blocks a + w, a + 2w, .., joined to the lanes' tails. On the
// way it fetches what the next L blocks will touch first, while positions
// r < ahead: their tails' values and slots, which they visit in descending
// order, an order the hardware anticipates less well than this loop's.
template <int L>
KELVO_ALWAYS_INLINE void lane_heads(Heads<Lanes<L>>& state, const double* next,
                                    std::size_t w, std::size_t from,
                                    std::size_t to, std::size_t ahead,
                                    double* out, const double* lo) {
  Heads<Lanes<L>> s = state;
  for (std::size_t r = from; r < to; ++r) {
    Lanes<L> v, tail_hi, tail_lo, sum;
    gather<L>(next + r - 1, w, v);
    s.h.add(v);
    if (r % 8 == 0 && r < ahead) {
      for (int i = 1; i < L; ++i) prefetch<false>(next + (L - 1 + i) * w + r);
      for (int i = 0; i < L; ++i) prefetch<true>(out + (L + i) * w + r);
    }
    gather<L>(out + r, w, tail_hi);
    load<L>(lo + r * L, tail_lo);
    join(tail_hi, tail_lo, s.h.hi, s.h.lo, sum);
    poison(s.poison, sum);
    scatter<L>(sum, out + r, w);
  }
  state = s;
}

// The lane loops as functions of their own (see above), overloaded by the
// number of lanes.
KELVO_NOINLINE void run_tails(Partial<Lanes<2>>& p, const double* a,
                              std::size_t w, std::size_t from, std::size_t to,
                              double* out, double* lo) {
  lane_tails<2>(p, a, w, from, to, out, lo);
}
KELVO_NOINLINE void run_heads(Heads<Lanes<2>>& s, const double* next,
                              std::size_t w, std::size_t from, std::size_t to,
                              std::size_t ahead, double* out,
                              const double* lo) {
  lane_heads<2>(s, next, w, from, to, ahead, out, lo);
}

// Four lanes where the processor has AVX2, as found at run time: the package
// is built for the baseline instruction set, which has two.
#if KELVO_GNU_EXTENSIONS && defined(__x86_64__)
#define KELVO_WINDOW_AVX2 1
#define KELVO_AVX2 __attribute__((target("avx2")))
KELVO_AVX2 KELVO_NOINLINE void run_tails(Partial<Lanes<4>>& p, const double* a,
                                         std::size_t w, std::size_t from,
                                         std::size_t to, double* out,
                                         double* lo) {
  lane_tails<4>(p, a, w, from, to, out, lo);
}
KELVO_AVX2 KELVO_NOINLINE void run_heads(Heads<Lanes<4>>& s,
                                         const double* next, std::size_t w,
                                         std::size_t from, std::size_t to,
                                         std::size_t ahead, double* out,
                                         const double* lo) {
  lane_heads<4>(s, next, w, from, to, ahead, out, lo);
}
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
#define KELVO_WINDOW_AVX2 0
bool has_avx2() { return false; }
#endif

// The sums of windows start .. start + count - 1 (count <= w), from the
// values taken by `value`, into out[0 .. count - 1]: the tails of block
// `start` go to hi and lo (hi may be out), the heads of the next block are
// joined to them. Returns whether every sum is finite.
template <class Value>
bool block_sums(const double* x, std::size_t start, std::size_t w,
                std::size_t count, const Value& value, double* hi, double* lo,
                double* out, const kelvo::Poll& poll) {
  Partial<double> p{0.0, 0.0};
  for (std::size_t r = w; r > 0;) {
    const std::size_t to = r - std::min(r, kPollEvery);
    p = tails(p, x + start, r, to, count, value, hi, lo);
    r = to;
    if (w > kPollEvery) poll();
  }
  out[0] = p.hi + p.lo;
  Heads<double> s{{0.0, 0.0}, 0.0};
  poison(s.poison, out[0]);
  for (std::size_t r = 1; r < count;) {
    const std::size_t to = std::min(count, r + kPollEvery);
    s = heads(s, x + start + w, r, to, value, hi, lo, out);
    r = to;
    if (w > kPollEvery) poll();
  }
  return s.poison == 0.0;
}

// The same for the L w windows from `start` on, as L blocks side by side:
// bit i of the result says whether block i's sums are all finite.
template <int L>
KELVO_ALWAYS_INLINE unsigned lane_sums(const double* x, std::size_t start,
                                       std::size_t w, std::size_t windows,
                                       double* lo, double* out,
                                       const kelvo::Poll& poll) {
  // The next L blocks, where they exist, for lane_heads to fetch ahead.
  const std::size_t rest = windows - start - L * w;
  const std::size_t ahead = rest >= L * w ? w : 0;
  const Lanes<L> zero = {};
  Partial<Lanes<L>> p{zero, zero};
  Heads<Lanes<L>> s{{zero, zero}, zero};
  if (w <= kPollEvery) {
    // The loops inlined here, where no call intervenes: no state passes
    // through memory per block.
    lane_tails<L>(p, x + start, w, w, 0, out, lo);
  } else {
    for (std::size_t r = w; r > 0;) {
      const std::size_t to = r - std::min(r, kPollEvery);
      run_tails(p, x + start, w, r, to, out, lo);
      r = to;
      poll();
    }
  }
  const Lanes<L> whole = p.hi + p.lo;
  scatter<L>(whole, out, w);
  poison(s.poison, whole);
  if (w <= kPollEvery) {
    lane_heads<L>(s, x + start + w, w, 1, w, ahead, out, lo);
  } else {
    for (std::size_t r = 1; r < w;) {
      const std::size_t to = std::min(w, r + kPollEvery);
      run_heads(s, x + start + w, w, r, to, ahead, out, lo);
      r = to;
      poll();
    }
  }
  unsigned finite = 0;
  for (int i = 0; i < L; ++i) finite |= unsigned(s.poison[i] == 0.0) << i;
  return finite;
}

KELVO_NOINLINE unsigned sums_2(const double* x, std::size_t start,
                               std::size_t w, std::size_t windows, double* lo,
                               double* out, const kelvo::Poll& poll) {
  return lane_sums<2>(x, start, w, windows, lo, out, poll);
}
#if KELVO_WINDOW_AVX2
KELVO_AVX2 KELVO_NOINLINE unsigned sums_4(const double* x, std::size_t start,
                                          std::size_t w, std::size_t windows,
                                          double* lo, double* out,
                                          const kelvo::Poll& poll) {
  return lane_sums<4>(x, start, w, windows, lo, out, poll);
}
#else
unsigned sums_4(const double*, std::size_t, std::size_t, std::size_t, double*,
                double*, const kelvo::Poll&) {
  return 0;  // never called
}
#endif

KELVO_O3_BEGIN

void divide(std::size_t count, double* v, double by) {
  for (std::size_t i = 0; i < count; ++i) v[i] = v[i] / by;
}

KELVO_O3_END

// ---------------------------------------------------------------------------
// Blocks that need care

// What R calls NA is the NaN whose low 32 bits are 1954; other NaNs are NaN.
KELVO_ALWAYS_INLINE bool is_r_na(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return std::isnan(v) && (bits & 0xffffffffu) == 1954u;
}

// A window's non-finite values, by kind.
struct Counts {
  std::size_t na = 0, nan = 0, up = 0, down = 0;
  void step(double v, int by) {
    if (is_finite(v)) return;
    std::size_t& kind =
        std::isnan(v) ? (is_r_na(v) ? na : nan) : (v > 0 ? up : down);
    kind += static_cast<std::size_t>(by);  // -1 wraps back exactly
  }
  bool any() const { return na + nan + up + down > 0; }
};

struct Plan {
  std::size_t n, w, windows;  // windows = n - w + 1
  bool na_rm, means;
  double na_value;            // R's NA, to write where a window is NA
};

// A window's finite values' sum: the sum itself, or, where it overflowed,
// the sum of the values scaled by 2^-k.
struct FiniteSum {
  double sum;
  bool scaled;
  int k;
  // The sum divided by `by` (1 for the sum), scaled back: a mean of values
  // near the largest double is finite even where their sum is not.
  double over(std::size_t by) const {
    const double v = by == 1 ? sum : sum / static_cast<double>(by);
    return scaled ? std::ldexp(v, k) : v;
  }
};

// The sum, or mean, of a window from its finite values' sum and its
// non-finite values, as sum() and mean() give them: with na.rm false an NA
// makes it NA, else a NaN makes it NaN; infinities of one sign make it that
// infinity, of both signs NaN.
double settle(const FiniteSum& f, const Counts& c, const Plan& plan) {
  if (!plan.na_rm && c.na > 0) return plan.na_value;
  if (!plan.na_rm && c.nan > 0) return std::numeric_limits<double>::quiet_NaN();
  if (c.up > 0 && c.down > 0) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t present =
      !plan.means ? 1 : plan.na_rm ? plan.w - c.na - c.nan : plan.w;
  const double inf = std::numeric_limits<double>::infinity();
  if (c.up > 0) return inf;  // an infinity is present: no 0 / 0
  if (c.down > 0) return -inf;
  if (present == 0) return std::numeric_limits<double>::quiet_NaN();
  return f.over(present);  // mean() of nothing is NaN
}

// Scratch: the tails' low parts, for the widest group of blocks the fast
// pass sums at once (the high parts go into the result, in the slots of the
// windows they serve), and, once some block overflows, both parts of the
// scaled pass.
struct Scratch {
  std::size_t size;
  std::unique_ptr<double[]> lo, scaled_hi, scaled_lo;
  Scratch(std::size_t size_, std::size_t lanes)
      : size(size_), lo(new double[size_ * lanes]) {}
  void need_scaled() {
    if (!scaled_hi) {
      scaled_hi.reset(new double[size]);
      scaled_lo.reset(new double[size]);
    }
  }
};

// Sums of a block's windows from the values scaled by 2^-k, 2^k >= 4w, into
// scratch.scaled_hi: no sum of w of them, nor TwoSum's intermediate
// values, can overflow. Scaling back is exact except where the window's sum
// itself is beyond the largest double: an infinity, as it should be.
// Returns k.
int scaled_sums(const double* x, std::size_t start, std::size_t count,
                std::size_t w, Scratch& scratch, const kelvo::Poll& poll) {
  scratch.need_scaled();
  const int k = 2 + static_cast<int>(std::ceil(std::log2(double(w))));
  double* scaled = scratch.scaled_hi.get();
  block_sums(x, start, w, count, FiniteOnly{std::ldexp(1.0, -k)}, scaled,
             scratch.scaled_lo.get(), scaled, poll);  // all finite
  return k;
}

// The windows of a block with a non-finite sum, into out[0 .. count - 1]:
// summed again without the non-finite values, and where that overflows
// scaled, then settled by the counts of what was left out.
void careful_block(const double* x, std::size_t start, std::size_t count,
                   const Plan& plan, Scratch& scratch, double* out,
                   const kelvo::Poll& poll) {
  const std::size_t w = plan.w;
  const bool finite = block_sums(x, start, w, count, FiniteOnly{1.0}, out,
                                 scratch.lo.get(), out, poll);
  const int k = finite ? 0 : scaled_sums(x, start, count, w, scratch, poll);
  Counts c;
  for (std::size_t i = start; i < start + w; ++i) c.step(x[i], 1);
  for (std::size_t r = 0; r < count; ++r) {
    if (r > 0) {
      c.step(x[start + r - 1], -1);
      c.step(x[start + r - 1 + w], 1);
    }
    // only a window whose own partial sums overflowed takes its scaled sum
    const FiniteSum f = is_finite(out[r])
                            ? FiniteSum{out[r], false, 0}
                            : FiniteSum{scratch.scaled_hi[r], true, k};
    if (c.any() || plan.means || f.scaled) out[r] = settle(f, c, plan);
  }
  poll();
}

// A block after the fast pass: done if its sums are finite, else summed
// again with care.
void finish_block(const double* x, std::size_t start, std::size_t count,
                  bool finite, const Plan& plan, Scratch& scratch, double* out,
                  const kelvo::Poll& poll) {
  if (finite) {
    if (plan.means) divide(count, out, static_cast<double>(plan.w));
  } else {
    careful_block(x, start, count, plan, scratch, out, poll);
  }
}

// Windows of fewer than kShortWidth values are too short to pay for the
// blocks' set-up: each is summed on its own, with the same compensation, at
// a cost of w additions.
constexpr std::size_t kShortWidth = 6;

// Windows from .. to - 1, each summed on its own, into out[from .. to - 1];
// four at a time, in two pairs of lanes whose chains of additions overlap.
// Returns whether every sum is finite.
KELVO_NOINLINE bool short_sums(const double* x, std::size_t w,
                               std::size_t from, std::size_t to,
                               double* out) {
  const Lanes<2> zero = {};
  Lanes<2> bad = zero;
  std::size_t k = from;
  for (; k + 4 <= to; k += 4) {
    Partial<Lanes<2>> a{zero, zero}, b{zero, zero};
    for (std::size_t i = 0; i < w; ++i) {
      Lanes<2> u, v;
      load<2>(x + k + i, u);
      load<2>(x + k + 2 + i, v);
      a.add(u);
      b.add(v);
    }
    const Lanes<2> sa = a.hi + a.lo, sb = b.hi + b.lo;
    poison(bad, sa);
    poison(bad, sb);
    store<2>(sa, out + k);
    store<2>(sb, out + k + 2);
  }
  double rest = 0.0;
  for (; k < to; ++k) {
    Partial<double> p{0.0, 0.0};
    for (std::size_t i = 0; i < w; ++i) p.add(x[k + i]);
    const double sum = p.hi + p.lo;
    poison(rest, sum);
    out[k] = sum;
  }
  return bad[0] == 0.0 && bad[1] == 0.0 && rest == 0.0;
}

// The sums (or means) of the plan.windows windows of x[0 .. n-1], window k
// into out[k]. out must not overlap x.
void window_sums(const double* x, const Plan& plan, double* out,
                 const kelvo::Poll& poll) {
  const std::size_t w = plan.w, m = plan.windows;
  if (w < kShortWidth) {
    Scratch scratch(std::min(w, m), 1);
    for (std::size_t start = 0; start < m; start += kPollEvery) {
      const std::size_t stop = std::min(m, start + kPollEvery);
      if (short_sums(x, w, start, stop, out)) {
        finish_block(x, start, stop - start, true, plan, scratch, out + start,
                     poll);
      } else {
        for (std::size_t b = start; b < stop; b += w)  // a block at a time
          finish_block(x, b, std::min(w, stop - b), false, plan, scratch,
                       out + b, poll);
      }
      poll();
    }
    return;
  }
  const std::size_t widest = has_avx2() && 4 * w <= m ? 4 : 2 * w <= m ? 2 : 1;
  Scratch scratch(std::min(w, m), widest);
  std::size_t since_poll = 0;
  for (std::size_t start = 0; start < m;) {
    const std::size_t lanes =
        start + widest * w <= m ? widest : start + 2 * w <= m ? 2 : 1;
    unsigned finite = 0;
    if (lanes == 4)
      finite = sums_4(x, start, w, m, scratch.lo.get(), out + start, poll);
    else if (lanes == 2)
      finite = sums_2(x, start, w, m, scratch.lo.get(), out + start, poll);
    const std::size_t count = lanes > 1 ? w : std::min(w, m - start);
    if (lanes == 1)
      finite = block_sums(x, start, w, count, AsIs{}, out + start,
                          scratch.lo.get(), out + start, poll);
    for (std::size_t i = 0; i < lanes; ++i)
      finish_block(x, start + i * w, count, (finite >> i) & 1u, plan, scratch,
                   out + start + i * w, poll);
    start += lanes * count;
    since_poll += 2 * lanes * count;
    if (since_poll >= kPollEvery) {
      poll();
      since_poll = 0;
    }
  }
}

}  // namespace

// ===========================================================================
// R entry point

#define KELVO_ADAPTERS
#include "../kelvo.h"

// window_sums(x, width, before, fill, na_rm, means): x a double vector, width
// a whole number 1 .. length(x), before the number of positions between a
// window's reported position and its first value (0 .. width - 1), fill NULL
// (the n - w + 1 complete windows only) or the value of the other positions,
// na_rm and means flags. Returns a new double vector without attributes.
extern "C" SEXP kelvo_window_sums(SEXP x, SEXP width, SEXP before, SEXP fill,
                                  SEXP na_rm, SEXP means) {
  const R_xlen_t n = Rf_xlength(x);
  const double* values = REAL(x);  // R's own error for a non-double vector
  const double wv = Rf_asReal(width);
  if (!(wv >= 1 && wv <= static_cast<double>(n) && wv == std::floor(wv)))
    Rf_error("the width must be a whole number from 1 to the series length "
             "%lld", static_cast<long long>(n));
  const double bv = Rf_asReal(before);
  if (!(bv >= 0 && bv < wv && bv == std::floor(bv)))
    Rf_error("the offset must be a whole number from 0 to the width - 1");
  const std::size_t offset = static_cast<std::size_t>(bv);
  const bool compact = Rf_isNull(fill);
  const double fill_value = compact ? 0.0 : Rf_asReal(fill);

  Plan plan;
  plan.n = static_cast<std::size_t>(n);
  plan.w = static_cast<std::size_t>(wv);
  plan.windows = plan.n - plan.w + 1;
  plan.na_rm = Rf_asLogical(na_rm) == TRUE;
  plan.means = Rf_asLogical(means) == TRUE;
  plan.na_value = NA_REAL;

  const R_xlen_t length = compact ? static_cast<R_xlen_t>(plan.windows) : n;
  return kelvo::filled_result(
      "window_sums", Rf_allocVector(REALSXP, length),
      [&](double* out, const kelvo::Poll& poll) {
        if (compact) {
          window_sums(values, plan, out, poll);
          return;
        }
        // The windows go straight to where they are reported; the positions
        // whose window does not fit get the fill.
        std::fill(out, out + offset, fill_value);
        window_sums(values, plan, out + offset, poll);
        std::fill(out + offset + plan.windows, out + plan.n, fill_value);
      });
}
