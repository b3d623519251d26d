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
// ks-tails.cpp
SEXP kelvo_kolmogorov_tails(SEXP q, SEXP n, SEXP alternative, SEXP lower, SEXP plain);
SEXP kelvo_smirnov_tails(SEXP r, SEXP m, SEXP n, SEXP side, SEXP lower, SEXP checks,
                         SEXP plain);
SEXP kelvo_smirnov_statistic(SEXP x, SEXP y);
SEXP kelvo_kolmogorov_limit(SEXP x, SEXP lower);
}  // extern "C"

namespace {

// Read-only data: the registration API wants the table as an array that
// outlives the call, and nothing ever writes to it.
const R_CallMethodDef call_methods[] = {
    {"kolmogorov_tails", reinterpret_cast<DL_FUNC>(&kelvo_kolmogorov_tails), 5},
    {"smirnov_tails", reinterpret_cast<DL_FUNC>(&kelvo_smirnov_tails), 7},
    {"smirnov_statistic", reinterpret_cast<DL_FUNC>(&kelvo_smirnov_statistic), 2},
    {"kolmogorov_limit", reinterpret_cast<DL_FUNC>(&kelvo_kolmogorov_limit), 2},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_kelvoengine(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
