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

# The structure of a model to fit, built once per fit: the orders, the
# differencing, the coefficient names in stats::arima's order (ar, ma, sar,
# sma, then the regression part: `intercept`, the mean or, after
# differencing, the drift, and the xreg columns), and the regression matrix
# X at the series' times (the intercept's column is mean_trend()'s trend,
# whose differences are 1).
arima_setup <- function(order, seasonal, include.mean, xreg, n) {
  d <- order[2]; D <- seasonal$order[2]; s <- seasonal$period
  arma <- arima_coef_names(order, seasonal, FALSE)
  X <- if (include.mean) matrix(mean_trend(1, d, D, s, n), n, 1L, dimnames = list(NULL, "intercept"))
  if (!is.null(xreg)) X <- cbind(X, xreg)
  list(order = order, seasonal = seasonal, include.mean = include.mean,
       arma = arma, reg = colnames(X), names = c(arma, colnames(X)), X = X,
       nxreg = if (is.null(xreg)) 0L else ncol(xreg),
       delta = differencing_coefficients(d, D, s), nd = as.integer(d + D * s),
       differenced = d + D > 0L, n = n,
       pure_ar = order[3] + seasonal$order[1] + seasonal$order[3] == 0L)
}

# The state-space model of named coefficients (ARMA part expanded) and an
# innovation variance.
setup_model <- function(setup, coef, sigma2) {
  e <- expand_arima(coef, setup$order, setup$seasonal)
  ss_model(e$ar, e$ma, setup$delta, sigma2)
}

# The regression part X beta at the series' times (NULL without one).
setup_level <- function(setup, coef) {
  if (!length(setup$reg)) return(NULL)
  drop(setup$X %*% coef[setup$reg])
}

# Differences of the columns of a matrix, as difference_series() takes them
# of a series.
difference_columns <- function(X, d, D, period) {
  for (i in seq_len(D)) X <- diff(X, lag = period)
  for (i in seq_len(d)) X <- diff(X)
  X
}

# Has one of the AR, MA, seasonal AR or seasonal MA polynomials of the
# named coefficients `cf` a root of modulus below `radius` (or a coefficient
# that is not finite)?
has_root_within <- function(cf, radius) {
  for (part in c("ar", "ma", "sar", "sma")) {
    v <- cf[grepl(paste0("^", part, "[0-9]+$"), names(cf))]
    if (any(!is.finite(v))) return(TRUE)
    if (!length(v) || all(v == 0)) next
    sign <- if (part %in% c("ar", "sar")) -1 else 1
    poly <- c(1, sign * unname(v))
    last <- max(which(poly != 0))
    if (last == 1L) next
    if (any(Mod(polyroot(poly[seq_len(last)])) < radius)) return(TRUE)
  }
  FALSE
}
