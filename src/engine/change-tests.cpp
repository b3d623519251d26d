// Change tests: the rank scan behind change_test() and change_points(), and
// the order statistics of the two-sample differences behind their shift
// estimate and its interval.
//
// Both work on ranks or on sorted samples, so both start with a sort: the
// radix sort of kelvo.h, which polls as it goes.
#include "../kelvo.h"

namespace {

constexpr std::size_t kPollEvery = std::size_t(1) << 16;

// ===========================================================================
// The rank scan

// The centred mid-ranks e_i = r_i - (n + 1)/2 of x: a run of equal values
// at sorted positions i..j (from 0) shares the rank (i + j + 2)/2, so
// e = (i + j + 1 - n)/2, a half-integer and exact in double.
template <class Index>
void centred_ranks_with(std::size_t n, const double* x, double* e,
                        const kelvo::Poll& poll) {
  std::vector<std::uint64_t> keys(n);
  std::vector<Index> at(n);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = kelvo::order_key(x[i]);
    at[i] = static_cast<Index>(i);
  }
  kelvo::radix_sort(keys, &at, poll);
  const double nd = static_cast<double>(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j + 1 < n && keys[j + 1] == keys[i]) ++j;
    const double centred = (static_cast<double>(i) + static_cast<double>(j) + 1.0 - nd) / 2.0;
    for (std::size_t k = i; k <= j; ++k) e[at[k]] = centred;
    i = j + 1;
    if ((i & (kPollEvery - 1)) == 0) poll();
  }
}

void centred_ranks(std::size_t n, const double* x, double* e, const kelvo::Poll& poll) {
  if (n <= std::numeric_limits<std::uint32_t>::max())
    centred_ranks_with<std::uint32_t>(n, x, e, poll);
  else
    centred_ranks_with<std::uint64_t>(n, x, e, poll);
}

enum class Alternative { two_sided = 0, greater = 1, less = 2 };

// What the one-sided and two-sided statistics measure of the partial sum
// P(k) = e_1 + ... + e_k: a rise in level puts low ranks first, so P < 0.
KELVO_ALWAYS_INLINE double oriented(double p, Alternative alt) {
  switch (alt) {
    case Alternative::greater: return -p;
    case Alternative::less: return p;
    default: return std::fabs(p);
  }
}

// The summary of one rank scan, in the order the R layer reads it.
struct ScanSummary {
  double split;        // where the change is placed (1-based)
  double statistic;    // the largest oriented |P(k)| over every split
  double sum_squares;  // sum of e_i^2
  double rho;          // lag-one autocorrelation of e centred in the two segments
  double within;       // sum of squares of e centred in the two segments
  double mean_before;  // mean of e over 1..split
  double mean_after;   // mean of e over split+1..n
  double at_split;     // the oriented P at the split
};

// The statistic is the largest oriented partial sum over every split; the
// change is placed at the largest among the splits that leave at least
// `edge` values on either side (the earliest, where several are equal).
// Partial sums of half-integers stay exact while |P| < 2^52, which holds for
// any n below 10^7.8; beyond that they are correctly rounded sums.
ScanSummary rank_scan(std::size_t n, const double* x, Alternative alt,
                      std::size_t edge, const kelvo::Poll& poll) {
  std::vector<double> e(n);
  centred_ranks(n, x, e.data(), poll);
  ScanSummary s{};
  double p = 0.0, best_all = -std::numeric_limits<double>::infinity();
  double best_inside = -std::numeric_limits<double>::infinity(), p_at = 0.0;
  std::size_t split = edge;
  for (std::size_t k = 1; k < n; ++k) {
    p += e[k - 1];
    const double o = oriented(p, alt);
    if (o > best_all) best_all = o;
    if (k >= edge && k <= n - edge && o > best_inside) {
      best_inside = o;
      split = k;
      p_at = p;
    }
    if ((k & (kPollEvery - 1)) == 0) poll();
  }
  double squares = 0.0;
  for (std::size_t i = 0; i < n; ++i) squares += e[i] * e[i];
  const double before = p_at / static_cast<double>(split);
  const double after = -p_at / static_cast<double>(n - split);
  double lag = 0.0, within = 0.0, previous = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = e[i] - (i < split ? before : after);
    within += c * c;
    if (i > 0) lag += c * previous;
    previous = c;
  }
  s.split = static_cast<double>(split);
  s.statistic = best_all;
  s.sum_squares = squares;
  s.rho = within > 0.0 ? lag / within : 0.0;
  s.within = within;
  s.mean_before = before;
  s.mean_after = after;
  s.at_split = oriented(p_at, alt);
  return s;
}

// ===========================================================================
// Order statistics of two-sample differences

// col - row, with the difference of two equal infinities taken as 0 (the
// same extreme value on both sides: no shift) instead of NaN. The ordering
// the selection relies on still holds: with this rule the differences of a
// fixed row ascend with the column and those of a fixed column do not
// increase with the row.
KELVO_ALWAYS_INLINE double difference(double col, double row) {
  return col == row ? 0.0 : col - row;
}

// A small generator for the pivot samples: local state only, and a fixed
// seed, so a call is reproducible (its result is exact whatever the pivots).
struct SplitMix {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // uniform in [0, bound), bound >= 1 (the tiny modulo bias is harmless:
  // pivots only need to be spread)
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
};

// The differences col[j] - row[i] of two ascending samples, row i holding
// the candidate columns [lo_i, hi_i). For a fixed row they ascend with j;
// for a fixed column they do not increase with i (subtracting a larger
// number never gives a larger double), so the count of columns below a
// threshold does not decrease from row to row and one sweep counts them
// all. Counts are of the computed differences, so the answer is one of
// them exactly.
class DifferenceSelection {
 public:
  DifferenceSelection(const std::vector<double>& row, const std::vector<double>& col,
                      const kelvo::Poll& poll)
      : row_(row), col_(col), poll_(poll), lo_(row.size()), hi_(row.size(), col.size()),
        base_lo_(lo_), base_hi_(hi_) {}

  // The k-th and the (k + 1)-th smallest differences (k from 1 to rows x
  // columns; the second is the k-th itself when k is the last).
  std::pair<double, double> kth_and_next(std::uint64_t k) {
    const double first = kth(k);
    const std::size_t m = row_.size(), p = col_.size();
    if (k == static_cast<std::uint64_t>(m) * p) return {first, first};
    // the next is the k-th itself when more than k differences are at most
    // it, else the smallest difference above it, one candidate per row
    std::vector<std::size_t>& c = scratch_;
    c.resize(m);
    lo_ = base_lo_;
    hi_ = base_hi_;
    if (count(first, true, c) > k) return {first, first};
    double next = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < m; ++i) {
      if (c[i] < p) next = std::min(next, difference(col_[c[i]], row_[i]));
    }
    return {first, next};
  }

  // Brackets that hold the k-th for every k in [first, last], from one
  // sample of all differences, that later selections start from: the
  // median and the ends of its interval lie within a fraction of a percent
  // of each other, and a sweep costs as much for a wide bracket as for a
  // narrow one. Where a pivot misses, that side stays open.
  void restrict_to(std::uint64_t first, std::uint64_t last) {
    const std::size_t m = row_.size(), p = col_.size();
    std::fill(lo_.begin(), lo_.end(), std::size_t(0));
    std::fill(hi_.begin(), hi_.end(), p);
    below_ = 0;
    remaining_ = static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(p);
    if (remaining_ > enough()) {
      double low, ignored, high;
      pivots(first, &low, &ignored);
      pivots(last, &ignored, &high);
      std::vector<std::size_t>& c = scratch_;
      c.resize(m);
      if (count(low, false, c) < first) lo_ = c;
      if (count(high, true, c) >= last) hi_ = c;
    }
    base_lo_ = lo_;
    base_hi_ = hi_;
  }

  // The k-th smallest difference, k from 1 to rows x columns, within the
  // brackets of restrict_to().
  double kth(std::uint64_t k) {
    lo_ = base_lo_;
    hi_ = base_hi_;
    recount();
    const std::uint64_t enough = this->enough();
    while (remaining_ > enough) {
      double low, high;
      pivots(k, &low, &high);
      const Outcome first = narrow(low, k);
      if (first == Outcome::equal) return low;
      if (first == Outcome::above && high > low) {
        const Outcome second = narrow(high, k);
        if (second == Outcome::equal) return high;
      }
      poll_();
    }
    return last_few(k);
  }

 private:
  enum class Outcome { below, equal, above };

  // Few enough candidates to form and select among.
  std::uint64_t enough() const {
    return std::max<std::uint64_t>(65536, row_.size() + col_.size());
  }

  // Two pivots from a sample of the candidates, at the sample quantiles a
  // margin of about two standard errors either side of the k-th's share,
  // so that in most rounds the k-th lies between them and only a few
  // percent of the candidates survive.
  void pivots(std::uint64_t k, double* low, double* high) {
    const std::size_t m = row_.size();
    constexpr std::size_t kSample = 16384;
    std::vector<std::uint64_t> upto(m + 1);
    for (std::size_t i = 0; i < m; ++i) upto[i + 1] = upto[i] + (hi_[i] - lo_[i]);
    // the candidates drawn, in order of position, found by one walk over
    // the rows (a search per draw would miss the cache at every step)
    std::vector<std::uint64_t> draw(kSample);
    for (std::uint64_t& r : draw) r = rng_.below(remaining_);
    std::sort(draw.begin(), draw.end());
    std::vector<double> sample(kSample);
    std::size_t i = 0;
    for (std::size_t s = 0; s < kSample; ++s) {
      while (upto[i + 1] <= draw[s]) ++i;
      const std::size_t j = lo_[i] + static_cast<std::size_t>(draw[s] - upto[i]);
      sample[s] = difference(col_[j], row_[i]);
    }
    std::sort(sample.begin(), sample.end());
    const double share = (static_cast<double>(k - below_) - 0.5) / static_cast<double>(remaining_);
    const double margin = 2.0 * std::sqrt(static_cast<double>(kSample));
    const double centre = share * static_cast<double>(kSample);
    const double a = std::max(0.0, std::floor(centre - margin));
    const double b = std::min(static_cast<double>(kSample - 1), std::ceil(centre + margin));
    *low = sample[static_cast<std::size_t>(a)];
    *high = sample[static_cast<std::size_t>(b)];
  }

  // Per row, the number of columns whose difference is below t (or at most
  // t), into `out`; returns the total. The pivot t is itself a candidate,
  // so it lies above every difference left of a bracket and below every one
  // right of it: each count lies within its row's bracket, and the sweep
  // only walks the brackets (the counts and the bracket ends both ascend
  // with the row), so a round costs the rows plus the candidates left.
  std::uint64_t count(double t, bool or_equal, std::vector<std::size_t>& out) {
    const std::size_t m = row_.size();
    std::size_t j = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < m; ++i) {
      j = std::max(j, lo_[i]);
      const std::size_t end = hi_[i];
      const double r = row_[i];
      if (or_equal) {
        while (j < end && difference(col_[j], r) <= t) ++j;
      } else {
        while (j < end && difference(col_[j], r) < t) ++j;
      }
      out[i] = j;
      total += j;
    }
    return total;
  }

  // Both counts of count() in one sweep: below t into `lt`, at most t into
  // `le` (which starts where the first stops).
  void count_both(double t, std::vector<std::size_t>& lt, std::vector<std::size_t>& le,
                  std::uint64_t* total_lt, std::uint64_t* total_le) {
    const std::size_t m = row_.size();
    std::size_t a = 0, b = 0;
    std::uint64_t sa = 0, sb = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t end = hi_[i];
      const double r = row_[i];
      a = std::max(a, lo_[i]);
      while (a < end && difference(col_[a], r) < t) ++a;
      b = std::max(b, a);
      while (b < end && difference(col_[b], r) <= t) ++b;
      lt[i] = a;
      le[i] = b;
      sa += a;
      sb += b;
    }
    *total_lt = sa;
    *total_le = sb;
  }

  // Moves the brackets by the pivot t: where the k-th lies against it.
  Outcome narrow(double t, std::uint64_t k) {
    std::vector<std::size_t>& lt = scratch_;
    std::vector<std::size_t>& le = scratch2_;
    lt.resize(row_.size());
    le.resize(row_.size());
    std::uint64_t below = 0, at_most = 0;
    count_both(t, lt, le, &below, &at_most);
    if (below >= k) {
      set_bounds(lt, hi_);
      return Outcome::below;
    }
    if (at_most >= k) return Outcome::equal;
    set_bounds(le, lo_);
    return Outcome::above;
  }

  void set_bounds(const std::vector<std::size_t>& c, std::vector<std::size_t>& bound) {
    bound = c;
    recount();
  }

  void recount() {
    below_ = 0;
    remaining_ = 0;
    for (std::size_t i = 0; i < row_.size(); ++i) {
      below_ += lo_[i];
      remaining_ += hi_[i] - lo_[i];
    }
  }

  // The candidates left are formed and the k-th found among them.
  double last_few(std::uint64_t k) {
    std::vector<double> left;
    left.reserve(static_cast<std::size_t>(remaining_));
    for (std::size_t i = 0; i < row_.size(); ++i) {
      for (std::size_t j = lo_[i]; j < hi_[i]; ++j) left.push_back(difference(col_[j], row_[i]));
      if ((i & 1023) == 0) poll_();
    }
    const std::size_t want = static_cast<std::size_t>(k - below_ - 1);
    std::nth_element(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(want), left.end());
    return left[want];
  }

  const std::vector<double>& row_;
  const std::vector<double>& col_;
  const kelvo::Poll& poll_;
  std::vector<std::size_t> lo_, hi_, base_lo_, base_hi_, scratch_, scratch2_;
  std::uint64_t below_ = 0, remaining_ = 0;
  SplitMix rng_;
};

// The k-th smallest of the differences later - earlier, x[split..n-1] minus
// x[0..split-1], for each k (1-based, whole numbers in doubles); a negative
// k asks for the mean of the |k|-th and the next, a median of an even
// number of differences (their sum halved, as a median is).
void difference_order_stats(std::size_t n, const double* x, std::size_t split,
                            std::size_t nk, const double* ks, double* out,
                            const kelvo::Poll& poll) {
  std::vector<double> earlier = kelvo::sorted_copy(split, x, poll);
  std::vector<double> later = kelvo::sorted_copy(n - split, x + split, poll);
  // later_j - earlier_i = (-earlier_i) - (-later_j): the rows are the
  // shorter sample, the sweep's cost is the same and the samples drawn
  // per row are spread over fewer rows
  std::vector<double> row, col;
  if (earlier.size() <= later.size()) {
    row.swap(earlier);
    col.swap(later);
  } else {
    row.assign(later.rbegin(), later.rend());
    for (double& v : row) v = -v;
    col.assign(earlier.rbegin(), earlier.rend());
    for (double& v : col) v = -v;
  }
  DifferenceSelection select(row, col, poll);
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max(), last = 0;
  for (std::size_t i = 0; i < nk; ++i) {
    const std::uint64_t k = static_cast<std::uint64_t>(std::fabs(ks[i]));
    first = std::min(first, k);
    last = std::max(last, ks[i] < 0 ? k + 1 : k);
  }
  if (nk > 0) select.restrict_to(first, std::min<std::uint64_t>(last, static_cast<std::uint64_t>(row.size()) * col.size()));
  for (std::size_t i = 0; i < nk; ++i) {
    if (ks[i] > 0) {
      out[i] = select.kth(static_cast<std::uint64_t>(ks[i]));
    } else {
      const std::pair<double, double> two = select.kth_and_next(static_cast<std::uint64_t>(-ks[i]));
      out[i] = (two.second + two.first) / 2;
    }
  }
}

}  // namespace

// ===========================================================================
// R entry points

#define KELVO_ADAPTERS
#include "../kelvo.h"

namespace {

std::size_t checked_size(SEXP v, const char* where, const char* what, double lower, double upper) {
  const double value = Rf_asReal(v);
  if (!(value >= lower && value <= upper) || value != std::floor(value))
    Rf_error("%s: %s must be a whole number in [%.0f, %.0f]; got %g", where, what, lower, upper, value);
  return static_cast<std::size_t>(value);
}

void require_double(SEXP v, const char* where, const char* what) {
  if (TYPEOF(v) != REALSXP) Rf_error("%s: %s must be a double vector", where, what);
}

}  // namespace

// change_scan(x, alternative, edge): the summary of the rank scan of x, a
// double vector without NaN, as 8 doubles (see ScanSummary).
extern "C" SEXP kelvo_change_scan(SEXP x, SEXP alternative, SEXP edge) {
  require_double(x, "change_scan", "x");
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  if (n < 2) Rf_error("change_scan: x must hold at least 2 values");
  const std::size_t alt = checked_size(alternative, "change_scan", "alternative", 0, 2);
  const std::size_t e = checked_size(edge, "change_scan", "edge", 1, static_cast<double>(n / 2));
  const double* values = REAL(x);
  return kelvo::filled_result(
      "change_scan", Rf_allocVector(REALSXP, 8),
      [&](double* out, const kelvo::Poll& poll) {
        const ScanSummary s = rank_scan(n, values, static_cast<Alternative>(alt), e, poll);
        const double fields[8] = {s.split, s.statistic, s.sum_squares, s.rho,
                                  s.within, s.mean_before, s.mean_after, s.at_split};
        std::memcpy(out, fields, sizeof fields);
      });
}

// centred_ranks(x): r_i - (n + 1)/2 for the mid-ranks r of x.
extern "C" SEXP kelvo_centred_ranks(SEXP x) {
  require_double(x, "centred_ranks", "x");
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  const double* values = REAL(x);
  return kelvo::filled_result(
      "centred_ranks", Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)),
      [&](double* out, const kelvo::Poll& poll) { centred_ranks(n, values, out, poll); });
}

// difference_order_stats(x, split, ks): the ks-th smallest of the
// differences x[j] - x[i], i <= split < j (1-based).
extern "C" SEXP kelvo_difference_order_stats(SEXP x, SEXP split, SEXP ks) {
  require_double(x, "difference_order_stats", "x");
  require_double(ks, "difference_order_stats", "ks");
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  if (n < 2) Rf_error("difference_order_stats: x must hold at least 2 values");
  const std::size_t s = checked_size(split, "difference_order_stats", "split", 1,
                                     static_cast<double>(n - 1));
  const double pairs = static_cast<double>(s) * static_cast<double>(n - s);
  const std::size_t nk = static_cast<std::size_t>(Rf_xlength(ks));
  const double* k = REAL(ks);
  for (std::size_t i = 0; i < nk; ++i) {
    const double a = std::fabs(k[i]);
    if (!(a >= 1 && a <= pairs) || a != std::floor(a))
      Rf_error("difference_order_stats: ks must be whole numbers in [1, %.0f], "
               "negative for the mean of one and the next", pairs);
  }
  const double* values = REAL(x);
  return kelvo::filled_result(
      "difference_order_stats", Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nk)),
      [&](double* out, const kelvo::Poll& poll) {
        difference_order_stats(n, values, s, nk, k, out, poll);
      });
}
