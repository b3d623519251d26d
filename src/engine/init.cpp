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
SEXP ss_filter(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP ss_forecast(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP arma_acvf(SEXP, SEXP, SEXP, SEXP);
SEXP tau_location(SEXP, SEXP);
}  // extern "C"

namespace {

// Read-only data: the registration API wants the table as an array that
// outlives the call, and nothing ever writes to it.
const R_CallMethodDef call_methods[] = {
    {"ss_filter", reinterpret_cast<DL_FUNC>(&ss_filter), 11},
    {"ss_forecast", reinterpret_cast<DL_FUNC>(&ss_forecast), 8},
    {"arma_acvf", reinterpret_cast<DL_FUNC>(&arma_acvf), 4},
    {"tau_location", reinterpret_cast<DL_FUNC>(&tau_location), 2},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_kelvoengine(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
