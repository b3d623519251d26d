# The robust estimate: the filtered tau estimate of Bianco et al. (1996) for
# every model, on the one robust filter (state-space.R) in the levels of the
# series. Each value of the criterion is one filter pass, so the cost of an
# estimate is the number of passes times the cost of one.
#
# Everything here works on the standardized series z of fit_arima() (unit
# robust scale), so that no criterion, start or tolerance depends on the
# unit of the data; NA are missing values, which the filter predicts over.

# The criterion (Maronna et al., 2019, section 8.8): with a_t = f_t / sigma2
# the filter's prediction variances relative to the innovation variance and
# u_t its standardized residuals,
#   Q = sum_t log a_t + N log tau^2(u_t sqrt(sigma2)),
# the Gaussian -2 log-likelihood with the residuals' variance replaced by
# their tau scale, over the N steps used (observed, after the diffuse start
# of the levels). sum_t log f_t = sum_t log a_t + N log sigma2, so Q is
# sum_log_f + N log tau(u)^2, which one criterion-only pass gives. The value
# carries tau(u) along, from which the held variance is updated.
tau_criterion <- function(z, model, tuning, level = NULL) {
  r <- ss_filter(z, model, tuning, ss_criterion_what, level = level)
  if (!(r$tau > 0)) return(structure(Inf, tau = r$tau))
  structure(r$sum_log_f + r$nobs * log(r$tau^2), tau = r$tau)
}

# Optimisers compare criterion values relatively; Q per step is near 0 for a
# standardized series, so it is offset by this constant, which makes a
# relative tolerance one on Q / N (a change of 1e-4 in Q / N is one of 0.02
# in a log-likelihood of 200 values).
criterion_offset <- 10

# ---------------------------------------------------------------------------
# The estimate

# The filtered tau estimate of the model `setup` for z: a list of the named
# coefficients (ARMA part and regression part), sigma2 (the variance for
# which the tau scale of the standardized residuals is 1), the criterion
# value, the filter passes spent, and whether the search converged.
# `fixed` and `init` are full-length vectors over setup$names (NA: free, or
# the default start), in the units of z. With `joint` the regression
# coefficients are searched with the ARMA ones; otherwise they are held at
# their robust start, which serves a refinement that estimates them again.
robust_estimate <- function(z, setup, tuning, fixed, init, control, joint, call) {
  tune <- ss_tuning(tuning)
  start <- regression_start(z, setup, fixed, tuning, call)
  coef <- stats::setNames(numeric(length(setup$names)), setup$names)
  coef[setup$reg] <- start$beta
  level <- setup_level(setup, coef)
  s0 <- start$scale
  evaluations <- 0L
  free_arma <- setup$arma[is.na(fixed[setup$arma])]
  free_reg <- setup$reg[is.na(fixed[setup$reg])]
  coef[setup$arma] <- ifelse(is.na(fixed[setup$arma]), 0, fixed[setup$arma])
  held <- s0^2
  p <- setup$order[1]
  recursion <- setup$pure_ar && p > 0L && length(free_arma) == p &&
    (is.null(init) || all(is.na(init[setup$arma])))
  # the tau scale is centred on the residuals' own location, so the
  # criterion cannot see a coefficient that moves every residual alike (an
  # intercept, a drift): those keep their robust regression start
  searched <- c(if (!recursion) free_arma, if (joint) setdiff(free_reg, constant_columns(setup)))
  # a single coefficient is searched on grids whose coarse round covers its
  # whole range, which no start informs: it starts from the series' robust
  # scale alone
  on_grid <- length(searched) == 1L && coefficient_map(setup, coef, searched, s0)$transformed
  if (recursion) {
    # autoregressions: the robust Durbin-Levinson recursion, which is the
    # estimate itself
    dl <- robust_dl(z, p, s0^2, tune, setup$delta, level)
    coef[setup$arma] <- dl$ar
    evaluations <- dl$evaluations
    held <- dl$v
  } else if (length(free_arma) && !on_grid) {
    st <- arma_start(z, setup, coef, level, s0, tune, fixed)
    coef <- st$coef
    held <- st$sigma2
    evaluations <- st$evaluations
  }
  if (!is.null(init)) {
    given <- !is.na(init)
    coef[given] <- init[given]
  }
  res <- list(value = NA_real_, converged = TRUE, message = "converged")
  if (length(searched)) {
    res <- search_criterion(z, setup, coef, searched, held, tune, start, control)
    if (is.null(res)) {
      held_arma <- setup$arma[!is.na(fixed[setup$arma])]
      stop_arg("fixed", "AR and MA coefficients that leave the free ones a stationary and invertible model",
               format_values(fixed[held_arma]), call)
    }
    coef <- res$coef
    held <- res$sigma2
    evaluations <- evaluations + res$evaluations
  }
  model <- setup_model(setup, coef, held)
  level <- setup_level(setup, coef)
  fp <- innovation_fixed_point(z, model, tune, level)
  list(coef = coef, sigma2 = fp$sigma2, value = fp$value, evaluations = evaluations + fp$passes,
       converged = res$converged, message = res$message, scale = s0)
}

# The regression columns that are constant once the series' differences are
# taken (the intercept, a drift).
constant_columns <- function(setup) {
  reg <- setup$reg
  if (!length(reg)) return(character())
  o <- setup$order; so <- setup$seasonal
  Xw <- difference_columns(setup$X, o[2], so$order[2], so$period)
  flat <- vapply(seq_along(reg), function(j) {
    v <- Xw[, j]
    v <- v[!is.na(v)]
    length(v) > 0L && all(v == v[1])
  }, NA)
  reg[flat]
}

# The variance for which the tau scale of the standardized residuals is 1
# under the model: a pass changes with sigma2 only through the psi, so each
# pass's tau^2 corrects it, and two or three passes settle it to 1e-6.
innovation_fixed_point <- function(z, model, tune, level) {
  passes <- 0L
  value <- NA_real_
  for (i in 1:4) {
    v <- tau_criterion(z, model, tune, level)
    passes <- passes + 1L
    tau <- attr(v, "tau")
    if (!(tau > 0)) break
    model$sigma2 <- model$sigma2 * tau^2
    value <- as.numeric(v)
    if (abs(tau^2 - 1) < 1e-6) break
  }
  list(sigma2 = model$sigma2, value = value, passes = passes)
}

# ---------------------------------------------------------------------------
# Starts

# The regression part's robust start: an M-estimate of the regression of the
# differenced series on the differenced columns (Bianco et al., 2001, start
# their filtered tau estimate of a regression with ARIMA errors from a
# robust regression, which the ARIMA errors only make less efficient), or
# Huber's location for the intercept alone; and `scale`, the tau scale of
# the differenced series less that fit, which starts the innovation scale.
regression_start <- function(z, setup, fixed, tuning, call) {
  o <- setup$order; so <- setup$seasonal
  w <- difference_series(z, o[2], so$order[2], so$period)
  reg <- setup$reg
  beta <- stats::setNames(numeric(length(reg)), reg)
  if (!length(reg)) {
    return(list(beta = beta, scale = check_varies(w, tuning, call)))
  }
  Xw <- difference_columns(setup$X, o[2], so$order[2], so$period)
  given <- !is.na(fixed[reg])
  beta[given] <- fixed[reg][given]
  target <- w - drop(Xw[, given, drop = FALSE] %*% beta[given])
  free <- reg[!given]
  ok <- !is.na(target)
  if (length(free)) {
    beta[free] <- m_regression(target[ok], Xw[ok, free, drop = FALSE])
  }
  res <- w - drop(Xw %*% beta)
  list(beta = beta, scale = check_varies(res, tuning, call))
}

# An M-estimate of regression (Huber, 1981, chapter 7): iteratively
# reweighted least squares with Huber's weights (k = 1.345) and the scale
# the normalized median absolute deviation of the residuals, then with
# Tukey's bisquare (c = 4.685) from there, which gives gross errors no
# weight at all; natively (src/engine/regression.cpp, where the arithmetic
# of each step is described). A column of ones alone is Huber's location.
# With no more rows than columns no value can be weighed against the fit,
# which is then least squares.
m_regression <- function(y, X) {
  storage.mode(X) <- "double"
  if (nrow(X) <= ncol(X)) {
    b <- stats::.lm.fit(X, y)$coefficients
    b[is.na(b)] <- 0
    return(b)
  }
  .Call(C_m_regression$address, as.double(y), X)
}

# The start of a model with moving-average or seasonal parts: the robust
# recursion for the nonseasonal AR part (at least of order one, whose filter
# then cleans the series), the Hannan and Rissanen (1982) regression for the
# nonseasonal MA part on the differences of the series that filter cleaned,
# a coarse grid's best point for a single free seasonal MA coefficient and
# zero for the other seasonal parts; fixed values stay. (The recursion's
# optimize() steps stay too: a start from its grids alone, half the
# passes, left the real-series study's 95% intervals on clean series
# covering 2.5 points less often.) Returns the
# coefficients, the innovation variance to hold, and the passes spent.
arma_start <- function(z, setup, coef, level, s0, tune, fixed) {
  p <- setup$order[1]; q <- setup$order[3]
  free <- is.na(fixed)
  ar_names <- setup$arma[grepl("^ar[0-9]", setup$arma)]
  ma_names <- setup$arma[grepl("^ma[0-9]", setup$arma)]
  held <- s0^2
  evaluations <- 0L
  if (p + q == 0L) {
    st <- seasonal_start(z, setup, coef, level, held, tune, free, s0)
    return(list(coef = st$coef, sigma2 = held, evaluations = st$evaluations))
  }
  dl <- robust_dl(z, max(p, 1L), s0^2, tune, setup$delta, level, step = 0.3)
  evaluations <- dl$evaluations
  held <- dl$v
  if (p > 0L) {
    use <- free[ar_names]
    coef[ar_names[use]] <- dl$ar[seq_len(p)][use]
  }
  if (q > 0L) {
    f <- ss_filter(z, ss_model(dl$ar, numeric(), setup$delta, dl$v), tune,
                   ss_what("filtered"), level = level)
    cleaned <- f$filtered - if (is.null(level)) 0 else level
    o <- setup$order; so <- setup$seasonal
    w <- difference_series(cleaned, o[2], so$order[2], so$period)
    w[!is.finite(w)] <- 0
    hr <- hannan_rissanen(w - mean(w), p, q)
    if (!is.null(hr)) {
      start <- c(hr$coef[seq_len(p)], hr$coef[p + seq_len(q)])
      names(start) <- c(ar_names, ma_names)
      use <- free[names(start)]
      coef[names(start)[use]] <- start[use]
      held <- hr$sigma2
    }
  }
  st <- seasonal_start(z, setup, coef, level, held, tune, free, s0)
  list(coef = st$coef, sigma2 = held, evaluations = evaluations + st$evaluations)
}

# A seasonal MA polynomial of one free coefficient would start at zero,
# where the search's first simplex (a tenth of the largest coordinate
# across) is too small to leave on the rough criterion; and after a
# seasonal difference the seasonal MA coefficient is most often far from
# zero, near -1 where the difference was close to too much (the airline
# model's). It starts instead at the best point of a coarse grid over its
# range (steps of 0.6 in the atanh of its partial autocorrelation), the
# other coefficients at their starts. (A seasonal AR coefficient, of
# moderate size in the common models, keeps its start at zero.)
seasonal_start <- function(z, setup, coef, level, held, tune, free, s0) {
  idx <- split_parts(setup)$sma
  if (length(idx) != 1L || !free[[idx]]) return(list(coef = coef, evaluations = 0L))
  map <- coefficient_map(setup, coef, idx, s0)
  x <- seq(-2.4, 2.4, by = 0.6)
  r <- ss_tau_at(z, matrix(x, nrow = 1L), search_parts(setup, coef, idx, map), setup$delta,
                 held, tune, level)
  if (any(is.finite(r$value))) coef <- map$decode(x[which.min(r$value)])
  list(coef = coef, evaluations = sum(r$inside))
}

# The criterion of the autoregressions dl_step_up(phi, a) for each a, with
# innovation variances `innovation`, in one native call (the columns formed
# with the step-up's products, so with its bits).
step_up_grid <- function(z, phi, a, innovation, tune, delta, level) {
  k <- length(phi)
  up <- rbind(matrix(phi, k, length(a)) - outer(phi[k + 1L - seq_len(k)], a), a)
  ss_tau_grid(z, up, numeric(), delta, innovation, tune, level)
}

# Hannan and Rissanen (1982): the innovations of a long autoregression
# (Burg's, of order about 10, or less for a short series), then least squares
# of y on p of its lags and q lagged innovations. NULL when the result is not
# stationary and invertible.
hannan_rissanen <- function(y, p, q) {
  n <- length(y)
  m <- min(max(10L, 2L * (p + q)), n %/% 4L)
  if (m < p + q || n - m - q < 3L * (p + q) || !(stats::var(y) > 0)) return(NULL)
  long <- ar_burg_innovations(y, m)
  e <- long$residuals
  rows <- (m + max(p, q) + 1L):n
  X <- cbind(vapply(seq_len(p), function(j) y[rows - j], numeric(length(rows))),
             vapply(seq_len(q), function(j) e[rows - j], numeric(length(rows))))
  X <- matrix(X, nrow = length(rows))
  fit <- stats::.lm.fit(X, y[rows])
  if (fit$rank < p + q) return(NULL)
  b <- fit$coefficients
  if (is.null(coef_to_pacf(b[seq_len(p)])) || is.null(coef_to_pacf(-b[p + seq_len(q)]))) {
    return(NULL)
  }
  list(coef = b, sigma2 = sum(fit$residuals^2) / (length(rows) - p - q))
}

# The residuals of Burg's AR(m) fit of a centred series (NA for the first m).
ar_burg_innovations <- function(y, m) {
  phi <- burg_ar(y, m)
  n <- length(y)
  e <- rep(NA_real_, n)
  rows <- (m + 1L):n
  pred <- numeric(length(rows))
  for (j in seq_len(m)) pred <- pred + phi[j] * y[rows - j]
  e[rows] <- y[rows] - pred
  list(ar = phi, residuals = e)
}

# Burg's estimate of an AR(p) for a complete, centred series: at each order
# the partial autocorrelation that minimises the sum of the squared forward
# and backward prediction errors (Brockwell and Davis, 2016, section 5.1.2),
# natively (src/engine/burg.cpp, with the arithmetic of the R steps it
# replaced), the coefficients stepped up here.
burg_ar <- function(y, p) {
  a <- .Call(C_burg_pacf$address, as.double(y), as.integer(p))
  phi <- numeric()
  for (k in seq_len(p)) phi <- dl_step_up(phi, a[k])
  phi
}

# ---------------------------------------------------------------------------
# The robust Durbin-Levinson recursion

# AR fits of orders 1..p of z under the differencing `delta`, filtered in the
# levels: at each order, the partial autocorrelation that minimises the
# criterion. The search runs on x = atanh(a), where a grid of even steps puts
# more points near +-1, where the criterion changes fastest.
#
# The innovation variance the filter assumes matters: the psi clips at k1
# prediction scales, and a filter told too small a scale clips good values,
# whose errors then run on into the residuals that follow. If the variance
# followed each candidate through v_k = v_{k-1} (1 - a^2), as the classical
# recursion has it, candidates near the unit root would be told too small a
# scale (v_0, a robust scale of the series, is short of the marginal
# variance in samples of a few hundred from a persistent series, more so
# near the unit root) and the estimate would be pulled towards zero: about
# 0.06 for an AR(1) with coefficient 0.9 and 200 values. So each order takes
# two rounds: a coarse one with the variance following the candidates, which
# gives a residual scale, then the full search with that innovation variance
# held for every candidate (which brings the bias down to about 0.01). The
# chosen model's variance is the next order's.
#
# On long series (dl_long_series values or more) an order's search spends
# fewer passes, each of which costs the whole series: the coarse grid, which
# only finds the basin of the minimum, runs on the first stretch of the
# series that holds dl_coarse_values observed values; one pass over the
# whole series at its minimum gives the residual scale of the held
# variance; the fine grid is walked from the coarse minimum only as far as
# it takes to bracket the minimum; and optimize() stops at a tolerance of a
# quarter of the sampling error of a partial autocorrelation (about 1 /
# sqrt(n) in x = atanh(a)). A long series' criterion has a single basin on
# the scale of the fine grid, which is what makes the walk and the short
# coarse stretch safe there; its roughness (the tau scale's jumps make
# local dips some 0.005 apart in a at 1e5 values) is of the size of the
# sampling error, so finding the minimum more finely buys nothing. Short
# series keep the full grids, where outliers can make the criterion
# multimodal.
robust_dl <- function(z, p, v0, tune, delta, level, step = 0.2) {
  phi <- numeric()
  v <- v0
  vs <- c(v0, numeric(p))
  pacf <- numeric(p)
  values <- numeric(p)
  evaluations <- 0L
  n <- length(z)
  long <- n >= dl_long_series
  pass <- function(a, innovation) {
    evaluations <<- evaluations + 1L
    tau_criterion(z, ss_model(dl_step_up(phi, a), numeric(), delta, innovation), tune, level)
  }
  grid_passes <- function(a, innovation, y = z, lev = level) {
    evaluations <<- evaluations + length(a)
    step_up_grid(y, phi, a, innovation, tune, delta, lev)
  }
  brent <- function(interval, tol) {
    b <- ss_tau_brent_up(z, interval, tol, phi, delta, held, tune, level)
    if (b$finished) evaluations <<- evaluations + length(b$x)
    b
  }
  if (long) {
    head <- first_stretch(z, level)
    head_z <- head$z
    head_level <- head$level
    tol <- long_series_tol(n)
  }
  for (k in seq_len(p)) {
    if (!long) {
      coarse <- grid_then_optimize(function(x) pass(tanh(x), v * (1 - tanh(x)^2)),
                                   step = 0.6, refine = FALSE,
                                   many = function(x) grid_passes(tanh(x), v * (1 - tanh(x)^2)))
      held <- v * (1 - tanh(coarse$par)^2) * coarse$tau^2
      best <- grid_then_optimize(function(x) pass(tanh(x), held), step = step,
                                 around = coarse$par, width = 1.2,
                                 many = function(x) grid_passes(tanh(x), rep(held, length(x))),
                                 brent = brent)
    } else {
      coarse <- grid_then_optimize(NULL, step = 0.6, refine = FALSE, many = function(x)
        grid_passes(tanh(x), v * (1 - tanh(x)^2), head_z, head_level))
      at <- tanh(coarse$par)
      held <- v * (1 - at^2) * attr(pass(at, v * (1 - at^2)), "tau")^2
      best <- walk_then_optimize(function(x) pass(tanh(x), held),
                                 function(x) grid_passes(tanh(x), rep(held, length(x))),
                                 step = step, around = coarse$par, width = 1.2, tol = tol,
                                 brent = brent)
    }
    a <- tanh(best$par)
    phi <- dl_step_up(phi, a)
    pacf[k] <- a
    values[k] <- best$value
    v <- held * best$tau^2
    vs[k + 1L] <- v
  }
  list(ar = phi, pacf = pacf, v = v, vs = vs, values = values, evaluations = evaluations)
}

# The length from which robust_dl() searches economically, and the stretch
# its coarse grid runs on there: enough values for a partial
# autocorrelation's basin (its sampling error some 0.015), a twentieth of
# the cost of a pass over 1e5 values.
dl_long_series <- 10000L
dl_coarse_values <- 5000L

# The shortest first stretch of z that holds dl_coarse_values observed
# values (all of z when it holds fewer), with its part of the level when the
# level is per time.
first_stretch <- function(z, level) {
  n <- length(z)
  m <- which(!is.na(z))[dl_coarse_values]
  if (is.na(m)) m <- n
  list(z = z[seq_len(m)], level = if (length(level) == n) level[seq_len(m)] else level)
}

# optimize()'s tolerance in x = atanh(a) on a long series: a quarter of the
# sampling error of a coefficient there (about 1 / sqrt(n)), below which
# the rough criterion's minimiser moves with any change of search anyway.
long_series_tol <- function(n) max(1e-4, 0.25 / sqrt(n))

# The recursion's state at a lower order p: its coefficients and innovation
# variance.
truncate_dl <- function(dl, p) {
  a <- dl$pacf[seq_len(p)]
  list(ar = pacf_to_coef(a), pacf = a, v = dl$vs[p + 1L], vs = dl$vs[seq_len(p + 1L)],
       evaluations = dl$evaluations)
}

# A one-dimensional minimum of a criterion of x = atanh(a): a grid first,
# since the criterion is rough (a tau scale's median moves in jumps) and can
# have several local minima once outliers are present, then optimize()
# between the neighbours of the best grid point. A step of 0.15 in x is at
# most 0.15 in a, finer near +-1. `around` and `width` restrict the grid to
# a window. `many`, when given, evaluates the whole grid at once (a list of
# the values and their taus, as crit gives them one by one); `brent`, when
# given, runs the optimize() step natively (see optimize_near()). Returns
# the minimiser, the value and its tau.
grid_then_optimize <- function(crit, step = 0.15, limit = 3.3, refine = TRUE,
                               around = 0, width = Inf, many = NULL, tol = 1e-4,
                               brent = NULL) {
  grid <- search_grid(step, limit, around, width)
  if (is.null(many)) {
    at_grid <- lapply(grid, crit)
    values <- vapply(at_grid, as.numeric, 0)
    taus <- vapply(at_grid, function(v) as.numeric(attr(v, "tau")), 0)
  } else {
    g <- many(grid)
    values <- g$value
    taus <- g$tau
  }
  best <- which.min(values)
  out <- list(par = grid[best], value = values[best], tau = taus[best])
  if (!refine) return(out)
  optimize_near(crit, out, step, tol, brent)
}

# The points of the grid of step `step` on [-limit, limit] within `width`
# of `around`.
search_grid <- function(step, limit, around, width) {
  grid <- seq(-limit, limit, by = step)
  grid[abs(grid - around) <= width + 1e-9]
}

# The minimum of grid_then_optimize() over the same window, found by walking
# the grid from `around` instead of evaluating all of it: the point and its
# neighbours first, then one more point at a time beyond the lowest end
# while the lowest value is at an end, so that the search stops once the
# minimum is bracketed (or at the window's edge). For a criterion with one
# minimum in the window this is the grid's minimum at a few passes.
walk_then_optimize <- function(crit, many, step, around, width, tol, limit = 3.3,
                               brent = NULL) {
  grid <- search_grid(step, limit, around, width)
  from <- which.min(abs(grid - around))
  lo <- max(1L, from - 1L)
  hi <- min(length(grid), from + 1L)
  g <- many(grid[lo:hi])
  values <- g$value
  taus <- g$tau
  repeat {
    best <- which.min(values)
    if (best == 1L && lo > 1L) {
      lo <- lo - 1L
      g <- many(grid[lo])
      values <- c(g$value, values)
      taus <- c(g$tau, taus)
    } else if (best == length(values) && hi < length(grid)) {
      hi <- hi + 1L
      g <- many(grid[hi])
      values <- c(values, g$value)
      taus <- c(taus, g$tau)
    } else {
      break
    }
  }
  out <- list(par = grid[lo + best - 1L], value = values[best], tau = taus[best])
  optimize_near(crit, out, step, tol, brent)
}

# optimize() between the neighbours of the grid point out$par, keeping the
# grid point unless optimize() finds a lower value. `brent(interval, tol)`,
# when given, is the same search in one native call (ss_tau_brent_up() or
# ss_tau_brent_at(), with the caller's bookkeeping of each evaluation done),
# which visits optimize()'s points with its bits but without its last pass,
# the value at the minimum once more; where it could not finish (a value
# that is not finite) optimize() runs as before.
optimize_near <- function(crit, out, step, tol, brent = NULL) {
  if (!is.null(brent)) {
    b <- brent(out$par + c(-step, step), tol)
    if (b$finished) {
      if (b$objective < out$value) out <- list(par = b$minimum, value = b$objective, tau = b$tau_min)
      return(out)
    }
  }
  # the tau of optimize()'s minimum is that of its last evaluation there,
  # kept rather than computed again
  last <- list(x = NA_real_, tau = NA_real_)
  opt <- stats::optimize(function(x) {
    v <- crit(x)
    last <<- list(x = x, tau = attr(v, "tau"))
    as.numeric(v)
  }, out$par + c(-step, step), tol = tol)
  if (opt$objective < out$value) {
    tau <- if (identical(last$x, opt$minimum)) last$tau else attr(crit(opt$minimum), "tau")
    out <- list(par = opt$minimum, value = opt$objective, tau = tau)
  }
  out
}

# ---------------------------------------------------------------------------
# The search over all coefficients

# Nelder-Mead (stats::optim) over the coefficients in `searched`, from
# `coef`. Each polynomial whose coefficients are all searched is
# parametrised by its partial autocorrelations through tanh, so that every
# step is a stationary and invertible model; a polynomial with fixed
# coefficients is searched in its own coefficients, and a point outside the
# region has criterion Inf. Regression coefficients (when searched) move in
# units of the robust scale. A single coefficient is found on a grid.
#
# The innovation variance is held at `held` (see robust_dl), and the search
# is repeated once from its result when the variance it implies differs by
# more than 10 percent.
search_criterion <- function(z, setup, coef, searched, held, tune, start, control) {
  map <- coefficient_map(setup, coef, searched, start$scale)
  evaluations <- 0L
  # the criterion at the columns of a matrix of points, natively (model and
  # pass in one call) when only whole ARMA polynomials are searched (the
  # regression part, and so the level, then stay put)
  many <- NULL
  if (map$transformed) {
    parts <- search_parts(setup, coef, searched, map)
    fixed_level <- setup_level(setup, coef)
    many <- function(x) {
      r <- ss_tau_at(z, x, parts, setup$delta, held, tune, fixed_level)
      evaluations <<- evaluations + sum(r$inside)
      list(value = r$value / length(z) + criterion_offset, tau = r$tau)
    }
  }
  # the best point evaluated at the variance held now, whose tau the search
  # hands back without a pass of its own
  best <- list(value = Inf)
  remember <- function(x, value, tau) {
    if (!identical(best$held, held) || value < best$value) {
      best <<- list(x = x, value = value, tau = tau, held = held)
    }
  }
  crit <- function(x) {
    if (!is.null(many)) {
      r <- many(matrix(x, ncol = 1L))
      remember(x, r$value, r$tau)
      return(structure(r$value, tau = r$tau))
    }
    cf <- map$decode(x)
    if (is.null(cf)) return(structure(Inf, tau = NA_real_))
    evaluations <<- evaluations + 1L
    v <- tau_criterion(z, setup_model(setup, cf, held), tune, setup_level(setup, cf))
    value <- as.numeric(v) / length(z) + criterion_offset
    remember(x, value, attr(v, "tau"))
    structure(value, tau = attr(v, "tau"))
  }
  tau_at <- function(x) {
    if (identical(best$held, held) && identical(best$x, x)) best$tau else attr(crit(x), "tau")
  }
  x0 <- map$encode(coef)
  one <- length(x0) == 1L && map$transformed
  grid <- if (one) function(x) many(matrix(x, nrow = 1L))
  # optimize() over the one coordinate natively, each evaluation counted and
  # remembered as crit() does it
  brent <- if (one) function(interval, tol) {
    b <- ss_tau_brent_at(z, interval, tol, parts, setup$delta, held, tune, fixed_level,
                         scale = length(z), offset = criterion_offset)
    if (b$finished) {
      evaluations <<- evaluations + length(b$x)
      for (i in seq_along(b$x)) remember(b$x[i], b$value[i], b$tau[i])
    }
    b
  }
  long <- one && length(z) >= dl_long_series
  if (long) {
    head <- first_stretch(z, fixed_level)
    head_grid <- function(x) {
      r <- ss_tau_at(head$z, matrix(x, nrow = 1L), parts, setup$delta, held, tune, head$level)
      evaluations <<- evaluations + sum(r$inside)
      list(value = r$value, tau = r$tau)
    }
  }
  lone_arma <- length(x0) == 1L && searched %in% setup$arma
  # optim()'s Nelder-Mead natively, each evaluation counted and remembered as
  # crit() does it; NULL (optim() runs) for a control it does not take, or
  # a start whose value is not finite
  simplex <- function(x0, ctrl) {
    settings <- simplex_settings(ctrl)
    if (is.null(settings)) return(NULL)
    r <- ss_tau_simplex(z, x0, settings, parts, setup$delta, held, tune, fixed_level,
                        scale = length(z), offset = criterion_offset)
    if (!r$finished) return(NULL)
    evaluations <<- evaluations + sum(r$inside)
    for (i in seq_along(r$values)) {
      x <- r$x[, i]
      names(x) <- names(x0)
      remember(x, r$values[i], r$tau[i])
    }
    par <- r$par
    names(par) <- names(x0)
    list(par = par, value = r$value, convergence = r$convergence)
  }
  # a start outside the region (the free coefficients' starts beside the
  # fixed ones) has criterion Inf at every vertex of a simplex around it:
  # the free ARMA coefficients then start at zero
  if (is.null(map$decode(x0))) {
    zero <- coef
    zero[intersect(searched, setup$arma)] <- 0
    x0 <- map$encode(zero)
    if (is.null(map$decode(x0))) return(NULL)
  }
  run <- function(x0) {
    if (lone_arma && !one) {
      # one free coefficient of a polynomial whose others are fixed, in its
      # own units: the region where the polynomial stays stationary (or
      # invertible) is an interval of unknown ends, where the criterion is
      # finite, so a grid over it first and then optimize() between the
      # best point's neighbours
      r <- grid_then_optimize(crit, step = 0.05, limit = 3)
      return(list(par = r$par, value = r$value, convergence = 0L))
    }
    if (length(x0) == 1L && !one) {
      # a regression coefficient alone (Nelder-Mead is no search on a
      # line): within 10 robust scales of its start, where the criterion
      # of a robust fit has its minimum
      r <- stats::optimize(function(x) as.numeric(crit(x)), x0 + c(-10, 10), tol = 1e-6)
      return(list(par = r$minimum, value = r$objective, convergence = 0L))
    }
    if (one) {
      # as in the recursion: a coarse round, whose best point sets the
      # variance held by the finer one, which searches the coarse step's
      # neighbours on either side; on a long series as robust_dl() searches
      # there (the coarse round on the first stretch and one pass over the
      # whole series at its best point, the finer grid walked, optimize()
      # to the sampling error)
      if (long) {
        coarse <- grid_then_optimize(crit, step = 0.6, limit = 2.4, refine = FALSE,
                                     many = head_grid)
        coarse$tau <- attr(crit(coarse$par), "tau")
      } else {
        coarse <- grid_then_optimize(crit, step = 0.6, limit = 2.4, refine = FALSE, many = grid)
      }
      if (is.finite(coarse$tau)) held <<- held * coarse$tau^2
      r <- if (long) {
        walk_then_optimize(crit, grid, step = 0.2, around = coarse$par, width = 1.2,
                           tol = long_series_tol(length(z)), limit = 2.4, brent = brent)
      } else {
        grid_then_optimize(crit, step = 0.2, limit = 2.4, around = coarse$par, width = 1.2,
                           many = grid, brent = brent)
      }
      remember(r$par, r$value, r$tau)
      list(par = r$par, value = r$value, convergence = 0L)
    } else {
      ctrl <- utils::modifyList(list(reltol = 1e-4, maxit = 250L * length(x0)), control)
      res <- if (!is.null(many)) simplex(x0, ctrl)
      if (is.null(res)) {
        res <- stats::optim(x0, function(x) as.numeric(crit(x)), method = "Nelder-Mead",
                            control = ctrl)
      }
      res
    }
  }
  res <- run(x0)
  tau <- tau_at(res$par)
  # a simplex that collapsed on the rough criterion gets one fresh start
  # where it stopped; so does a search whose residual scale is far from the
  # variance it held
  if (res$convergence == 10L || (is.finite(tau) && abs(tau^2 - 1) > 0.1)) {
    if (is.finite(tau)) held <- held * tau^2
    res <- run(res$par)
    tau <- tau_at(res$par)
  }
  if (is.finite(tau)) held <- held * tau^2
  coef <- map$decode(res$par)
  if (is.null(coef)) return(NULL)
  list(coef = coef, sigma2 = held, value = res$value,
       evaluations = evaluations, converged = res$convergence == 0L,
       message = optim_message(res$convergence))
}

# The settings of the native Nelder-Mead search, c(abstol, reltol, alpha,
# beta, gamma, maxit), from an optim() control list with optim()'s
# defaults; NULL when the list holds anything else (a trace, scalings),
# which optim() itself then serves.
simplex_settings <- function(ctrl) {
  defaults <- list(abstol = -Inf, reltol = sqrt(.Machine$double.eps), alpha = 1, beta = 0.5,
                   gamma = 2, maxit = 500L)
  if (!all(names(ctrl) %in% names(defaults))) return(NULL)
  ctrl <- utils::modifyList(defaults, ctrl)
  ok <- vapply(ctrl, function(v) is.numeric(v) && length(v) == 1L && !is.na(v), NA)
  if (!all(ok)) return(NULL)
  maxit <- as.integer(ctrl$maxit)
  if (is.na(maxit) || maxit < 1L || maxit > 1e6) return(NULL)
  c(as.double(ctrl$abstol), as.double(ctrl$reltol), as.double(ctrl$alpha),
    as.double(ctrl$beta), as.double(ctrl$gamma), maxit)
}

optim_message <- function(code) {
  switch(as.character(code), "0" = "converged",
         "1" = "the iteration limit was reached",
         "10" = "the simplex collapsed",
         "51" = "a warning from the optimiser",
         "52" = "an error in the optimiser",
         sprintf("optim code %d", code))
}

# Unconstrained coordinates for the coefficients in `searched` (the others
# held at their values in `coef`): the partial autocorrelations through
# atanh for each polynomial searched whole (MA polynomials with their sign
# turned, as an MA polynomial 1 + theta z is invertible when the AR
# polynomial 1 - (-theta) z is stationary), a polynomial's own coefficients
# when some of them are held, and regression coefficients in units of
# `unit`. decode() gives NULL for a point outside the stationary and
# invertible region. `transformed`: every coordinate is a tanh one.
coefficient_map <- function(setup, coef, searched, unit) {
  parts <- split_parts(setup)
  blocks <- list()
  for (nm in names(parts)) {
    idx <- parts[[nm]]
    if (!length(idx)) next
    on <- idx %in% searched
    if (!any(on)) next
    blocks[[length(blocks) + 1L]] <- list(part = nm, idx = idx, whole = all(on),
                                          sign = if (nm %in% c("ma", "sma")) -1 else 1)
  }
  reg <- intersect(setup$reg, searched)
  limit <- 9   # |tanh(9)| = 1 - 3e-8
  encode <- function(cf) {
    x <- numeric()
    for (b in blocks) {
      if (b$whole) {
        a <- coef_to_pacf(b$sign * cf[b$idx])
        if (is.null(a)) a <- numeric(length(b$idx))
        x <- c(x, atanh(pmax(-0.99, pmin(0.99, a))))
      } else {
        x <- c(x, cf[intersect(b$idx, searched)])
      }
    }
    c(x, (cf[reg] - coef[reg]) / unit)
  }
  decode <- function(x) {
    cf <- coef
    k <- 0L
    for (b in blocks) {
      if (b$whole) {
        m <- length(b$idx)
        cf[b$idx] <- b$sign * pacf_to_coef(tanh(pmax(-limit, pmin(limit, x[k + seq_len(m)]))))
        k <- k + m
        # several partial autocorrelations near +-1 multiply the rounding of
        # the step-up on the way back: a point whose step-down leaves the
        # region by a hair is outside it
        if (m > 1L) {
          back <- coef_to_pacf(b$sign * cf[b$idx])
          if (is.null(back) || max(abs(back)) > 1 - 1e-7) return(NULL)
        }
      } else {
        on <- intersect(b$idx, searched)
        cf[on] <- x[k + seq_along(on)]
        k <- k + length(on)
        if (is.null(coef_to_pacf(b$sign * cf[b$idx]))) return(NULL)
      }
    }
    cf[reg] <- coef[reg] + unit * x[k + seq_along(reg)]
    cf
  }
  list(encode = encode, decode = decode,
       transformed = !length(reg) && all(vapply(blocks, `[[`, NA, "whole")), limit = limit)
}

# For a map that searches whole ARMA polynomials only (map$transformed): the
# coordinates as the native arma_at() and ss_tau_at() take them, the four
# polynomials' orders, which of them the point holds, the values of the
# others, the period and the clamp of the coordinates; the model at a point
# is setup_model(setup, map$decode(x), sigma2) formed there with the same
# arithmetic, so with the same bits. A search evaluates it at every step,
# where decoding in R would cost more than a pass over a short series.
search_parts <- function(setup, coef, searched, map) {
  parts <- split_parts(setup)
  period <- setup$seasonal$period
  list(orders = vapply(parts, length, 0L),
       searched = vapply(parts, function(idx) length(idx) > 0L && all(idx %in% searched), NA),
       held = as.double(coef[setup$arma]),
       period = if (is.null(period) || is.na(period)) 1L else as.integer(period),
       limit = as.double(map$limit))
}

# The state-space model at the point x with innovation variance sigma2 (see
# search_parts()), NULL where decode() gives NULL.
model_at_point <- function(setup, coef, searched, map) {
  sp <- search_parts(setup, coef, searched, map)
  delta <- as.double(setup$delta)
  function(x, sigma2) {
    e <- .Call(C_arma_at$address, as.double(x), sp$orders, sp$searched, sp$held, sp$period,
               sp$limit)
    if (is.null(e)) return(NULL)
    list(phi = e$phi, theta = e$theta, delta = delta, sigma2 = as.double(sigma2))
  }
}

# The names of each polynomial's coefficients.
split_parts <- function(setup) {
  a <- setup$arma
  list(ar = a[grepl("^ar[0-9]", a)], ma = a[grepl("^ma[0-9]", a)],
       sar = a[grepl("^sar[0-9]", a)], sma = a[grepl("^sma[0-9]", a)])
}
