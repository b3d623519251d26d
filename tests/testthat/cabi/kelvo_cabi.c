/* Test-only: calls kelvo's plain C exports by symbol, as a C program would.
   Where there is no dlfcn.h (Windows), it builds all the same and says so
   through cabi_available, and the tests that need it skip. */
#include <R.h>
#include <Rinternals.h>

#if defined(__has_include)
#if __has_include(<dlfcn.h>)
#define CABI_HAVE_DLFCN 1
#endif
#elif defined(__unix__) || defined(__APPLE__)
#define CABI_HAVE_DLFCN 1
#endif

#ifdef CABI_HAVE_DLFCN
#include <dlfcn.h>
#endif

SEXP cabi_available(void) {
#ifdef CABI_HAVE_DLFCN
  return ScalarLogical(1);
#else
  return ScalarLogical(0);
#endif
}

static void *kelvo_symbol(SEXP path, const char *name) {
#ifdef CABI_HAVE_DLFCN
  void *lib = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) error("dlopen: %s", dlerror());
  void *fn = dlsym(lib, name);
  if (fn == NULL) error("dlsym %s: %s", name, dlerror());
  return fn;
#else
  (void)path;
  error("no dlfcn.h: cannot look up %s", name);
  return NULL;
#endif
}

typedef int (*compare_fn)(const void *, const void *);
typedef double (*tau_fn)(int, const double *, double, double, double);
typedef double (*psi_fn)(double, double, double, double, double, double,
                         double);

SEXP cabi_compare(SEXP path, SEXP name, SEXP a, SEXP b) {
  compare_fn f = (compare_fn)kelvo_symbol(path, CHAR(STRING_ELT(name, 0)));
  double x = REAL(a)[0], y = REAL(b)[0];
  return ScalarInteger(f(&x, &y));
}

/* Runs scaleTau on the vector's own storage, with an explicit count. */
SEXP cabi_scaleTau(SEXP path, SEXP n, SEXP x, SEXP c1, SEXP c2, SEXP cons) {
  tau_fn f = (tau_fn)kelvo_symbol(path, "scaleTau");
  return ScalarReal(f(asInteger(n), REAL(x), asReal(c1), asReal(c2),
                      asReal(cons)));
}

SEXP cabi_smoothpsi3(SEXP path, SEXP args) {
  psi_fn f = (psi_fn)kelvo_symbol(path, "smoothpsi3");
  double *a = REAL(args);
  return ScalarReal(f(a[0], a[1], a[2], a[3], a[4], a[5], a[6]));
}
