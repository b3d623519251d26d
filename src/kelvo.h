// kelvo: the one header shared by every source file.
//
// It declares the four plain routines on doubles that the library exports
// (and the filters reuse), and what numeric code sees of errors and
// interrupts. The .Call side of that bridge, the adapters' skeleton, is the
// last section, which only the adapter half of a source file includes.
//
// The numeric part includes no R header: numeric code sees only doubles,
// sizes and the `Poll` hook below.
#ifndef KELVO_H
#define KELVO_H

// Every standard header the library uses, before the pragma below: code
// defined after an `optimize` pragma carries the pragma's options, and GCC
// does not inline a function with one set of options into a function with
// another, so the standard library's small functions (std::isnan, the vector
// and unique_ptr accessors) would become calls in the inner loops. Included
// here first, they keep the command line's options and are inlined as ever;
// contraction in the code they are inlined into follows that code's options.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

// No contraction of a multiply and an add into one fused multiply-add, in
// every file (each includes this header first): every routine fixes its
// order of operations, and a fused a * b + c rounds once where the code says
// twice, which changes the last bit wherever the target has FMA (aarch64;
// x86-64 with -march=native).
//
// R puts the user's CXX17FLAGS after the package's, and the last
// -ffp-contract on a command line wins, so a flag in PKG_CXXFLAGS alone would
// not hold. Two layers:
// - the compile rules in Makevars.in put -ffp-contract=off after every user
//   flag, for any compiler that takes it;
// - this pragma, for builds that do not go through those rules. GCC ignores
//   the standard STDC FP_CONTRACT pragma in C++, but its `optimize` pragma
//   sets the mode for every function defined after it and takes precedence
//   over the command line: with GCC 12, -march=native -ffp-contract=fast and
//   no Makevars flag the object code holds no vfmadd. Clang honours the
//   standard pragma, except under -ffp-contract=fast, which disregards every
//   contraction pragma; there only the Makevars flag holds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#else
#pragma STDC FP_CONTRACT OFF
#endif

// Compiler extensions. Vector types, builtins and target attributes of GCC
// and Clang are used where they pay; each use has a portable fallback that
// performs the same IEEE operations in the same order, so it gives the same
// bits. Other compilers take the fallbacks, and so does a build with
// -DKELVO_PORTABLE, which is how the tests check them (make test-portable).
#if defined(__GNUC__) && !defined(KELVO_PORTABLE)
#define KELVO_GNU_EXTENSIONS 1
#else
#define KELVO_GNU_EXTENSIONS 0
#endif

// Attributes and qualifiers that change no value and no code path are
// guarded by __GNUC__ alone, and stay in KELVO_PORTABLE builds:
// - always_inline, for the small functions the -O3 regions below call:
//   everything defined after the pragma above carries an `optimize`
//   attribute, and GCC does not inline such a function into one with other
//   options (an -O3 region) unless it is always_inline;
// - noinline, restrict (no pointers so qualified overlap), and visibility
//   and format further down.
#if defined(__GNUC__)
#define KELVO_ALWAYS_INLINE inline __attribute__((always_inline))
#define KELVO_NOINLINE __attribute__((noinline))
#define KELVO_RESTRICT __restrict__
#else
#define KELVO_ALWAYS_INLINE inline
#define KELVO_NOINLINE
#define KELVO_RESTRICT
#endif

// Regions compiled at -O3 with GCC. GCC vectorizes element-wise loops and
// integer counts only from -O3 on (its -O2 cost model is too cautious).
// Vectorizing keeps each element's operations and their order, no
// floating-point sum is reassociated (that would need -fassociative-math),
// and contraction stays off (named again with the level), so the values do
// not change. Other compilers ignore the region.
#if defined(__GNUC__) && !defined(__clang__)
#define KELVO_O3_BEGIN \
  _Pragma("GCC push_options") _Pragma("GCC optimize(\"O3\", \"fp-contract=off\")")
#define KELVO_O3_END _Pragma("GCC pop_options")
#else
#define KELVO_O3_BEGIN
#define KELVO_O3_END
#endif


extern "C" {

// Ascending order for qsort on doubles: -1, 0 or +1. Equal values (+0.0 and
// -0.0 included) and every pair that holds a NaN compare as 0, so neither
// is a strict weak order on data with NaN. The two are identical and both
// exported for C callers that sort with them; the library's own medians use
// selection on finite values instead.
int compare(const void* a, const void* b);
int compare2(const void* a, const void* b);

// Tau scale of x[0..n-1]. The array is only read. n <= 0 gives NaN, as does
// a failure to get the O(n) scratch memory (this C entry has no error channel;
// the R entry point scaleTau2 reports that case as an R error instead).
double scaleTau(int n, const double* x, double c1, double c2,
                double consistency);

// Three-zone smoothed psi: identity below k1, the odd cubic a0 + a1 v + a2 v^2
// + a3 v^3 of v = |x| on [k1, k2), zero from k2 on.
double smoothpsi3(double x, double a0, double a1, double a2, double a3,
                  double k1, double k2);

}  // extern "C"

namespace kelvo {

// ---------------------------------------------------------------------------
// Plain routines shared between subsystems.

// The tau scale for any length (the exported scaleTau is limited to int).
// Throws std::bad_alloc when scratch memory cannot be had.
double tau_scale(std::size_t n, const double* x, double c1, double c2,
                 double consistency);

// The body of smoothpsi3, here so that the filters' loops can inline it (a
// call into another file would sit on every step's critical path). Every
// file is built with the same unfused floating-point flags, so the inlined
// copies round exactly as the export does.
KELVO_ALWAYS_INLINE double smooth_psi(double x, double a0, double a1, double a2,
                                      double a3, double k1, double k2) {
  const double v = std::fabs(x);
  if (v >= k1 && v < k2) {
    // Products left to right, sums in this order: the rounding is fixed.
    double s = a1 * v + a0;
    s = s + (a2 * v) * v;
    const double p = s + ((a3 * v) * v) * v;
    // The sign of x alone picks the branch, so the band is exactly odd; a
    // zero x (either sign) inside the band falls through unchanged.
    if (x > 0) return p;
    if (x < 0) return -p;
    return x;
  }
  if (v >= k2) return 0.0;
  return x;  // below k1, NaN argument, or NaN thresholds
}

// ---------------------------------------------------------------------------
// Vector lanes, for the kernels that work on L doubles at a time. A vector
// operation here is L element-wise IEEE operations, and contraction is off
// in every file, so a vector of L doubles does exactly what L scalar
// statements would, in their order, and every kernel gives the same bits.
// The portable fallback spells the two-double vector out. Wider vectors
// (AVX, AVX-512) are declared where a file compiles kernels for them.

#if KELVO_GNU_EXTENSIONS
typedef double vec2 __attribute__((vector_size(16)));
// A kernel's pieces must be inlined into each kernel, so that they are
// compiled for the kernel's target.
#define KELVO_KERNEL_INLINE inline __attribute__((always_inline))
#else
struct vec2 {
  double lane[2];
};
inline vec2 operator+(const vec2& a, const vec2& b) {
  return vec2{{a.lane[0] + b.lane[0], a.lane[1] + b.lane[1]}};
}
inline vec2 operator-(const vec2& a, const vec2& b) {
  return vec2{{a.lane[0] - b.lane[0], a.lane[1] - b.lane[1]}};
}
inline vec2 operator*(const vec2& a, const vec2& b) {
  return vec2{{a.lane[0] * b.lane[0], a.lane[1] * b.lane[1]}};
}
inline vec2 operator/(const vec2& a, const vec2& b) {
  return vec2{{a.lane[0] / b.lane[0], a.lane[1] / b.lane[1]}};
}
#define KELVO_KERNEL_INLINE inline
#endif

template <class V>
constexpr std::size_t kLanes = sizeof(V) / sizeof(double);

// Unaligned loads and stores of L doubles, and L copies of one double. The
// vectors go by reference: a 32-byte vector returned by value from a
// function compiled without AVX would have another calling convention.
template <class V>
KELVO_KERNEL_INLINE void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
KELVO_KERNEL_INLINE void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

template <class V>
KELVO_KERNEL_INLINE void splat(V& v, double x) {
  double lanes[kLanes<V>];
  for (std::size_t k = 0; k < kLanes<V>; ++k) lanes[k] = x;
  load(v, lanes);
}

// ---------------------------------------------------------------------------
// Errors and interrupts, seen from numeric code.

// A user-facing failure that the adapter turns into an R error with this
// message (for instance an argument the routine cannot honour).
struct Error {
  char message[512];
};

// Thrown by a Poll when R wants to unwind (Ctrl-C, a time limit): it carries
// R's continuation token so the adapter can resume the unwind once every C++
// object of the call is gone.
struct Unwind {
  void* token;
};

// Long loops call a Poll every so often. The R adapters pass one that checks
// for a user interrupt and throws Unwind; plain callers pass the default,
// which does nothing.
struct Poll {
  void (*check)(void* context) = nullptr;
  void* context = nullptr;
  KELVO_ALWAYS_INLINE void operator()() const {
    if (check != nullptr) check(context);
  }
};

// Charges work to a budget and polls for an interrupt when about a million
// operations have gone by since the last poll.
class PollBudget {
 public:
  explicit PollBudget(const Poll& poll) : poll_(poll) {}
  void charge(size_t work) {
    spent_ += work;
    if (spent_ >= kEvery) {
      spent_ = 0;
      poll_();
    }
  }

 private:
  static constexpr size_t kEvery = size_t(1) << 20;
  Poll poll_;
  size_t spent_ = 0;
};

// Scratch of `count` doubles. The nothrow form and our own throw are the
// same as a plain new[], except under AddressSanitizer, whose throwing new
// aborts the process on a failed allocation instead of throwing: this way
// the sanitizer build takes the same path to the R error as any other.
inline std::unique_ptr<double[]> doubles(size_t count) {
  double* block = new (std::nothrow) double[count == 0 ? 1 : count];
  if (block == nullptr) throw std::bad_alloc();
  return std::unique_ptr<double[]>(block);
}

// Builds an Error with a printf-style message.
Error make_error(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// ---------------------------------------------------------------------------
// The regression pass of the state-space filter (engine/state-space.cpp;
// kelvoengine only): the Kalman filter of y - level (NaN missing; level
// null, one value or n) and of the k columns of the n x k matrix X at once,
// under the ARIMA model of the polynomials phi, theta and the differencing
// coefficients delta (stats::arima's signs), with innovation variance 1.
// Fills cross, (k + 1) x (k + 1) and y first, with the cross products of
// the innovations over the square roots of their relative variances a_t
// over the steps used (observed, after the diffuse start), and whitened
// (may be null) with y's. steady_tol < 0 turns the steady state off.
struct GlsPass {
  double sum_log_a = 0.0;
  std::size_t used = 0, diffuse = 0, missing = 0;
  bool still_diffuse = false;
};
GlsPass gls_cross_products(const double* y, std::size_t n, const double* X, std::size_t k,
                           const double* phi, std::size_t p, const double* theta,
                           std::size_t q, const double* delta, std::size_t nd,
                           const double* level, std::size_t level_length,
                           double steady_tol, double* cross, double* whitened,
                           const Poll& poll);

// ---------------------------------------------------------------------------
// Sorting doubles by their bits: a radix sort, linear in n, which, unlike
// std::sort, polls as it goes, so that a time limit or Ctrl-C stops
// a sort of 10^7 values within a fraction of a second.

// An unsigned key that orders as the double does: flip every bit of a
// negative number, only the sign bit of a positive one. -0 is made +0 first,
// so that the two zeros are one value (a tie), as R's rank() has them. No
// NaN may be given (the callers refuse them first).
KELVO_ALWAYS_INLINE std::uint64_t order_key(double v) {
  if (v == 0.0) v = 0.0;
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  const std::uint64_t sign = std::uint64_t(1) << 63;
  return (u & sign) ? ~u : (u | sign);
}

KELVO_ALWAYS_INLINE double key_value(std::uint64_t k) {
  const std::uint64_t sign = std::uint64_t(1) << 63;
  const std::uint64_t u = (k & sign) ? (k & ~sign) : ~k;
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Least significant digit first, 11 bits a pass (six passes cover 64 bits);
// a pass whose digit is the same for every key is skipped, which is most of
// them for data of one sign and a narrow range. Stable, so equal keys keep
// their order. `payload` (may be null) is permuted with the keys.
template <class Payload>
inline void radix_sort(std::vector<std::uint64_t>& keys,
                       std::vector<Payload>* payload, const Poll& poll) {
  const std::size_t n = keys.size();
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t(1) << kBits;
  if (n < 2) return;
  if (n <= 512) {
    // a short vector is faster by comparisons than by six histograms
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return keys[a] < keys[b];
    });
    std::vector<std::uint64_t> k2(n);
    for (std::size_t i = 0; i < n; ++i) k2[i] = keys[order[i]];
    keys.swap(k2);
    if (payload != nullptr) {
      std::vector<Payload> p2(n);
      for (std::size_t i = 0; i < n; ++i) p2[i] = (*payload)[order[i]];
      payload->swap(p2);
    }
    return;
  }
  // A poll per pass alone (six, far apart on long input) was seen to let a
  // time limit go unnoticed to the end of the sort: each pass polls after
  // every chunk of 2^16 keys, the loops inside a chunk left without a branch.
  constexpr std::size_t kChunk = std::size_t(1) << 16;
  std::vector<std::uint64_t> key_buffer(n);
  std::vector<Payload> payload_buffer(payload != nullptr ? n : 0);
  std::vector<std::size_t> count(kBuckets);
  for (int shift = 0; shift < 64; shift += kBits) {
    std::fill(count.begin(), count.end(), std::size_t(0));
    for (std::size_t from = 0; from < n; from += kChunk) {
      const std::size_t to = std::min(n, from + kChunk);
      for (std::size_t i = from; i < to; ++i) ++count[(keys[i] >> shift) & (kBuckets - 1)];
      poll();
    }
    if (count[(keys[0] >> shift) & (kBuckets - 1)] == n) continue;
    std::size_t start = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t c = count[b];
      count[b] = start;
      start += c;
    }
    for (std::size_t from = 0; from < n; from += kChunk) {
      const std::size_t to = std::min(n, from + kChunk);
      for (std::size_t i = from; i < to; ++i) {
        const std::size_t at = count[(keys[i] >> shift) & (kBuckets - 1)]++;
        key_buffer[at] = keys[i];
        if (payload != nullptr) payload_buffer[at] = (*payload)[i];
      }
      poll();
    }
    keys.swap(key_buffer);
    if (payload != nullptr) payload->swap(payload_buffer);
  }
}

// x sorted ascending (as doubles; -0 comes back as +0).
inline std::vector<double> sorted_copy(std::size_t n, const double* x,
                                       const Poll& poll) {
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(x[i]);
  radix_sort<std::uint32_t>(keys, nullptr, poll);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = key_value(keys[i]);
  return out;
}

}  // namespace kelvo

// Every entry point and exported routine is defined with this, at the start
// of a line: configure reads the list of exports from these markers and
// writes the linker's version script (kelvo-exports.map) and the installed
// copy the tests check against. The rest of the library is hidden.
#if defined(__GNUC__)
#define KELVO_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define KELVO_EXPORT extern "C"
#endif

#endif  // KELVO_H

// ===========================================================================
// The .Call adapters' skeleton. A source file asks for it by defining
// KELVO_ADAPTERS and including this header a second time, after its numeric
// routines: those never see an R header, the adapters below them do.
#if defined(KELVO_ADAPTERS) && !defined(KELVO_ADAPTERS_INCLUDED)
#define KELVO_ADAPTERS_INCLUDED

// The skeleton of every .Call adapter.
//
// A numeric routine is plain C++: it may throw (Error, Unwind from a Poll,
// std::bad_alloc) and it owns objects with destructors. R reports errors by
// longjmp, which skips destructors, and a C++ exception must never reach R.
// So an adapter works in two halves:
//
// 1. It reads its handles (lengths, storage, scalars) and makes every check
//    that raises an R error, while no C++ object of the routine exists.
// 2. It hands the routine to one of the skeletons below as a closure. The
//    skeleton protects the result, makes the token that lets an interrupt
//    resume R's unwind later, runs the closure inside `capture`, and only
//    when capture has returned (every object of the routine destroyed)
//    raises the outcome as an R error.
//
// While R may jump (in raise_if, and in the R calls around the routine)
// only the closures themselves are alive; they must be trivially
// destructible, and the skeletons check that at compile time, so a jump
// never skips a destructor. Each skeleton protects and unprotects only its
// own objects, so no adapter counts UNPROTECTs.
#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace kelvo {

enum class FailureKind { none, unwind, out_of_memory, error, internal };

// Plain old data on purpose: it outlives the try block and must need no
// destructor when R's error handling jumps out of `raise_if`.
struct Failure {
  FailureKind kind = FailureKind::none;
  void* token = nullptr;
  char message[512] = {0};
};
static_assert(std::is_trivially_destructible<Failure>::value,
              "a Failure must survive R's longjmp");

inline void copy_message(char (&to)[512], const char* from) {
  std::snprintf(to, sizeof to, "%s", from);
}

// Runs body() and reports how it ended. Returns only after every object the
// body created has been destroyed.
template <class Body>
Failure capture(Body&& body) noexcept {
  Failure f;
  try {
    body();
  } catch (const Unwind& u) {
    f.kind = FailureKind::unwind;
    f.token = u.token;
  } catch (const Error& e) {
    f.kind = FailureKind::error;
    copy_message(f.message, e.message);
  } catch (const std::bad_alloc&) {
    f.kind = FailureKind::out_of_memory;
  } catch (const std::exception& e) {
    f.kind = FailureKind::internal;
    copy_message(f.message, e.what());
  } catch (...) {
    f.kind = FailureKind::internal;
    copy_message(f.message, "unknown C++ exception");
  }
  return f;
}

// Defined in frame.cpp. `where` names the entry point in the R error
// message. Returns only when f.kind is none.
void raise_if(const Failure& f, const char* where);

// A Poll that checks R's interrupt flag; `token` is the SEXP made by
// R_MakeUnwindCont(), kept protected while the poll may run.
Poll r_interrupt_poll(void* token);

template <class Closure>
constexpr void require_no_destructor() {
  static_assert(
      std::is_trivially_destructible<std::remove_reference_t<Closure>>::value,
      "a closure alive across an R call must need no destructor");
}

// Runs routine(poll) with an interrupt poll and raises its failure, if any.
template <class Routine>
void run_routine(const char* where, Routine&& routine) {
  require_no_destructor<Routine>();
  SEXP token = PROTECT(R_MakeUnwindCont());
  const Poll poll = r_interrupt_poll(token);
  const Failure f = capture([&] { routine(poll); });
  raise_if(f, where);  // the token stays protected for R_ContinueUnwind
  UNPROTECT(1);
}

// A new double vector of length 1 holding routine(poll).
template <class Routine>
SEXP scalar_result(const char* where, Routine&& routine) {
  require_no_destructor<Routine>();
  double value = 0.0;
  run_routine(where, [&](const Poll& poll) { value = routine(poll); });
  return Rf_ScalarReal(value);
}

// `result`, a double vector not yet protected (straight from Rf_duplicate,
// say), after routine(storage of result, poll) has filled it in.
template <class Routine>
SEXP filled_result(const char* where, SEXP result, Routine&& routine) {
  require_no_destructor<Routine>();
  PROTECT(result);
  double* out = REAL(result);
  run_routine(where, [&](const Poll& poll) { routine(out, poll); });
  UNPROTECT(1);
  return result;
}

}  // namespace kelvo


#endif  // KELVO_ADAPTERS
