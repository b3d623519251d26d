# Two-sample tails: which route computes them and what the exact
# computations may cost. The band walk over the lattice of the merged
# samples, the reflection sums for equal sizes and the statistic itself are
# computed in the compiled engine (src/engine/ks-tails.cpp).

smirnov_side_code <- c(two.sided = 0L, greater = 1L, less = 2L)

# Seconds per cell and per level of the walk, and per factor of the
# reflection sums (measured as ks_rates, rounded up).
smirnov_rates <- list(cell = 1.5e-9, level = 5e-9, factor = 4e-8)

# The two-sided lower tail is the exact entry point's (its bits) up to this
# many lattice cells; beyond, the walk computes it in a fraction of the
# time and memory.
smirnov_entry_cells <- 1e7

# The threshold r of a statistic q as the exact entry point forms it: a
# statistic up to 1e-7 / (m n) above the lattice point k / (m n) counts as
# that point, so P(D < q) = P(max |w| <= r) with r = floor(q m n - 1e-7),
# where q m n is (q * min(m, n)) * max(m, n) in double arithmetic.
smirnov_threshold <- function(q, m, n) {
  # statistics beyond the support (infinite ones too) give -1 or m n: no
  # path, or every path, stays
  pmin(pmax(floor((q * min(m, n)) * max(m, n) - 1e-7), -1), m * n)
}

# P(D < q) (lower TRUE) or P(D >= q) at every element of the double vector
# q (attributes kept; NA gives NA), for samples without ties.
smirnov_tail <- function(q, m, n, side, lower, call) {
  out <- q
  v <- as.vector(q)
  ok <- !is.na(v)
  out[!ok] <- NA_real_
  if (!any(ok)) return(out)
  if (side == "two.sided" && lower && m * n <= smirnov_entry_cells) {
    res <- vapply(v[ok], function(d) .Call("pSmirnov2x", d, as.integer(m), as.integer(n),
                                           PACKAGE = "kelvo"), 0)
  } else {
    res <- smirnov_tails(smirnov_threshold(v[ok], m, n), m, n, side, lower, NULL, 1, call)
  }
  out[ok] <- res
  out
}

# P(stat <= r / (m n)) (lower TRUE) or P(stat > r / (m n)) for whole r;
# `ends` is NULL (the band applies at every level) or an integer vector over
# the levels 1..(m + n), nonzero at the ends of runs of ties, the longest of
# which is `run`.
smirnov_tails <- function(r, m, n, side, lower, ends, run, call) {
  if (smirnov_bound(m, n) > ks_limits$seconds) check_smirnov_limits(r, m, n, side, ends, run, call)
  .Call(C_smirnov_tails$address, as.double(r), as.double(m), as.double(n),
              smirnov_side_code[[side]], lower, ends, FALSE)
}

# Seconds that no exact tail of sizes m and n exceeds: the walk over every
# cell of the lattice's anti-diagonals (their memory is then within the
# limit too, as long as these are under an hour).
smirnov_bound <- function(m, n) {
  (m + n) * (smirnov_rates$level + (min(m, n) + 1) * smirnov_rates$cell)
}

# Expected seconds and bytes of the exact tail at every threshold r, by the
# route the engine takes: the reflection sums for equal sizes without ties
# where they apply, else the walk of m + n levels over the band, which
# widens by one cell a level along a run of ties.
smirnov_cost <- function(r, m, n, side, ties, run) {
  small <- min(m, n)
  # cells of one anti-diagonal inside the band (below its line, one-sided)
  width <- if (side == "two.sided") {
    2 * (r + 1) / (m + n) + 2
  } else {
    (small + 1) / 2 + (r + 1) / (m + n)
  }
  width <- pmin(small + 1, width + run)
  seconds <- (m + n) * (smirnov_rates$level + width * smirnov_rates$cell)
  bytes <- 0 * r + 16 * (small + 80)
  if (!ties && m == n) {
    # The reflection sums apply where their first ratio, about
    # exp(-k^2 / n), is small enough (k above about 0.88 sqrt(n)); their
    # running product stops where the ratios fall below 2^-1100, at about
    # sqrt(762 n) factors. Elsewhere the walk runs.
    k <- floor(r / n) + 1
    reflection <- k >= sqrt(n)
    steps <- pmin(n, 3 * k, sqrt(800 * n))
    seconds[reflection] <- steps[reflection] * smirnov_rates$factor
    bytes[reflection] <- 24 * steps[reflection] + 4096  # the shared table of ratios
  }
  list(seconds = seconds, bytes = bytes)
}

check_smirnov_limits <- function(r, m, n, side, ends, run, call) {
  cost <- smirnov_cost(r, m, n, side, !is.null(ends), run)
  bad <- which(cost$seconds > ks_limits$seconds | cost$bytes > ks_limits$bytes)
  if (!length(bad)) return(invisible())
  stop(simpleError(sprintf(paste(
    "the exact two-sample tail for sizes %s and %s would need %s; for samples this large",
    "use ks_exact_test(..., exact = FALSE)"),
    format_values(m), format_values(n), describe_need(cost, bad[1])), call))
}

# Kolmogorov's limit for two samples at x = d sqrt(m n / (m + n)), shifted by
# 1 / (6 sqrt(m n / (m + n))) as for one sample.
smirnov_upper_large <- function(d, m, n, side) {
  ne <- m * n / (m + n)
  x <- d * sqrt(ne) + 1 / (6 * sqrt(ne))
  if (side == "two.sided") kolmogorov_limit_upper(x) else exp(-2 * x^2)
}
