"""Exact one-sample tails in integer arithmetic, by Steck's determinant.

For uniform order statistics U_(1) < ... < U_(n) and boundaries
l_1 <= ... <= l_n, u_1 <= ... <= u_n (Steck 1971, Ann. Math. Statist. 42,
1-11; Shorack and Wellner 1986, section 9.3),

    P(l_i < U_(i) < u_i for all i) = n! det[(u_i - l_j)_+^(j-i+1) / (j-i+1)!],

an upper Hessenberg determinant. The statistic d is taken as the double
that R makes of the fraction in the table (its exact binary value: the
tails are sensitive to d, about n-fold, so the decimal fraction itself
would differ from the double's tail by n 1e-16 relative); the cases of
n = 1000 use fractions with small powers of 2 below, which doubles hold
exactly, to keep the integers small. D_n < d means l_i = i/n - d and
u_i = (i-1)/n + d (clipped to [0, 1]); D_n^+ < d keeps only the l_i (u_i = 1).
With every boundary a multiple of 1/L, writing 1/(j-i+1)! as
C(j, i-1) (i-1)! / j! moves the factorials out of the determinant, so

    P = det N / L^n,   N_ij = C(j, i-1) (L u_i - L l_j)_+^(j-i+1),

with integer N. Its subdiagonal is 1, and the determinant follows from the
expansion along the last column, D_k = sum_i (-1)^(k-i) N_ik D_(i-1). Both
tails are exact rationals, printed with 25 significant digits.

    /usr/bin/python3 tests/testthat/oracles/kolmogorov_tails.py > tests/testthat/fixtures/kolmogorov-tails.csv
"""
import sys
from decimal import Decimal, getcontext
from fractions import Fraction as F
from math import comb

getcontext().prec = 40


def below(n, d, side):
    """P(D < d) (side "two.sided") or P(D^+ < d) ("one.sided") as a Fraction."""
    d = F(d)
    L = n * d.denominator
    lo = [max(0, (i * L) // n - d * L) for i in range(1, n + 1)]  # L l_i, integers
    hi = [min(L, (i - 1) * L // n + d * L) if side == "two.sided" else L
          for i in range(1, n + 1)]
    lo = [int(v) for v in lo]
    hi = [int(v) for v in hi]
    if any(h <= l for l, h in zip(lo, hi)):
        return F(0)
    D = [1]
    for k in range(1, n + 1):  # column k (1-based)
        s = 0
        sign = 1
        for i in range(k, 0, -1):
            gap = hi[i - 1] - lo[k - 1]
            if gap > 0:
                s += sign * comb(k, i - 1) * gap ** (k - i + 1) * D[i - 1]
            sign = -sign
        D.append(s)
    return F(D[n], L ** n)


def fmt(x):
    if x == 0:
        return "0"
    return format(Decimal(x.numerator) / Decimal(x.denominator), ".24e")


# (n, d): n = 200 at D = 0.43 (far below the Massart bound 2 exp(-2 n d^2)
# = 1.5e-32), the middle where d < 1/2 and the tail is small, d >= 1/2,
# tails beyond 1e-300, small n, and d near 0.
CASES = [
    (1, "3/4"), (2, "1/3"), (3, "2/5"), (5, "7/20"), (10, "1/3"), (10, "137/500"),
    (10, "3/5"), (20, "1/10"), (50, "3/10"), (100, "1/20"), (100, "3/20"),
    (100, "1/5"), (100, "2/5"), (100, "1/2"), (100, "7/10"), (200, "43/100"),
    (200, "1/10"), (200, "3/20"), (500, "3/50"), (500, "1/10"), (500, "3/20"),
    (1000, "3/64"), (1000, "1/16"), (1000, "5/64"), (1000, "3/32"),
    (1000, "7/64"), (1000, "15/128"), (1000, "1/8"), (1000, "5/16"), (1000, "19/32"),
    (400, "13/20"), (300, "4/5"),
    # one-sided lower tails near 0
    (10, "1/50"), (50, "1/200"), (100, "1/500"), (1000, "1/16384"), (1000, "1/2048"),
    # the structure of the first-exit recursion: n d below 1, n d = 1 (a
    # lower breakpoint ends the first segment), n d whole or half-whole
    # (coinciding breakpoints; for n = 10, d = 1/5 one falls on the middle),
    # n d just off a half-whole number (d not a double), odd n, d just above
    # 1/(2n) and just below 1/2, and larger n
    (3, "1/4"), (4, "1/4"), (10, "1/4"), (10, "1/5"), (50, "13/100"), (7, "3/10"),
    (15, "1/3"), (101, "1/10"), (100, "51/10000"), (30, "49/100"), (1000, "1/2"),
    (2000, "3/64"), (3000, "1/32"),
]


def row(case):
    n, text, side = case
    d = F(float(F(text)))  # the double R makes of the fraction, exactly
    p = below(n, d, side)
    return "%d,%s,%s,%s,%s" % (n, text, side, fmt(p), fmt(1 - p))


if __name__ == "__main__":
    from multiprocessing import Pool
    jobs = [(n, d, side) for n, d in CASES for side in ("two.sided", "one.sided")]
    with Pool(4) as pool:
        rows = pool.map(row, jobs, chunksize=1)
    print("n,d,side,lower,upper")
    for r in rows:
        print(r)
