// kelvo: the one header shared by every source file.
//
// It declares the four plain routines on doubles that the library exports
// (and the filters reuse), and the small layer that lets a numeric routine
// written in plain C++ run under R's .Call without an R error ever jumping
// over a C++ destructor, and without a C++ exception ever reaching R.
//
// Nothing here includes an R header: numeric code sees only doubles, sizes
// and the `Poll` hook below.
#ifndef KELVO_H
#define KELVO_H

// No contraction of a multiply and an add into one fused multiply-add, in
// every file (each includes this header first): every routine fixes its
// order of operations, and a fused a * b + c rounds once where the code says
// twice, which changes the last bit wherever the target has FMA (aarch64;
// x86-64 with -march=native).
//
// The flag -ffp-contract=off in Makevars is not enough on its own, because R
// puts the user's CXX17FLAGS after the package's and the last -ffp-contract
// wins. So:
// - GCC: an `optimize` pragma sets the mode for every function defined after
//   it and takes precedence over the command line (GCC ignores the standard
//   STDC FP_CONTRACT pragma in C++). Checked with GCC 12 and -march=native
//   -ffp-contract=fast: the object code holds no vfmadd.
// - Clang honours the standard pragma, but -ffp-contract=fast makes it
//   disregard every contraction pragma; that case is covered by the compile
//   rules in Makevars, which put -ffp-contract=off after every user flag.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#else
#pragma STDC FP_CONTRACT OFF
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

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
inline double smooth_psi(double x, double a0, double a1, double a2, double a3,
                         double k1, double k2) {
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
  void operator()() const {
    if (check != nullptr) check(context);
  }
};

// ---------------------------------------------------------------------------
// The bridge between a routine and its .Call adapter.
//
// An adapter reads its handles first (R may raise errors there, before any
// C++ object exists), runs the routine inside `capture`, and then calls
// `raise_if` with the outcome. `capture` returns only after every object the
// routine created has been destroyed, so `raise_if` may longjmp freely.

enum class FailureKind { none, unwind, out_of_memory, error, internal };

// Plain old data on purpose: it outlives the try block and must need no
// destructor when R's error handling jumps out of `raise_if`.
struct Failure {
  FailureKind kind = FailureKind::none;
  void* token = nullptr;
  char message[512] = {0};
};

inline void copy_message(char (&to)[512], const char* from) {
  std::snprintf(to, sizeof to, "%s", from);
}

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

// Builds an Error with a printf-style message.
Error make_error(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Defined with the R adapters (frame.cpp). `where` names the entry point in
// the R error message. Returns only when f.kind is none.
void raise_if(const Failure& f, const char* where);

// A Poll that checks R's interrupt flag; `token` is the SEXP made by
// R_MakeUnwindCont() in the adapter, kept protected for the whole call.
Poll r_interrupt_poll(void* token);

}  // namespace kelvo

// Every entry point and exported routine is declared with this; the rest of
// the library is hidden (see Makevars and kelvo.map).
#define KELVO_EXPORT extern "C" __attribute__((visibility("default")))

#endif  // KELVO_H
