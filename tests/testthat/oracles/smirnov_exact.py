"""Exact P(D_{m,n} < d) by counting lattice paths with Python's integers.

A path from (0, 0) to (m, n) stays below d exactly when every point has
|i n - j m| <= r, r = floor(d m n - 1e-7) (the statistic is a multiple of
1/(m n)). The count over all C(m + n, m) paths is exact; the ratio is then
rounded once to a double.

    python3 tests/testthat/oracles/smirnov_exact.py M N D
"""
import sys
from fractions import Fraction
from math import comb, floor


def probability(m, n, d):
    r = floor(d * m * n - 1e-7)  # the same double arithmetic as the library
    row = [0] * (n + 1)
    for j in range(n + 1):
        row[j] = 1 if j * m <= r and (j == 0 or row[j - 1]) else 0
    for i in range(1, m + 1):
        lo = max(0, -((r - i * n) // m))  # smallest j with i n - j m <= r
        hi = min(n, (r + i * n) // m)      # largest j with j m - i n <= r
        new = [0] * (n + 1)
        for j in range(lo, hi + 1):
            new[j] = row[j] + (new[j - 1] if j > 0 else 0)
        row = new
    return Fraction(row[n], comb(m + n, m))


if __name__ == "__main__":
    m, n, d = int(sys.argv[1]), int(sys.argv[2]), float.fromhex(sys.argv[3]) \
        if sys.argv[3].startswith("0x") else float(sys.argv[3])
    print(repr(float(probability(m, n, d))))
