"""Exact two-sample tails by counting lattice paths with Python's integers.

A path from (0, 0) to (m, n) takes a step in i for each value of the first
sample and in j for each of the second; w = i n - j m. It stays when every
checked point has w <= r ("greater"), -w <= r ("less") or |w| <= r
("two.sided"). With ties, only the points that end a run of tied values are
checked: `runs` gives the run lengths of the merged sample (all 1 without
ties). The counts are exact; each tail is their ratio to C(m + n, m),
printed with 25 significant digits.

    /usr/bin/python3 tests/testthat/oracles/smirnov_tails.py > tests/testthat/fixtures/smirnov-tails.csv

With arguments M N R SIDE it prints the probability of leaving alone (the
benchmark's exact values); equal sizes then use the reflection sums of
Gnedenko and Korolyuk in integers, an independent formula:
P(max |i - j| >= k) = 2 sum_l (-1)^(l+1) C(2n, n - l k) / C(2n, n) and
P(max (i - j) >= k) = C(2n, n - k) / C(2n, n).
"""
import sys
from decimal import Decimal, getcontext
from itertools import accumulate
from math import comb

getcontext().prec = 40


def inside(w, r, side):
    if side == "greater":
        return w <= r
    if side == "less":
        return -w <= r
    return abs(w) <= r


def stay_count(m, n, r, side, runs=None):
    checked = set(accumulate(runs)) if runs else None
    row = [0] * (n + 1)  # row[j] = paths to (i, j) that stayed
    for i in range(m + 1):
        new = [0] * (n + 1)
        for j in range(n + 1):
            if i == 0 and j == 0:
                new[j] = 1
                continue
            v = (row[j] if i > 0 else 0) + (new[j - 1] if j > 0 else 0)
            if (checked is None or i + j in checked) and not inside(i * n - j * m, r, side):
                v = 0
            new[j] = v
        row = new
    return row[n]


def fmt(num, den):
    if num == 0:
        return "0"
    return format(Decimal(num) / Decimal(den), ".24e")


# (m, n, r, side, runs or None): small, unequal, equal, extreme, tied; the
# last rows are the cases named in the documentation.
CASES = [
    (3, 4, 11, "two.sided", None), (3, 4, 4, "two.sided", None),
    (5, 7, 20, "greater", None), (5, 7, 20, "less", None),
    (10, 10, 59, "two.sided", None), (10, 10, 59, "greater", None),
    (20, 30, 400, "two.sided", None), (20, 30, 400, "greater", None),
    (20, 30, 400, "less", None), (37, 53, 1300, "two.sided", None),
    (100, 100, 9999, "two.sided", None), (100, 100, 9999, "greater", None),
    (100, 100, 6999, "two.sided", None), (100, 100, 2999, "two.sided", None),
    (100, 150, 6000, "two.sided", None), (100, 150, 6000, "less", None),
    (25, 25, 624, "two.sided", None),
    (300, 200, 40000, "two.sided", None), (300, 200, 40000, "greater", None),
    (500, 500, 249999, "two.sided", None),
    (1000, 1000, 99999, "two.sided", None), (1000, 1000, 199999, "two.sided", None),
    (1000, 1000, 399999, "two.sided", None), (1000, 1000, 399999, "greater", None),
    (1000, 999, 150000, "two.sided", None), (1000, 999, 150000, "less", None),
    (700, 1000, 250000, "two.sided", None), (700, 1000, 250000, "greater", None),
    (1000, 1000, 640000, "two.sided", None),
    (500, 480, 239999, "two.sided", None), (480, 500, 239999, "greater", None),
    (900, 700, 472500, "two.sided", None), (900, 700, 472500, "less", None),
    # ties: run lengths of the merged sample
    (3, 3, 5, "two.sided", [2, 1, 2, 1]), (4, 5, 8, "two.sided", [3, 3, 3]),
    (4, 5, 8, "greater", [3, 3, 3]), (4, 5, 8, "less", [3, 3, 3]),
    (6, 6, 23, "two.sided", [1, 2, 3, 2, 1, 1, 2]),
    (30, 40, 500, "two.sided", [5] * 14), (30, 40, 500, "greater", [5] * 14),
    (30, 40, 500, "less", [5] * 14),
    (60, 50, 1499, "two.sided", [1, 3] * 27 + [2]),
]


def leave_equal(n, r, side):
    k = r // n + 1  # the path leaves when n |i - j| > r
    if k > n:
        return 0
    if side != "two.sided":
        return comb(2 * n, n - k)
    return 2 * sum((-1) ** (l + 1) * comb(2 * n, n - l * k) for l in range(1, n // k + 1))


if __name__ == "__main__" and len(sys.argv) == 5:
    m, n, r, side = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    total = comb(m + n, m)
    leave = leave_equal(n, r, side) if m == n else total - stay_count(m, n, r, side)
    print(fmt(leave, total))
elif __name__ == "__main__":
    print("m,n,r,side,runs,stay,leave")
    for m, n, r, side, runs in CASES:
        total = comb(m + n, m)
        s = stay_count(m, n, r, side, runs)
        runs_text = " ".join(map(str, runs)) if runs else ""
        print("%d,%d,%d,%s,%s,%s,%s" % (m, n, r, side, runs_text, fmt(s, total), fmt(total - s, total)))
        sys.stdout.flush()
