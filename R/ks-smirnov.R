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
  s <- seq_len(total)
  # the run of cells of each level that may hold mass and stay: the lattice
  # (0 <= j <= n), then the band; w = i (m + n) - s m on level s
  keep_lo <- pmax(0, s - n)
  keep_hi <- pmin(m, s)
  applies <- if (is.null(checks)) rep(TRUE, total) else checks
  if (side != "greater") {  # -w <= r
    keep_lo[applies] <- pmax(keep_lo[applies], -((r - s[applies] * m) %/% total))
  }
  if (side != "less") {     # w <= r
    keep_hi[applies] <- pmin(keep_hi[applies], (r + s[applies] * m) %/% total)
  }
  # mass never moves to smaller i, so the cells below an earlier cut stay empty
  keep_lo <- cummax(keep_lo)
  rest <- total - (s - 1)
  # cells whose mass is below `cut` are dropped from the ends now and then:
  # all of them together carry less than 1e-312, nothing next to a tail of
  # 1e-300 (they matter for one-sided bands, which keep the far side)
  cut <- 1e-312 / (total * (m + 1))
  g <- 1                   # masses of the cells lo..hi of the current level
  lo <- 0
  hi <- 0
  left <- 0
  for (t in s) {
    # one step: from cell (i, j) a step in i with probability (m - i) / rest,
    # in j with (n - j) / rest (both formed directly: 1 minus the first
    # would lose digits where it is small); cell i of the new level collects
    # both
    g <- (c(0, g * ((m - lo):(m - hi))) + c(g * ((n - t + 1 + lo):(n - t + 1 + hi)), 0)) / rest[t]
    hi <- hi + 1
    new_lo <- max(keep_lo[t], lo)
    new_hi <- keep_hi[t]
    if (new_lo > lo || new_hi < hi) {
      if (new_lo > min(new_hi, hi)) return(c(stay = 0, leave = left + sum(g)))
      # cells beyond the lattice hold exactly 0; those beyond the band leave
      head <- new_lo - lo
      tail <- max(0, hi - new_hi)
      size <- hi - lo + 1
      if (head > 0) left <- left + sum(g[seq_len(head)])
      if (tail > 0) left <- left + sum(g[(size - tail + 1):size])
      g <- g[(head + 1):(size - tail)]
      lo <- new_lo
      hi <- hi - tail
    }
    if (t %% 16L == 0L && (g[1] < cut || g[length(g)] < cut)) {
      big <- which(g >= cut)
      if (!length(big)) return(c(stay = 0, leave = left))
      first <- big[1]
      last <- big[length(big)]
      g <- g[first:last]
      hi <- lo + last - 1
      lo <- lo + first - 1
    }
  }
  c(stay = g[length(g)], leave = left)
}

# For equal sizes without ties the tails have closed forms by reflection:
# with k = floor(r / n) + 1 (the path leaves when |i - j| reaches k),
#   P(D+ >= k/n) = C(2n, n - k) / C(2n, n)
#   P(D  >= k/n) = 2 sum_{l >= 1} (-1)^(l + 1) C(2n, n - l k) / C(2n, n)
# (Gnedenko and Korolyuk 1951). The ratios are formed as running products of
# (n - u + 1) / (n + u), each a correctly rounded quotient of integers whose
# errors do not add up coherently (measured: about 1e-15 at n = 1000; the
# saddle-point dbinom is less accurate this far into the tails). The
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
    if (m == n) {
      out <- smirnov_reflection(n, r, side)
      if (!is.null(out)) return(out)
    }
    if (side == "two.sided") {
      p <- .Call("pSmirnov2x", (r + 0.5) / (m * n), as.integer(m), as.integer(n),
                 PACKAGE = "kelvo")
      if (1 - p >= 1e-3) return(c(stay = p, leave = 1 - p))
    }
  }
  smirnov_walk(m, n, r, side, checks)
}
