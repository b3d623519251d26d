# The state-space filter against oracles that share nothing with it:
# stats::KalmanRun and KalmanForecast (black boxes, same model and start),
# the stationary filter of the differenced series, Gaussian conditioning on
# the model's covariance (universal kriging for the diffuse levels), the AR
# entry points of the first library, stats::arima's likelihood, and exact
# autocovariances.

ss <- function(name) get(name, asNamespace("kelvo"))
ss_filter <- ss("ss_filter")
ss_model <- ss("ss_model")
ss_what <- ss("ss_what")
ss_identity <- ss("ss_identity")
ss_tuning <- ss("ss_tuning")
ss_forecast <- ss("ss_forecast")

# A series from the model: the ARMA part simulated, integrated by delta.
simulate_arima <- function(phi, theta, delta, n, seed, sd = 1) {
  set.seed(seed)
  w <- as.vector(arima.sim(list(ar = phi, ma = theta), n = n, sd = sd))
  if (length(delta)) w <- as.vector(stats::filter(w, delta, "recursive"))
  w
}

airline <- list(phi = numeric(), theta = c(-0.4, numeric(10), -0.6, 0.24),
                delta = c(1, numeric(10), 1, -1))
arima_models <- list(
  "AR(2)" = list(phi = c(0.5, 0.3), theta = numeric(), delta = numeric()),
  "MA(2)" = list(phi = numeric(), theta = c(0.6, -0.3), delta = numeric()),
  "ARMA(1, 1)" = list(phi = -0.7, theta = 0.5, delta = numeric()),
  "ARIMA(1, 1, 1)" = list(phi = 0.4, theta = -0.3, delta = 1),
  "ARIMA(0, 2, 1)" = list(phi = numeric(), theta = 0.3, delta = c(2, -1)),
  "(1, 0, 0)(0, 1, 1)[4]" = list(phi = 0.5, theta = c(0, 0, 0, -0.5), delta = c(0, 0, 0, 1)),
  airline = airline
)

test_that("with the identity psi the innovations are KalmanRun's, short series and gaps included", {
  sigma2 <- 2.5
  for (nm in names(arima_models)) {
    m <- arima_models[[nm]]
    for (n in c(3, 20, 150)) {
      y <- simulate_arima(m$phi, m$theta, m$delta, n, seed = n, sd = sqrt(sigma2))
      if (n > 20) y[c(2, 30, 31, 77)] <- NA
      mod <- makeARIMA(m$phi, m$theta, m$delta)
      kr <- KalmanRun(y, mod)
      r <- ss_filter(y, ss_model(m$phi, m$theta, m$delta, sigma2), ss_identity(),
                     ss_what("std", "residuals", "sd"), a0 = mod$a, P0 = mod$Pn * sigma2)
      info <- paste(nm, n)
      # KalmanRun standardizes by the prediction sd in units of sigma
      expect_equal(r$std * sqrt(sigma2), kr$resid, tolerance = 1e-8, info = info)
      expect_identical(is.na(r$residuals), is.na(y), info = info)
      expect_equal(r$residuals, r$std * r$sd, tolerance = 1e-14, info = info)
    }
  }
})

test_that("the exact diffuse start: after it, the innovations of the differenced series", {
  d_models <- arima_models[vapply(arima_models, function(m) length(m$delta) > 0, TRUE)]
  for (nm in names(d_models)) {
    m <- d_models[[nm]]
    nd <- length(m$delta)
    y <- 50 + simulate_arima(m$phi, m$theta, m$delta, 120, seed = 3)
    r <- ss_filter(y, ss_model(m$phi, m$theta, m$delta, 1), ss_identity(),
                   ss_what("std", "residuals", "sd", "diffuse", "filtered"))
    # the differences are the ARMA series, started from its stationary law
    w <- y[-seq_len(nd)] - as.vector(stats::filter(y, c(0, m$delta), sides = 1))[-seq_len(nd)]
    kr <- KalmanRun(w, makeARIMA(m$phi, m$theta, numeric()))
    expect_identical(which(r$diffuse), seq_len(nd), info = nm)
    expect_true(all(is.na(r$residuals[seq_len(nd)]) & r$sd[seq_len(nd)] == Inf), info = nm)
    expect_identical(r$filtered[seq_len(nd)], y[seq_len(nd)], info = nm)
    expect_equal(r$std[-seq_len(nd)], kr$resid, tolerance = 1e-8, info = nm)
    expect_equal(r$ndiffuse, nd)
  }
})

# The one-step predictions under a flat prior on the initial levels, by
# Gaussian conditioning: y = A w + B lev, w the ARMA part with covariance G,
# lev the nd values before the series. Given the observed past p, the best
# linear unbiased prediction of y_t and its error variance (universal
# kriging) are
#   yhat = b lev_hat + S_tp S_pp^-1 (y_p - B_p lev_hat),
#   f = S_tt - S_tp S_pp^-1 S_pt + c (B_p' S_pp^-1 B_p)^-1 c',
# c = b - S_tp S_pp^-1 B_p, lev_hat the GLS estimate from the past, S = A G A'.
kriging_innovations <- function(y, phi, theta, delta, sigma2, from) {
  n <- length(y)
  nd <- length(delta)
  g <- kelvo:::arma_autocovariances(phi, theta, sigma2, n)
  G <- toeplitz(g)
  integrate <- function(w, lev) {
    out <- numeric(n)
    past <- rev(lev)                      # y_{1-nd}, ..., y_0
    for (t in seq_len(n)) {
      prev <- c(past, out)[nd + t - seq_len(nd)]
      out[t] <- w[t] + sum(delta * prev)
    }
    out
  }
  A <- sapply(seq_len(n), function(k) integrate(replace(numeric(n), k, 1), numeric(nd)))
  B <- sapply(seq_len(nd), function(k) integrate(numeric(n), replace(numeric(nd), k, 1)))
  S <- A %*% G %*% t(A)
  out <- matrix(NA_real_, n, 2, dimnames = list(NULL, c("v", "f")))
  for (t in from:n) {
    if (is.na(y[t])) next
    p <- which(!is.na(y[seq_len(t - 1L)]))
    Si <- solve(S[p, p])
    Bp <- B[p, , drop = FALSE]
    info <- t(Bp) %*% Si %*% Bp
    lev <- solve(info, t(Bp) %*% Si %*% y[p])
    k <- S[t, p, drop = FALSE] %*% Si
    c <- B[t, , drop = FALSE] - k %*% Bp
    out[t, "v"] <- y[t] - (B[t, ] %*% lev + k %*% (y[p] - Bp %*% lev))
    out[t, "f"] <- S[t, t] - k %*% S[p, t] + c %*% solve(info, t(c))
  }
  out
}

test_that("missing values among the first ones: the start is still exact", {
  cases <- list(
    list(m = list(phi = numeric(), theta = -0.4, delta = 1), miss = c(1, 2, 5)),
    list(m = list(phi = 0.5, theta = numeric(), delta = c(2, -1)), miss = c(2, 9)),
    # a season whose first value is missing starts later
    list(m = list(phi = 0.3, theta = c(0, 0, 0, 0.4), delta = c(0, 0, 0, 1)), miss = c(2, 7, 12))
  )
  for (case in cases) {
    m <- case$m
    y <- 10 + simulate_arima(m$phi, m$theta, m$delta, 25, seed = 8)
    y[case$miss] <- NA
    r <- ss_filter(y, ss_model(m$phi, m$theta, m$delta, 1.5), ss_identity(),
                   ss_what("residuals", "sd", "diffuse"))
    info <- deparse(case$miss)
    expect_equal(r$ndiffuse, length(m$delta), info = info)
    after <- max(which(r$diffuse)) + 1L
    kr <- kriging_innovations(y, m$phi, m$theta, m$delta, 1.5, after)
    used <- !r$diffuse & !is.na(y)
    used[seq_len(after - 1L)] <- FALSE
    # (the oracle solves systems in the integrated levels, whose condition
    # number grows like n^(2 d): it is the less accurate side here, to some
    # 1e-9 for d = 2)
    expect_equal(r$residuals[used], kr[used, "v"], tolerance = 1e-7, info = info)
    expect_equal(r$sd[used]^2, kr[used, "f"], tolerance = 1e-7, info = info)
  }
  # a whole season never observed stays diffuse, and says so
  y <- simulate_arima(0.3, numeric(), c(0, 0, 0, 1), 40, seed = 2)
  y[seq(2, 40, by = 4)] <- NA
  r <- ss_filter(y, ss_model(0.3, numeric(), c(0, 0, 0, 1)), ss_identity(), ss_what("state"))
  expect_true(r$still_diffuse)
  expect_equal(r$ndiffuse, 3)
  fc <- ss_forecast(ss_model(0.3, numeric(), c(0, 0, 0, 1)), r, 8)
  expect_identical(is.infinite(fc$var), rep(c(FALSE, TRUE, FALSE, FALSE), 2))
})

test_that("with the package's psi, pure autoregressions are the AR entry points' filter", {
  a <- psi_coefficients(2, 3)
  cons <- tau_consistency(3)
  for (phi in list(0.6, -0.9, c(0.5, 0.3), c(1, -0.5), c(0.3, 0.2, -0.1, 0.25))) {
    set.seed(length(phi))
    sigma2 <- 1.7
    n <- 300
    x <- as.vector(arima.sim(list(ar = phi), n = n, sd = sqrt(sigma2)))
    x[c(40, 41, 100, 200)] <- x[c(40, 41, 100, 200)] + c(8, 8, -10, 6)
    p <- length(phi)
    g <- kelvo:::arma_autocovariances(phi, numeric(), sigma2, p)
    buf <- c(x, numeric(n + 1))
    out <- if (p == 1) {
      kcall("filterinit2", buf, phi, a[[1]], a[[2]], a[[3]], a[[4]], 2, 3, 4.5, 3, cons, g[1])
    } else {
      alpha <- phi[p]
      prev <- (phi[-p] + alpha * rev(phi[-p])) / (1 - alpha^2)
      kcall("filter2", buf, alpha, sqrt(sigma2 / (1 - alpha^2)), prev, a[[1]], a[[2]],
            a[[3]], a[[4]], 2, 3, 4.5, 3, cons, g)
    }
    r <- ss_filter(x, ss_model(phi, sigma2 = sigma2), ss_tuning(),
                   ss_what("filtered", "residuals", "tau_raw", "weights"))
    info <- deparse(phi)
    expect_equal(r$filtered, out[seq_len(n)], tolerance = 1e-10, info = info)
    expect_equal(r$residuals, out[n + 1 + seq_len(n)], tolerance = 1e-10, info = info)
    expect_equal(r$tau_raw, out[n + 1], tolerance = 1e-12, info = info)
    expect_true(all(r$weights[c(40, 100)] == 0), info = info)
  }
})

test_that("an additive outlier in the levels is cleaned at its own time and leaves no echo", {
  set.seed(5)
  y <- cumsum(rnorm(200))
  y[100] <- y[100] + 8
  r <- ss_filter(y, ss_model(numeric(), numeric(), 1, 1), ss_tuning(),
                 ss_what("filtered", "weights", "std"))
  expect_identical(which(abs(r$std) > 3), 100L)
  expect_identical(r$weights[100], 0)
  expect_equal(r$filtered[100], y[99])          # the prediction of a random walk
  # the next value is predicted from the cleaned one, with the variance of two
  # steps, and kept as observed
  expect_lt(abs(r$std[101]), 2)
  expect_identical(r$filtered[101:105], y[101:105])
  # the airline model: the outlier moves four differences, the filter one value
  clean <- as.vector(log(AirPassengers))
  air <- clean
  air[60] <- air[60] + 0.3
  fit <- arima(log(AirPassengers), c(0, 1, 1), seasonal = c(0, 1, 1))
  mod <- ss_model(numeric(), fit$model$theta, fit$model$Delta, fit$sigma2)
  r <- ss_filter(air, mod, ss_tuning(), ss_what("filtered", "std"))
  r0 <- ss_filter(clean, mod, ss_tuning(), ss_what("std"))
  expect_identical(which(abs(r$std) > 3), sort(c(60L, which(abs(r0$std) > 3))))
  expect_lt(abs(r$filtered[60] - log(AirPassengers)[60]), 0.05)
  expect_identical(r$filtered[c(61, 72, 73)], air[c(61, 72, 73)])
})

test_that("the steady state changes nothing beyond its tolerance, and is used", {
  for (nm in c("ARMA(1, 1)", "ARIMA(1, 1, 1)", "airline")) {
    m <- arima_models[[nm]]
    y <- simulate_arima(m$phi, m$theta, m$delta, 3000, seed = 11)
    y[c(500, 1200, 1201, 2500)] <- y[c(500, 1200, 1201, 2500)] + c(9, -9, -9, 12)
    y[c(700, 1900:1903)] <- NA
    mod <- ss_model(m$phi, m$theta, m$delta, 1)
    what <- ss_what("residuals", "sd", "filtered", "state", "tau")
    # the robust psi leaves the steady state at every value beyond k1 (one
    # in twenty), the identity only at the missing ones; the airline model's
    # seasonal MA converges too slowly to get there between the psi's steps
    for (tuning in list(ss_tuning(), ss_identity())) {
      fast <- ss_filter(y, mod, tuning, what)
      slow <- ss_filter(y, mod, tuning, what, steady_tol = -1)
      expect_gte(fast$nsteady, if (tuning[1] == 1) 1500 else if (nm == "airline") 0 else 500)
      expect_identical(slow$nsteady, 0)
      for (part in c("residuals", "sd", "filtered", "a", "P", "tau")) {
        expect_equal(fast[[part]], slow[[part]], tolerance = 1e-9, info = paste(nm, part))
      }
    }
  }
})

test_that("the kernels of fixed state dimension give the bits of the general one", {
  # the same model with phi padded by zeros to a state of 12, beyond the
  # unrolled sizes: every output must be identical, not merely close
  set.seed(3)
  y <- as.vector(arima.sim(list(ar = c(0.5, 0.2, -0.1)), 1500))
  y[c(100, 500, 501, 1200)] <- y[c(100, 500, 501, 1200)] + c(7, -8, -8, 9)
  y[c(50, 900:902)] <- NA
  parts <- c("residuals", "sd", "std", "filtered", "weights", "tau", "tau_raw",
             "sum_log_f", "nsteady")
  what <- ss_what("residuals", "sd", "std", "filtered", "weights", "tau", "tau_raw",
                  "sum_log_f")
  models <- c(lapply(1:10, function(p) list(phi = ss("pacf_to_coef")(0.6 * (-0.7)^(seq_len(p) - 1)))),
              list(list(phi = c(0.5, -0.2), theta = c(0.3, 0.1, -0.2, 0.1)),
                   list(phi = c(0.4, 0.2, -0.1), theta = 0.3, delta = 1),
                   list(phi = c(0.3, -0.2, 0.1, 0.2, -0.1), delta = c(2, -1))))
  for (m in models) {
    theta <- if (is.null(m$theta)) numeric() else m$theta
    delta <- if (is.null(m$delta)) numeric() else m$delta
    pad <- numeric(12 - length(delta) - length(m$phi))
    a <- ss_filter(y, ss_model(m$phi, theta, delta, 0.8), ss_tuning(), what)
    b <- ss_filter(y, ss_model(c(m$phi, pad), theta, delta, 0.8), ss_tuning(), what)
    for (part in parts) expect_identical(a[[part]], b[[part]], info = paste(deparse(m), part))
  }
})

test_that("forecasts are KalmanForecast's from the same state", {
  for (nm in c("ARMA(1, 1)", "ARIMA(0, 2, 1)", "airline")) {
    m <- arima_models[[nm]]
    y <- simulate_arima(m$phi, m$theta, m$delta, 100, seed = 4)
    mod <- makeARIMA(m$phi, m$theta, m$delta)
    kr <- KalmanRun(y, mod, update = TRUE)
    kf <- KalmanForecast(30, attr(kr, "mod"))
    model <- ss_model(m$phi, m$theta, m$delta, 2)
    r <- ss_filter(y, model, ss_identity(), ss_what("state"), a0 = mod$a, P0 = mod$Pn * 2)
    fc <- ss_forecast(model, r, 30)
    expect_equal(fc$mean, kf$pred, tolerance = 1e-8, info = nm)
    expect_equal(fc$var, kf$var * 2, tolerance = 1e-8, info = nm)
  }
  # from the exact diffuse start, the forecasts of arima's fit with these
  # coefficients (its start is diffuse up to kappa = 1e6)
  y <- simulate_arima(0.4, -0.3, 1, 200, seed = 6)
  a <- arima(y, c(1, 1, 1), fixed = c(0.4, -0.3), transform.pars = FALSE)
  model <- ss_model(0.4, -0.3, 1, a$sigma2)
  fc <- ss_forecast(model, ss_filter(y, model, ss_identity(), ss_what("state")), 12)
  p <- predict(a, n.ahead = 12)
  expect_equal(fc$mean, as.vector(p$pred), tolerance = 1e-6)
  expect_equal(sqrt(fc$var), as.vector(p$se), tolerance = 1e-6)
})

test_that("the sums give stats::arima's Gaussian likelihood", {
  y <- simulate_arima(0.6, 0.3, numeric(), 150, seed = 9)
  a <- arima(y, c(1, 0, 1), include.mean = FALSE, fixed = c(0.6, 0.3),
             transform.pars = FALSE)
  r <- ss_filter(y, ss_model(0.6, 0.3, sigma2 = a$sigma2), ss_identity(), ss_what("sum_log_f"))
  expect_equal(r$nobs * log(2 * pi) + r$sum_log_f + r$sum_sq, -2 * a$loglik, tolerance = 1e-10)
  y <- 20 + simulate_arima(numeric(), -0.5, 1, 150, seed = 10)
  y[c(40, 41)] <- NA
  a <- arima(y, c(0, 1, 1), fixed = -0.5, transform.pars = FALSE)
  r <- ss_filter(y, ss_model(numeric(), -0.5, 1, a$sigma2), ss_identity(), ss_what("sum_log_f"))
  expect_equal(r$nobs, 147)
  expect_equal(r$nobs * log(2 * pi) + r$sum_log_f + r$sum_sq, -2 * a$loglik, tolerance = 1e-6)
})

test_that("the tau scales are those of the used steps' residuals", {
  y <- simulate_arima(0.5, numeric(), 1, 300, seed = 12)
  y[c(10, 150)] <- c(NA, y[150] + 20)
  tun <- kelvo:::filter_tuning()
  r <- ss_filter(y, ss_model(0.5, numeric(), 1, 1), ss_tuning(tun),
                 ss_what("std", "residuals", "tau", "tau_raw"))
  used <- !is.na(r$std)
  expect_identical(r$tau, kcall("scaleTau2", r$std[used], 4.5, 3, tun$consistency))
  expect_identical(r$tau_raw, kcall("scaleTau2", r$residuals[used], 4.5, 3, tun$consistency))
  # a mostly constant series: zero, as tau_scale() says, not NaN
  flat <- c(rep(3, 50), 3.5, 2)
  expect_identical(ss_filter(flat, ss_model(0.5), ss_tuning(), ss_what("tau"))$tau, 0)
  # a criterion-only pass fills in nothing per step
  crit <- ss_filter(y, ss_model(0.5, numeric(), 1, 1))
  expect_null(crit$residuals)
  expect_null(crit$a)
  expect_type(crit$tau, "double")
})

test_that("the searches' one-call criteria give the values of the passes they stand for", {
  ns <- asNamespace("kelvo")
  # the profile likelihood: stats::arima's at fixed ARMA coefficients, the
  # regression coefficients estimated; a column that repeats another is
  # left out, as the regression pass's solve leaves it out
  y <- 5 + simulate_arima(0.6, 0.3, numeric(), 200, seed = 21)
  y[c(30, 31, 120)] <- NA
  X <- cbind(1, seq_along(y) / 100)
  a <- arima(y, c(1, 0, 1), xreg = X[, 2], fixed = c(0.6, 0.3, NA, NA),
             transform.pars = FALSE, optim.control = list(reltol = 1e-14))
  m <- ss_model(0.6, 0.3)
  v <- ns$ss_profile(y, m, X)
  expect_equal(v, -2 * a$loglik, tolerance = 1e-8)
  expect_equal(ns$ss_profile(y, m, cbind(X, 2 * X[, 2])), v, tolerance = 1e-12)
  expect_equal(ns$ss_profile(y, m, X), ns$ss_gls_solve(ns$ss_gls(y, m, X))$minus2ll,
               tolerance = 1e-12)
  # a grid of autoregressions: each value and tau those of its own pass
  tun <- ss_tuning()
  phi <- rbind(c(0.2, 0.5, 0.9), c(-0.1, 0.3, -0.6))
  s2 <- c(0.8, 1, 1.3)
  grid <- ns$ss_tau_grid(y, phi, numeric(), numeric(), s2, tun, level = 5)
  for (j in 1:3) {
    one <- ns$tau_criterion(y, ss_model(phi[, j], sigma2 = s2[j]), tun, level = 5)
    expect_identical(grid$value[j], as.numeric(one))
    expect_identical(grid$tau[j], attr(one, "tau"))
  }
  # the model at a point of a search: setup_model() of decode(), bit for
  # bit, inside the region, at its clamps and outside it
  setup <- ns$arima_setup(c(2, 0, 1), list(order = c(1, 0, 1), period = 4), TRUE, NULL, 50)
  coef <- setNames(c(0.2, -0.1, 0.3, 0.4, -0.2, 1), setup$names)
  set.seed(22)
  for (searched in list(setup$arma, c("ar1", "ar2", "sma1"))) {
    map <- ns$coefficient_map(setup, coef, searched, 1)
    at <- ns$model_at_point(setup, coef, searched, map)
    points <- lapply(1:300, function(i) {
      if (i %% 3) rnorm(length(searched), sd = 3)
      else sample(c(-12, -9, 0, 8.9, 9, 12), length(searched), TRUE)
    })
    decoded <- lapply(points, function(x) {
      cf <- map$decode(x)
      if (!is.null(cf)) ns$setup_model(setup, cf, 0.7)
    })
    expect_gt(sum(vapply(decoded, is.null, NA)), 0)
    expect_identical(lapply(points, at, sigma2 = 0.7), decoded)
    # the criterion at the same points in one call: each value and tau
    # those of the pass of the decoded model, no pass outside the region
    z <- y[seq_len(setup$n)]
    many <- ns$ss_tau_at(z, do.call(cbind, points), ns$search_parts(setup, coef, searched, map),
                         setup$delta, 0.7, tun, level = 5)
    expect_identical(many$inside, !vapply(decoded, is.null, NA))
    passes <- lapply(decoded[many$inside], ns$tau_criterion, z = z, tuning = tun, level = 5)
    expect_identical(many$value[many$inside], vapply(passes, as.numeric, 0))
    expect_identical(many$tau[many$inside], vapply(passes, attr, 0, "tau"))
    expect_true(all(many$value[!many$inside] == Inf & is.na(many$tau[!many$inside])))
  }
})

test_that("autocovariances are exact", {
  # rational worked cases
  expect_identical(kelvo:::arma_autocovariances(numeric(), 0.5, 4, 4), c(5, 2, 0, 0))
  expect_equal(kelvo:::arma_autocovariances(0.5, numeric(), 1, 5), (4 / 3) * 0.5^(0:4),
               tolerance = 1e-15)
  # against the MA(infinity) sum taken far beyond any rounding
  for (m in list(list(c(0.5, 0.3), 0.4), list(-0.8, c(0.3, -0.2, 0.1)),
                 list(c(rep(0, 11), 0.7), c(-0.4, rep(0, 10), -0.6, 0.24)))) {
    psi <- c(1, ARMAtoMA(m[[1]], m[[2]], 5000))
    brute <- vapply(0:20, function(h) 2 * sum(psi[1:(5001 - h)] * psi[(1 + h):5001]), 0)
    expect_equal(kelvo:::arma_autocovariances(m[[1]], m[[2]], 2, 21), brute, tolerance = 1e-13)
  }
})

test_that("the native routines refuse what they cannot use, before allocating", {
  y <- rnorm(20)
  expect_error(ss_filter(y, ss_model(c(0.5, 0.6))), "not stationary")
  expect_error(ss_filter(y, ss_model(0.5), P0 = diag(2)), "'P0' must hold 1 values")
  expect_error(ss_filter(y, ss_model(0.5, sigma2 = 0)), "'sigma2' must be a single positive")
  expect_error(ss_filter(y, ss_model(c(0.5, NA))), "'phi' must hold finite values")
  expect_error(ss_filter(y, ss_model(numeric(5000))), "dimension 5000; at most 4096")
  expect_error(ss_filter(1:3, ss_model(0.5)), "'y' must be a double vector")
  r <- ss_filter(y, ss_model(0.5), what = ss_what("state"))
  expect_error(ss_forecast(ss_model(0.5), r, 1e9), "'h' must be a whole number from 1 to 10000000")
  expect_error(ss_forecast(ss_model(0.5), r, 0), "'h' must be")
})

test_that("a fit's orders and coefficients give the model stats::arima runs", {
  fit <- arima(log(AirPassengers), c(1, 1, 1), seasonal = c(0, 1, 1))
  m <- kelvo:::ss_arima_model(coef(fit), c(1, 1, 1), list(order = c(0, 1, 1), period = 12),
                              fit$sigma2)
  expect_equal(m$phi, fit$model$phi, tolerance = 1e-15)
  expect_equal(c(m$theta, numeric(length(fit$model$theta) - length(m$theta))),
               fit$model$theta, tolerance = 1e-15)
  expect_identical(m$delta, fit$model$Delta)
  expect_identical(kelvo:::ss_dimension(m), length(fit$model$a))
})

test_that("a long pass stops at a time limit, and leaves the next one intact", {
  y <- sin(seq_len(4000))
  model <- ss_model(numeric(1000), sigma2 = 1)   # 1000 states: seconds a pass
  before <- ss_filter(y[1:50], ss_model(0.5), what = ss_what("residuals"))
  started <- proc.time()[["elapsed"]]
  res <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    ss_filter(y, model, ss_identity(), ss_what("residuals"), steady_tol = -1)
  }, error = function(e) conditionMessage(e))
  setTimeLimit()
  expect_match(res, "time limit")
  expect_lt(proc.time()[["elapsed"]] - started, 30)
  expect_identical(ss_filter(y[1:50], ss_model(0.5), what = ss_what("residuals")), before)
})

test_that("the native one-call searches visit optimize()'s and optim()'s points, to the bit", {
  ns <- asNamespace("kelvo")
  tun <- ss_tuning()
  set.seed(31)
  y <- as.numeric(arima.sim(list(ar = 0.6, ma = 0.3), 150))
  y[c(30, 90)] <- y[c(30, 90)] + 6
  traced <- function(f) {
    seen <- list()
    list(f = function(x) {
      seen[[length(seen) + 1L]] <<- x
      f(x)
    }, seen = function() simplify2array(seen))
  }
  # optimize() over the next partial autocorrelation of an AR(1), on
  # brackets narrow and wide, coarse and fine
  for (case in list(list(c(-0.4, 0.2), 1e-4), list(c(0.1, 0.9), 1e-2), list(c(-3, 3), 1e-7))) {
    tr <- traced(function(x) {
      as.numeric(ns$tau_criterion(y, ss_model(ns$dl_step_up(0.55, tanh(x)), sigma2 = 0.9), tun,
                                  level = 0.1))
    })
    opt <- optimize(tr$f, case[[1]], tol = case[[2]])
    b <- ns$ss_tau_brent_up(y, case[[1]], case[[2]], 0.55, numeric(), 0.9, tun, level = 0.1)
    # optimize() evaluates its minimum once more, which the native search
    # has already
    expect_identical(b$x, head(tr$seen(), -1L))
    expect_identical(c(b$minimum, b$objective), c(opt$minimum, opt$objective))
  }
  # the same over one MA coefficient of an ARIMA(0,1,1), its value scaled
  setup <- ns$arima_setup(c(0, 1, 1), list(order = c(0, 0, 0), period = 1), FALSE, NULL, 150)
  coef <- c(ma1 = 0)
  map <- ns$coefficient_map(setup, coef, "ma1", 1)
  parts <- ns$search_parts(setup, coef, "ma1", map)
  yc <- cumsum(y)
  at_points <- function(z, x) ns$ss_tau_at(z, x, parts, setup$delta, 1.1, tun)
  tr <- traced(function(x) at_points(yc, matrix(x, 1L))$value / 150 + 10)
  opt <- optimize(tr$f, c(-1, 1.5), tol = 1e-5)
  b <- ns$ss_tau_brent_at(yc, c(-1, 1.5), 1e-5, parts, setup$delta, 1.1, tun, scale = 150,
                          offset = 10)
  expect_identical(b$x, head(tr$seen(), -1L))
  expect_identical(c(b$minimum, b$objective), c(opt$minimum, opt$objective))
  expect_identical(b$tau, at_points(yc, matrix(b$x, 1L))$tau)
  # optim()'s Nelder-Mead over whole polynomials: an ARMA(1,1) from inside,
  # and an AR(2) started against the boundary, where points leave the
  # region (value Inf, taken as a large number)
  for (case in list(list(c(1, 0, 1), c(0.3, -0.2), list(reltol = 1e-4, maxit = 500L)),
                    list(c(2, 0, 0), c(8, -8), list(reltol = 1e-8, maxit = 60L)))) {
    setup <- ns$arima_setup(case[[1]], list(order = c(0, 0, 0), period = 1), FALSE, NULL, 150)
    coef <- setNames(numeric(length(setup$arma)), setup$arma)
    map <- ns$coefficient_map(setup, coef, setup$arma, 1)
    parts <- ns$search_parts(setup, coef, setup$arma, map)
    tr <- traced(function(x) at_points(y, matrix(x, ncol = 1L))$value / 150 + 10)
    opt <- optim(case[[2]], tr$f, method = "Nelder-Mead", control = case[[3]])
    s <- ns$ss_tau_simplex(y, case[[2]], ns$simplex_settings(case[[3]]), parts, setup$delta,
                           1.1, tun, scale = 150, offset = 10)
    expect_true(s$finished)
    expect_identical(s$x, tr$seen())
    expect_identical(list(s$par, s$value, s$convergence),
                     list(opt$par, opt$value, opt$convergence))
    expect_identical(s$inside, is.finite(s$values))
  }
  expect_true(any(!s$inside))
  expect_identical(s$convergence, 1L)
  # a value that is not finite (a constant series' residuals have no
  # scale) is left to optimize(); a control optim() alone knows, to optim()
  flat <- rep(2, 40)
  expect_false(ns$ss_tau_brent_up(flat, c(-1, 1), 1e-4, numeric(), numeric(), 1, tun)$finished)
  expect_null(ns$simplex_settings(list(reltol = 1e-4, trace = 1)))
  expect_error(ns$ss_tau_brent_up(y, c(1, -1), 1e-4, numeric(), numeric(), 1, tun),
               "'interval' must be finite and increasing")
  expect_error(ns$ss_tau_brent_up(y, c(-1, 1), 0, numeric(), numeric(), 1, tun),
               "'tol' must be a positive number")
  expect_error(ns$ss_tau_simplex(y, c(0, 0, 0), ns$simplex_settings(list()), parts,
                                 setup$delta, 1, tun), "'x0' must hold 2 values")
})
