"""Exact window sums of adversarial series, with Python's rational arithmetic.

Every double is a rational number, so the sum of a window of doubles is an
exact Fraction; it is stored as the nearest double (hi) and the nearest
double to what is left (lo), so that a test can measure the error of a
computed sum to far below its last bit, together with the nearest double to
the sum of the window's absolute values (the scale the error is judged on).
A window holding NaN, NA or an infinity gets what R's sum() gives it. The
nearest doubles to the exact mean and to the mean absolute value are there
too, for the windows whose sum is beyond the largest double while their
mean is not.

Values are written as the 16 hexadecimal digits of their IEEE 754 bits, most
significant first, so that reading them back involves no decimal conversion.

    /usr/bin/python3 tests/testthat/oracles/window_sums.py tests/testthat/fixtures
"""
import math
import random
import struct
import sys
from fractions import Fraction

NA = struct.unpack(">d", bytes.fromhex("7ff00000000007a2"))[0]  # R's NA_real_
MAX = sys.float_info.max
TINY = 5e-324  # the smallest subnormal


def bits(v):
    if v is NA:
        return "7ff00000000007a2"
    return struct.pack(">d", v).hex()


def nearest(q):
    """The double nearest to the rational q; +-inf past the largest."""
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def series():
    rng = random.Random(20240518)
    cases = []
    cases.append(("huge then ones", [1e16] + [1.0] * 9, [3]))
    cases.append(("1e300 then small", [1e300] + [rng.uniform(0, 1) for _ in range(29)], [2, 7]))
    cases.append(("huge alternating", [(-1) ** i * (1e16 if i % 3 == 0 else 1.0) for i in range(40)], [3, 9]))
    cases.append(("2^53 pairs", [2.0 ** 53, 1.0, -(2.0 ** 53), 1.0] * 10, [4, 10]))
    cases.append(("decimals", [round(0.1 * k, 1) for k in range(1, 41)], [3, 10]))
    cases.append(("alternating signs, wide range",
                  [(-1) ** i * 10.0 ** rng.uniform(-300, 300) for i in range(60)], [2, 6, 13]))
    cases.append(("cancelling neighbours",
                  [v for k in range(25) for v in (1.0 + k / 7, -(1.0 + k / 7) * (1 + 2 ** -52))], [3, 7]))
    cases.append(("Inf then finite", [math.inf] + [rng.choice([0.1, 0.2, 0.3, 1e20, -1e20]) for _ in range(35)], [2, 6]))
    cases.append(("mixed non-finite",
                  [1.0, NA, 3.0, math.inf, 5.0, -math.inf, math.nan, 8e300, 9e300, 2.0, 4.0, NA, -1e-300, 6.0]
                  + [rng.uniform(-1, 1) for _ in range(26)], [3, 7]))
    cases.append(("denormals", [rng.randint(-9, 9) * TINY for _ in range(40)], [3, 9]))
    cases.append(("denormals beside normals",
                  [rng.choice([TINY, 3 * TINY, -7 * TINY, 1e-300, -1e-300, 1.0, 2.2250738585072014e-308])
                   for _ in range(48)], [3, 12]))
    cases.append(("near the largest double",
                  [rng.choice([MAX, -MAX, MAX / 2, 1e-300, 1.0, -3.0]) for _ in range(48)], [2, 7, 11]))
    return cases


def window_result(values):
    """What R's sum() gives, as (hi, lo) of the exact sum, the abs sum, and
    the mean and mean absolute value."""
    if any(v is NA for v in values):
        return NA, 0.0, math.nan, NA, math.nan
    if any(math.isnan(v) for v in values):
        return math.nan, 0.0, math.nan, math.nan, math.nan
    up = any(v == math.inf for v in values)
    down = any(v == -math.inf for v in values)
    if up and down:
        return math.nan, 0.0, math.nan, math.nan, math.nan
    if up or down:
        inf = math.inf if up else -math.inf
        return inf, 0.0, math.nan, inf, math.nan
    exact = sum((Fraction(v) for v in values), Fraction(0))
    size = sum((abs(Fraction(v)) for v in values), Fraction(0))
    hi = nearest(exact)
    lo = nearest(exact - Fraction(hi)) if math.isfinite(hi) else 0.0
    w = len(values)
    return hi, lo, nearest(size), nearest(exact / w), nearest(size / w)


def main(where):
    with open(where + "/window-series.csv", "w") as f:
        f.write("case,position,value\n")
        for name, xs, _ in series():
            for i, v in enumerate(xs, 1):
                f.write('"%s",%d,%s\n' % (name, i, bits(v)))
    with open(where + "/window-sums.csv", "w") as f:
        f.write("case,width,start,hi,lo,abs,mean,abs_mean\n")
        for name, xs, widths in series():
            for w in widths:
                for k in range(len(xs) - w + 1):
                    r = window_result(xs[k:k + w])
                    f.write('"%s",%d,%d,%s\n' % (name, w, k + 1, ",".join(bits(v) for v in r)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
