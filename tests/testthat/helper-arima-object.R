# A fit object built from given coefficients (stats::arima's estimates by
# default), for testing the object and its methods apart from the robust
# estimation.
fit_from <- function(x, order = c(0, 0, 0), seasonal = list(order = c(0, 0, 0)),
                     include.mean = TRUE, coef = NULL, sigma2 = NULL,
                     tuning = kelvo:::filter_tuning(), ...) {
  if (is.null(coef)) {
    a <- arima(x, order = order, seasonal = seasonal, include.mean = include.mean)
    coef <- coef(a)
    if (is.null(sigma2)) sigma2 <- a$sigma2
  }
  kelvo:::new_kelvo_arima(x, order, seasonal, include.mean, coef, sigma2,
                          tuning = tuning, ...)
}

# The psi made the identity: the filter keeps every value.
identity_tuning <- function() kelvo:::filter_tuning(k1 = 1e4, k2 = 2e4)

# LakeHuron with four planted outliers, and where they are.
planted_lake <- function() {
  at <- c(20, 55, 56, 80)
  y <- LakeHuron
  y[at] <- y[at] + c(4, -5, -5, 6)
  list(y = y, at = at)
}
