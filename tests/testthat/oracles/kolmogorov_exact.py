"""Exact P(D_n < d) for small n and rational d, by integrating the density
n! of the uniform order statistics 0 < u_1 < ... < u_n < 1 over the box
max(0, i/n - d) < u_i < min(1, (i-1)/n + d), with piecewise polynomials in
exact rational arithmetic. Prints R code for the values used by
test-ksdist.R, and the closed form of P(D_3 < d) piece by piece (found by
exact interpolation through four points of each piece, checked on a fifth).

    python3 tests/testthat/oracles/kolmogorov_exact.py
"""
from fractions import Fraction as F
from math import factorial


def integrate(c):  # antiderivative, zero constant term
    return [F(0)] + [ci / (k + 1) for k, ci in enumerate(c)]


def ev(c, x):
    s = F(0)
    for ci in reversed(c):
        s = s * x + ci
    return s


def prob(n, d):
    d = F(d)
    lo = [max(F(0), F(i, n) - d) for i in range(1, n + 1)]
    hi = [min(F(1), F(i - 1, n) + d) for i in range(1, n + 1)]
    if any(l >= h for l, h in zip(lo, hi)):
        return F(0)
    br = sorted(set([F(0), F(1)] + lo + hi))
    pieces = [[F(1)] for _ in range(len(br) - 1)]  # F_0 = 1
    for k in range(n):
        a, b = lo[k], hi[k]
        new = []
        acc = F(0)  # integral of F_{k-1} from a to the left end of the piece
        for r in range(len(br) - 1):
            x0, x1 = br[r], br[r + 1]
            if x1 <= a:
                new.append([F(0)])
                continue
            if x0 >= b:
                new.append([acc])
                continue
            # here a <= x0 < x1 <= b (a and b are breakpoints)
            P = integrate(pieces[r])
            c = [acc - ev(P, x0)] + P[1:]
            c[0] += P[0]
            new.append(c)
            acc = ev(c, x1)
        pieces = new
    return factorial(n) * ev(pieces[-1], F(1))


def interpolate(xs, ys):  # Lagrange, ascending coefficients
    n = len(xs)
    coef = [F(0)] * n
    for i in range(n):
        basis = [F(1)]
        den = F(1)
        for j in range(n):
            if j == i:
                continue
            basis = [F(0)] + basis
            for t in range(len(basis) - 1):
                basis[t] -= xs[j] * basis[t + 1]
            den *= xs[i] - xs[j]
        for t in range(n):
            coef[t] += ys[i] * basis[t] / den
    return coef


def rstr(x):
    return "%d/%d" % (x.numerator, x.denominator) if x.denominator != 1 else "%d" % x.numerator


if __name__ == "__main__":
    cases = [(3, F(1, 5)), (3, F(1, 4)), (3, F(2, 5)), (3, F(1, 2)), (3, F(3, 5)),
             (3, F(3, 4)), (4, F(1, 5)), (4, F(3, 10)), (4, F(1, 2)), (5, F(1, 4)),
             (5, F(7, 20)), (6, F(1, 5)), (6, F(3, 10)), (7, F(2, 7)), (7, F(3, 7)),
             (8, F(1, 4)), (10, F(137, 500)), (10, F(1, 3))]
    print("kolmogorov_exact <- data.frame(")
    print("  n = c(%s)," % ", ".join(str(n) for n, _ in cases))
    print("  d = c(%s)," % ", ".join('"%s"' % rstr(d) for _, d in cases))
    print("  p = c(%s))" % ", ".join('"%s"' % rstr(prob(n, d)) for n, d in cases))
    n = 3
    edges = [F(1, 6), F(1, 3), F(1, 2), F(2, 3), F(1)]
    for lo, hi in zip(edges, edges[1:]):
        xs = [lo + (hi - lo) * F(k, 5) for k in range(1, 5)]
        coef = interpolate(xs, [prob(n, x) for x in xs])
        check = lo + (hi - lo) * F(9, 10)
        assert ev(coef, check) == prob(n, check)
        print("[%s, %s]: %s" % (rstr(lo), rstr(hi), ", ".join(rstr(c) for c in coef)))
