// kelvoengine: the package's second shared library, the native half of the
// analysis layer. Unlike the first library, which R reaches by name, this
// one registers every routine and turns dynamic lookup off, so R finds its
// routines only through the symbols the NAMESPACE makes for them (C_...),
// and its only visible symbol is R_init_kelvoengine.
//
// Each subsystem's source file in this directory defines its adapters; the
// table below is the one place that lists them with their arity.
#include "../kelvo.h"
#define KELVO_ADAPTERS
#include "../kelvo.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

extern "C" {
SEXP kelvo_change_scan(SEXP x, SEXP alternative, SEXP edge);
SEXP kelvo_centred_ranks(SEXP x);
SEXP kelvo_difference_order_stats(SEXP x, SEXP split, SEXP ks);
SEXP kelvo_window_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_tau_scale(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}  // extern "C"

namespace {

// Read-only data: the registration API wants the table as an array that
// outlives the call, and nothing ever writes to it.
const R_CallMethodDef call_methods[] = {
    {"change_scan", (DL_FUNC)&kelvo_change_scan, 3},
    {"centred_ranks", (DL_FUNC)&kelvo_centred_ranks, 1},
    {"difference_order_stats", (DL_FUNC)&kelvo_difference_order_stats, 3},
    {"window_sums", (DL_FUNC)&kelvo_window_sums, 6},
    {"tau_scale", (DL_FUNC)&kelvo_tau_scale, 6},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_kelvoengine(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
