# Robust filters: filterinit2 (AR(1)), filter2 (AR(p + 1)), filter4 (ARMA).
#
# The reference transcriptions below follow the documented steps literally:
# dense d x d products with explicit loops, every sum from 0 in ascending
# index order (never sum(), which accumulates in long double), the weight in
# its fixed order, and the weight's limit at a residual of exactly 0.

psi_ref <- function(x, ps) {
  v <- abs(x)
  if (isTRUE(v >= ps$k1 && v < ps$k2)) {
    s <- ps$a1 * v + ps$a0
    s <- s + (ps$a2 * v) * v
    p <- s + ((ps$a3 * v) * v) * v
    if (x > 0) return(p)
    if (x < 0) return(-p)
    return(x)
  }
  if (isTRUE(v >= ps$k2)) return(0)
  x
}

tau_of <- function(e, tp) kcall("scaleTau2", e, tp$c1, tp$c2, tp$cons)

# Writes filtered values, scale and residuals into y as the result layout says.
fill_result <- function(y, n, filtered, e, tp) {
  y[n + 1] <- tau_of(e, tp)
  if (n > 0) {
    y[seq_len(n)] <- filtered
    y[n + 1 + seq_len(n)] <- e
  }
  y
}

ar1_ref <- function(y, phi, sigma2, ps, tp) {
  n <- (length(y) - 1) %/% 2
  Q <- (1 - phi * phi) * sigma2
  phi2 <- phi * phi
  P <- sigma2
  f <- 0
  filtered <- numeric(n)
  e <- numeric(n)
  for (t in seq_len(n)) {
    pred <- f * phi
    M <- P * phi2 + Q
    s <- suppressWarnings(sqrt(M))
    r <- y[t] - pred
    e[t] <- r
    u <- r / s
    p <- psi_ref(u, ps)
    f <- p * s + pred
    w <- if (isTRUE(u == 0)) 1 else p / u
    P <- M - w * M
    filtered[t] <- f
  }
  fill_result(y, n, filtered, e, tp)
}

# The state-space filter with dense products. `Fm` is the transition matrix,
# `noise(M)` adds the innovation term, `resid_pred(yt, x)` returns
# c(residual, prediction) from the observation and the previous state x.
dense_ref <- function(y, Fm, gamma, noise, resid_pred, ps, tp) {
  n <- (length(y) - 1) %/% 2
  d <- nrow(Fm)
  P <- matrix(0, d, d)
  for (i in 1:d) for (k in 1:d) P[i, k] <- gamma[abs(i - k) + 1]
  W <- numeric(n + d)
  e <- numeric(n)
  filtered <- numeric(n)
  FP <- matrix(0, d, d)
  M <- matrix(0, d, d)
  for (t in seq_len(n)) {
    x <- W[t - 1 + d - (0:(d - 1))]
    rp <- resid_pred(y[t], x)
    r <- rp[1]
    e[t] <- r
    W[t + d] <- rp[2]
    for (i in 1:d) for (j in 1:d) {
      acc <- 0
      for (k in 1:d) acc <- acc + Fm[i, k] * P[k, j]
      FP[i, j] <- acc
    }
    for (i in 1:d) for (j in 1:d) {
      acc <- 0
      for (k in 1:d) acc <- acc + FP[i, k] * Fm[j, k]
      M[i, j] <- acc
    }
    M <- noise(M)
    m <- M[, 1]
    s <- suppressWarnings(sqrt(M[1, 1]))
    p <- psi_ref(r / s, ps)
    w <- if (isTRUE(r == 0)) (1 / s) / s else ((((1 / s) / s) * p) / r) * s
    for (i in 1:d) for (k in 1:d) P[i, k] <- M[i, k] - (m[k] * m[i]) * w
    for (i in 0:(d - 1)) W[t + d - i] <- W[t + d - i] + (m[i + 1] / s) * p
    filtered[t] <- W[t + d]
  }
  fill_result(y, n, filtered, e, tp)
}

filter2_ref <- function(y, alpha, sigma, phi, ps, tp, gamma) {
  p <- length(phi)
  d <- p + 1
  Fm <- matrix(0, d, d)
  Fm[1, d] <- alpha
  for (j in seq_len(p)) Fm[1, j] <- phi[j] - phi[p + 1 - j] * alpha
  for (i in seq_len(p)) Fm[i + 1, i] <- 1
  Q <- (1 - alpha * alpha) * (sigma * sigma)
  f0 <- Fm[1, ]
  dense_ref(y, Fm, gamma,
            noise = function(M) { M[1, 1] <- M[1, 1] + Q; M },
            resid_pred = function(yt, x) {
              r <- yt
              for (k in 1:d) r <- r - f0[k] * x[k]
              yhat <- 0
              for (k in 1:d) yhat <- yhat + x[k] * f0[k]
              c(r, yhat)
            }, ps, tp)
}

filter4_ref <- function(y, phi, theta, sigma2, ps, tp, gamma) {
  p <- length(phi)
  q <- length(theta)
  d <- max(p, q + 1)
  h <- numeric(d)
  h[1] <- 1
  for (j in seq_len(q)) h[j + 1] <- -theta[j]
  Fm <- matrix(0, d, d)
  for (j in seq_len(p)) Fm[1, j] <- phi[j]
  for (i in seq_len(d - 1)) Fm[i + 1, i] <- 1
  dense_ref(y, Fm, gamma,
            noise = function(M) {
              for (i in 1:d) for (j in 1:d) M[i, j] <- h[j] * (h[i] * sigma2) + M[i, j]
              M
            },
            resid_pred = function(yt, x) {
              yhat <- 0
              for (k in seq_len(p)) yhat <- yhat + x[k] * phi[k]
              c(yt - yhat, yhat)
            }, ps, tp)
}

# Psi parameters: a smooth cubic from the identity at k1 down to 0 at k2, and
# the same without an identity zone (k1 = 0).
hermite_psi <- function(k1, k2) {
  A <- rbind(c(1, k1, k1^2, k1^3), c(0, 1, 2 * k1, 3 * k1^2),
             c(1, k2, k2^2, k2^3), c(0, 1, 2 * k2, 3 * k2^2))
  a <- solve(A, c(k1, 1, 0, 0))
  list(a0 = a[1], a1 = a[2], a2 = a[3], a3 = a[4], k1 = k1, k2 = k2)
}
psi_zone <- hermite_psi(2, 3)
psi_nozone <- list(a0 = 0, a1 = 1, a2 = -2 / 3, a3 = 1 / 9, k1 = 0, k2 = 3)
tau_p <- list(c1 = 4.5, c2 = 3, cons = 0.8)

run_filterinit2 <- function(y, phi, sigma2, ps = psi_zone, tp = tau_p) {
  kcall("filterinit2", y, phi, ps$a0, ps$a1, ps$a2, ps$a3, ps$k1, ps$k2,
        tp$c1, tp$c2, tp$cons, sigma2)
}
run_filter2 <- function(y, alpha, sigma, phi, gamma, ps = psi_zone, tp = tau_p) {
  kcall("filter2", y, alpha, sigma, phi, ps$a0, ps$a1, ps$a2, ps$a3, ps$k1,
        ps$k2, tp$c1, tp$c2, tp$cons, gamma)
}
run_filter4 <- function(y, phi, theta, sigma2, gamma, ps = psi_zone, tp = tau_p) {
  kcall("filter4", y, phi, theta, sigma2, ps$a0, ps$a1, ps$a2, ps$a3, ps$k1,
        ps$k2, tp$c1, tp$c2, tp$cons, gamma)
}

# Coefficients of a stationary AR (or invertible MA) from partial
# autocorrelations in (-0.9, 0.9).
random_stable <- function(p) {
  phi <- numeric(0)
  for (a in runif(p, -0.9, 0.9)) phi <- c(phi - a * rev(phi), a)
  phi
}
# A positive definite Toeplitz first row.
random_gamma <- function(d) runif(1, 0.5, 3) * runif(1, -0.8, 0.8)^(0:(d - 1))

# A series vector: n values (a stationary AR path with planted outliers),
# then the result room, which the filters must not read; junk goes there.
random_series <- function(n, even, zero_first = FALSE) {
  v <- as.numeric(stats::filter(rnorm(n), runif(1, -0.6, 0.6), "recursive"))
  hits <- sample.int(n, max(1, n %/% 10))
  v[hits] <- v[hits] + sample(c(-1, 1), length(hits), TRUE) * runif(length(hits), 4, 40)
  if (zero_first) v[1] <- 0
  c(v, runif(n + 1 + even, -1e3, 1e3))
}

# Same NaN positions, and the same bits elsewhere.
expect_same_values <- function(object, expected, info = NULL) {
  expect_identical(is.na(object), is.na(expected), info = info)
  ok <- !is.na(expected)
  expect_bits(object[ok], expected[ok])
}

test_that("filterinit2 matches its plain transcription bit for bit", {
  set.seed(11)
  for (case in 1:24) {
    y <- random_series(sample(5:60, 1), case %% 2, zero_first = case %% 5 == 0)
    phi <- runif(1, -0.95, 0.95)
    s2 <- runif(1, 0.2, 4)
    ps <- if (case %% 3 == 0) psi_nozone else psi_zone
    expect_bits(run_filterinit2(y, phi, s2, ps), ar1_ref(y, phi, s2, ps, tau_p))
  }
})

test_that("filter2 and filter4 equal the dense products bit for bit", {
  set.seed(42)
  case <- 0
  for (p in 0:6) for (q in 0:6) {
    case <- case + 1
    n <- sample(8:40, 1)
    even <- case %% 2
    zero_first <- case %% 7 == 3
    ps <- if (case %% 2 == 0) psi_nozone else psi_zone
    info <- sprintf("p = %d, q = %d", p, q)
    y <- random_series(n, even, zero_first)
    phi <- random_stable(p)
    theta <- random_stable(q)
    s2 <- runif(1, 0.3, 3)
    g <- random_gamma(max(p, q + 1))
    expect_bits(run_filter4(y, phi, theta, s2, g, ps),
                filter4_ref(y, phi, theta, s2, ps, tau_p, g))
    if (q <= 1) {  # filter2 depends on p only; two draws for each p
      alpha <- runif(1, -0.9, 0.9)
      ar <- random_stable(p)
      g2 <- random_gamma(p + 1)
      expect_bits(run_filter2(y, alpha, sqrt(s2), ar, g2, ps),
                  filter2_ref(y, alpha, sqrt(s2), ar, ps, tau_p, g2))
    }
  }
})

test_that("one-value states stay exact where the prediction variance settles", {
  # Long runs let the variance settle on one double, which the filters reuse;
  # zeros, a -0, a NaN or NA in the series, and zero, tiny or negative noise
  # must still give the transcription's values.
  set.seed(77)
  n <- 1500
  base <- random_series(n, 0)
  spots <- function(y, kind) {
    at <- sample.int(n, 8)
    if (kind == 1) y[at] <- 0
    if (kind == 2) { y[at] <- -0; y[1] <- 0 }
    if (kind == 3) y[at[1]] <- NaN
    if (kind == 4) y[at[1]] <- NA
    if (kind == 5) y[n] <- NaN
    y
  }
  for (kind in 0:5) {
    y <- spots(base, kind)
    info <- sprintf("kind %d", kind)
    for (s2 in c(1.3, 0, 1e-300, -0.5)) {
      expect_same_values(run_filterinit2(y, 0.6, s2), ar1_ref(y, 0.6, s2, psi_zone, tau_p),
                         info = info)
      expect_same_values(run_filter2(y, -0.4, sqrt(abs(s2)), numeric(0), 1.2),
                         filter2_ref(y, -0.4, sqrt(abs(s2)), numeric(0), psi_zone, tau_p, 1.2),
                         info = info)
      for (phi in list(numeric(0), 0.7)) {
        expect_same_values(run_filter4(y, phi, numeric(0), s2, 1.1),
                           filter4_ref(y, phi, numeric(0), s2, psi_zone, tau_p, 1.1),
                           info = info)
      }
    }
  }
  # alpha = 1 makes the AR(1) noise exactly 0: the variance stays the start's
  y <- spots(base, 1)
  expect_same_values(run_filter2(y, 1, 1, numeric(0), 0.8, psi_nozone),
                     filter2_ref(y, 1, 1, numeric(0), psi_nozone, tau_p, 0.8))
})

test_that("a long series slides the state window and stays exact", {
  set.seed(5)
  y <- random_series(8500, 0)
  phi <- random_stable(2)
  g <- random_gamma(3)
  expect_bits(run_filter4(y, phi, c(0.4, -0.2), 1.3, g),
              filter4_ref(y, phi, c(0.4, -0.2), 1.3, psi_zone, tau_p, g))
  expect_bits(run_filter2(y, 0.3, 1.1, phi, g),
              filter2_ref(y, 0.3, 1.1, phi, psi_zone, tau_p, g))
})

test_that("non-finite covariances give the dense products' NaNs", {
  # An infinite autocovariance: the dense products meet 0 * Inf.
  y <- c(0.5, -1, 2, 0.3, 8, -0.7, rep(0, 7))
  for (g in list(c(Inf, 0.5, 0.2), c(1, -Inf, 0.2), c(NaN, 0.5, 0.2))) {
    expect_same_values(run_filter4(y, c(0.5, -0.2), c(0.3, 0.1), 1, g),
                       filter4_ref(y, c(0.5, -0.2), c(0.3, 0.1), 1, psi_zone, tau_p, g))
    expect_same_values(run_filter2(y, 0.2, 1, c(0.5, -0.2), g),
                       filter2_ref(y, 0.2, 1, c(0.5, -0.2), psi_zone, tau_p, g))
  }
  expect_same_values(run_filter2(y, 0.2, Inf, c(0.5, -0.2), c(1, 0.5, 0.2)),
                     filter2_ref(y, 0.2, Inf, c(0.5, -0.2), psi_zone, tau_p, c(1, 0.5, 0.2)))
})

test_that("series lengths 1 to 4 follow the result layout", {
  # phi = 0.5, sigma2 = 1: the first prediction scale is sqrt(0.25 + 0.75) = 1.
  cases <- list(
    list(y = 7, want = NaN),
    list(y = c(7, 9), want = c(NaN, 9)),
    list(y = c(1, 5, 6), want = c(1, NaN, 1)),     # identity zone
    list(y = c(10, 5, 6), want = c(0, NaN, 10)),   # zero zone: the prediction, 0
    list(y = c(2.5, 5, 6, 8), want = c(psi_ref(2.5, psi_zone), NaN, 2.5, 8))
  )
  for (k in cases) {
    info <- paste(k$y, collapse = " ")
    expect_bits(run_filterinit2(k$y, 0.5, 1), k$want)
    # the same AR(1) as filter2 with an empty phi, and as filter4 with
    # phi = 0.5 (q = 0): on one step every form is exact
    expect_bits(run_filter2(k$y, 0.5, 1, numeric(0), 1), k$want)
    expect_bits(run_filter4(k$y, 0.5, numeric(0), 0.75, 1), k$want)
  }
  for (L in 1:4) {
    y <- c(3, -1, 4, 1)[seq_len(L)]
    expect_bits(run_filter4(y, c(0.3, 0.2), 0.5, 1, c(2, 1)),
                filter4_ref(y, c(0.3, 0.2), 0.5, 1, psi_zone, tau_p, c(2, 1)))
    expect_bits(run_filter2(y, -0.4, 1, c(0.3, 0.2), c(2, 1, 0.5)),
                filter2_ref(y, -0.4, 1, c(0.3, 0.2), psi_zone, tau_p, c(2, 1, 0.5)))
  }
})

test_that("the tail of the vector is never read, and an even length keeps the last", {
  set.seed(3)
  v <- rnorm(20)
  for (even in 0:1) {
    room <- 21 + even
    a <- c(v, rep(NaN, room))
    b <- c(v, runif(room, -5, 5))
    ra <- list(run_filterinit2(a, 0.6, 1.2), run_filter2(a, 0.2, 1, c(0.5, -0.1), c(1, 0.4, 0.1)),
               run_filter4(a, 0.5, c(0.3, 0.3), 1, c(1, 0.4, 0.1)))
    rb <- list(run_filterinit2(b, 0.6, 1.2), run_filter2(b, 0.2, 1, c(0.5, -0.1), c(1, 0.4, 0.1)),
               run_filter4(b, 0.5, c(0.3, 0.3), 1, c(1, 0.4, 0.1)))
    for (k in 1:3) {
      expect_bits(ra[[k]][1:41], rb[[k]][1:41])
      expect_true(all(is.finite(ra[[k]][1:41])))
      if (even) {
        expect_bits(ra[[k]][42], NaN)
        expect_bits(rb[[k]][42], b[42])
      }
    }
  }
  # the argument itself is untouched
  keep <- b
  run_filter2(b, 0.2, 1, c(0.5, -0.1), c(1, 0.4, 0.1))
  expect_bits(b, keep)
})

test_that("filter2 with an empty phi is the AR(1) filter of filterinit2", {
  set.seed(8)
  for (alpha in c(-0.7, 0, 0.4, 0.9)) {
    y <- random_series(200, 1)
    sigma <- 1.3
    got <- run_filter2(y, alpha, sigma, numeric(0), sigma * sigma)
    want <- run_filterinit2(y, alpha, sigma * sigma)
    expect_equal(got, want, tolerance = 1e-12)
  }
})

test_that("filter4 with q = 0 is filter2 with alpha = 0", {
  set.seed(9)
  for (p in 0:4) {
    y <- random_series(150, p %% 2)
    phi <- random_stable(p)
    g <- random_gamma(p + 1)
    got <- run_filter4(y, phi, numeric(0), 2.25, g)
    want <- run_filter2(y, 0, 1.5, phi, g)
    expect_equal(got, want, tolerance = 1e-12, info = paste("p =", p))
  }
})

test_that("a zero-zone step keeps the prediction and P = M; an outlier never reaches back", {
  set.seed(21)
  v <- rnorm(30)
  at <- 17
  outliers <- c(50, 1e6, -300, -1e9)
  fits <- list(
    ar1 = function(y) run_filterinit2(y, 0.6, 1.2),
    ar1_as_filter2 = function(y) run_filter2(y, 0.6, 1.1, numeric(0), 1.5),
    ar3 = function(y) run_filter2(y, -0.3, 1.1, c(0.5, 0.2), c(2, 0.9, 0.4)),
    arma = function(y) run_filter4(y, c(0.5, -0.3), c(0.4, 0.2, 0.1), 1.2, c(2, 0.9, 0.4, 0.1))
  )
  for (nm in names(fits)) {
    runs <- lapply(outliers, function(o) {
      y <- c(v, numeric(31))
      y[at] <- o
      fits[[nm]](y)
    })
    clean <- fits[[nm]](c(v, numeric(31)))
    for (r in runs) {
      # before the outlier: exactly the clean run
      expect_bits(r[1:(at - 1)], clean[1:(at - 1)])
      # from the outlier on the filtered values do not depend on its size
      expect_bits(r[at:30], runs[[1]][at:30])
      expect_bits(r[31 + (at + 1):30], runs[[1]][31 + (at + 1):30])
    }
    # ... but they do differ from the clean run's (the next prediction at least)
    expect_true(any(runs[[1]][31 + (at + 1):30] != clean[31 + (at + 1):30]))
  }
  # with a one-value state the prediction is the previous value times phi
  for (nm in c("ar1", "ar1_as_filter2")) {
    y <- c(v, numeric(31))
    y[at] <- 1e6
    r <- fits[[nm]](y)
    expect_bits(r[at], r[at - 1] * 0.6)
  }
  # filter4 with p = 0 predicts 0: the zero zone gives exactly 0
  y <- c(1, -0.5, 40, 0.2, numeric(5))
  expect_bits(run_filter4(y, numeric(0), 0.5, 1, c(1.25, -0.5))[3], 0)
})

test_that("an identity-zone step passes the observation through", {
  # phi = 0: every prediction variance is sigma2, every filtered value
  # psi(y / sigma) * sigma.
  y <- c(0.3, -1.1, 0.7, 5, -2.5, numeric(6))
  s <- sqrt(2)
  want <- vapply(y[1:5], function(v) psi_ref(v / s, psi_zone) * s, 0)
  expect_bits(run_filterinit2(y, 0, 2)[1:5], want)
  expect_equal(run_filter4(y, numeric(0), numeric(0), 2, 9)[1:5], want,
               tolerance = 1e-15)  # (m / s) * psi there, not psi * s
  expect_equal(run_filter4(y, numeric(0), c(0.5, 0.1), 2, c(3, 1, 0.2))[1:5], want,
               tolerance = 1e-15)
  expect_equal(want[1:3], y[1:3], tolerance = 1e-15)
})

test_that("a residual of exactly 0 takes the limit weight and stays finite", {
  # filterinit2: w = 1, P = 0, so the next prediction variance is Q exactly.
  phi <- 0.5
  y <- c(0, 1.2, -0.4, 0.9, numeric(5))
  r <- run_filterinit2(y, phi, 2)
  Q <- (1 - phi * phi) * 2
  expect_bits(r[1], 0)
  expect_bits(r[2], psi_ref(1.2 / sqrt(Q), psi_zone) * sqrt(Q) + 0)
  expect_true(all(is.finite(r)))
  # filter2 and filter4: w = (1 / s) / s
  for (res in list(run_filter2(y, 0.2, 1, c(0.5, -0.3), c(1.5, 0.6, 0.1)),
                   run_filter4(y, c(0.5, -0.3), 0.4, 1, c(1.5, 0.6)),
                   run_filter4(y, numeric(0), numeric(0), 1, 1))) {
    expect_true(all(is.finite(res)))
  }
  expect_bits(run_filter2(y, 0.2, 1, c(0.5, -0.3), c(1.5, 0.6, 0.1)),
              filter2_ref(y, 0.2, 1, c(0.5, -0.3), psi_zone, tau_p, c(1.5, 0.6, 0.1)))
  # a zero residual in the middle: filter4 with p = 0 and a zero value
  y2 <- c(0.4, 0, -0.8, 1.1, numeric(5))
  expect_bits(run_filter4(y2, numeric(0), 0.6, 1, c(1.36, -0.6)),
              filter4_ref(y2, numeric(0), 0.6, 1, psi_zone, tau_p, c(1.36, -0.6)))
})

test_that("a missing value makes the rest NaN and leaves the past alone", {
  v <- c(0.5, -0.2, 1.1, 0.4, -0.9, 0.3, 0.8)
  n <- length(v)
  for (at in c(1, 4, 7)) {
    y <- c(v, numeric(n + 1))
    y[at] <- NA
    clean <- c(v, numeric(n + 1))
    runs <- list(
      list(run_filterinit2(y, 0.5, 1), run_filterinit2(clean, 0.5, 1), TRUE),
      list(run_filter2(y, 0.3, 1, c(0.4, 0.1), c(1, 0.5, 0.2)),
           run_filter2(clean, 0.3, 1, c(0.4, 0.1), c(1, 0.5, 0.2)), TRUE),
      list(run_filter4(y, c(0.4, 0.1), 0.3, 1, c(1, 0.5)),
           run_filter4(clean, c(0.4, 0.1), 0.3, 1, c(1, 0.5)), TRUE),
      list(run_filter4(y, numeric(0), 0.3, 1, c(1, 0.5)),
           run_filter4(clean, numeric(0), 0.3, 1, c(1, 0.5)), FALSE)
    )
    for (k in runs) {
      r <- k[[1]]
      expect_bits(r[seq_len(at - 1)], k[[2]][seq_len(at - 1)])
      expect_true(all(is.na(r[at:n])))
      expect_true(is.na(r[n + 1]))
      resid <- r[n + 1 + seq_len(n)]
      expect_bits(resid[seq_len(at - 1)], k[[2]][n + 1 + seq_len(at - 1)])
      expect_true(is.na(resid[at]))
      if (k[[3]]) {
        expect_true(all(is.na(resid[at:n])))
      } else {  # a zero prediction: the residuals stay the series values
        expect_bits(resid[-at], v[-at])
      }
    }
  }
})

test_that("a negative prediction variance gives NaN values, no error", {
  y <- c(0.5, -0.2, 1.1, 0.4, numeric(5))
  r <- run_filterinit2(y, 0.5, -1)
  expect_true(all(is.nan(r[1:5])))
  expect_bits(r[6], 0.5)               # the first residual is stored finite
  expect_true(all(is.nan(r[7:9])))
  # filter2: |alpha| > 1 makes Q negative
  r <- run_filter2(y, 1.5, 2, numeric(0), 0.1)
  expect_true(all(is.nan(r[1:5])))
  expect_bits(r[6], 0.5)
  expect_true(all(is.nan(r[7:9])))
  # filter4, p = 0: residuals stay the series values, and so does their scale
  r <- run_filter4(y, numeric(0), 0.4, -1, c(1, 0.2))
  expect_true(all(is.nan(r[1:4])))
  expect_bits(r[6:9], y[1:4])
  expect_bits(r[5], tau_of(y[1:4], tau_p))
})

test_that("an empty series vector comes back empty", {
  expect_identical(run_filterinit2(numeric(0), 0.5, 1), numeric(0))
  expect_identical(run_filter2(numeric(0), 0.5, 1, c(0.2, 0.1), c(1, 0.5, 0.2)), numeric(0))
  expect_identical(run_filter4(numeric(0), 0.5, 0.2, 1, c(1, 0.5)), numeric(0))
})

test_that("a short gamma is an error naming the length needed", {
  y <- c(1, 2, 3, numeric(4))
  expect_error(run_filter2(y, 0.5, 1, c(0.2, 0.1), c(1, 0.5)),
               "filter2: 'gamma' .* at least 3 values .* holds 2")
  expect_error(run_filter2(y, 0.5, 1, numeric(0), numeric(0)),
               "filter2: 'gamma' .* at least 1 values .* holds 0")
  expect_error(run_filter4(y, c(0.5, 0.1), c(0.2, 0.2, 0.1), 1, c(1, 0.5, 0.2)),
               "filter4: 'gamma' .* at least 4 values .* holds 3")
  expect_error(run_filter4(y, c(0.5, 0.1, 0.1), numeric(0), 1, c(1, 0.5)),
               "filter4: 'gamma' .* at least 3 values .* holds 2")
  # also for an empty series: the argument is wrong whatever the series
  expect_error(run_filter4(numeric(0), 0.5, 0.2, 1, 1), "at least 2 values")
  # a longer gamma is fine; only the first d values count
  expect_bits(run_filter2(y, 0.5, 1, c(0.2, 0.1), c(1, 0.5, 0.2, 99)),
              run_filter2(y, 0.5, 1, c(0.2, 0.1), c(1, 0.5, 0.2)))
})

test_that("integer scalars are coerced", {
  y <- c(1, 2, 3, numeric(4))
  expect_bits(run_filterinit2(y, 0.5, 1L), run_filterinit2(y, 0.5, 1))
  expect_bits(run_filter4(y, 0.5, 0.2, 2L, c(1, 0.5)), run_filter4(y, 0.5, 0.2, 2, c(1, 0.5)))
})
