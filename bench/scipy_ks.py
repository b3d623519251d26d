"""scipy.stats as a black box for bench-ks-tail.R: reads one request a line
from stdin and prints "value,seconds" (the median time of one call).

    one N D                 kstwo.sf(D, N)
    two ALTERNATIVE FILE    ks_2samp(x, y, method="exact", alternative=...),
                            x and y in FILE (two lines of numbers)
"""
import sys
import time
import warnings

from scipy import stats


def timed(f):
    times = []
    start = time.perf_counter()
    value = f()
    while True:
        t0 = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t0)
        if len(times) >= 5 and time.perf_counter() - start > 0.3:
            break
        if len(times) >= 200:
            break
    times.sort()
    return value, times[len(times) // 2]


for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if parts[0] == "one":
            n, d = int(parts[1]), float(parts[2])
            value, secs = timed(lambda: stats.kstwo.sf(d, n))
        else:
            alternative, path = parts[1], parts[2]
            with open(path) as fh:
                x = [float(v) for v in fh.readline().split()]
                y = [float(v) for v in fh.readline().split()]
            # scipy names the alternatives as R does: "less" means the
            # distribution function of x lies below that of y
            value, secs = timed(lambda: stats.ks_2samp(x, y, alternative=alternative,
                                                       method="exact").pvalue)
    print("%r,%r" % (float(value), secs))
    sys.stdout.flush()
