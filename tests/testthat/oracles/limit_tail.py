"""1 - K(x) for Kolmogorov's limit at 60 digits with mpmath, from the
series that converges fast for small x (the Jacobi transform of the one the
library sums for x >= 1):

    1 - K(x) = 1 - sqrt(2 pi) / x sum_{k >= 1} exp(-(2k - 1)^2 pi^2 / (8 x^2)),

summed until the terms are below the working precision, with enough digits for
the cancellation against 1 (about 2 x^2 / ln 10 of them).

    /usr/bin/python3 tests/testthat/oracles/limit_tail.py > tests/testthat/fixtures/limit-tail.csv
"""
import mpmath as mp

mp.mp.dps = 60
XS = ["0.2", "0.5", "0.8", "0.99", "1", "1.2", "1.36", "2", "3", "5", "8", "12", "18.5"]


def upper(x):
    mp.mp.dps = 60 + int(2 * x * x / mp.log(10))
    s = mp.mpf(0)
    k = 1
    while True:
        t = mp.exp(-(2 * k - 1) ** 2 * mp.pi ** 2 / (8 * x * x))
        s += t
        if t < mp.mpf(10) ** -(mp.mp.dps - 5) * s:
            break
        k += 1
    return 1 - mp.sqrt(2 * mp.pi) / x * s


if __name__ == "__main__":
    print("x,upper")
    for x in XS:
        mp.mp.dps = 60
        print("%s,%s" % (x, mp.nstr(upper(mp.mpf(x)), 25, min_fixed=1, max_fixed=0)))
