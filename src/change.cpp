// Change statistics and window sums: the rank statistic of every split point
// of a series, the median of the pair values that straddle every split point,
// and running window sums.
//
// The first two are defined through scans that cost O(n^2) and O(n^3); both
// results rest only on exact integer counts and on picking entries by rank,
// so we get the same doubles from ranks (a sort, and a Fenwick tree) instead.
#include "kelvo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Long loops call the poll once per this many steps.
constexpr std::size_t kPollEvery = std::size_t(1) << 16;

// ===========================================================================
// Successive rank statistics
//
// a(j) counts the pairs i <= j < k with x_i > x_k. Moving x_j from the
// trailing segment to the leading one adds the pairs it now forms as an
// earlier value and removes those it formed as a later one:
//
//   a(j) = a(j-1) + #{k > j : x_k < x_j} - #{i < j : x_i > x_j}.
//
// Rank the m non-NaN values 1..m by value, equal values (+0.0 and -0.0
// included) in index order. Then for i < j, x_i > x_j exactly when
// rank_i > rank_j (an equal earlier value ranks lower), and for k > j,
// x_k < x_j exactly when rank_k < rank_j. With c the number of earlier
// non-NaN values ranked below x_j and e the number of earlier non-NaN values,
//
//   #{k > j : x_k < x_j} = (rank_j - 1) - c,   #{i < j : x_i > x_j} = e - c,
//
// so the step is rank_j - 1 - e, and c, the only count that would need a
// rank structure, drops out. A NaN is never greater than anything nor
// anything greater than it: it gets no rank and its step is 0. Every count is
// an exact integer, so a(j) is the integer the pairwise update gives, and
// T(j) is then formed in its fixed order.

// The statistic of split j (1-based) of n values with a(j) = a, in the
// fixed order ((D sqrt(J)) / sqrt(n)) / n / n.
inline double split_statistic(std::int64_t a, std::int64_t j, std::int64_t n,
                              double sqrt_n) {
  const std::int64_t pairs = j * (n - j);  // J, exact in 64 bits
  const std::int64_t d = 2 * a - pairs;    // D, |D| <= J
  const double nd = static_cast<double>(n);
  return ((static_cast<double>(d) * std::sqrt(static_cast<double>(pairs))) /
          sqrt_n) / nd / nd;
}

// Ranks 1..m of the non-NaN values, ties in index order; 0 for NaN.
template <class Index>
std::vector<Index> rank_values(std::size_t n, const double* x) {
  struct Item {
    double value;
    Index at;
  };
  std::vector<Item> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(x[i])) items.push_back({x[i], Index(i)});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.value < b.value) return true;
    if (b.value < a.value) return false;
    return a.at < b.at;
  });
  std::vector<Index> rank(n, Index(0));
  for (std::size_t s = 0; s < items.size(); ++s)
    rank[items[s].at] = Index(s + 1);
  return rank;
}

template <class Index>
void wilcox_splits_with(std::size_t n, const double* x, double* out,
                        const kelvo::Poll& poll) {
  const std::vector<Index> rank = rank_values<Index>(n, x);
  poll();
  std::int64_t a = 0;
  std::int64_t earlier = 0;  // non-NaN values before x_j
  const double sqrt_n = std::sqrt(static_cast<double>(n));
  for (std::size_t j = 1; j < n; ++j) {  // split j: x_j joins the lead
    const Index r = rank[j - 1];
    if (r != 0) {
      a += static_cast<std::int64_t>(r) - 1 - earlier;
      ++earlier;
    }
    out[j - 1] = split_statistic(a, static_cast<std::int64_t>(j),
                                 static_cast<std::int64_t>(n), sqrt_n);
    if (j % kPollEvery == 0) poll();
  }
}

// Writes T(1..n-1) into out[0..n-2]; out[n-1] is not touched. x and out
// must not overlap.
void wilcox_splits(std::size_t n, const double* x, double* out,
                   const kelvo::Poll& poll) {
  if (n <= 1) return;
  if (n <= std::numeric_limits<std::uint32_t>::max())
    wilcox_splits_with<std::uint32_t>(n, x, out, poll);
  else
    wilcox_splits_with<std::uint64_t>(n, x, out, poll);
}

// ===========================================================================
// Fenwick tree of counts over positions 1..size.
//
// Count is unsigned; a removal adds Count(-1), and modular arithmetic keeps
// every node equal to the true (non-negative) count of its range.
template <class Count>
class Fenwick {
 public:
  explicit Fenwick(std::size_t size) : tree_(size + 1, Count(0)), size_(size) {
    top_ = 1;
    while (top_ * 2 <= size_) top_ *= 2;
  }

  void add(std::size_t pos, Count delta) {
    for (; pos <= size_; pos += pos & (~pos + 1)) tree_[pos] += delta;
  }

  // The position p where the running total first reaches rank (1 <= rank <=
  // total); rank is left as the rank within position p.
  std::size_t find(Count& rank) const {
    std::size_t pos = 0;
    for (std::size_t step = size_ == 0 ? 0 : top_; step > 0; step /= 2) {
      const std::size_t next = pos + step;
      if (next <= size_ && tree_[next] < rank) {
        pos = next;
        rank -= tree_[next];
      }
    }
    return pos + 1;
  }

 private:
  std::vector<Count> tree_;
  std::size_t size_;
  std::size_t top_;
};

// ===========================================================================
// Split-point medians of straddling pair values
//
// Split t (1..n) takes the straddling entries (L_k <= t < U_k, compared as
// doubles) in entry order and picks, with c = t(n + 1 - t), lo = c/2 and
// hi = (c + 1)/2, the hi-th one for odd c, or the mean of the lo-th and
// (lo + 1)-th for even c (just the lo-th when only lo straddle). A scan in
// entry order does exactly this whatever the input holds: unsorted values,
// duplicate or missing pairs, fractional, infinite or NaN indices. We do the
// same by rank: the splits an entry straddles are the integers t with
// ceil(L) <= t <= ceil(U) - 1, one contiguous range, so the entry joins a
// set of active entry positions at the first of them and leaves after the
// last, and the wanted entries are found by rank in that set.
//
// The set is a bit per entry position, with a Fenwick tree over blocks of
// kBlockWords words counting the bits of each block: joining or leaving
// flips a bit and updates a small tree that stays in cache; finding a rank
// walks down the tree to a block and counts bits inside it.

// Set bits of a word, and the index of its lowest set bit (word != 0).
#if KELVO_GNU_EXTENSIONS
inline unsigned bit_count(std::uint64_t word) {
  return static_cast<unsigned>(__builtin_popcountll(word));
}
inline unsigned lowest_bit(std::uint64_t word) {
  return static_cast<unsigned>(__builtin_ctzll(word));
}
#else
inline unsigned bit_count(std::uint64_t word) {
  word = word - ((word >> 1) & 0x5555555555555555u);
  word = (word & 0x3333333333333333u) + ((word >> 2) & 0x3333333333333333u);
  word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((word * 0x0101010101010101u) >> 56);
}
inline unsigned lowest_bit(std::uint64_t word) {
  return bit_count((word & (~word + 1)) - 1);  // the bits below the lowest
}
#endif

constexpr std::size_t kBlockWords = 8;
constexpr std::size_t kBlockEntries = 64 * kBlockWords;

template <class Index>
class ActiveEntries {
 public:
  explicit ActiveEntries(std::size_t entries)
      : words_((entries + 63) / 64 + kBlockWords, 0),
        blocks_((entries + kBlockEntries - 1) / kBlockEntries) {}

  void join(std::size_t k) {
    words_[k / 64] |= std::uint64_t(1) << (k % 64);
    blocks_.add(k / kBlockEntries + 1, Index(1));
    ++count_;
  }
  void leave(std::size_t k) {
    words_[k / 64] &= ~(std::uint64_t(1) << (k % 64));
    blocks_.add(k / kBlockEntries + 1, Index(-1));
    --count_;
  }
  Index count() const { return count_; }

  // The 0-based entry position of the rank-th active entry (1 <= rank <=
  // count()), in entry order.
  std::size_t at_rank(Index rank) const {
    const std::size_t block = blocks_.find(rank) - 1;
    std::size_t w = block * kBlockWords;
    for (;; ++w) {
      const Index bits = static_cast<Index>(bit_count(words_[w]));
      if (rank <= bits) break;
      rank -= bits;
    }
    std::uint64_t word = words_[w];
    for (Index i = 1; i < rank; ++i) word &= word - 1;  // drop lower bits
    return w * 64 + static_cast<std::size_t>(lowest_bit(word));
  }

 private:
  std::vector<std::uint64_t> words_;
  Fenwick<Index> blocks_;
  Index count_ = 0;
};

// The splits 1..n that entry (L, U) straddles, as [first, last]; false when
// there are none. A NaN index fails both comparisons.
inline bool straddled_splits(double lower, double upper, std::size_t n,
                             std::size_t& first, std::size_t& last) {
  const double nd = static_cast<double>(n);
  if (!(lower <= nd) || !(upper > 1.0)) return false;
  first = lower <= 1.0 ? 1 : static_cast<std::size_t>(std::ceil(lower));
  last = upper > nd ? n : static_cast<std::size_t>(std::ceil(upper)) - 1;
  return first <= last;
}

// Entries grouped by split: bucket t holds members[start[t] .. start[t+1]).
template <class Index>
struct Buckets {
  std::vector<Index> start;
  std::vector<Index> members;
};

// Buckets of the entries by the first (joins) and the last (leaves) split
// they straddle, entry order kept within a bucket.
template <class Index>
void bucket_entries(std::size_t n, std::size_t pairs, const double* lower,
                    const double* upper, Buckets<Index>& joins,
                    Buckets<Index>& leaves, const kelvo::Poll& poll) {
  joins.start.assign(n + 2, Index(0));
  leaves.start.assign(n + 2, Index(0));
  std::size_t first = 0, last = 0, straddling = 0;
  for (std::size_t k = 0; k < pairs; ++k) {
    if (straddled_splits(lower[k], upper[k], n, first, last)) {
      ++joins.start[first + 1];
      ++leaves.start[last + 1];
      ++straddling;
    }
    if (k % kPollEvery == kPollEvery - 1) poll();
  }
  for (std::size_t t = 1; t <= n + 1; ++t) {
    joins.start[t] += joins.start[t - 1];
    leaves.start[t] += leaves.start[t - 1];
  }
  joins.members.resize(straddling);
  leaves.members.resize(straddling);
  std::vector<Index> join_fill(joins.start), leave_fill(leaves.start);
  for (std::size_t k = 0; k < pairs; ++k) {
    if (straddled_splits(lower[k], upper[k], n, first, last)) {
      joins.members[join_fill[first]++] = Index(k);
      leaves.members[leave_fill[last]++] = Index(k);
    }
    if (k % kPollEvery == kPollEvery - 1) poll();
  }
}

template <class Index>
void split_medians_with(std::size_t n, std::size_t pairs, const double* d,
                        const double* lower, const double* upper, double* out,
                        const kelvo::Poll& poll) {
  Buckets<Index> joins, leaves;
  bucket_entries(n, pairs, lower, upper, joins, leaves, poll);

  ActiveEntries<Index> active(pairs);
  std::size_t moves = 0;
  for (std::size_t t = 1; t <= n; ++t) {
    for (Index i = joins.start[t]; i < joins.start[t + 1]; ++i)
      active.join(joins.members[i]);

    const std::uint64_t c = std::uint64_t(t) * std::uint64_t(n + 1 - t);
    const std::uint64_t lo = c / 2, hi = (c + 1) / 2;
    const std::uint64_t m = active.count();
    if (c % 2 == 1) {
      if (m >= hi) out[t - 1] = d[active.at_rank(Index(hi))];
    } else if (m >= lo + 1) {
      // The upper middle value plus the lower one, then halved.
      const double lower_middle = d[active.at_rank(Index(lo))];
      const double upper_middle = d[active.at_rank(Index(lo + 1))];
      out[t - 1] = (upper_middle + lower_middle) * 0.5;
    } else if (m >= lo) {
      out[t - 1] = d[active.at_rank(Index(lo))];
    }

    for (Index i = leaves.start[t]; i < leaves.start[t + 1]; ++i)
      active.leave(leaves.members[i]);
    moves += static_cast<std::size_t>(joins.start[t + 1] - joins.start[t]) +
             static_cast<std::size_t>(leaves.start[t + 1] - leaves.start[t]) +
             1;
    if (moves >= kPollEvery) {
      poll();
      moves = 0;
    }
  }
}

// out[t-1] receives the median of split t, t = 1..n, where one is reached;
// the pair vectors hold at least `pairs` = n(n+1)/2 entries.
void split_medians(std::size_t n, std::size_t pairs, const double* d,
                   const double* lower, const double* upper, double* out,
                   const kelvo::Poll& poll) {
  if (n == 0) return;
  // Index must hold every entry position and every count; c, lo and hi are
  // at most n^2/4 + 1 <= pairs.
  if (pairs < std::numeric_limits<std::uint32_t>::max())
    split_medians_with<std::uint32_t>(n, pairs, d, lower, upper, out, poll);
  else
    split_medians_with<std::uint64_t>(n, pairs, d, lower, upper, out, poll);
}

// ===========================================================================
// Running window sums

// `count` moves of the running sum s; returns the last sum. Kept out of line
// so that s stays in a register: each move is a chain of two dependent
// additions, and GCC otherwise keeps s in memory around the poll, which
// nearly doubles the chain's latency.
KELVO_NOINLINE double slide_window(double s, const double* leaving,
                                  const double* entering, double* out,
                                  std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    s = (s - leaving[k]) + entering[k];
    out[k] = s;
  }
  return s;
}

// One running sum: the first window is added up from +0.0 in index order,
// then each move subtracts the leaving value and then adds the entering one.
// Nothing compensates the rounding, so an error or a non-finite value stays
// in the sum after its value has left. Writes the n - w + 1 sums into
// out[0 .. n-w]; x is only read, and must not overlap out.
void window_sums(std::size_t n, std::size_t w, const double* x, double* out,
                 const kelvo::Poll& poll) {
  double s = 0.0;
  for (std::size_t i = 0; i < w; ++i) s += x[i];
  out[0] = s;
  const std::size_t windows = n - w + 1;
  for (std::size_t start = 1; start < windows; start += kPollEvery * 16) {
    const std::size_t stop = std::min(windows, start + kPollEvery * 16);
    s = slide_window(s, x + start - 1, x + start - 1 + w, out + start,
                     stop - start);
    poll();
  }
}

}  // namespace

// ===========================================================================
// R entry points

#define KELVO_ADAPTERS
#include "kelvo.h"

// The statistic of every split point. The values are read from the argument
// (never written) and the statistics go into its copy, whose last element
// keeps x_n: there is no split after the last value.
KELVO_EXPORT SEXP wilcoxsukz(SEXP x) {
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  const double* values = REAL(x);  // R's own error for a non-double vector
  return kelvo::filled_result(
      "wilcoxsukz", Rf_duplicate(x),
      [&](double* result, const kelvo::Poll& poll) {
        wilcox_splits(n, values, result, poll);
      });
}

namespace {

// Stops with an R error when a pair vector is too short for the template.
void require_pairs(SEXP v, const char* what, int position, R_xlen_t n,
                   R_xlen_t pairs) {
  const R_xlen_t have = Rf_xlength(v);
  if (have < pairs)
    Rf_error("meddiffneu: the %s (argument %d) hold %lld entries; a template "
             "of length %lld needs n(n + 1)/2 = %lld",
             what, position, static_cast<long long>(have),
             static_cast<long long>(n), static_cast<long long>(pairs));
}

// A double vector of x's length with x's attributes, its values not set.
SEXP uninitialised_like(SEXP x) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, Rf_xlength(x)));
  DUPLICATE_ATTRIB(out, x);
  UNPROTECT(1);
  return out;
}

}  // namespace

// One median per split point, written into a copy of the template (4th
// argument); the pair vectors are only read, up to their P-th entry.
KELVO_EXPORT SEXP meddiffneu(SEXP values, SEXP lower, SEXP upper,
                             SEXP template_) {
  const R_xlen_t n = Rf_xlength(template_);
  const double* d = REAL(values);  // R's own error for a non-double vector
  const double* lo = REAL(lower);
  const double* up = REAL(upper);
  REAL(template_);

  // P = n(n + 1)/2; beyond this n it exceeds any vector length R allows.
  const R_xlen_t longest = R_XLEN_T_MAX;
  const double p_wide = 0.5 * static_cast<double>(n) *
                        (static_cast<double>(n) + 1.0);
  if (p_wide > static_cast<double>(longest))
    Rf_error("meddiffneu: a template of length %lld needs n(n + 1)/2 = %.0f "
             "pair entries, more than a vector can hold",
             static_cast<long long>(n), p_wide);
  const R_xlen_t pairs = n * (n + 1) / 2;
  require_pairs(values, "pair values", 1, n, pairs);
  require_pairs(lower, "lower time indices", 2, n, pairs);
  require_pairs(upper, "upper time indices", 3, n, pairs);

  return kelvo::filled_result(
      "meddiffneu", Rf_duplicate(template_),
      [&](double* result, const kelvo::Poll& poll) {
        split_medians(static_cast<std::size_t>(n),
                      static_cast<std::size_t>(pairs), d, lo, up, result, poll);
      });
}

// Window sums of a copy of the series: elements 1 .. n - w + 1 receive the
// sums of the windows that start there, the others keep the series' values.
//
// The result is the same object a duplicate with the sums written into it
// would be; we allocate it fresh with the argument's attributes and copy only
// the w - 1 values that stay, rather than copying all n and overwriting most.
KELVO_EXPORT SEXP runmean(SEXP x, SEXP width) {
  const R_xlen_t n = Rf_xlength(x);
  const double* values = REAL(x);  // R's own error for a non-double vector
  const int w = Rf_asInteger(width);
  if (w == NA_INTEGER)
    Rf_error("runmean: the width (argument 2) must be a whole number from 1 "
             "to the series length %lld; got NA",
             static_cast<long long>(n));
  if (w < 1 || w > n)
    Rf_error("runmean: the width (argument 2) must be a whole number from 1 "
             "to the series length %lld; got %d",
             static_cast<long long>(n), w);

  const std::size_t length = static_cast<std::size_t>(n);
  const std::size_t width_ = static_cast<std::size_t>(w);
  return kelvo::filled_result(
      "runmean", uninitialised_like(x),
      [&](double* result, const kelvo::Poll& poll) {
        const std::size_t windows = length - width_ + 1;
        std::memcpy(result + windows, values + windows,
                    sizeof(double) * (width_ - 1));
        window_sums(length, width_, values, result, poll);
      });
}
