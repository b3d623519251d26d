/* Bench-only: the filters transcribed with the two dense d x d products per
   step, for timing against kelvo (which the bench checks it matches). */
#include <dlfcn.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <R.h>
#include <Rinternals.h>

/* Runs recursive filters over a series, passing each standardised residual through a psi function
   taken from a shared library. The entry points first call bind, which sets the two file-wide
   function pointers, then work on a duplicate of x. That vector holds 2n + 1 doubles: on return, n
   filtered values, the scale of the residuals, then the n residuals. Two entry points build a
   companion matrix F for dense; the AR(1) one runs its own scalar recursion. */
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
  /* The state at step t is the window W[t + d - 1] down to W[t], newest first, so advancing t does
     the shift in F and only yhat needs computing. */
  double *W = calloc((size_t)n + d, sizeof(double));
  double *e = calloc((size_t)n + 1, sizeof(double));
  /* The starting covariance is Toeplitz, so gamma must hold lags 0 to d - 1. */
  for (int i = 0; i < d; i++)
    for (int k = 0; k < d; k++) P[i * d + k] = gamma[abs(i - k)];
  for (int t = 0; t < n; t++) {
    double r, yhat = 0.0;
    if (ar) {
      r = y[t];
      /* Subtracting term by term can round differently from y[t] - yhat, so both sums are kept. */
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
    /* At r = 0 the quotient psi / r is undefined, so w takes the value 1 / M[0]. Elsewhere w
       equals psi / (r s): with M[0] = 4, r = 1 and psi = 0.5, it is 0.25. */
    double w = (r == 0.0) ? (1.0 / s) / s : ((((1.0 / s) / s) * psi) / r) * s;
    for (int i = 0; i < d; i++)
      for (int k = 0; k < d; k++) P[i * d + k] = M[i * d + k] - G[i * d + k] * w;
    /* This corrects the whole state, including older entries, but y keeps each value as it stood
       at its own step. */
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
  /* One Levinson-Durbin step raises the order from p to p + 1: phi = (0.5, 0.2) with a = 0.3 gives
     the first row (0.44, 0.05, 0.3). */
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
  /* The state must hold p lags and q + 1 moving-average weights: p = 1, q = 2 gives d = 3, and
     calloc leaves the unused entries zero. */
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
  /* Starting P at s2 makes the first M equal s2 too: ph = 0.5 and s2 = 4 give Q = 3 and M = 1 + 3. */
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
  /* f[0] is the zero starting state and is not returned, hence the shift by one. */
  for (int t = 0; t < n; t++) y[t] = f[t + 1];
  y[n] = sc;
  for (int t = 0; t < n; t++) y[n + 1 + t] = e[t];
  free(f); free(e);
  UNPROTECT(1);
  return out;
}
