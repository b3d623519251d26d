"""E[min(Z^2, b^2)] for Z standard normal and b = c2 * qnorm(3/4), the tau
scale's consistency divisor, at 60 digits with mpmath from the closed form

    E[min(Z^2, b^2)] = 2 (Phi(b) - 1/2 - b phi(b)) + 2 b^2 (1 - Phi(b)),

whose cancellation for small b costs nothing at this precision (the working
precision grows with -log10(b)). Beyond b = 40 it is 1 - 2 int_b^inf (z^2 -
b^2) phi(z) dz, within 1e-340 of 1, and is written as 1. The clipping bounds
c2 are doubles, written as the 16 hexadecimal digits of their bits.

    /usr/bin/python3 tests/testthat/oracles/tau_consistency.py > tests/testthat/fixtures/tau-consistency.csv
"""
import struct

import mpmath as mp

C2 = [1e-150, 1e-100, 1e-40, 1e-15, 1e-7, 1e-3, 0.05, 0.5, 1.0, 1.4826022185056018,
      1.4826022185056020, 1.5, 2.0, 3.0, 4.685, 8.0, 13.3, 20.0, 60.0, 1e10, 1e300]


def divisor(c2):
    mp.mp.dps = 60 + max(0, int(-mp.log10(c2)) * 3)
    b = mp.mpf(c2) * mp.sqrt(2) * mp.erfinv(mp.mpf(1) / 2)
    if b > 40:
        return mp.mpf(1)
    return 2 * (mp.ncdf(b) - mp.mpf(1) / 2 - b * mp.npdf(b)) + 2 * b * b * mp.ncdf(-b)


if __name__ == "__main__":
    print("c2,divisor")
    for c2 in C2:
        print("%s,%s" % (struct.pack(">d", c2).hex(), mp.nstr(divisor(c2), 25, min_fixed=1, max_fixed=0)))
