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
SEXP kelvo_arma_acvf(SEXP phi, SEXP theta, SEXP sigma2, SEXP lags);
SEXP kelvo_arma_at(SEXP x, SEXP orders, SEXP searched, SEXP held, SEXP period,
                   SEXP limit);
SEXP kelvo_burg_pacf(SEXP y, SEXP p);
SEXP kelvo_centred_ranks(SEXP x);
SEXP kelvo_change_scan(SEXP x, SEXP alternative, SEXP edge);
SEXP kelvo_difference_order_stats(SEXP x, SEXP split, SEXP ks);
SEXP kelvo_kolmogorov_limit(SEXP x, SEXP lower);
SEXP kelvo_kolmogorov_tails(SEXP q, SEXP n, SEXP alternative, SEXP lower, SEXP plain);
SEXP kelvo_m_regression(SEXP y, SEXP X);
SEXP kelvo_outlier_clusters(SEXP y, SEXP candidates, SEXP end_aside, SEXP events,
                            SEXP observed, SEXP types, SEXP settings, SEXP phi, SEXP theta,
                            SEXP delta, SEXP sigma2, SEXP memo);
SEXP kelvo_outlier_group(SEXP cross, SEXP now, SEXP pulses, SEXP penalty);
SEXP kelvo_smirnov_statistic(SEXP x, SEXP y);
SEXP kelvo_smirnov_tails(SEXP r, SEXP m, SEXP n, SEXP side, SEXP lower, SEXP checks,
                         SEXP plain);
SEXP kelvo_ss_filter(SEXP y, SEXP phi, SEXP theta, SEXP delta, SEXP sigma2,
                     SEXP tuning, SEXP a0, SEXP P0, SEXP steady_tol, SEXP what,
                     SEXP level);
SEXP kelvo_ss_forecast(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_ss_gls(SEXP y, SEXP X, SEXP phi, SEXP theta, SEXP delta, SEXP level,
                  SEXP steady_tol, SEXP whiten);
SEXP kelvo_ss_profile(SEXP y, SEXP X, SEXP phi, SEXP theta, SEXP delta, SEXP level,
                      SEXP steady_tol);
SEXP kelvo_ss_tau_grid(SEXP y, SEXP phi, SEXP theta, SEXP delta, SEXP sigma2,
                       SEXP tuning, SEXP level, SEXP steady_tol);
SEXP kelvo_ss_tau_at(SEXP y, SEXP x, SEXP orders, SEXP searched, SEXP held,
                     SEXP period, SEXP limit, SEXP delta, SEXP sigma2, SEXP tuning,
                     SEXP level, SEXP steady_tol);
SEXP kelvo_ss_tau_brent_up(SEXP y, SEXP interval, SEXP tol, SEXP phi, SEXP delta,
                           SEXP sigma2, SEXP tuning, SEXP level, SEXP steady_tol);
SEXP kelvo_ss_tau_brent_at(SEXP y, SEXP interval, SEXP tol, SEXP orders, SEXP searched,
                           SEXP held, SEXP period, SEXP limit, SEXP delta, SEXP sigma2,
                           SEXP tuning, SEXP level, SEXP steady_tol, SEXP scale,
                           SEXP offset);
SEXP kelvo_ss_tau_simplex(SEXP y, SEXP x0, SEXP control, SEXP orders, SEXP searched,
                          SEXP held, SEXP period, SEXP limit, SEXP delta, SEXP sigma2,
                          SEXP tuning, SEXP level, SEXP steady_tol, SEXP scale,
                          SEXP offset);
SEXP kelvo_tau_location(SEXP x, SEXP c1);
SEXP kelvo_tau_scale(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP kelvo_window_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}  // extern "C"

namespace {

// Read-only data: the registration API wants the table as an array that
// outlives the call, and nothing ever writes to it.
const R_CallMethodDef call_methods[] = {
    {"arma_acvf", reinterpret_cast<DL_FUNC>(&kelvo_arma_acvf), 4},
    {"arma_at", reinterpret_cast<DL_FUNC>(&kelvo_arma_at), 6},
    {"burg_pacf", reinterpret_cast<DL_FUNC>(&kelvo_burg_pacf), 2},
    {"centred_ranks", reinterpret_cast<DL_FUNC>(&kelvo_centred_ranks), 1},
    {"change_scan", reinterpret_cast<DL_FUNC>(&kelvo_change_scan), 3},
    {"difference_order_stats", reinterpret_cast<DL_FUNC>(&kelvo_difference_order_stats), 3},
    {"kolmogorov_limit", reinterpret_cast<DL_FUNC>(&kelvo_kolmogorov_limit), 2},
    {"kolmogorov_tails", reinterpret_cast<DL_FUNC>(&kelvo_kolmogorov_tails), 5},
    {"m_regression", reinterpret_cast<DL_FUNC>(&kelvo_m_regression), 2},
    {"outlier_clusters", reinterpret_cast<DL_FUNC>(&kelvo_outlier_clusters), 12},
    {"outlier_group", reinterpret_cast<DL_FUNC>(&kelvo_outlier_group), 4},
    {"smirnov_statistic", reinterpret_cast<DL_FUNC>(&kelvo_smirnov_statistic), 2},
    {"smirnov_tails", reinterpret_cast<DL_FUNC>(&kelvo_smirnov_tails), 7},
    {"ss_filter", reinterpret_cast<DL_FUNC>(&kelvo_ss_filter), 11},
    {"ss_forecast", reinterpret_cast<DL_FUNC>(&kelvo_ss_forecast), 8},
    {"ss_gls", reinterpret_cast<DL_FUNC>(&kelvo_ss_gls), 8},
    {"ss_profile", reinterpret_cast<DL_FUNC>(&kelvo_ss_profile), 7},
    {"ss_tau_grid", reinterpret_cast<DL_FUNC>(&kelvo_ss_tau_grid), 8},
    {"ss_tau_at", reinterpret_cast<DL_FUNC>(&kelvo_ss_tau_at), 12},
    {"ss_tau_brent_up", reinterpret_cast<DL_FUNC>(&kelvo_ss_tau_brent_up), 9},
    {"ss_tau_brent_at", reinterpret_cast<DL_FUNC>(&kelvo_ss_tau_brent_at), 15},
    {"ss_tau_simplex", reinterpret_cast<DL_FUNC>(&kelvo_ss_tau_simplex), 15},
    {"tau_location", reinterpret_cast<DL_FUNC>(&kelvo_tau_location), 2},
    {"tau_scale", reinterpret_cast<DL_FUNC>(&kelvo_tau_scale), 6},
    {"window_sums", reinterpret_cast<DL_FUNC>(&kelvo_window_sums), 6},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_kelvoengine(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
