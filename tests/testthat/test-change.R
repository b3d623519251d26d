# Split-point rank statistics, split-point medians and running window sums.
#
# The fast routines are checked against plain transcriptions of the scans they
# replace: R loops for short inputs, and the same loops in C (built once per
# run, below) where R would be too slow.

wilcox <- function(x) kcall("wilcoxsukz", x)
meddiff <- function(d, L, U, template) kcall("meddiffneu", d, L, U, template)
runsum <- function(x, w) kcall("runmean", x, w)

# ---------------------------------------------------------------------------
# Plain transcriptions

# The pairwise update: a gains the pairs x_j now forms as an earlier value and
# loses those it formed as a later one. A pair with a NaN is never "greater".
wilcox_reference <- function(x) {
  n <- length(x)
  y <- x
  if (n <= 1) return(y)
  greater_count <- function(v, w) length(which(v > w))  # NA comparisons drop
  a <- 0
  for (j in seq_len(n - 1)) {
    a <- a + greater_count(x[j], x[(j + 1):n])
    if (j > 1) a <- a - greater_count(x[1:(j - 1)], x[j])
    J <- j * (n - j)
    D <- 2 * a - J
    y[j] <- ((D * sqrt(J)) / sqrt(n)) / n / n
  }
  y
}

# The scan of every split over the pair entries in order.
meddiff_reference <- function(d, L, U, template) {
  n <- length(template)
  out <- template
  for (t in seq_len(n)) {
    c <- t * (n + 1 - t)
    lo <- c %/% 2
    hi <- (c + 1) %/% 2
    q <- 0
    lower <- NA_real_
    for (k in seq_len(n * (n + 1) / 2)) {
      if (!(isTRUE(L[k] <= t) && isTRUE(U[k] > t))) next
      q <- q + 1
      if (q == lo) lower <- d[k]
      if (q == hi) {
        out[t] <- d[k]
        if (c %% 2 == 1) break
      }
      if (q == lo + 1) {
        out[t] <- (d[k] + lower) * 0.5
        break
      }
    }
  }
  out
}

# The running sum, one value leaving and then one entering per move; element
# n - w + 1 carries the last window's sum.
runsum_reference <- function(x, w) {
  n <- length(x)
  y <- x
  s <- 0
  for (i in seq_len(w)) s <- s + x[i]
  y[1] <- s
  k <- 1
  while (k + w <= n) {
    s <- (s - x[k]) + x[k + w]
    k <- k + 1
    y[k] <- s
  }
  y
}

# The same scans in C, for sizes beyond the R loops.
reference_c <- function(name, ...) {
  c_call(test_path("literal", "change_literal.c"), name, ...)
}

# A series with heavy ties, signed zeros, infinities, NaN and NA.
awkward_series <- function(n) {
  pool <- c(-2, -1, -0, 0, 0.5, 1, 3, Inf, -Inf, NaN, NA)
  x <- if (runif(1) < 0.5) sample(pool, n, replace = TRUE) else {
    v <- round(rnorm(n), sample(0:2, 1))
    v[sample(n, min(n, sample(0:3, 1)))] <- sample(c(NaN, NA, Inf, -0), 1)
    v
  }
  if (n > 0 && runif(1) < 0.3) x[1] <- NA
  if (n > 0 && runif(1) < 0.3) x[n] <- NaN
  as.double(x)
}

# ---------------------------------------------------------------------------
# wilcoxsukz

test_that("wilcoxsukz: worked values", {
  r <- 0.17677669529663687
  cases <- list(
    list(numeric(0), numeric(0)),
    list(7.5, 7.5),
    list(c(1, 2), c(-r, 2)),
    list(c(2, 1), c(r, 1)),
    list(c(5, 5), c(-r, 5)),
    list(c(3, 1, 2), c(0.1814436846506058, 0, 2)),
    list(c(1, 1, 1, 1), c(-0.16237976320958225, -0.25, -0.16237976320958225, 1)),
    list(c(1, 2, 3, 4), c(-0.16237976320958225, -0.25, -0.16237976320958225, 4)),
    list(c(4, 3, 2, 1), c(0.16237976320958225, 0.25, 0.16237976320958225, 1)),
    list(c(NaN, 1, 2), c(-0.1814436846506058, -0.1814436846506058, 2)),
    list(c(5, 6, 5, 1, 2, 1),
         c(0.025357525810424362, 0.1924500897298753, 0.3061862178478973,
           0.12830005981991685, 0.07607257743127309, 1))
  )
  for (k in cases) expect_identical(wilcox(k[[1]]), k[[2]], info = deparse(k[[1]]))
})

test_that("wilcoxsukz matches the pairwise update on awkward random series", {
  set.seed(41)
  for (n in c(2:12, 30, 97, 250)) {
    for (rep in 1:4) {
      x <- awkward_series(n)
      x0 <- bits(x)
      expect_bits(wilcox(x), wilcox_reference(x))
      expect_identical(bits(x), x0)  # the argument is never written
    }
  }
  # longer series, against the same update in C
  for (n in c(1000, 4097)) {
    x <- awkward_series(n)
    expect_bits(wilcox(x), reference_c("ref_wilcoxsukz", x))
  }
})

test_that("wilcoxsukz keeps the last value bit for bit and the attributes", {
  x <- c(a = 2, b = 1, c = NA)
  y <- wilcox(x)
  expect_bits(y[3], NA_real_)
  expect_identical(names(y), c("a", "b", "c"))
})

test_that("wilcoxsukz counts in 64 bits past 92,681 values", {
  # Three levels and NaNs: a(j) = sum over levels v of (leading values equal
  # to v) * (trailing values below v), counted exactly in integers.
  set.seed(7)
  n <- 150001
  x <- sample(c(1, 2, 3, NaN), n, replace = TRUE, prob = c(0.3, 0.3, 0.3, 0.1))
  lead <- function(v) cumsum(!is.na(x) & x == v)[-n]
  trail <- function(v) (sum(!is.na(x) & x == v) - cumsum(!is.na(x) & x == v))[-n]
  a <- as.double(lead(2)) * trail(1) +
    as.double(lead(3)) * (as.double(trail(1)) + trail(2))
  j <- as.double(seq_len(n - 1))
  J <- j * (n - j)
  D <- 2 * a - J
  expect_bits(wilcox(x), c(((D * sqrt(J)) / sqrt(n)) / n / n, x[n]))

  # Strictly decreasing: every pair across a split counts, D = J.
  n <- 100003
  J <- j[seq_len(n - 1)] * (n - j[seq_len(n - 1)])
  expect_bits(wilcox(as.double(n:1)), c(((J * sqrt(J)) / sqrt(n)) / n / n, 1))
})

# ---------------------------------------------------------------------------
# meddiffneu

# Every pair of a series once, sorted by later-minus-earlier difference, equal
# differences in random order.
all_pairs <- function(x) {
  N <- length(x)
  ij <- which(upper.tri(matrix(0, N, N)), arr.ind = TRUE)
  d <- x[ij[, 2]] - x[ij[, 1]]
  o <- order(d, runif(length(d)))
  list(d = d[o], L = as.double(ij[o, 1]), U = as.double(ij[o, 2]))
}

# The ways a pair list can break the caller's contract.
spoil <- function(p, n, how) {
  P <- length(p$d)
  some <- function(frac) sample(P, max(1, round(frac * P)))
  switch(how,
    consistent = p,
    shuffled = { o <- sample(P); lapply(p, `[`, o) },
    duplicates = { i <- some(0.3); j <- sample(P, length(i), TRUE)
                   p$d[i] <- p$d[j]; p$L[i] <- p$L[j]; p$U[i] <- p$U[j]; p },
    missing = { p$L[some(0.15)] <- NaN; p$U[some(0.15)] <- NA
                p$L[some(0.1)] <- n + 5; p$U[some(0.1)] <- 0; p },
    fractional = { i <- some(0.4); p$L[i] <- p$L[i] + sample(c(-0.5, 0.25, 0.5), length(i), TRUE)
                   j <- some(0.4); p$U[j] <- p$U[j] + sample(c(-0.75, -0.5, 0.5), length(j), TRUE); p },
    infinite = { p$L[some(0.1)] <- -Inf; p$U[some(0.1)] <- Inf; p },
    values = { p$d[some(0.1)] <- sample(c(NaN, NA, Inf, -Inf, -0), 1); p },
    random = { p$L <- runif(P, -1, n + 2); p$U <- p$L + runif(P, -1, n + 2)
               p$L[some(0.2)] <- round(p$L[some(0.2)]); p },
    thin = { i <- some(0.6); p$L[i] <- NaN; p })
}
spoilers <- c("consistent", "shuffled", "duplicates", "missing", "fractional",
              "infinite", "values", "random", "thin")

test_that("meddiffneu: worked values", {
  expect_identical(meddiff(numeric(0), numeric(0), numeric(0), numeric(0)), numeric(0))
  expect_identical(meddiff(2.5, 1, 2, 99), 2.5)
  expect_identical(meddiff(2.5, 2, 2, 99), 99)   # the one pair does not straddle
  expect_identical(meddiff(2.5, NaN, 2, 99), 99)
  expect_identical(meddiff(c(1, 4, 5), c(1, 2, 1), c(2, 3, 3), numeric(2)), c(3, 4.5))
  d <- c(1, 2, 8, 9, 10, 11)
  L <- c(1, 3, 2, 1, 2, 1)
  U <- c(2, 4, 3, 3, 4, 4)
  expect_identical(meddiff(d, L, U, numeric(3)), c(9, 9.5, 10))
  # entries past the P-th are never read
  expect_identical(meddiff(c(d, -1e9, -1e9), c(L, 1, 1), c(U, 4, 4), numeric(3)),
                   c(9, 9.5, 10))
  # even c with exactly lo straddling pairs: the lower middle value; fewer than
  # hi: the template's value. Split 2 of (1, 2, 10, 12) loses two of its four.
  U2 <- U
  U2[c(4, 6)] <- NaN
  expect_identical(meddiff(d, L, U2, c(-7, -8, -9)), c(-7, 10, 10))
  U2[5] <- NaN
  expect_identical(meddiff(d, L, U2, c(-7, -8, -9)), c(-7, -8, -9))
})

test_that("meddiffneu matches the scan on consistent and spoiled pair lists", {
  set.seed(42)
  for (n in c(1:6, 9, 14, 21)) {
    for (how in spoilers) {
      x <- sample(c(0, 1, 2, 5), n + 1, replace = TRUE) + if (n > 10) rnorm(n + 1) else 0
      p <- spoil(all_pairs(x), n, how)
      template <- rnorm(n)
      args <- list(p$d, p$L, p$U, template)
      expect_bits(do.call(meddiff, args), do.call(meddiff_reference, args))
      # equal values in another order give the same medians
      if (how == "consistent") {
        q <- all_pairs(x)
        expect_identical(meddiff(q$d, q$L, q$U, template), do.call(meddiff, args))
      }
    }
  }
})

test_that("meddiffneu matches the scan in C on longer spoiled lists", {
  set.seed(43)
  for (n in c(64, 150)) {
    for (how in spoilers) {
      x <- round(rnorm(n + 1), 1)
      p <- spoil(all_pairs(x), n, how)
      args <- list(p$d, p$L, p$U, rnorm(n))
      expect_bits(do.call(meddiff, args),
                  do.call(reference_c, c("ref_meddiffneu", args)))
    }
  }
})

test_that("meddiffneu gives the two-sample shift estimate on a level change", {
  # Exact pair values: series 0 0 0 4 4 4, split 3 straddles nine pairs of 4.
  p <- all_pairs(c(0, 0, 0, 4, 4, 4))
  expect_identical(meddiff(p$d, p$L, p$U, numeric(5))[3], 4)
})

test_that("meddiffneu stops on pair vectors shorter than n(n + 1)/2", {
  p <- all_pairs(c(1, 2, 10, 12))
  short <- function(v) v[-length(v)]
  expect_error(meddiff(short(p$d), p$L, p$U, numeric(3)),
               "pair values \\(argument 1\\) hold 5 entries; a template of length 3 needs n\\(n \\+ 1\\)/2 = 6")
  expect_error(meddiff(p$d, short(p$L), p$U, numeric(3)),
               "lower time indices \\(argument 2\\) hold 5 entries.*needs.* = 6")
  expect_error(meddiff(p$d, p$L, numeric(0), numeric(3)),
               "upper time indices \\(argument 3\\) hold 0 entries.*needs.* = 6")
  expect_error(meddiff(numeric(0), numeric(0), numeric(0), numeric(1e5)),
               "needs n\\(n \\+ 1\\)/2 = 5000050000")
})

# ---------------------------------------------------------------------------
# runmean

test_that("runmean: worked values and the last window's sum", {
  x5 <- c(1, 2, 3, 4, 5)
  cases <- list(
    list(x5, 2L, c(3, 5, 7, 9, 5)),
    list(x5, 3L, c(6, 9, 12, 4, 5)),
    list(x5, 1L, x5),
    list(x5, 5L, c(15, 2, 3, 4, 5)),
    list(c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6), 3L,
         c(0.6000000000000001, 0.9000000000000001, 1.2000000000000002,
           1.5, 0.5, 0.6)),
    list(c(1, 1e16, 1, 1, 1), 2L, c(1e16, 1e16, 1, 1, 1)),
    list(c(1, Inf, 1, 1, 1), 1L, c(1, Inf, NaN, NaN, NaN)),
    list(c(1, NaN, 1, 1, 1), 2L, c(NaN, NaN, NaN, NaN, 1))
  )
  for (k in cases) {
    expect_identical(runsum(k[[1]], k[[2]]), k[[3]],
                     info = paste(deparse(k[[1]]), k[[2]]))
  }
  # w = n: the whole series summed left to right from +0.0
  expect_bits(runsum(c(-0, -0), 2L), c(0, -0))
  expect_identical(runsum(c(1e16, 1, 1), 3L), c(1e16, 1, 1))
})

test_that("runmean matches the running update for every width", {
  set.seed(44)
  for (n in 1:13) {
    for (rep in 1:3) {
      x <- if (rep == 1) awkward_series(n) else round(rnorm(n) * 10^sample(-3:16, n, TRUE), 3)
      x0 <- bits(x)
      for (w in seq_len(n)) {
        expect_bits(runsum(x, w), runsum_reference(x, w))
      }
      expect_identical(bits(x), x0)
    }
  }
  x <- rnorm(3e5) * 1e3
  expect_bits(runsum(x, 777L), runsum_reference(x, 777L))
})

test_that("runmean keeps the attributes and coerces the width like R", {
  x <- c(a = 1, b = 2, c = 4)
  attr(x, "extra") <- "kept"
  y <- runsum(x, 2)
  expect_identical(unname(c(y)), c(3, 6, 4))
  expect_identical(attributes(y), attributes(x))
  expect_identical(runsum(c(1, 2, 4), c(2.9, 7)), c(3, 6, 4))
  expect_identical(runsum(c(1, 2, 4), TRUE), c(1, 2, 4))
})

test_that("runmean stops on widths outside 1 to n", {
  x <- c(1, 2, 3)
  for (w in list(0L, -1L, 4L, .Machine$integer.max)) {
    expect_error(runsum(x, w), sprintf("width \\(argument 2\\).*1 to the series length 3; got %d", w))
  }
  expect_error(runsum(x, NA), "width \\(argument 2\\).*got NA")
  expect_error(runsum(x, NA_real_), "width.*got NA")
  expect_error(runsum(x, integer(0)), "width.*got NA")
  expect_error(runsum(numeric(0), 1L), "series length 0; got 1")
})
