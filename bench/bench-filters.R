# Robust filters: time per step of filterinit2, filter2 and filter4 on a series
# of 10^5 values, state dimension d = 1, 5, 20, 50, against
#  - "dense": a plain C transcription of the same filters with the two dense
#    d x d products per step (built here with R CMD SHLIB into a temp dir,
#    test-only; it calls kelvo's own smoothpsi3 and scaleTau), whose values
#    are checked to be identical to kelvo's first;
#  - stats::KalmanRun, R's non-robust Kalman filter, on the same AR / ARMA
#    model (black box).
# The O(d^3) contenders are timed on a shorter prefix where a full run would
# take minutes (the `steps` column says how many); every figure is per step.

dense_c <- '
#include <dlfcn.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <R.h>
#include <Rinternals.h>

typedef double (*psi_fn)(double, double, double, double, double, double, double);
typedef double (*tau_fn)(int, const double *, double, double, double);
static psi_fn psi3;
static tau_fn tau;

static void bind(SEXP path) {
  void *lib = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) error("dlopen: %s", dlerror());
  psi3 = (psi_fn)dlsym(lib, "smoothpsi3");
  tau = (tau_fn)dlsym(lib, "scaleTau");
  if (psi3 == NULL || tau == NULL) error("dlsym failed");
}

/* The state-space filter with dense products: ar = 1 for the AR(p + 1)
   filter (residual term by term, Q at M[0][0]), 0 for the ARMA filter. */
static void dense(int ar, int n, double *y, int d, const double *F, double q00,
                  int p, const double *phi, const double *h, double s2,
                  const double *ps, const double *tp, const double *gamma) {
  double *P = calloc((size_t)d * d, sizeof(double));
  double *M = calloc((size_t)d * d, sizeof(double));
  double *FP = calloc((size_t)d * d, sizeof(double));
  double *G = calloc((size_t)d * d, sizeof(double));
  double *W = calloc((size_t)n + d, sizeof(double));
  double *e = calloc((size_t)n + 1, sizeof(double));
  for (int i = 0; i < d; i++)
    for (int k = 0; k < d; k++) P[i * d + k] = gamma[abs(i - k)];
  for (int t = 0; t < n; t++) {
    double r, yhat = 0.0;
    if (ar) {
      r = y[t];
      for (int k = 0; k < d; k++) r = r - F[k] * W[t + d - 1 - k];
      for (int k = 0; k < d; k++) yhat = yhat + W[t + d - 1 - k] * F[k];
    } else {
      for (int k = 0; k < p; k++) yhat = yhat + W[t + d - 1 - k] * phi[k];
      r = y[t] - yhat;
    }
    e[t] = r;
    W[t + d] = yhat;
    for (int i = 0; i < d; i++)
      for (int j = 0; j < d; j++) {
        double s = 0.0;
        for (int k = 0; k < d; k++) s = s + F[i * d + k] * P[k * d + j];
        FP[i * d + j] = s;
      }
    for (int i = 0; i < d; i++)
      for (int j = 0; j < d; j++) {
        double s = 0.0;
        for (int k = 0; k < d; k++) s = s + FP[i * d + k] * F[j * d + k];
        M[i * d + j] = s;
      }
    if (ar) M[0] = M[0] + q00;
    else
      for (int i = 0; i < d; i++)
        for (int j = 0; j < d; j++) M[i * d + j] = h[j] * (h[i] * s2) + M[i * d + j];
    for (int i = 0; i < d; i++)
      for (int k = 0; k < d; k++) G[i * d + k] = M[k * d] * M[i * d];
    double s = sqrt(M[0]);
    double psi = psi3(r / s, ps[0], ps[1], ps[2], ps[3], ps[4], ps[5]);
    double w = (r == 0.0) ? (1.0 / s) / s : ((((1.0 / s) / s) * psi) / r) * s;
    for (int i = 0; i < d; i++)
      for (int k = 0; k < d; k++) P[i * d + k] = M[i * d + k] - G[i * d + k] * w;
    for (int i = 0; i < d; i++) W[t + d - i] = W[t + d - i] + (M[i * d] / s) * psi;
    y[t] = W[t + d];
  }
  y[n] = tau(n, e, tp[0], tp[1], tp[2]);
  for (int t = 0; t < n; t++) y[n + 1 + t] = e[t];
  free(P); free(M); free(FP); free(G); free(W); free(e);
}

SEXP dense_filter2(SEXP path, SEXP x, SEXP alpha, SEXP sigma, SEXP phi,
                   SEXP ps, SEXP tp, SEXP gamma) {
  bind(path);
  SEXP out = PROTECT(duplicate(x));
  int n = (LENGTH(x) - 1) / 2, p = LENGTH(phi), d = p + 1;
  double a = asReal(alpha), sg = asReal(sigma);
  const double *ph = REAL(phi);
  double *F = calloc((size_t)d * d, sizeof(double));
  F[p] = a;
  for (int j = 0; j < p; j++) F[j] = ph[j] - ph[p - 1 - j] * a;
  for (int i = 1; i < d; i++) F[i * d + i - 1] = 1.0;
  dense(1, n, REAL(out), d, F, (1.0 - a * a) * (sg * sg), 0, NULL, NULL, 0.0,
        REAL(ps), REAL(tp), REAL(gamma));
  free(F);
  UNPROTECT(1);
  return out;
}

SEXP dense_filter4(SEXP path, SEXP x, SEXP phi, SEXP theta, SEXP sigma2,
                   SEXP ps, SEXP tp, SEXP gamma) {
  bind(path);
  SEXP out = PROTECT(duplicate(x));
  int n = (LENGTH(x) - 1) / 2, p = LENGTH(phi), q = LENGTH(theta);
  int d = p > q + 1 ? p : q + 1;
  const double *ph = REAL(phi), *th = REAL(theta);
  double *F = calloc((size_t)d * d, sizeof(double));
  double *h = calloc((size_t)d, sizeof(double));
  h[0] = 1.0;
  for (int j = 1; j <= q; j++) h[j] = -th[j - 1];
  for (int j = 0; j < p; j++) F[j] = ph[j];
  for (int i = 1; i < d; i++) F[i * d + i - 1] = 1.0;
  dense(0, n, REAL(out), d, F, 0.0, p, ph, h, asReal(sigma2), REAL(ps),
        REAL(tp), REAL(gamma));
  free(F); free(h);
  UNPROTECT(1);
  return out;
}

/* The AR(1) filter as written: filtered values f[0..n], residuals e. */
SEXP dense_filterinit2(SEXP path, SEXP x, SEXP phi, SEXP ps, SEXP tp, SEXP sigma2) {
  bind(path);
  SEXP out = PROTECT(duplicate(x));
  int n = (LENGTH(x) - 1) / 2;
  double *y = REAL(out), ph = asReal(phi), s2 = asReal(sigma2);
  const double *a = REAL(ps), *c = REAL(tp);
  double *f = calloc((size_t)n + 1, sizeof(double));
  double *e = calloc((size_t)n + 1, sizeof(double));
  double Q = (1.0 - ph * ph) * s2, ph2 = ph * ph, P = s2;
  for (int t = 0; t < n; t++) {
    double pred = f[t] * ph, M = P * ph2 + Q, s = sqrt(M);
    double r = y[t] - pred;
    e[t] = r;
    double u = r / s;
    double psi = psi3(u, a[0], a[1], a[2], a[3], a[4], a[5]);
    f[t + 1] = psi * s + pred;
    double w = (u == 0.0) ? 1.0 : psi / u;
    P = M - w * M;
  }
  double sc = tau(n, e, c[0], c[1], c[2]);
  for (int t = 0; t < n; t++) y[t] = f[t + 1];
  y[n] = sc;
  for (int t = 0; t < n; t++) y[n + 1 + t] = e[t];
  free(f); free(e);
  UNPROTECT(1);
  return out;
}
'

build_dense <- function() {
  dir <- tempfile("kelvo-dense-")
  dir.create(dir)
  src <- file.path(dir, "dense_filters.c")
  writeLines(dense_c, src)
  so <- file.path(dir, paste0("dense_filters", .Platform$dynlib.ext))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop("could not build the dense filters:\n",
                             paste(out, collapse = "\n"))
  dyn.load(so)
}
dense_dll <- build_dense()
kelvo_path <- getLoadedDLLs()[["kelvo"]][["path"]]
dcall <- function(name, ...) .Call(getNativeSymbolInfo(name, dense_dll), kelvo_path, ...)

set.seed(2024)
n <- 1e5
# A smooth cubic from the identity at k1 = 2 down to 0 at k2 = 3.
psi <- c(solve(rbind(c(1, 2, 4, 8), c(0, 1, 4, 12), c(1, 3, 9, 27), c(0, 1, 6, 27)),
               c(2, 1, 0, 0)), 2, 3)
tau <- c(4.5, 3, 1)
series <- function(m) {
  v <- as.numeric(stats::filter(rnorm(m), 0.5, "recursive"))
  hits <- sample.int(m, m %/% 50)
  v[hits] <- v[hits] + 15
  c(v, numeric(m + 1))
}
y_full <- series(n)
prefix <- function(m) c(y_full[seq_len(m)], numeric(m + 1))
stable <- function(p) {
  phi <- numeric(0)
  for (a in runif(p, -0.6, 0.6)) phi <- c(phi - a * rev(phi), a)
  phi
}

k_filterinit2 <- function(y, m) kcall("filterinit2", y, m$phi, psi[1], psi[2], psi[3], psi[4],
                                      psi[5], psi[6], tau[1], tau[2], tau[3], m$s2)
k_filter2 <- function(y, m) kcall("filter2", y, m$alpha, m$sigma, m$phi, psi[1], psi[2],
                                  psi[3], psi[4], psi[5], psi[6], tau[1], tau[2], tau[3], m$gamma)
k_filter4 <- function(y, m) kcall("filter4", y, m$phi, m$theta, m$s2, psi[1], psi[2],
                                  psi[3], psi[4], psi[5], psi[6], tau[1], tau[2], tau[3], m$gamma)
d_filterinit2 <- function(y, m) dcall("dense_filterinit2", y, m$phi, psi, tau, m$s2)
d_filter2 <- function(y, m) dcall("dense_filter2", y, m$alpha, m$sigma, m$phi, psi, tau, m$gamma)
d_filter4 <- function(y, m) dcall("dense_filter4", y, m$phi, m$theta, m$s2, psi, tau, m$gamma)

models <- list()
models[["filterinit2 d=1"]] <- list(name = "filterinit2", d = 1, phi = 0.5, s2 = 1.2,
                                    ar = 0.5, ma = numeric(0))
for (d in c(1, 5, 20, 50)) {
  ar <- stable(d - 1)
  alpha <- runif(1, -0.5, 0.5)
  f0 <- c(ar - rev(ar) * alpha, alpha)
  models[[sprintf("filter2 d=%d", d)]] <-
    list(name = "filter2", d = d, alpha = alpha, sigma = 1.1, phi = ar,
         gamma = 1.5 * 0.6^(0:(d - 1)), ar = f0, ma = numeric(0))
  phi <- stable(d)
  theta <- stable(min(d - 1, 3))
  models[[sprintf("filter4 d=%d", d)]] <-
    list(name = "filter4", d = d, phi = phi, theta = theta, s2 = 1.2,
         gamma = 1.5 * 0.6^(0:(d - 1)), ar = phi, ma = -theta)
}

# Steps timed for the O(d^3) contenders.
dense_steps <- function(d) if (d >= 50) 2000 else if (d >= 20) 20000 else n
kalman_steps <- function(d) if (d >= 50) 10000 else n

rows <- list()
for (key in names(models)) {
  m <- models[[key]]
  kf <- get(paste0("k_", m$name))
  df <- get(paste0("d_", m$name))
  # the two must agree bit for bit before their times mean anything
  yc <- prefix(min(n, dense_steps(m$d)))
  if (!identical(writeBin(kf(yc, m), raw()), writeBin(df(yc, m), raw())))
    stop(key, ": kelvo and the dense transcription disagree")
  yd <- prefix(dense_steps(m$d))
  yk <- y_full[seq_len(kalman_steps(m$d))]
  mod <- stats::makeARIMA(phi = m$ar, theta = m$ma, Delta = numeric(0))
  here <- environment()
  tk <- median_time(quote(kf(y_full, m)), env = here) / n
  td <- median_time(quote(df(yd, m)), min_iterations = 3, env = here) / dense_steps(m$d)
  tr <- median_time(quote(stats::KalmanRun(yk, mod)), min_iterations = 3, env = here) /
    kalman_steps(m$d)
  rows[[key]] <- data.frame(
    filter = m$name, d = m$d,
    kelvo = sprintf("%.3f us", 1e6 * tk),
    dense = sprintf("%.3f us", 1e6 * td),
    KalmanRun = sprintf("%.3f us", 1e6 * tr),
    "dense/kelvo" = sprintf("%.1fx", td / tk),
    "KalmanRun/kelvo" = sprintf("%.1fx", tr / tk),
    "steps dense, KalmanRun" = sprintf("%d, %d", dense_steps(m$d), kalman_steps(m$d)),
    check.names = FALSE)
}
cat("\nRobust filters, time per step (series of 10^5 values; ratio > 1: kelvo faster)\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
