# One-sample tails: which route computes them, what the exact computations
# may cost, and the large-sample approximations of the test. The tails
# themselves are computed in the compiled engine (src/engine/ks-tails.cpp).
#
# For a continuous F the statistics are those of uniform order statistics
# U_(1) < ... < U_(n): D+ = max_i (i/n - U_(i)), D- = max_i (U_(i) - (i-1)/n),
# D = max(D+, D-). D+ and D- have the same distribution.

# The exact computations refuse what would need more scratch memory than
# this, or is expected to run longer (documented in ?ks_distributions).
ks_limits <- list(bytes = 2^30, seconds = 3600)

# Seconds per elementary step of the compiled routines, measured on a
# 2020s x86-64 core (AVX-512) and rounded up: the one-sided sum costs about
# log2(n) double-double products a term, the first-exit recursion n / 2
# convolutions of the band, each of about 2 n q + 50 states and 26 taps,
# plus two exponentials a step.
ks_rates <- list(term_bit = 4e-8, mac = 1e-10, step = 6e-8)

# P(D < q) (lower TRUE) or P(D >= q) at every element of the double vector
# q (attributes kept; NA gives NA), after checking the limits.
kolmogorov_tail <- function(q, n, alternative, lower, call) {
  out <- q
  v <- as.vector(q)
  ok <- !is.na(v)
  out[!ok] <- NA_real_
  if (!any(ok)) return(out)
  d <- v[ok]
  # up to n = 10^5 nothing comes near the limits (at most seconds)
  if (n > 1e5) check_kolmogorov_limits(d, n, alternative, lower, call)
  side <- if (alternative == "two.sided") 0L else 1L
  out[ok] <- .Call(C_kolmogorov_tails$address, d, as.double(n), side, lower, FALSE)
  out
}

# The corrected limit exp(-2 (sqrt(n) d + 1 / (6 sqrt(n)))^2) of
# P(D+ >= d) (Stephens 1970), as the engine uses it to choose a route.
smirnov_estimate <- function(d, n) {
  z <- sqrt(n) * d + 1 / (6 * sqrt(n))
  exp(-2 * z^2)
}

# Expected seconds and bytes of the exact tail at every d, by the route the
# engine takes.
kolmogorov_cost <- function(d, n, alternative, lower) {
  one_sided <- ifelse(-2 * n * d^2 < -745.2 | d <= 0 | d >= 1, 0,
                      (floor(n * (1 - d)) + 1 + (lower & d * n < n) * (n * d + 1)) *
                        log2(n + 1) * ks_rates$term_bit)
  if (alternative != "two.sided") return(list(seconds = one_sided, bytes = 0 * d + 4096))
  x <- d * n
  taps <- 30
  width <- pmin(n + 1, 2 * x + 4) + taps
  first_exit <- (n / 2) * taps * (width + taps) * ks_rates$mac + n * ks_rates$step
  bytes <- 2 * 8 * (width + 3 * taps + 160)
  p <- smirnov_estimate(d, n)
  seconds <- ifelse(d <= 1 / (2 * n) | d >= 1, 0,
             ifelse(d >= 0.5, one_sided,
             ifelse(lower & -2 * n * d^2 < -38.8, 0,
             ifelse(!lower & p <= 1.2e-14, one_sided + first_exit, first_exit))))
  list(seconds = seconds, bytes = ifelse(d >= 0.5 | seconds == 0, 4096, bytes))
}

# Refuses, naming the user's call, what would exceed the limits.
check_kolmogorov_limits <- function(d, n, alternative, lower, call) {
  cost <- kolmogorov_cost(d, n, alternative, lower)
  bad <- which(cost$seconds > ks_limits$seconds | cost$bytes > ks_limits$bytes)
  if (!length(bad)) return(invisible())
  i <- bad[1]
  tail <- if (lower) "P(D < q)" else "P(D >= q)"
  stop(simpleError(sprintf(paste(
    "the exact %s for n = %s and q = %s would need %s; for samples this large use",
    "pkolmogorov_limit(sqrt(n) * q) or ks_exact_test(..., exact = FALSE)"),
    tail, format_values(n), format_values(d[i]), describe_need(cost, i)), call))
}

# What element i of a cost needs, beside the limit it exceeds.
describe_need <- function(cost, i) {
  if (cost$bytes[i] > ks_limits$bytes) {
    return(sprintf("%s of memory (at most %s)", format_bytes(cost$bytes[i]),
                   format_bytes(ks_limits$bytes)))
  }
  sprintf("about %s (at most %s)", format_seconds(cost$seconds[i]),
          format_seconds(ks_limits$seconds))
}

format_bytes <- function(b) {
  if (b >= 2^30) sprintf("%.1f GiB", b / 2^30) else sprintf("%.0f MiB", b / 2^20)
}

# The test's approximation of the two-sided upper tail, where the exact one
# would take more than about a second: 2 P(D+ >= d) - B, with B the limit
# of P(D+ >= d, D- >= d), 2 exp(-2x^2) - (1 - K(x)), at x = sqrt(n) d +
# 1 / (6 sqrt(n)), the first-order correction of the asymptotic expansion
# (Stephens 1970), kept within Harris's bounds [2p - p^2, 2p]. The limit
# enters only through B, a small part of small tails; beyond a million
# terms the one-sided tail too is taken from its corrected limit, whose
# error is then of order 1 / n.
kolmogorov_upper_large <- function(d, n) {
  if (d <= 1 / (2 * n)) return(1)
  if (d >= 1) return(0)
  x <- sqrt(n) * d + 1 / (6 * sqrt(n))
  p <- if (n <= 1e6) smirnov_upper(d, n) else exp(-2 * x^2)
  if (d >= 0.5) return(2 * p)
  both <- 2 * exp(-2 * x^2) - kolmogorov_limit_upper(x)
  min(1, max(2 * p - p^2, min(2 * p, 2 * p - both)))
}

# P(D+_n >= d), exact.
smirnov_upper <- function(d, n) {
  .Call(C_kolmogorov_tails$address, as.double(d), as.double(n), 1L, FALSE, FALSE)
}

# 1 - K(x) for Kolmogorov's limit K, to full precision.
kolmogorov_limit_upper <- function(x) .Call(C_kolmogorov_limit$address, as.double(x), FALSE)
