"""Exact window sums of a series of doubles, with Python's rational arithmetic,
for the accuracy tables of bench-window.R.

Reads the width, then one double per line as the 16 hexadecimal digits of
its bits; writes, per window, the nearest double to the exact sum, the
nearest double to what is left, and the nearest double to the sum of the
absolute values, each as 16 hex digits. The series must be finite.
"""
import struct
import sys
from fractions import Fraction


def read(h):
    return struct.unpack(">d", bytes.fromhex(h))[0]


def bits(v):
    return struct.pack(">d", v).hex()


def main():
    lines = sys.stdin.read().split()
    w = int(lines[0])
    xs = [Fraction(read(h)) for h in lines[1:]]
    out = []
    s = sum(xs[:w], Fraction(0))
    a = sum((abs(v) for v in xs[:w]), Fraction(0))
    for k in range(len(xs) - w + 1):
        if k > 0:  # exact, so a running update is as good as a fresh sum
            s += xs[k + w - 1] - xs[k - 1]
            a += abs(xs[k + w - 1]) - abs(xs[k - 1])
        hi = float(s)
        out.append("%s %s %s" % (bits(hi), bits(float(s - Fraction(hi))), bits(float(a))))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
