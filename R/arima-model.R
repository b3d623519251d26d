# ARIMA model bookkeeping shared by the fits and their methods: coefficient
# names in stats::arima's convention, and differencing with its inverse (the
# polynomials themselves are in arma.R).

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

# The deterministic part that the mean of the differenced series implies:
# mu itself without differencing; with k = d + D differences, the polynomial
# mu t^k / (k! s^D), which the k difference operators take to mu exactly.
mean_trend <- function(mu, d, D, s, n) {
  k <- d + D
  t <- seq_len(n)
  if (k == 0L) return(rep(mu, n))
  mu * t^k / (factorial(k) * s^D)
}
