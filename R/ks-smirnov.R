# Two-sample tails computed from positive terms only.
#
# A pair of samples of sizes m and n, merged in order, is a lattice path from
# (0, 0) to (m, n): a step in i for each value of the first sample, in j for
# each of the second. Under the null hypothesis every one of the C(m + n, m)
# orders is equally likely, so the path is a walk that, from (i, j) after
# t = i + j steps, moves in i with probability (m - i) / (m + n - t). The
# statistics are functions of w = i n - j m along the path: D+ = max w / (m n),
# D- = max(-w) / (m n), D = max |w| / (m n).
#
# The walk is carried one anti-diagonal t at a time, as the probability of
# being at each cell having stayed inside the band. At every level where the
# band applies, the mass of the cells outside it is added to the mass that
# has left and removed. Both tails are then sums of positive terms (the mass
# left and the mass that stayed), and the total is conserved, so neither is
# formed as 1 minus the other and neither loses digits to cancellation. The
# probabilities never exceed 1, so nothing overflows; a cell whose mass
# underflows carries less than 5e-324, and the walk has at most
# (m + n) (m + 1) cells, which keeps their total below 1e-312 for any size
# that fits in memory: far below 1e-12 of any tail of at least 1e-300.
# The anti-diagonal order also suits ties: within a run of tied values the
# empirical distribution functions are not observed, so the band is applied
# only at the levels that end a run (conditional on the tie pattern the
# orders are still equally likely).

# Mass that stays inside and mass that leaves the band, for the side
# "two.sided" (|w| <= r), "greater" (w <= r) or "less" (-w <= r); `checks`
# is NULL (the band applies at every level) or a logical vector over the
# levels 1..(m + n). Integer r; m, n >= 1.
smirnov_walk <- function(m, n, r, side, checks = NULL) {
  total <- m + n
  upper_side <- side != "less"     # w <= r is required
  lower_side <- side != "greater"  # -w <= r is required
  g <- 1                           # masses of the cells lo..hi of this level
  lo <- 0
  hi <- 0
  left <- 0
  for (t in 0:(total - 1)) {
    # one step: cell i of level t + 1 is reached from i - 1 (a step in i)
    # and from i (a step in j) of level t
    i <- lo:hi
    rest <- total - t
    g <- c(0, g * ((m - i) / rest)) + c(g * ((n - t + i) / rest), 0)
    hi <- hi + 1
    first <- max(lo, t + 1 - n)   # columns beyond n are not cells
    last <- min(hi, m)
    if (first > lo || last < hi) {
      g <- g[(first - lo + 1):(last - lo + 1)]
      lo <- first
      hi <- last
    }
    if (!is.null(checks) && !checks[t + 1]) next
    # w = i (m + n) - (t + 1) m: the cells inside form one run of i
    s <- t + 1
    keep_lo <- lo
    keep_hi <- hi
    if (upper_side) keep_hi <- min(hi, (r + s * m) %/% total)
    if (lower_side) keep_lo <- max(lo, -((r - s * m) %/% total))
    if (keep_lo > keep_hi) {
      return(c(stay = 0, leave = left + sum(g)))
    }
    if (keep_lo > lo || keep_hi < hi) {
      inside <- (keep_lo - lo + 1):(keep_hi - lo + 1)
      left <- left + sum(g[-inside])
      g <- g[inside]
      lo <- keep_lo
      hi <- keep_hi
    }
  }
  c(stay = g[length(g)], leave = left)
}

# For equal sizes without ties the tails have closed forms by reflection:
# with k = floor(r / n) + 1 (the path leaves when |i - j| reaches k),
#   P(D+ >= k/n) = C(2n, n - k) / C(2n, n)
#   P(D  >= k/n) = 2 sum_{l >= 1} (-1)^(l + 1) C(2n, n - l k) / C(2n, n)
# (Gnedenko and Korolyuk 1951). The ratios are formed as running products of
# (n - u + 1) / (n + u), each a correctly rounded quotient of integers. The
# alternating sum is used only where its second term is below a tenth of
# the first, so that at most a factor 1.25 of rounding is amplified.
# Returns NULL where the closed form is not used.
smirnov_reflection <- function(n, r, side) {
  k <- floor(r / n) + 1
  if (k > n) return(c(stay = 1, leave = 0))
  ratio <- cumprod((n - seq_len(n) + 1) / (n + seq_len(n)))
  if (side != "two.sided") {
    if (ratio[k] > 0.5) return(NULL)  # the stay would be formed by cancellation
    return(c(stay = 1 - ratio[k], leave = ratio[k]))
  }
  if (2 * k <= n && ratio[2 * k] > 0.1 * ratio[k]) return(NULL)
  l <- seq_len(n %/% k)
  terms <- ratio[l * k] * (-1)^(l + 1)
  leave <- 2 * sum(rev(terms))  # smallest first
  c(stay = 1 - leave, leave = leave)
}

# The threshold r of a statistic q as the exact entry point forms it: a
# statistic up to 1e-7 / (m n) above the lattice point k / (m n) counts as
# that point, so P(D < q) = P(max |w| <= r) with r = floor(q m n - 1e-7),
# where q m n is (q * min(m, n)) * max(m, n) in double arithmetic.
smirnov_threshold <- function(q, m, n) {
  floor((q * min(m, n)) * max(m, n) - 1e-7)
}

# Both tails, P(stat <= r / (m n)) and P(stat > r / (m n)), for integer r.
# The fast exact entry point decides where it can: its complement is
# accurate to about 1e-16 absolute, so a leave mass of at least 1e-3 is
# accurate to 1e-13 relative.
smirnov_tails <- function(r, m, n, side, checks = NULL) {
  if (r < 0) return(c(stay = 0, leave = 1))
  if (r >= m * n) return(c(stay = 1, leave = 0))
  if (is.null(checks)) {
    if (side == "two.sided") {
      p <- .Call("pSmirnov2x", (r + 0.5) / (m * n), as.integer(m), as.integer(n),
                 PACKAGE = "kelvo")
      if (1 - p >= 1e-3) return(c(stay = p, leave = 1 - p))
    }
    if (m == n) {
      out <- smirnov_reflection(n, r, side)
      if (!is.null(out)) return(out)
    }
  }
  smirnov_walk(m, n, r, side, checks)
}
