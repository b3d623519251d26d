"""Both tails of Kolmogorov's limit K(x) with Python's decimal arithmetic,
from the series that converges fast for small x (the Jacobi transform of
the one the library sums for x >= 1):

    K(x) = sqrt(2 pi) / x sum_{k >= 1} exp(-(2k - 1)^2 pi^2 / (8 x^2)),

summed until the terms are below the working precision, which has enough
digits for the cancellation of 1 - K(x) (about 2 x^2 / ln 10 of them). Each x
is taken as the double that R makes of it (its exact binary value): the
tails are sensitive to x, about 4 x^2-fold far out, so the decimal number
itself would differ from the double's tail by 1e-13 relative at x = 13.

    /usr/bin/python3 tests/testthat/oracles/limit_tail.py > tests/testthat/fixtures/limit-tail.csv
"""
from decimal import Decimal as D, getcontext

XS = ["0.05", "0.1", "0.2", "0.5", "0.8", "0.9", "0.99", "1", "1.2", "1.36", "2", "3",
      "5", "8", "12", "13.2", "18.5"]


def pi():
    # Machin's formula: pi = 16 atan(1/5) - 4 atan(1/239)
    def atan_inverse(x):
        x = D(x)
        total, power, k = D(0), 1 / x, 0
        while power > D(10) ** -(getcontext().prec + 2):
            term = power / (2 * k + 1)
            total += term if k % 2 == 0 else -term
            power /= x * x
            k += 1
        return total
    return 16 * atan_inverse(5) - 4 * atan_inverse(239)


def tails(x):
    getcontext().prec = 60 + int(2 * x * x / D(10).ln())
    p = pi()
    s, k = D(0), 1
    while True:
        t = (-(2 * k - 1) ** 2 * p * p / (8 * x * x)).exp()
        s += t
        if t < D(10) ** -(getcontext().prec - 5) * s:
            break
        k += 1
    k = (2 * p).sqrt() / x * s
    return k, 1 - k


def fmt(v):
    return format(+v if v != 0 else v, ".24e")


if __name__ == "__main__":
    print("x,lower,upper")
    for text in XS:
        x = D(float(text))
        k, u = tails(x)
        getcontext().prec = 30
        print("%s,%s,%s" % (text, fmt(+k), fmt(+u)))
