// kelvo: the skeleton of every .Call adapter.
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
#ifndef KELVO_ENTRY_H
#define KELVO_ENTRY_H

#include "kelvo.h"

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

#endif  // KELVO_ENTRY_H
