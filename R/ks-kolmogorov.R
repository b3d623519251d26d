# One-sample tails computed without cancellation, and the upper tail of
# Kolmogorov's limit.
#
# For a continuous F the statistics are those of uniform order statistics
# U_(1) < ... < U_(n): D+ = max_i (i/n - U_(i)), D- = max_i (U_(i) - (i-1)/n),
# D = max(D+, D-). D+ and D- have the same distribution.

# P(D+_n >= d) by the exact formula of Smirnov (Birnbaum and Tingey 1951):
#   d sum_{j=0}^{floor(n (1 - d))} C(n, j) (d + j/n)^(j-1) (1 - d - j/n)^(n-j).
# Every term is positive. Each is a binomial probability divided by
# x = d + j/n, and R's dbinom evaluates those to about 1e-15 relative by the
# saddle-point form of Loader (2000), which keeps the huge binomial
# coefficient and the tiny powers apart without logarithms of large
# magnitude. The powers magnify an error in x about n-fold, so x is not
# simply rounded (see binomial_points). Where the terms underflow the same
# sum is formed from their logarithms.
smirnov_upper <- function(d, n) {
  if (d <= 0) return(1)
  if (d >= 1) return(0)
  # below the smallest double by the bound P(D+ >= d) <= exp(-2 n d^2)
  # (Massart 1990), which also spares the n terms of very large samples
  if (-2 * n * d^2 < -745.2) return(0)
  if (n > 1e8) {
    stop(sprintf(paste("the exact one-sided tail for n = %.0f would sum %.0f terms;",
                       "for samples this large use pkolmogorov_limit()"),
                 n, floor(n * (1 - d)) + 1), call. = FALSE)
  }
  j <- 0:floor(n * (1 - d))
  pt <- binomial_points(d, j, n)
  keep <- pt$x < 1 | j == n
  j <- j[keep]
  x <- pt$x[keep]
  # d log(term) / dx, for the first-order correction to the exact x
  slope <- (j - 1) / x - (n - j) / (1 - x)
  fix <- 1 + slope * pt$error[keep]
  logs <- stats::dbinom(j, n, x, log = TRUE) - log(x) + log(fix)
  # terms below e^-745 of the largest add less than n 5e-324 of the sum
  keep <- logs > max(logs) - 745
  j <- j[keep]; x <- x[keep]; fix <- fix[keep]; logs <- logs[keep]
  # dbinom's error grows with the size of the logarithm (it ends in one exp):
  # far out, where that would exceed the error of the running product of
  # the binomial coefficient, the terms are formed from correctly rounded
  # powers instead
  far <- abs(logs) > 5 * sqrt(j + 1)
  if (any(far)) {
    pw <- binomial_terms_by_powers(n, j[far], x[far])
    logs[far] <- log(pw$m * fix[far]) + pw$e * log(2)
  }
  top <- max(logs)
  if (top > -640) {
    terms <- exp(logs)
    terms[!far] <- stats::dbinom(j[!far], n, x[!far]) / x[!far] * fix[!far]
    if (any(far)) terms[far] <- pw$m * fix[far] * 2^pw$e
    return(d * sum(sort(terms)))
  }
  exp(log(d) + top + log(sum(exp(logs - top))))
}

# C(n, j) x^(j-1) (1 - x)^(n-j) as a mantissa m and a binary exponent e
# (the value is m 2^e): powers of the mantissas taken by pow, which rounds
# correctly or nearly so, in pieces that cannot underflow; the binomial
# coefficients by a running product of (n - i + 1) / i, rescaled in blocks.
binomial_terms_by_powers <- function(n, j, x) {
  C <- binomial_coefficients(n, max(j))
  X <- power_scaled(x, pmax(j - 1, 0))
  Y <- power_scaled(1 - x, n - j)
  m <- C$m[j + 1] * X$m * Y$m
  m <- ifelse(j == 0, m / x, m)   # x^(-1) for the first term
  normal <- split_binary(m)
  list(m = normal$m, e = C$e[j + 1] + X$e + Y$e + normal$e)
}

# Mantissa in [1, 2] and binary exponent of positive doubles (the scaling
# by a power of 2 is exact; log2 may land a power of 2 on either side).
split_binary <- function(v) {
  e <- floor(log2(v))
  list(m = v / 2^e, e = e)
}

# y^k for y in (0, 1] and whole k >= 0, as mantissa and exponent.
power_scaled <- function(y, k) {
  f <- split_binary(y)
  m <- rep(1, length(y))
  e <- f$e * k
  left <- k
  while (any(left > 0)) {
    piece <- split_binary(f$m^pmin(left, 900))   # f$m in [1, 2]: below 2^900
    both <- split_binary(m * piece$m)
    m <- both$m
    e <- e + piece$e + both$e
    left <- pmax(0, left - 900)
  }
  list(m = m, e = e)
}

# C(n, j) for j = 0..J as mantissa and exponent.
binomial_coefficients <- function(n, J) {
  m <- numeric(J + 1)
  e <- numeric(J + 1)
  m[1] <- 1
  carry_m <- 1
  carry_e <- 0
  # each factor lies in [1/n, n], so blocks this long neither overflow nor
  # underflow
  block <- max(1, floor(290 / log10(n + 1)))
  start <- 1
  while (start <= J) {
    idx <- start:min(J, start + block - 1)
    f <- split_binary(cumprod((n - idx + 1) / idx) * carry_m)
    m[idx + 1] <- f$m
    e[idx + 1] <- f$e + carry_e
    carry_m <- f$m[length(idx)]
    carry_e <- e[max(idx) + 1]
    start <- max(idx) + 1
  }
  list(m = m, e = e)
}

# The points x = d + j/n as doubles that dbinom can use exactly, and what
# they miss. R's dbinom forms 1 - x itself, and for x < 1/2 that rounds; so
# x is rounded to a multiple of 2^-53 (then 1 - x is exact), and the
# difference between the exact d + j/n and that double is returned, formed
# without rounding error by the error-free sum and product of Knuth and
# Dekker (Dekker 1971, with Veltkamp's split), for a first-order correction.
binomial_points <- function(d, j, n) {
  q <- j / n
  p <- q * n                                 # the exact q n is p + err
  split <- function(a) {
    c <- 134217729 * a
    hi <- c - (c - a)
    list(hi = hi, lo = a - hi)
  }
  a <- split(q)
  b <- split(n)
  err <- ((a$hi * b$hi - p) + a$hi * b$lo + a$lo * b$hi) + a$lo * b$lo
  q_error <- ((j - p) - err) / n             # j/n = q + q_error
  s <- d + q
  v <- s - d
  s_error <- (d - (s - v)) + (q - v)         # d + q = s + s_error exactly
  x <- ifelse(s >= 2^-30, round(s * 2^53) / 2^53, s)
  list(x = x, error = (s - x) + s_error + q_error)
}

# P(D+_n < d) where it is small (d near 0): by Abel's identity the terms of
# the same formula over all j = 0..n sum to 1, so the lower tail is the sum
# over j > n (1 - d), where 1 - d - j/n < 0 and the terms alternate. There are
# at most n d + 1 of them, few where this tail is small.
smirnov_lower_small <- function(d, n) {
  j <- (floor(n * (1 - d)) + 1):n
  j <- j[d + j / n > 1]
  k <- n - j                         # the power of the negative factor
  logs <- lchoose(n, j) + log(d) + (j - 1) * log(d + j / n) + k * log(d - k / n)
  terms <- exp(logs) * ifelse(k %% 2 == 0, 1, -1)
  sum(terms[order(abs(terms))])
}

# Both tails of D+_n (or D-_n).
smirnov_one_sided <- function(d, n) {
  if (d <= 0) return(c(stay = 0, leave = 1))
  if (d >= 1) return(c(stay = 1, leave = 0))
  up <- smirnov_upper(d, n)
  low <- if (up <= 1 - 1e-3) 1 - up else smirnov_lower_small(d, n)
  c(stay = low, leave = up)
}

# P(D_n >= d) by a first-exit recursion over the uniform order statistics.
#
# D_n < d exactly when the counting function N(t) = #{U_i <= t} satisfies
# N(i/n - d) <= i - 1 and N((i-1)/n + d) >= i for every i, a condition at
# 2n breakpoints. Following Noe (1972) and Durbin (1973) the points are
# taken as a Poisson process of rate n conditioned on N(1) = n: between
# breakpoints the counts then grow by independent Poisson increments, and a
# state k at position t carries the conditional probability
# R(k) dpois(n - k, n (1 - t)) / dpois(n, n). At each breakpoint the states
# that violate its condition are removed and their conditional probability
# is added to the probability of leaving. Every quantity is a sum of
# positive terms, so the upper tail is formed directly.
#
# Positions are kept in units of 1/n as an integer plus or minus x = n d, so
# that the gaps between breakpoints (1, or k +- 2x) come out exactly where
# they are small. Each gap is at most 1, so an increment of more than 32 has
# probability below 1/33! (< 1e-36) and is dropped; the states whose
# conditional probability is below `small` / (2 n (n + 1)) are dropped from
# the ends of the window. Together these change the result by less than
# `small` (the caller passes 1e-17 times a lower bound of the tail).
kolmogorov_first_exit <- function(d, n, small) {
  x <- n * d
  i <- seq_len(n)
  ia <- i[i - x > 0]          # N(i - x) <= i - 1
  ib <- i[i - 1 + x < n]      # N(i - 1 + x) >= i
  base <- c(ia, ib - 1, n)
  sgn <- c(rep(-1, length(ia)), rep(1, length(ib)), 0)
  bound <- c(ia - 1, ib, n)
  type <- c(rep(1L, length(ia)), rep(2L, length(ib)), 3L)  # at most, at least, end
  o <- order(base + sgn * x, type)
  base <- base[o]; sgn <- sgn[o]; bound <- bound[o]; type <- type[o]
  gap <- pmax(0, diff(c(0, base)) + diff(c(0, sgn)) * x)
  pos <- base + sgn * x
  norm <- stats::dpois(n, n)
  cut <- small / (2 * n * (n + 1))
  s_max <- 32L
  # the conditional probabilities of states k at position t (vectorised in k)
  weight_of <- function(R, k, t) R * (stats::dpois(n - k, n - t) / norm)
  # the gaps take few distinct values (1 and the two parts of a unit), so
  # their kernels are computed once
  kernels <- new.env(hash = TRUE)
  kernel_of <- function(lambda) {
    key <- sprintf("%a", lambda)
    kern <- kernels[[key]]
    if (is.null(kern)) kern <- kernels[[key]] <- stats::dpois(0:s_max, lambda)
    kern
  }
  R <- 1
  lo <- 0
  left <- 0
  for (l in seq_along(gap)) {
    lambda <- gap[l]
    if (lambda > 0) {
      # the convolution with the Poisson increments, in compiled code
      padded <- c(numeric(s_max), R, numeric(s_max))
      R <- as.vector(stats::filter(padded, kernel_of(lambda), sides = 1L))[-seq_len(s_max)]
      R <- R[seq_len(min(n, lo + length(R) - 1) - lo + 1)]
    }
    hi <- lo + length(R) - 1
    if (type[l] == 3L) break
    t <- pos[l]
    # the states that violate this breakpoint's condition lie at one end
    if (type[l] == 1L && hi > bound[l]) {
      out <- (bound[l] - lo + 2):length(R)
      left <- left + sum(weight_of(R[out], lo + out - 1, t))
      R <- R[-out]
      hi <- bound[l]
    } else if (type[l] == 2L && lo < bound[l]) {
      out <- seq_len(min(bound[l], hi + 1) - lo)
      left <- left + sum(weight_of(R[out], lo + out - 1, t))
      R <- R[-out]
      lo <- bound[l]
    }
    if (!length(R)) return(c(stay = 0, leave = left))
    # every 16th breakpoint, restore the invariant: the states' conditional
    # probabilities and the probability of having left sum to 1. The same
    # few kernels serve every step, so the ulps by which their values miss a
    # sum of 1 would otherwise scale the states coherently, by about 1e-13
    # over n = 1000 steps; the correction leaves the shape alone
    if (l %% 16L == 0L) {
      total <- sum(weight_of(R, lo:(lo + length(R) - 1), t))
      if (total > 0) R <- R * ((1 - left) / total)
    }
    # every 8th, drop negligible states from both ends (keeping them longer
    # costs time only)
    if (l %% 8L != 0L) next
    repeat {
      head <- seq_len(min(64L, length(R)))
      w <- weight_of(R[head], lo + head - 1, t)
      drop <- if (all(w < cut)) length(head) else which(w >= cut)[1] - 1
      if (drop == 0) break
      R <- R[-seq_len(drop)]
      lo <- lo + drop
      if (!length(R)) return(c(stay = 0, leave = left))
    }
    repeat {
      W <- length(R)
      tail_i <- seq.int(max(1L, W - 63L), W)
      w <- weight_of(R[tail_i], lo + tail_i - 1, t)
      keep <- which(w >= cut)
      drop <- if (!length(keep)) length(tail_i) else length(tail_i) - keep[length(keep)]
      if (drop == 0) break
      R <- R[seq_len(W - drop)]
      if (!length(R)) return(c(stay = 0, leave = left))
    }
  }
  stay <- if (hi == n) R[length(R)] / norm else 0
  c(stay = stay, leave = left)
}

# Both tails of D_n. The lower tail is the exact entry point's. The upper
# tail:
# - for d >= 1/2, 2 P(D+ >= d) exactly: D+ + D- <= 1, so both cannot reach d;
# - otherwise P(D >= d) = 2p - P(D+ >= d, D- >= d) with p = P(D+ >= d). The
#   event D+ >= d is decreasing and D- >= d increasing in the independent
#   uniforms, so by Harris's inequality (Harris 1960) their joint
#   probability is at most p^2, and 2p is within p / 2 of the truth relative;
#   for p <= 4e-15 that is below 2e-15, no more than the first-exit
#   recursion's own rounding (measured 2e-15 to 4e-15), and 2p is taken
#   (Simard and L'Ecuyer 2011 switch to it where n d^2 >= 18, p about 2e-16);
# - where the tail is large (by the same bounds), 1 minus the exact entry
#   point. Its absolute error grows with n, to about 1.3e-14 at n = 1000
#   (measured against exact rational values), so it is used only where the
#   tail is at least min(0.9, n 1e-3): there its error is below
#   1.3e-14 of the tail, about what the recursion reaches;
# - in between, the first-exit recursion.
kolmogorov_two_sided <- function(d, n, lower.tail) {
  if (lower.tail) return(.Call("pKolmogorov2x", d, as.integer(n), PACKAGE = "kelvo"))
  if (d <= 1 / (2 * n)) return(1)
  if (d >= 1) return(0)
  kolmogorov_upper(d, n)
}

# The upper tail for 1/(2n) < d < 1.
kolmogorov_upper <- function(d, n) {
  p <- smirnov_upper(d, n)
  if (d >= 0.5 || p <= 4e-15) return(2 * p)
  if (2 * p - p^2 >= min(0.9, n * 1e-3)) {
    return(1 - .Call("pKolmogorov2x", d, as.integer(n), PACKAGE = "kelvo"))
  }
  kolmogorov_first_exit(d, n, 1e-17 * (2 * p - p^2))[["leave"]]
}

# 1 - K(x) for Kolmogorov's limit K. From x = 1 up, by its own series
# 2 sum_{k >= 1} (-1)^(k-1) exp(-2 k^2 x^2), whose second term is below
# e^-6 of the first, so nothing cancels; six terms reach below 1e-30 of the
# first, and the sum is formed from the smallest term up. Below x = 1,
# 1 - K(x) >= 0.27, and 1 minus the entry point's K at full precision is as
# accurate. Beyond x = 19.4 the value is below the smallest double and is 0.
kolmogorov_limit_upper <- function(x) {
  out <- x
  small <- !is.na(x) & x < 1
  big <- !is.na(x) & x >= 1
  if (any(small)) {
    out[small] <- 1 - .Call("pKS2", as.double(x[small]), 0, PACKAGE = "kelvo")
    out[small & x <= 0] <- 1
  }
  if (any(big)) {
    k <- 6:1
    xb <- x[big]
    terms <- outer(xb, k, function(v, kk) 2 * (-1)^(kk - 1) * exp(-2 * kk^2 * v^2))
    out[big] <- rowSums(terms)
    out[big & is.infinite(x)] <- 0
  }
  out
}
