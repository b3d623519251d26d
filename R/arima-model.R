# ARIMA model bookkeeping shared by the fits and their methods: coefficient
# names in stats::arima's convention, the expansion of the seasonal
# polynomials, and differencing with its inverse.

# Names of the coefficients of an ARIMA(p, d, q)(P, D, Q)[s] model, in the
# order stats::arima uses.
arima_coef_names <- function(order, seasonal, include.mean) {
  p <- order[1]; q <- order[3]; P <- seasonal$order[1]; Q <- seasonal$order[3]
  c(if (p) paste0("ar", seq_len(p)), if (q) paste0("ma", seq_len(q)),
    if (P) paste0("sar", seq_len(P)), if (Q) paste0("sma", seq_len(Q)),
    if (include.mean) "intercept")
}

# "ARIMA(2,1,0)(0,1,1)[12]", as arima prints a model.
arima_label <- function(order, seasonal) {
  lab <- sprintf("ARIMA(%s)", paste(order, collapse = ","))
  if (any(seasonal$order > 0L)) {
    lab <- sprintf("%s(%s)[%d]", lab, paste(seasonal$order, collapse = ","),
                   as.integer(seasonal$period))
  }
  lab
}

# The product of (1 - ar(B))(1 - sar(B^s)) and of (1 + ma(B))(1 + sma(B^s)),
# as the plain AR and MA coefficient vectors of the stationary ARMA model the
# filter runs (signs as in stats::arima: ar with a minus, ma with a plus).
expand_arima <- function(coef, order, seasonal) {
  p <- order[1]; q <- order[3]; P <- seasonal$order[1]; Q <- seasonal$order[3]
  s <- if (P + Q > 0) seasonal$period else 1
  take <- function(prefix, k) if (k) unname(coef[paste0(prefix, seq_len(k))]) else numeric()
  ar <- take("ar", p); ma <- take("ma", q)
  sar <- take("sar", P); sma <- take("sma", Q)
  spread <- function(v) { out <- numeric(length(v) * s); out[seq_along(v) * s] <- v; out }
  # (1 - a(B)) (1 - b(B)) = 1 - [a + b - a * b]: multiply the polynomials
  # with leading 1 and read the coefficients back.
  times <- function(a, b, sign) {
    pa <- c(1, sign * a); pb <- c(1, sign * b)
    prod <- numeric(length(pa) + length(pb) - 1L)
    for (i in seq_along(pa)) {
      k <- i - 1L + seq_along(pb)
      prod[k] <- prod[k] + pa[i] * pb
    }
    sign * prod[-1]
  }
  list(ar = trim_zeros(times(ar, spread(sar), -1)),
       ma = trim_zeros(times(ma, spread(sma), 1)))
}

trim_zeros <- function(v) {
  while (length(v) && v[length(v)] == 0) v <- v[-length(v)]
  v
}

# Differences of order d and seasonal differences of order D at lag `period`:
# the stationary series that the filter sees, one value shorter per lag.
difference_series <- function(x, d, D, period) {
  y <- series_values(x)
  for (i in seq_len(D)) y <- diff(y, lag = period)
  for (i in seq_len(d)) y <- diff(y)
  y
}

# The inverse: a series w of differences, integrated back onto the original
# scale, started from the first values of the original x (the values the
# differencing consumed, which w cannot say anything about).
integrate_series <- function(w, x, d, D, period) {
  x <- series_values(x)
  # the successive partial differences of x, whose first values start each
  # integration
  levels <- list(x)
  for (i in seq_len(D)) levels[[length(levels) + 1L]] <- diff(levels[[length(levels)]], lag = period)
  for (i in seq_len(d)) levels[[length(levels) + 1L]] <- diff(levels[[length(levels)]])
  y <- w
  for (i in rev(seq_len(d))) {
    start <- levels[[D + i]][1]
    y <- c(start, start + cumsum(y))
  }
  for (i in rev(seq_len(D))) {
    start <- levels[[i]][seq_len(period)]
    out <- c(start, numeric(length(y)))
    for (t in seq_along(y)) out[period + t] <- out[t] + y[t]
    y <- out
  }
  y
}
