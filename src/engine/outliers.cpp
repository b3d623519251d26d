// The outlier model's cluster tests: the candidates of one round of the
// robust fits' outlier model (R/arima-outliers.R), cluster by cluster, each
// explained by additive outliers (pulses) and at most one level shift
// (step) or temporary change (step decaying by tc.delta a time), compared
// by generalized least squares under the model on the window around the
// cluster (Chen and Liu, 1993); and the same stepwise choice of pulses for
// the second look at groups of events (merge_events() in R).
//
// One regression pass of the state-space filter (gls_cross_products(), the
// routine behind ss_gls() in R) gives the cross products C of the window's
// values and every candidate column at once; every explanation's fit is
// then a small solve on C. So a round is one pass per cluster plus small
// dense algebra, all in one call: in R, the interpreter's overhead on every
// step of the stepwise search was most of a long series' fit.
//
// Indexing: positions are those of R (1-based, a series of at most 2^31 - 1
// values); columns of C are 0-based with the window's values first, so the
// event column c is row and column c + 1 of C.
//
// Rounding: each sum runs in ascending index order, and the solves are
// Cholesky's where R's solve() is LU's: the effects and standard errors
// equal those of the same algebra in R to rounding (some 1e-15 relative on
// well-posed clusters), and no decision rests on the last bits (see kTie).
#include "../kelvo.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using std::size_t;
using Pos = std::int64_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A column's squared distance from the span of others, relative to its own
// square, at or below which it repeats them (a level shift where the mean
// already is, a step inside the diffuse start): the rule of the R side's
// gls_identified().
constexpr double kRepeats = 1e-10;

// The longest run of candidates explained at once. The stepwise choice costs
// about the cube of a cluster's length in fits, and a burst of volatility can
// flag a hundred values in a row; each run is explained with the others'
// values missing, as neighbouring clusters are, so a long patch of additive
// outliers is still found whole. What is given up is one level shift or
// temporary change explaining more than this many flagged values at once.
constexpr size_t kLongestCluster = 8;

// Scores within this fraction of each other tie (see explain_cluster()).
constexpr double kTie = 1e-12;

enum class EventType { pulse = 0, step = 1, decay = 2 };  // AO, LS, TC

struct Polynomials {
  const double *phi = nullptr, *theta = nullptr, *delta = nullptr;
  size_t p = 0, q = 0, nd = 0;
  double sigma2 = 1.0;
};

struct Settings {
  std::vector<EventType> types;  // LS and TC, in the user's order
  Pos window = 30;               // steps each side of a cluster
  double ls_min = 5;             // observed values a level shift needs each side
  double tc_delta = 0.7;
  double cutoff = 3;
  Pos first = 1;                 // the first value a test can use
  bool differenced = false;
  double steady_tol = 1e-10;     // the regression pass's (the R side's)
};

// ---------------------------------------------------------------------------
// Small dense algebra on the cross products

// The symmetric (k + 1) x (k + 1) cross products, the window's values first.
struct Cross {
  size_t rows = 0;
  std::vector<double> c;
  double at(size_t i, size_t j) const { return c[i * rows + j]; }
  // between event columns
  double xx(size_t a, size_t b) const { return at(a + 1, b + 1); }
  double xy(size_t a) const { return at(a + 1, 0); }
  double yy() const { return at(0, 0); }
};

// Which of the columns `set` are identified, in their order: scaled to unit
// diagonal, a column is kept while its squared distance from the span of
// the columns kept before it exceeds kRepeats, so that of two that repeat
// each other the later one is left out. Columns with a zero or non-finite
// square never are. When every column is identified (the common case) a
// pivoted decomposition, whose last pivot is the smallest distance any
// order could leave, says so at once; the R side took the same two paths.
std::vector<bool> identified(const Cross& C, const std::vector<size_t>& set) {
  const size_t k = set.size();
  std::vector<bool> keep(k, false);
  if (k == 0) return keep;
  std::vector<double> s(k);
  bool all_ok = true;
  for (size_t i = 0; i < k; ++i) {
    const double d = C.xx(set[i], set[i]);
    keep[i] = std::isfinite(d) && d > 0;
    all_ok = all_ok && keep[i];
    s[i] = std::sqrt(keep[i] ? d : 1.0);
  }
  if (k == 1) return keep;
  std::vector<double> R(k * k);
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < k; ++j) R[i * k + j] = C.xx(set[i], set[j]) / (s[i] * s[j]);
  if (k == 2 && all_ok && 1.0 - R[1] * R[1] > kRepeats) return keep;
  if (all_ok) {
    // greedy pivoting: the largest remaining distance first
    std::vector<double> A(R);
    std::vector<size_t> left(k);
    for (size_t i = 0; i < k; ++i) left[i] = i;
    double last = 0;
    bool full = true;
    for (size_t step = 0; step < k && full; ++step) {
      size_t best = step;
      for (size_t i = step + 1; i < k; ++i)
        if (A[left[i] * k + left[i]] > A[left[best] * k + left[best]]) best = i;
      std::swap(left[step], left[best]);
      const size_t p = left[step];
      const double piv = A[p * k + p];
      if (!(piv > static_cast<double>(k) * DBL_EPSILON)) {
        full = false;
        break;
      }
      last = piv;
      for (size_t i = step + 1; i < k; ++i) {
        const size_t a = left[i];
        const double fa = A[a * k + p] / piv;
        for (size_t j = step + 1; j < k; ++j) {
          const size_t b = left[j];
          A[a * k + b] = A[a * k + b] - fa * A[p * k + b];
        }
      }
    }
    if (full && last > kRepeats) return std::vector<bool>(k, true);
  }
  // in order: L the Cholesky factor of the kept columns
  std::vector<double> L(k * k, 0.0);
  std::vector<size_t> kept;
  std::vector<double> l;
  for (size_t j = 0; j < k; ++j) {
    if (!keep[j]) continue;
    keep[j] = false;
    l.assign(kept.size(), 0.0);
    double rest = R[j * k + j];
    for (size_t a = 0; a < kept.size(); ++a) {
      double v = R[kept[a] * k + j];
      for (size_t b = 0; b < a; ++b) v = v - L[kept[a] * k + kept[b]] * l[b];
      l[a] = v / L[kept[a] * k + kept[a]];
    }
    double sq = 0;
    for (size_t a = 0; a < kept.size(); ++a) sq = sq + l[a] * l[a];
    rest = rest - sq;
    if (rest > kRepeats) {
      keep[j] = true;
      for (size_t a = 0; a < kept.size(); ++a) L[j * k + kept[a]] = l[a];
      L[j * k + j] = std::sqrt(rest);
      kept.push_back(j);
    }
  }
  return keep;
}

std::vector<size_t> identified_subset(const Cross& C, const std::vector<size_t>& set) {
  const std::vector<bool> keep = identified(C, set);
  std::vector<size_t> out;
  for (size_t i = 0; i < set.size(); ++i)
    if (keep[i]) out.push_back(set[i]);
  return out;
}

// The inverse of the symmetric positive definite k x k matrix S, by its
// Cholesky factor. The columns were identified first, so every pivot is
// positive; one that is not is a fault, reported rather than divided by.
std::vector<double> spd_inverse(std::vector<double> S, size_t k) {
  // S <- L (lower triangle)
  for (size_t j = 0; j < k; ++j) {
    double d = S[j * k + j];
    for (size_t l = 0; l < j; ++l) d = d - S[j * k + l] * S[j * k + l];
    if (!(d > 0)) throw kelvo::make_error("outlier model: a singular system of event columns");
    const double r = std::sqrt(d);
    S[j * k + j] = r;
    for (size_t i = j + 1; i < k; ++i) {
      double v = S[i * k + j];
      for (size_t l = 0; l < j; ++l) v = v - S[i * k + l] * S[j * k + l];
      S[i * k + j] = v / r;
    }
  }
  // W = L^-1 (lower), then inv = W' W
  std::vector<double> W(k * k, 0.0);
  for (size_t j = 0; j < k; ++j) {
    W[j * k + j] = 1.0 / S[j * k + j];
    for (size_t i = j + 1; i < k; ++i) {
      double v = 0;
      for (size_t l = j; l < i; ++l) v = v + S[i * k + l] * W[l * k + j];
      W[i * k + j] = -v / S[i * k + i];
    }
  }
  std::vector<double> inv(k * k);
  for (size_t i = 0; i < k; ++i)
    for (size_t j = i; j < k; ++j) {
      double v = 0;
      for (size_t l = j; l < k; ++l) v = v + W[l * k + i] * W[l * k + j];
      inv[i * k + j] = v;
      inv[j * k + i] = v;
    }
  return inv;
}

// The generalized least squares fit of the identified columns of a set: the
// columns, the inverse of their cross products, the coefficients and the
// residual sum of squares.
struct Fit {
  std::vector<size_t> set;
  std::vector<double> inv, b;
  double rss = 0;
};

Fit gls_fit(const Cross& C, const std::vector<size_t>& set) {
  Fit f;
  f.set = identified_subset(C, set);
  const size_t k = f.set.size();
  f.rss = C.yy();
  if (k == 0) return f;
  std::vector<double> S(k * k);
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < k; ++j) S[i * k + j] = C.xx(f.set[i], f.set[j]);
  f.inv = spd_inverse(std::move(S), k);
  f.b.assign(k, 0.0);
  for (size_t i = 0; i < k; ++i) {
    double v = 0;
    for (size_t j = 0; j < k; ++j) v = v + f.inv[i * k + j] * C.xy(f.set[j]);
    f.b[i] = v;
  }
  double explained = 0;
  for (size_t i = 0; i < k; ++i) explained = explained + C.xy(f.set[i]) * f.b[i];
  f.rss = C.yy() - explained;
  return f;
}

bool contains(const std::vector<size_t>& v, size_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The first smallest of the values, NaN never; npos when there is none.
size_t first_minimum(const std::vector<double>& v) {
  size_t best = static_cast<size_t>(-1);
  for (size_t i = 0; i < v.size(); ++i)
    if (!std::isnan(v[i]) && (best == static_cast<size_t>(-1) || v[i] < v[best])) best = i;
  return best;
}

// The residual sums of squares of `fit` with each column of `free` added,
// all at once by the update of a partitioned inverse: a column adds
// (c_ky - C_kS b)^2 / d_k with d_k = C_kk - C_kS inv C_Sk, its cross
// product left over by the columns already in; one whose d_k is not above
// kRepeats C_kk repeats them and changes nothing. The search tries every
// free pulse at every step, and a solve each would cost the cube of the
// set's size each.
std::vector<double> rss_with_each(const Cross& C, const Fit& fit, const std::vector<size_t>& free) {
  const size_t k = fit.set.size();
  std::vector<double> out(free.size()), g(k), gi(k);
  for (size_t f = 0; f < free.size(); ++f) {
    const size_t col = free[f];
    double ck = C.xy(col), dk = C.xx(col, col);
    if (k > 0) {
      for (size_t i = 0; i < k; ++i) g[i] = C.xx(col, fit.set[i]);
      double gb = 0;
      for (size_t i = 0; i < k; ++i) gb = gb + g[i] * fit.b[i];
      ck = ck - gb;
      double q = 0;
      for (size_t j = 0; j < k; ++j) {
        double v = 0;
        for (size_t i = 0; i < k; ++i) v = v + g[i] * fit.inv[i * k + j];
        q = q + v * g[j];
      }
      dk = dk - q;
    }
    const double gain = dk > kRepeats * C.xx(col, col) ? ck * ck / dk : 0.0;
    out[f] = fit.rss - gain;
  }
  return out;
}

// The residual sums of squares of `fit` with each column of `mine` taken
// out: b_k^2 / inv_kk more for a column in the fit, nothing for one it left
// out as repeating others.
std::vector<double> rss_without_each(const Fit& fit, const std::vector<size_t>& mine) {
  const size_t k = fit.set.size();
  std::vector<double> out(mine.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    double loss = 0;
    for (size_t a = 0; a < k; ++a)
      if (fit.set[a] == mine[i]) loss = fit.b[a] * fit.b[a] / fit.inv[a * k + a];
    out[i] = fit.rss + loss;
  }
  return out;
}

// The pair of neighbouring pulses (consecutive columns among `free`, which
// are consecutive observed positions of a cluster's span) whose joint
// addition to `set` lowers the residual sum of squares most, the first of
// equal ones; `found` false when `free` holds no such pair.
struct Pair {
  bool found = false;
  size_t first = 0, second = 0, tried = 0;
  double rss = 0;
};

Pair best_pulse_pair(const Cross& C, const std::vector<size_t>& set, std::vector<size_t> free) {
  std::sort(free.begin(), free.end());
  Pair best;
  std::vector<size_t> trial = set;
  trial.resize(set.size() + 2);
  for (size_t i = 0; i + 1 < free.size(); ++i) {
    if (free[i + 1] != free[i] + 1) continue;
    trial[set.size()] = free[i];
    trial[set.size() + 1] = free[i + 1];
    const double rss = gls_fit(C, trial).rss;
    ++best.tried;
    if (std::isnan(rss)) continue;
    if (!best.found || rss < best.rss) {
      best.found = true;
      best.first = free[i];
      best.second = free[i + 1];
      best.rss = rss;
    }
  }
  return best;
}

struct Choice {
  std::vector<size_t> set;  // the columns given, then the pulses in order of entry
  double score = 0;
};

// Pulses (the columns `pulses`) added to the columns `set` and taken out
// again, one at a time, while that lowers the score, the residual sum of
// squares plus `penalty` per column: each must earn its penalty. Forward
// steps alone would keep a pulse that stood in for others before they came
// (a pair of outliers whose return jump one pulse absorbs first), so each
// addition is followed by the removals that pay. When no single pulse
// pays, the best neighbouring pair is tried as one step at two penalties.
// The bound on the steps only guards against a cycle, which a strictly
// falling score cannot make.
Choice stepwise_pulses(const Cross& C, std::vector<size_t> set, const std::vector<size_t>& pulses,
                       double penalty, kelvo::PollBudget& budget) {
  const std::vector<size_t> fixed = set;
  Fit fit = gls_fit(C, set);
  double score = fit.rss + penalty * static_cast<double>(set.size());
  std::vector<size_t> free, mine;
  for (size_t step = 0; step < 4 * pulses.size() + 4; ++step) {
    free.clear();
    for (size_t p : pulses)
      if (!contains(set, p)) free.push_back(p);
    if (free.empty()) break;
    const std::vector<double> gain = rss_with_each(C, fit, free);
    size_t j = first_minimum(gain);
    if (j == static_cast<size_t>(-1)) break;
    if (gain[j] + penalty * static_cast<double>(set.size() + 1) < score) {
      set.push_back(free[j]);
    } else {
      // a pair of outliers masks itself: each pulse alone is measured
      // against an interpolation that leans on the other's displaced value
      // (under an AR(1) of 0.5 a pair of 5 shows as 3 each), so neither
      // earns its penalty while the two together earn both
      const Pair pair = best_pulse_pair(C, set, free);
      budget.charge(pair.tried * (set.size() + 2) * (set.size() + 2) * (set.size() + 2));
      if (!pair.found ||
          !(pair.rss + penalty * static_cast<double>(set.size() + 2) < score))
        break;
      set.push_back(pair.first);
      set.push_back(pair.second);
    }
    fit = gls_fit(C, set);
    score = fit.rss + penalty * static_cast<double>(set.size());
    budget.charge(set.size() * set.size() * (free.size() + set.size()));
    for (;;) {
      mine.clear();
      for (size_t s : set)
        if (!contains(fixed, s)) mine.push_back(s);
      if (mine.size() < 2) break;
      const std::vector<double> loss = rss_without_each(fit, mine);
      j = first_minimum(loss);
      if (j == static_cast<size_t>(-1) ||
          !(loss[j] + penalty * static_cast<double>(set.size() - 1) < score))
        break;
      set.erase(std::find(set.begin(), set.end(), mine[j]));
      fit = gls_fit(C, set);
      score = fit.rss + penalty * static_cast<double>(set.size());
    }
  }
  Choice out;
  out.set = std::move(set);
  out.score = score;
  return out;
}

// ---------------------------------------------------------------------------
// One cluster

// The displacement of an event of unit size at window position T (1-based)
// over positions 1..m.
double pattern_at(EventType type, Pos T, Pos t, double delta) {
  const Pos lag = t - T;
  switch (type) {
    case EventType::pulse: return lag == 0 ? 1.0 : 0.0;
    case EventType::step: return lag >= 0 ? 1.0 : 0.0;
    case EventType::decay:
      if (lag < 0) return 0.0;
      if (lag == 0) return 1.0;
      return lag == 2 ? delta * delta : std::pow(delta, static_cast<double>(lag));
  }
  return 0.0;
}

struct Event {
  Pos index = 0;
  EventType type = EventType::step;
  double effect = kNaN, se = kNaN, t = kNaN;
};

struct Explanation {
  std::vector<Pos> pulses;  // the positions set aside
  bool has_event = false;
  Event event;
};

// The best explanation of a cluster: pulses at the positions `span` (the
// cluster and the value after it) chosen one at a time while each lowers
// the score (additive outliers), or a step or decaying step at one of
// `starts` with pulses chosen alike; the positions `missing` missing. Each
// event costs cutoff^2 sigma2 of residual sum of squares, so that an event
// enters exactly when its t statistic exceeds the cutoff (Chen and Liu,
// 1993), and explanations with as many events compare by their fit.
Explanation explain_cluster(const double* y, Pos n, const Polynomials& model,
                            const std::vector<Pos>& span, const std::vector<Pos>& starts,
                            const std::vector<Pos>& missing, std::vector<EventType> types,
                            const Settings& ctl, const kelvo::Poll& poll,
                            kelvo::PollBudget& budget) {
  Explanation out;
  if (span.empty()) return out;
  const Pos a = std::max<Pos>(1, span.front() - ctl.window);
  const Pos b = std::min<Pos>(n, span.back() + ctl.window);
  const size_t m = static_cast<size_t>(b - a + 1);
  std::vector<double> yw(y + (a - 1), y + b);
  for (Pos t : missing)
    if (t >= a && t <= b) yw[static_cast<size_t>(t - a)] = kNaN;
  if (starts.empty()) types.clear();

  // the columns: each type at each start, then a pulse at each of the span
  std::vector<EventType> col_type;
  std::vector<Pos> col_at;
  for (EventType ty : types)
    for (Pos s : starts) {
      col_type.push_back(ty);
      col_at.push_back(s);
    }
  const size_t nstep = col_type.size();
  for (Pos s : span) {
    col_type.push_back(EventType::pulse);
    col_at.push_back(s);
  }
  const size_t k = col_type.size();
  std::unique_ptr<double[]> X = kelvo::doubles(m * k);
  for (size_t c = 0; c < k; ++c)
    for (size_t t = 0; t < m; ++t)
      X[c * m + t] = pattern_at(col_type[c], col_at[c] - a + 1, static_cast<Pos>(t) + 1, ctl.tc_delta);

  Cross C;
  C.rows = k + 1;
  C.c.assign(C.rows * C.rows, 0.0);
  kelvo::gls_cross_products(yw.data(), m, X.get(), k, model.phi, model.p, model.theta, model.q,
                            model.delta, model.nd, nullptr, 0, ctl.steady_tol, C.c.data(), nullptr,
                            poll);
  budget.charge(m * (k + 1) * (k + 8));

  const double penalty = (ctl.cutoff * ctl.cutoff) * model.sigma2;
  std::vector<size_t> pulses(span.size());
  for (size_t i = 0; i < span.size(); ++i) pulses[i] = nstep + i;

  Choice best = stepwise_pulses(C, {}, pulses, penalty, budget);
  size_t best_i = static_cast<size_t>(-1);
  std::vector<Choice> steps(nstep);
  for (size_t i = 0; i < nstep; ++i) {
    Choice h = stepwise_pulses(C, {i}, pulses, penalty, budget);
    if (col_type[i] == EventType::decay) {
      // a temporary change pays for two events: its decaying shape imitates
      // a pair or a patch of additive outliers (the commoner event) to within
      // about one event's penalty, and it must explain more than they would
      h.score = h.score + penalty;
      // and one that needs additive outliers after its start within the
      // cluster to fit is a patch of outliers: each such pulse pays once more
      double inside = 0;
      for (size_t c : h.set)
        if (c >= nstep && col_at[c] > col_at[i]) inside = inside + 1;
      h.score = h.score + penalty * inside;
    }
    steps[i] = std::move(h);
  }
  // An explanation replaces an earlier one only when it scores lower by more
  // than rounding: some are the same fit in other columns (a step at T with
  // a pulse at T spans what a step at T + 1 with that pulse does), and their
  // scores then tie but for the last bits, which no decision may rest on.
  for (size_t i = 0; i < nstep; ++i)
    if (steps[i].score < best.score - kTie * std::fabs(best.score)) {
      best = steps[i];
      best_i = i;
    }
  // A level shift and a temporary change at one time differ by the change's
  // decay, which must earn its keep in a differenced model: its level
  // wanders anyway, and a decay that the series' own wandering could make
  // does not make a temporary change. So there a temporary change gives way
  // to the level shift at its time unless it fits better by one event's
  // penalty.
  const bool both = std::find(types.begin(), types.end(), EventType::step) != types.end() &&
                    std::find(types.begin(), types.end(), EventType::decay) != types.end();
  if (best_i != static_cast<size_t>(-1) && ctl.differenced && both &&
      col_type[best_i] == EventType::decay) {
    for (size_t j = 0; j < nstep; ++j)
      if (col_type[j] == EventType::step && col_at[j] == col_at[best_i]) {
        if (steps[j].score - best.score < penalty) {
          best = steps[j];
          best_i = j;
        }
        break;
      }
  }

  const std::vector<size_t> set = identified_subset(C, best.set);
  for (size_t c : set)
    if (c >= nstep) out.pulses.push_back(col_at[c]);
  if (best_i == static_cast<size_t>(-1) || !contains(set, best_i)) return out;
  // the winning step's effect, standard error and t statistic, jointly with
  // the pulses kept
  const size_t ks = set.size();
  std::vector<double> S(ks * ks);
  for (size_t i = 0; i < ks; ++i)
    for (size_t j = 0; j < ks; ++j) S[i * ks + j] = C.xx(set[i], set[j]);
  const std::vector<double> V = spd_inverse(std::move(S), ks);
  const size_t j = static_cast<size_t>(std::find(set.begin(), set.end(), best_i) - set.begin());
  double coef = 0;
  for (size_t l = 0; l < ks; ++l) coef = coef + V[j * ks + l] * C.xy(set[l]);
  out.has_event = true;
  out.event.index = col_at[best_i];
  out.event.type = col_type[best_i];
  out.event.effect = coef;
  out.event.se = std::sqrt(model.sigma2 * V[j * ks + j]);
  out.event.t = coef / out.event.se;
  return out;
}

// ---------------------------------------------------------------------------
// A round: every cluster

// The candidates (ascending) in clusters, candidates at most two apart, and
// clusters longer than kLongestCluster cut into runs of that many.
std::vector<std::vector<Pos>> clusters_of(const std::vector<Pos>& candidates) {
  std::vector<std::vector<Pos>> out;
  std::vector<Pos> cl;
  auto close = [&] {
    for (size_t i = 0; i < cl.size(); i += kLongestCluster)
      out.emplace_back(cl.begin() + static_cast<std::ptrdiff_t>(i),
                       cl.begin() + static_cast<std::ptrdiff_t>(std::min(cl.size(), i + kLongestCluster)));
    cl.clear();
  };
  for (Pos c : candidates) {
    if (!cl.empty() && c - cl.back() > 2) close();
    cl.push_back(c);
  }
  if (!cl.empty()) close();
  return out;
}

struct Round {
  std::vector<Pos> aside;     // ascending, distinct
  std::vector<Event> events;  // in the clusters' order
  std::vector<Explanation> clusters;  // each cluster's, in their order
  size_t reused = 0;          // clusters whose explanation came from the memo
};

// What one cluster's test reads besides the model and the settings: the
// positions its pulses may take (span), the times a level shift or
// temporary change may start (starts), the types it may try, and the
// positions of its window taken as missing (elsewhere).
struct ClusterTest {
  std::vector<Pos> span, starts, elsewhere;
  std::vector<EventType> types;
};

// Every cluster's test in a round. A level shift needs ls.min observed
// values before and after it outside the cluster (before it a level shift
// is the mean, or the first values of a differenced series), and no new
// event goes where one is already (`taken_events`); each cluster's window
// has the values of the other clusters (and the end values set aside)
// missing.
std::vector<ClusterTest> cluster_tests(Pos n, const int* observed,
                                       const std::vector<Pos>& candidates,
                                       const std::vector<Pos>& end_aside,
                                       const std::vector<Pos>& taken_events,
                                       const Settings& ctl) {
  const std::vector<std::vector<Pos>> clusters = clusters_of(candidates);
  std::vector<ClusterTest> tests(clusters.size());
  if (clusters.empty()) return tests;
  // observed values, not candidates and not before the first usable one,
  // from t on (after) and before t (before), 1-based
  std::vector<char> ok(static_cast<size_t>(n) + 2, 0);
  for (Pos t = 1; t <= n; ++t) ok[static_cast<size_t>(t)] = observed[t - 1] != 0 && t >= ctl.first;
  for (Pos c : candidates) ok[static_cast<size_t>(c)] = 0;
  std::vector<double> after(static_cast<size_t>(n) + 2, 0.0), before(static_cast<size_t>(n) + 2, 0.0);
  for (Pos t = n; t >= 1; --t)
    after[static_cast<size_t>(t)] = after[static_cast<size_t>(t + 1)] + ok[static_cast<size_t>(t)];
  for (Pos t = 2; t <= n; ++t)
    before[static_cast<size_t>(t)] = before[static_cast<size_t>(t - 1)] + ok[static_cast<size_t>(t - 1)];
  // the positions each cluster's pulses may take: its own, and the value
  // after it (the second of a pair, which the filter lets half through; the
  // value before a cluster has no such excuse, and a pulse there would stand
  // in for the start of a level shift of an integrated series, taking the
  // jump's first step away)
  std::vector<Pos> taken(end_aside);
  for (size_t i = 0; i < clusters.size(); ++i) {
    std::vector<Pos>& span = tests[i].span;
    for (Pos t = clusters[i].front(); t <= clusters[i].back() + 1; ++t)
      if (t >= ctl.first && t <= n && observed[t - 1] != 0) span.push_back(t);
    taken.insert(taken.end(), span.begin(), span.end());
  }
  // every position another cluster may explain, and the end values set
  // aside: each cluster's test takes those in its window as missing
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  // searched, not scanned, for each cluster: a long series has thousands
  // of clusters and as many positions taken
  std::vector<Pos> events_sorted(taken_events);
  std::sort(events_sorted.begin(), events_sorted.end());
  for (size_t i = 0; i < clusters.size(); ++i) {
    const std::vector<Pos>& cl = clusters[i];
    ClusterTest& test = tests[i];
    const Pos last = cl.back();
    test.types = ctl.types;
    if (last >= n || after[static_cast<size_t>(last + 1)] < ctl.ls_min ||
        before[static_cast<size_t>(cl.front())] < ctl.ls_min)
      test.types.erase(std::remove(test.types.begin(), test.types.end(), EventType::step),
                       test.types.end());
    for (Pos c : cl)
      if (!std::binary_search(events_sorted.begin(), events_sorted.end(), c))
        test.starts.push_back(c);
    for (auto it = std::lower_bound(taken.begin(), taken.end(), cl.front() - ctl.window - 1);
         it != taken.end() && *it <= last + ctl.window + 1; ++it)
      if (!std::binary_search(test.span.begin(), test.span.end(), *it))
        test.elsewhere.push_back(*it);
  }
  return tests;
}

// A round's cluster tests and their explanations, kept from one round to
// the next of the same outlier model (the same model, settings and
// observed values): y the series the round tested.
struct Memo {
  const double* y = nullptr;
  std::vector<ClusterTest> tests;
  std::vector<Explanation> results;
  // the tests with a span, by its first position (the first positions of a
  // round's spans never decrease)
  std::vector<Pos> fronts;
  std::vector<size_t> at;
  void index() {
    fronts.clear();
    at.clear();
    for (size_t i = 0; i < tests.size(); ++i)
      if (!tests[i].span.empty()) {
        fronts.push_back(tests[i].span.front());
        at.push_back(i);
      }
  }
};

bool contains_pos(const std::vector<Pos>& v, Pos x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The window of a test as explain_cluster() reads it, its missing values NaN.
std::vector<double> test_window(const double* y, Pos n, const ClusterTest& test, Pos window) {
  const Pos a = std::max<Pos>(1, test.span.front() - window);
  const Pos b = std::min<Pos>(n, test.span.back() + window);
  std::vector<double> yw(y + (a - 1), y + b);
  for (Pos t : test.elsewhere)
    if (t >= a && t <= b) yw[static_cast<size_t>(t - a)] = kNaN;
  return yw;
}

// The explanation a memo holds for `test`, when it tested the same span,
// starts and types on the same window to the bit (a test is a function of
// those alone, under the model and settings the memo shares), or NULL.
// Across rounds most clusters far from the changes of the events and of
// the values set aside read exactly what they read before.
const Explanation* remembered(const Memo* memo, const double* y, Pos n, const ClusterTest& test,
                              Pos window) {
  if (memo == nullptr || test.span.empty()) return nullptr;
  auto it = std::lower_bound(memo->fronts.begin(), memo->fronts.end(), test.span.front());
  if (it == memo->fronts.end() || *it != test.span.front()) return nullptr;
  const size_t i = memo->at[static_cast<size_t>(it - memo->fronts.begin())];
  const ClusterTest& old = memo->tests[i];
  if (old.span != test.span || old.starts != test.starts || old.types != test.types)
    return nullptr;
  const std::vector<double> now = test_window(y, n, test, window);
  const std::vector<double> then = test_window(memo->y, n, old, window);
  if (now.size() != then.size() ||
      std::memcmp(now.data(), then.data(), now.size() * sizeof(double)) != 0)
    return nullptr;
  // (a memo's explanation stays within its test, as one made here does:
  // the results' room is counted by the spans)
  const Explanation& known = memo->results[i];
  if (known.pulses.size() > test.span.size()) return nullptr;
  for (Pos t : known.pulses)
    if (!std::binary_search(test.span.begin(), test.span.end(), t)) return nullptr;
  if (known.has_event && !contains_pos(test.starts, known.event.index)) return nullptr;
  return &known;
}

// The candidates explained, cluster by cluster, each on the window around it
// with its own values and their neighbours observed and those of the other
// clusters (and the end values set aside) missing: the additive outliers it
// holds and, when one explains it better, a level shift or a temporary
// change. A cluster whose test the memo (the round before) made on the
// same inputs takes that explanation.
Round explain_candidates(const double* y, Pos n, const int* observed, const Polynomials& model,
                         const std::vector<Pos>& candidates, const std::vector<Pos>& end_aside,
                         const std::vector<Pos>& taken_events, const Settings& ctl,
                         const Memo* memo, const kelvo::Poll& poll) {
  Round out;
  if (candidates.empty()) return out;
  kelvo::PollBudget budget(poll);
  const std::vector<ClusterTest> tests =
      cluster_tests(n, observed, candidates, end_aside, taken_events, ctl);
  out.clusters.reserve(tests.size());
  for (const ClusterTest& test : tests) {
    const Explanation* known = remembered(memo, y, n, test, ctl.window);
    if (known != nullptr) {
      out.clusters.push_back(*known);
      ++out.reused;
    } else {
      out.clusters.push_back(explain_cluster(y, n, model, test.span, test.starts,
                                             test.elsewhere, test.types, ctl, poll, budget));
    }
    const Explanation& best = out.clusters.back();
    out.aside.insert(out.aside.end(), best.pulses.begin(), best.pulses.end());
    if (best.has_event) out.events.push_back(best.event);
    poll();
  }
  std::sort(out.aside.begin(), out.aside.end());
  out.aside.erase(std::unique(out.aside.begin(), out.aside.end()), out.aside.end());
  return out;
}

// ---------------------------------------------------------------------------
// Groups of events weighed again

// The other half of the events' second look (merge_events() in R, which
// builds the cross products of a group's window): the residual sum of
// squares of the current explanation, the columns `now`, and the best
// pulses over the group's span chosen as a cluster's are, with their score.
struct GroupScores {
  double rss_now = 0;
  Choice pulses;
};

GroupScores weigh_group(const Cross& C, const std::vector<size_t>& now,
                        const std::vector<size_t>& pulses, double penalty,
                        const kelvo::Poll& poll) {
  kelvo::PollBudget budget(poll);
  GroupScores out;
  out.rss_now = gls_fit(C, now).rss;
  out.pulses = stepwise_pulses(C, {}, pulses, penalty, budget);
  return out;
}

}  // namespace

// ===========================================================================
// R side

#define KELVO_ADAPTERS
#include "../kelvo.h"

namespace {

// Positions 1..n of an integer vector, ascending when `sorted`, or an R
// error naming it.
const int* positions(SEXP x, Pos n, bool sorted, const char* where, const char* what,
                     size_t* length) {
  if (TYPEOF(x) != INTSXP) Rf_error("%s: '%s' must be an integer vector", where, what);
  const size_t len = static_cast<size_t>(Rf_xlength(x));
  const int* v = INTEGER(x);
  for (size_t i = 0; i < len; ++i) {
    if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > n)
      Rf_error("%s: '%s' must hold positions in 1..%.0f", where, what, static_cast<double>(n));
    if (sorted && i > 0 && v[i] <= v[i - 1])
      Rf_error("%s: '%s' must be strictly increasing", where, what);
  }
  *length = len;
  return v;
}

// Whether two vectors hold the same values to the bit (of the same type and
// length; logical, integer or double).
bool same_bits(SEXP a, SEXP b) {
  if (TYPEOF(a) != TYPEOF(b) || Rf_xlength(a) != Rf_xlength(b)) return false;
  const size_t len = static_cast<size_t>(Rf_xlength(a));
  switch (TYPEOF(a)) {
    case LGLSXP: return len == 0 || std::memcmp(LOGICAL(a), LOGICAL(b), len * sizeof(int)) == 0;
    case INTSXP: return len == 0 || std::memcmp(INTEGER(a), INTEGER(b), len * sizeof(int)) == 0;
    case REALSXP: return len == 0 || std::memcmp(REAL(a), REAL(b), len * sizeof(double)) == 0;
    default: return false;
  }
}

const double* doubles_of(SEXP x, const char* where, const char* what, size_t* length) {
  if (TYPEOF(x) != REALSXP) Rf_error("%s: '%s' must be a double vector", where, what);
  *length = static_cast<size_t>(Rf_xlength(x));
  const double* v = REAL(x);
  for (size_t i = 0; i < *length; ++i)
    if (!std::isfinite(v[i])) Rf_error("%s: '%s' must be finite", where, what);
  return v;
}

}  // namespace

// outlier_clusters(y, candidates, end_aside, events, observed, types,
// settings, phi, theta, delta, sigma2, memo): one round of the outlier
// model's cluster tests. y is the series less its regression part and events
// (NaN missing); candidates (ascending) and end_aside are positions; events
// the positions of the events already found; observed a logical vector;
// types the codes of the step types to try (1 LS, 2 TC) in their order;
// settings c(window, ls.min, tc.delta, cutoff, first, differenced,
// steady_tol); memo NULL or the `memo` of an earlier round. Returns
// list(aside, index, type, effect, se, t, memo, reused): the positions set
// aside (ascending), the new events, type coded as in `types`, this round's
// memo and the number of clusters whose explanation the memo gave. A memo
// is list(y, candidates, end_aside, events, npulses, pulses, type, index,
// stats, observed, types, settings, phi, theta, delta, sigma2): the round's
// inputs, and per cluster its pulses (their count, then all of them in the
// clusters' order), its event's type code (0 for none), time and effect,
// standard error and t statistic (three a cluster). A memo made under
// another model, settings or observed values is not used.
extern "C" SEXP kelvo_outlier_clusters(SEXP y, SEXP candidates, SEXP end_aside, SEXP events,
                                       SEXP observed, SEXP types, SEXP settings, SEXP phi,
                                       SEXP theta, SEXP delta, SEXP sigma2, SEXP memo) {
  const char* where = "outlier_clusters";
  if (TYPEOF(y) != REALSXP) Rf_error("%s: 'y' must be a double vector", where);
  const R_xlen_t n_long = Rf_xlength(y);
  if (n_long > INT_MAX) Rf_error("%s: 'y' is longer than 2^31 - 1", where);
  const Pos n = static_cast<Pos>(n_long);
  const double* yv = REAL(y);
  size_t ncand = 0, nend = 0, nev = 0, ntypes = 0, nset = 0, p = 0, q = 0, nd = 0, ns2 = 0;
  const int* cand = positions(candidates, n, true, where, "candidates", &ncand);
  const int* endv = positions(end_aside, n, false, where, "end_aside", &nend);
  const int* evv = positions(events, n, false, where, "events", &nev);
  if (TYPEOF(observed) != LGLSXP || Rf_xlength(observed) != n_long)
    Rf_error("%s: 'observed' must be a logical vector as long as 'y'", where);
  const int* obs = LOGICAL(observed);
  if (TYPEOF(types) != INTSXP) Rf_error("%s: 'types' must be an integer vector", where);
  ntypes = static_cast<size_t>(Rf_xlength(types));
  const int* tv = INTEGER(types);
  for (size_t i = 0; i < ntypes; ++i)
    if (tv[i] != 1 && tv[i] != 2) Rf_error("%s: 'types' must hold 1 (LS) or 2 (TC)", where);
  const double* sv = doubles_of(settings, where, "settings", &nset);
  if (nset != 7) Rf_error("%s: 'settings' must hold 7 values", where);
  if (!(sv[0] >= 0 && sv[0] <= static_cast<double>(n)) || !(sv[2] > 0 && sv[2] < 1) ||
      !(sv[3] > 0) || !(sv[4] >= 1))
    Rf_error("%s: 'settings' out of range", where);
  const double* ph = doubles_of(phi, where, "phi", &p);
  const double* th = doubles_of(theta, where, "theta", &q);
  const double* de = doubles_of(delta, where, "delta", &nd);
  const double* s2 = doubles_of(sigma2, where, "sigma2", &ns2);
  if (ns2 != 1 || !(s2[0] > 0)) Rf_error("%s: 'sigma2' must be one positive number", where);

  // the memo's parts, checked for their types and positions here and for
  // their agreement with the round they record inside
  bool has_memo = memo != R_NilValue;
  const double* m_y = nullptr;
  const int *m_cand = nullptr, *m_end = nullptr, *m_ev = nullptr, *m_np = nullptr,
            *m_pul = nullptr, *m_type = nullptr, *m_index = nullptr;
  const double* m_stats = nullptr;
  size_t m_ncand = 0, m_nend = 0, m_nev = 0, m_nclusters = 0, m_npul = 0;
  if (has_memo) {
    if (TYPEOF(memo) != VECSXP || Rf_xlength(memo) != 16)
      Rf_error("%s: 'memo' must be NULL or a list of 16", where);
    SEXP my = VECTOR_ELT(memo, 0);
    if (TYPEOF(my) != REALSXP || Rf_xlength(my) != n_long)
      Rf_error("%s: 'memo$y' must be a double vector as long as 'y'", where);
    m_y = REAL(my);
    m_cand = positions(VECTOR_ELT(memo, 1), n, true, where, "memo$candidates", &m_ncand);
    m_end = positions(VECTOR_ELT(memo, 2), n, false, where, "memo$end_aside", &m_nend);
    m_ev = positions(VECTOR_ELT(memo, 3), n, false, where, "memo$events", &m_nev);
    SEXP np = VECTOR_ELT(memo, 4), ty = VECTOR_ELT(memo, 6), ix = VECTOR_ELT(memo, 7);
    if (TYPEOF(np) != INTSXP || TYPEOF(ty) != INTSXP || TYPEOF(ix) != INTSXP ||
        Rf_xlength(ty) != Rf_xlength(np) || Rf_xlength(ix) != Rf_xlength(np))
      Rf_error("%s: 'memo' must hold one count, type and time per cluster", where);
    m_nclusters = static_cast<size_t>(Rf_xlength(np));
    m_np = INTEGER(np);
    m_type = INTEGER(ty);
    m_index = INTEGER(ix);
    for (size_t i = 0; i < m_nclusters; ++i) {
      if (m_np[i] == NA_INTEGER || m_np[i] < 0 || m_type[i] < 0 || m_type[i] > 2 ||
          (m_type[i] > 0 && (m_index[i] < 1 || m_index[i] > n)))
        Rf_error("%s: 'memo' holds a count, type or time out of range", where);
      m_npul += static_cast<size_t>(m_np[i]);
    }
    size_t len = 0;
    m_pul = positions(VECTOR_ELT(memo, 5), n, false, where, "memo$pulses", &len);
    if (len != m_npul) Rf_error("%s: 'memo$pulses' must hold the clusters' pulses", where);
    SEXP st = VECTOR_ELT(memo, 8);
    if (TYPEOF(st) != REALSXP || static_cast<size_t>(Rf_xlength(st)) != 3 * m_nclusters)
      Rf_error("%s: 'memo$stats' must hold three values a cluster", where);
    m_stats = REAL(st);
    // the memo's tests are this round's only under the same model, settings
    // and observed values, to the bit
    has_memo = same_bits(VECTOR_ELT(memo, 9), observed) && same_bits(VECTOR_ELT(memo, 10), types) &&
               same_bits(VECTOR_ELT(memo, 11), settings) && same_bits(VECTOR_ELT(memo, 12), phi) &&
               same_bits(VECTOR_ELT(memo, 13), theta) && same_bits(VECTOR_ELT(memo, 14), delta) &&
               same_bits(VECTOR_ELT(memo, 15), sigma2);
  }

  // the results can be no longer than these: a pulse per span position (a
  // cluster's candidates and one more), an event per cluster
  SEXP r_aside = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(2 * ncand)));
  SEXP r_index = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(ncand)));
  SEXP r_type = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(ncand)));
  SEXP r_num = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(3 * ncand)));
  SEXP c_np = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(ncand)));
  SEXP c_pul = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(2 * ncand)));
  SEXP c_type = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(ncand)));
  SEXP c_index = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(ncand)));
  SEXP c_stats = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(3 * ncand)));
  int* av = INTEGER(r_aside);
  int* iv = INTEGER(r_index);
  int* typ = INTEGER(r_type);
  double* num = REAL(r_num);
  size_t n_aside = 0, n_events = 0, n_clusters = 0, n_pulses = 0, reused = 0;
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    Polynomials model;
    model.phi = ph;
    model.p = p;
    model.theta = th;
    model.q = q;
    model.delta = de;
    model.nd = nd;
    model.sigma2 = s2[0];
    Settings ctl;
    for (size_t i = 0; i < ntypes; ++i)
      ctl.types.push_back(tv[i] == 1 ? EventType::step : EventType::decay);
    ctl.window = static_cast<Pos>(sv[0]);
    ctl.ls_min = sv[1];
    ctl.tc_delta = sv[2];
    ctl.cutoff = sv[3];
    ctl.first = static_cast<Pos>(std::min(sv[4], static_cast<double>(n) + 1));
    ctl.differenced = sv[5] != 0;
    ctl.steady_tol = sv[6];
    Memo old;
    if (has_memo) {
      old.y = m_y;
      old.tests = cluster_tests(n, obs, std::vector<Pos>(m_cand, m_cand + m_ncand),
                                std::vector<Pos>(m_end, m_end + m_nend),
                                std::vector<Pos>(m_ev, m_ev + m_nev), ctl);
      if (old.tests.size() != m_nclusters)
        throw kelvo::make_error("%s: 'memo' does not hold its round's clusters", where);
      size_t at = 0;
      for (size_t i = 0; i < m_nclusters; ++i) {
        Explanation e;
        e.pulses.assign(m_pul + at, m_pul + at + m_np[i]);
        at += static_cast<size_t>(m_np[i]);
        e.has_event = m_type[i] != 0;
        if (e.has_event) {
          e.event.index = m_index[i];
          e.event.type = m_type[i] == 1 ? EventType::step : EventType::decay;
          e.event.effect = m_stats[3 * i];
          e.event.se = m_stats[3 * i + 1];
          e.event.t = m_stats[3 * i + 2];
        }
        old.results.push_back(std::move(e));
      }
      old.index();
    }
    const std::vector<Pos> cv(cand, cand + ncand), ev(endv, endv + nend), tk(evv, evv + nev);
    const Round r = explain_candidates(yv, n, obs, model, cv, ev, tk, ctl,
                                       has_memo ? &old : nullptr, poll);
    n_aside = r.aside.size();
    n_events = r.events.size();
    reused = r.reused;
    for (size_t i = 0; i < n_aside; ++i) av[i] = static_cast<int>(r.aside[i]);
    for (size_t i = 0; i < n_events; ++i) {
      iv[i] = static_cast<int>(r.events[i].index);
      typ[i] = static_cast<int>(r.events[i].type);
      num[i] = r.events[i].effect;
      num[ncand + i] = r.events[i].se;
      num[2 * ncand + i] = r.events[i].t;
    }
    n_clusters = r.clusters.size();
    int* np = INTEGER(c_np);
    int* pul = INTEGER(c_pul);
    int* ct = INTEGER(c_type);
    int* ci = INTEGER(c_index);
    double* cs = REAL(c_stats);
    for (size_t i = 0; i < n_clusters; ++i) {
      const Explanation& e = r.clusters[i];
      np[i] = static_cast<int>(e.pulses.size());
      for (Pos t : e.pulses) pul[n_pulses++] = static_cast<int>(t);
      ct[i] = e.has_event ? static_cast<int>(e.event.type) : 0;
      ci[i] = e.has_event ? static_cast<int>(e.event.index) : 0;
      cs[3 * i] = e.event.effect;
      cs[3 * i + 1] = e.event.se;
      cs[3 * i + 2] = e.event.t;
    }
  });
  const char* names[] = {"aside", "index", "type", "effect", "se", "t", "memo", "reused"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 8));
  SEXP rnames = PROTECT(Rf_allocVector(STRSXP, 8));
  for (int i = 0; i < 8; ++i) SET_STRING_ELT(rnames, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(result, 0, Rf_lengthgets(r_aside, static_cast<R_len_t>(n_aside)));
  SET_VECTOR_ELT(result, 1, Rf_lengthgets(r_index, static_cast<R_len_t>(n_events)));
  SET_VECTOR_ELT(result, 2, Rf_lengthgets(r_type, static_cast<R_len_t>(n_events)));
  for (int j = 0; j < 3; ++j) {
    SEXP col = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n_events));
    SET_VECTOR_ELT(result, 3 + j, col);
    for (size_t i = 0; i < n_events; ++i) REAL(col)[i] = num[static_cast<size_t>(j) * ncand + i];
  }
  SEXP m = Rf_allocVector(VECSXP, 16);
  SET_VECTOR_ELT(result, 6, m);
  SET_VECTOR_ELT(m, 0, y);
  SET_VECTOR_ELT(m, 1, candidates);
  SET_VECTOR_ELT(m, 2, end_aside);
  SET_VECTOR_ELT(m, 3, events);
  SET_VECTOR_ELT(m, 4, Rf_lengthgets(c_np, static_cast<R_len_t>(n_clusters)));
  SET_VECTOR_ELT(m, 5, Rf_lengthgets(c_pul, static_cast<R_len_t>(n_pulses)));
  SET_VECTOR_ELT(m, 6, Rf_lengthgets(c_type, static_cast<R_len_t>(n_clusters)));
  SET_VECTOR_ELT(m, 7, Rf_lengthgets(c_index, static_cast<R_len_t>(n_clusters)));
  SET_VECTOR_ELT(m, 8, Rf_lengthgets(c_stats, static_cast<R_len_t>(3 * n_clusters)));
  SEXP same[] = {observed, types, settings, phi, theta, delta, sigma2};
  for (int i = 0; i < 7; ++i) SET_VECTOR_ELT(m, 9 + i, same[i]);
  const char* memo_names[] = {"y", "candidates", "end_aside", "events", "npulses",
                              "pulses", "type", "index", "stats", "observed",
                              "types", "settings", "phi", "theta", "delta", "sigma2"};
  SEXP mnames = PROTECT(Rf_allocVector(STRSXP, 16));
  for (int i = 0; i < 16; ++i) SET_STRING_ELT(mnames, i, Rf_mkChar(memo_names[i]));
  Rf_setAttrib(m, R_NamesSymbol, mnames);
  SET_VECTOR_ELT(result, 7, Rf_ScalarInteger(static_cast<int>(reused)));
  Rf_setAttrib(result, R_NamesSymbol, rnames);
  UNPROTECT(12);
  return result;
}

// outlier_group(cross, now, pulses, penalty): a group of events weighed
// against pulses on the cross products of its window (y first; columns
// numbered from 1 after it). Returns list(rss, set, score): the residual sum
// of squares of the columns `now`, and the pulses of `pulses` chosen
// stepwise at `penalty` a column with their score.
extern "C" SEXP kelvo_outlier_group(SEXP cross, SEXP now, SEXP pulses, SEXP penalty) {
  const char* where = "outlier_group";
  size_t len = 0, nnow = 0, npul = 0, npen = 0;
  const double* cv = doubles_of(cross, where, "cross", &len);
  SEXP dim = Rf_getAttrib(cross, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1] ||
      INTEGER(dim)[0] < 1)
    Rf_error("%s: 'cross' must be a square matrix", where);
  const size_t rows = static_cast<size_t>(INTEGER(dim)[0]);
  const Pos k = static_cast<Pos>(rows) - 1;
  const int* nv = positions(now, k, false, where, "now", &nnow);
  const int* pv = positions(pulses, k, false, where, "pulses", &npul);
  const double* pen = doubles_of(penalty, where, "penalty", &npen);
  if (npen != 1 || !(pen[0] >= 0)) Rf_error("%s: 'penalty' must be one number >= 0", where);
  double rss = 0, score = 0;
  // the set: at most every pulse
  SEXP r_set = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(npul)));
  int* sv = INTEGER(r_set);
  size_t nset = 0;
  kelvo::run_routine(where, [&](const kelvo::Poll& poll) {
    Cross C;
    C.rows = rows;
    C.c.assign(cv, cv + rows * rows);
    std::vector<size_t> cols_now(nnow), cols_pulses(npul);
    for (size_t i = 0; i < nnow; ++i) cols_now[i] = static_cast<size_t>(nv[i] - 1);
    for (size_t i = 0; i < npul; ++i) cols_pulses[i] = static_cast<size_t>(pv[i] - 1);
    const GroupScores g = weigh_group(C, cols_now, cols_pulses, pen[0], poll);
    rss = g.rss_now;
    score = g.pulses.score;
    nset = g.pulses.set.size();
    for (size_t i = 0; i < nset; ++i) sv[i] = static_cast<int>(g.pulses.set[i] + 1);
  });
  const char* names[] = {"rss", "set", "score"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP rnames = PROTECT(Rf_allocVector(STRSXP, 3));
  for (int i = 0; i < 3; ++i) SET_STRING_ELT(rnames, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(result, 0, Rf_ScalarReal(rss));
  SET_VECTOR_ELT(result, 1, Rf_lengthgets(r_set, static_cast<R_len_t>(nset)));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(score));
  Rf_setAttrib(result, R_NamesSymbol, rnames);
  UNPROTECT(3);
  return result;
}
