# The refinement: the exact Gaussian likelihood of the model on the same
# state space as the robust filter, with the additive outliers missing and
# the level shifts, temporary changes and regression columns as regressors,
# maximised from the robust estimate. The filtered tau estimate pays for its
# robustness at clean normal data (in the package's simulations the root
# mean squared error of its coefficients is 1.2 to 1.7 times that of
# stats::arima); with the outliers set aside the likelihood estimate is
# within a few percent of arima's at clean data, and keeps the robust fit's
# protection with outliers.
#
# Like the estimate it works on the standardized series z.

# The profile likelihood: for given ARMA coefficients, one regression pass
# (ss_gls) gives the regression coefficients by generalized least squares
# and -2 log-likelihood with them and the innovation variance at their
# maxima.
profile_likelihood <- function(y, setup, coef, X, level) {
  ss_gls_solve(ss_gls(y, setup_model(setup, coef, 1), X, level))
}

# The refined fit of z with `ao` missing and `events` as regressors, from
# the coefficients `coef` (free ones: NA in `fixed`). The ARMA coefficients
# maximise the profile likelihood by quasi-Newton steps (stats::optim's
# BFGS, as stats::arima uses) in the coordinates of the robust search
# (partial autocorrelations through atanh, so that every step is stationary
# and invertible); the regression part and the events' effects are its
# generalized least squares at the maximum. Returns the coefficients, the
# maximum-likelihood innovation variance, the covariance matrix of the free
# coefficients, -2 log-likelihood, the events with effects and standard
# errors, and what to warn about (`problems`). With `polish = FALSE` the
# ARMA part's covariance is NA and the point is BFGS's own, without the
# Newton steps, when BFGS converged inside the region: what a search that
# compares likelihoods needs, the maximum to the search's tolerance, at
# about half the criterion's passes.
refine_likelihood <- function(z, setup, coef, ao, events, fixed, ctl, control,
                              polish = TRUE) {
  n <- length(z)
  y <- z
  y[ao] <- NA
  free_arma <- setup$arma[is.na(fixed[setup$arma])]
  free_reg <- setup$reg[is.na(fixed[setup$reg])]
  held_reg <- setdiff(setup$reg, free_reg)
  level <- if (length(held_reg)) drop(setup$X[, held_reg, drop = FALSE] %*% coef[held_reg])
  X <- cbind(setup$X[, free_reg, drop = FALSE], event_matrix(events, n, ctl$tc.delta))
  if (!is.null(X) && !ncol(X)) X <- NULL
  nobs <- NULL
  problems <- character()
  iterations <- 0L
  V_arma <- NULL
  if (length(free_arma)) {
    map <- coefficient_map(setup, coef, free_arma, 1)
    # the criterion per observation, offset as in the robust search so that
    # optim's relative tolerance is one on it
    model_at <- if (map$transformed) model_at_point(setup, coef, free_arma, map)
    f <- memoised(function(x) {
      model <- if (!is.null(model_at)) model_at(x, 1) else {
        cf <- map$decode(x)
        if (!is.null(cf)) setup_model(setup, cf, 1)
      }
      if (is.null(model)) return(1e10)
      v <- ss_profile(y, model, X, level)
      if (!is.finite(v)) return(1e10)
      v / n + criterion_offset
    })
    x0 <- map$encode(coef)
    ctrl <- utils::modifyList(list(reltol = 1e-10, maxit = 100L), control)
    opt <- stats::optim(x0, f, method = "BFGS", control = ctrl)
    iterations <- opt$counts[["function"]]
    # BFGS, stopped by a relative change of 1e-10, crawls along a flat ridge
    # towards the edge of the region (a seasonal MA root near the unit
    # circle: 100 iterations gain a few thousandths of -2 log-likelihood)
    # and stops at its iteration limit. The search has then failed only if
    # the Newton steps still expect a gain of 0.01 of -2 log-likelihood
    # (a likelihood ratio of 1.005, below anything a test or an interval
    # can resolve): otherwise the point is the maximum to the precision
    # the data give.
    if (polish || !is_search_interior(map$decode(opt$par), opt)) {
      par <- newton_polish(f, opt$par, tol = 0.02 / n)
      reached <- isTRUE(attr(par, "reached"))
      last <- attr(par, "hessian")
    } else {
      par <- opt$par
      reached <- FALSE
    }
    if (opt$convergence != 0L && !reached) {
      problems <- c(problems, sprintf("the likelihood search stopped after %d iterations without converging (%s)",
                                      opt$counts[["gradient"]], optim_message(opt$convergence)))
    }
    par <- as.vector(par)
    coef <- map$decode(par)
    if (polish) {
      V_arma <- arma_covariance(f, par, map, free_arma, n, last)
      if (!is.null(attr(V_arma, "problem"))) problems <- c(problems, attr(V_arma, "problem"))
    } else {
      V_arma <- matrix(NA_real_, length(free_arma), length(free_arma),
                       dimnames = list(free_arma, free_arma))
    }
  }
  sol <- profile_likelihood(y, setup, coef, X, level)
  k <- length(free_reg)
  if (k) coef[free_reg] <- ifelse(is.na(sol$beta[seq_len(k)]), coef[free_reg], sol$beta[seq_len(k)])
  if (nrow(events)) {
    b <- sol$beta[k + seq_len(nrow(events))]
    se <- sqrt(sol$sigma2 * diag(sol$V)[k + seq_len(nrow(events))])
    events$effect <- b
    events$se <- se
    events$t <- b / se
  }
  free <- c(free_arma, free_reg)
  V <- matrix(0, length(free), length(free), dimnames = list(free, free))
  if (length(free_arma)) V[free_arma, free_arma] <- V_arma
  if (k) V[free_reg, free_reg] <- sol$sigma2 * sol$V[seq_len(k), seq_len(k), drop = FALSE]
  if (anyNA(sol$beta[seq_len(k)])) {
    problems <- c(problems, sprintf("the regression coefficient%s %s cannot be told apart from the others on the values kept",
                                    if (sum(is.na(sol$beta[seq_len(k)])) > 1) "s" else "",
                                    paste(free_reg[is.na(sol$beta[seq_len(k)])], collapse = ", ")))
  }
  list(coef = coef, sigma2 = sol$sigma2, var.coef = V, minus2ll = sol$minus2ll,
       nobs = sol$nobs, events = events, problems = problems, evaluations = iterations)
}

# May a search take BFGS's point `cf` as the maximum? Only when BFGS
# converged and the point has no root within 1.05 of the unit circle. Near
# the edge the likelihood is a flat ridge that BFGS leaves early and the
# Newton steps follow (a seasonal MA root near the circle): its point would
# then stand on the other side of the search's own test for roots within
# 1.01 from the fit's, and the search would take another path.
is_search_interior <- function(cf, opt) {
  !is.null(cf) && opt$convergence == 0L && !has_root_within(cf, 1.05)
}

# f remembering the values it has given, by the exact bits of its point:
# the Newton steps and the covariance difference the criterion on the same
# stencils (optimHess's), and the corners one Hessian shares with the
# next, or with the covariance's at the same point, are not evaluated twice.
memoised <- function(f) {
  seen <- new.env(hash = TRUE, parent = emptyenv())
  function(x) {
    key <- paste(sprintf("%a", x), collapse = " ")
    v <- seen[[key]]
    if (is.null(v)) {
      v <- f(x)
      assign(key, v, envir = seen)
    }
    v
  }
}

# BFGS stops on a relative change of the criterion, which leaves the
# coefficients about the square root of its tolerance from the maximum, and
# where depends on the start: two fits of the same series in other units
# would differ there. A few Newton steps on central differences (the
# likelihood is smooth in the search's coordinates) take the point to the
# maximum itself; a step that does not lower the criterion is not taken.
# The attribute `reached` tells whether a step found the maximum within
# `tol` of f: the Newton decrement g' H^-1 g, twice the gain a quadratic
# model still expects, at most tol. The attribute `hessian` is the last
# Hessian (`H`) and the point it was taken at (`at`), which the covariance
# takes again when the point returned is within 1e-9 of it.
newton_polish <- function(f, x, steps = 3L, tol = 0) {
  k <- length(x)
  fx <- f(x)
  reached <- FALSE
  last <- NULL
  for (i in seq_len(steps)) {
    h <- 1e-5
    g <- vapply(seq_len(k), function(j) {
      up <- x; up[j] <- up[j] + h
      dn <- x; dn[j] <- dn[j] - h
      (f(up) - f(dn)) / (2 * h)
    }, 0)
    H <- stats::optimHess(x, f, control = list(ndeps = rep(1e-4, k)))
    H <- (H + t(H)) / 2
    last <- list(H = H, at = x)
    if (!all(is.finite(H)) || !all(is.finite(g))) break
    eig <- eigen(H, symmetric = TRUE, only.values = TRUE)$values
    if (!(min(eig) > 1e-8 * max(abs(eig)))) break
    step <- solve(H, g)
    if (!all(is.finite(step))) break
    if (sum(g * step) <= tol) reached <- TRUE
    if (max(abs(step)) > 0.5) break
    trial <- x - step
    ft <- f(trial)
    if (!(ft <= fx)) break
    x <- trial
    fx <- ft
    if (max(abs(step)) < 1e-9) break
  }
  structure(x, reached = reached, hessian = last)
}

# The covariance matrix of the ARMA coefficients from the curvature of the
# criterion f (-2 log-likelihood / n, offset) at its maximum x: the inverse
# Hessian in the search's coordinates, 2 / n H^-1, carried to the
# coefficients by the Jacobian J of the map (V = J H^-1 J' 2 / n, the same
# matrix as from the Hessian in the coefficients themselves at a maximum,
# where the gradient vanishes). Coordinates at which the curvature does not
# determine the variance (a coefficient on the boundary of the region,
# where the likelihood is flat in the transformed coordinate) get NA, with
# the cause as the attribute `problem`.
#
# `last`, the Newton steps' last Hessian and its point, serves when that
# point is within 1e-9 of x (the final step was below the steps' own
# stopping size): the Hessian there differs from that at x by the rounding
# of its differences alone (steps of 1e-4 on a criterion known to 1e-16
# of itself; over many fits the variances moved by a few 1e-6 at most),
# and a fresh one would cost 4 k^2 more passes of the criterion.
arma_covariance <- function(f, x, map, names_, n, last = NULL) {
  k <- length(x)
  H <- if (!is.null(last) && max(abs(last$at - x)) < 1e-9) last$H else {
    H <- stats::optimHess(x, f, control = list(ndeps = rep(1e-4, k)))
    (H + t(H)) / 2
  }
  eig <- eigen(H, symmetric = TRUE)
  J <- matrix(0, k, k)
  h <- 1e-6
  for (j in seq_len(k)) {
    up <- x; up[j] <- up[j] + h
    dn <- x; dn[j] <- dn[j] - h
    a <- map$decode(up)
    b <- map$decode(dn)
    J[, j] <- if (is.null(a) || is.null(b)) NA_real_ else (a[names_] - b[names_]) / (2 * h)
  }
  V <- matrix(NA_real_, k, k, dimnames = list(names_, names_))
  if (all(is.finite(eig$values)) && min(eig$values) > 1e-8 * max(abs(eig$values), 1e-300)) {
    Hi <- eig$vectors %*% (t(eig$vectors) / eig$values)
    V[] <- 2 / n * J %*% Hi %*% t(J)
    return(V)
  }
  edge <- names_[abs(x) > 5]
  structure(V, problem = if (length(edge)) {
    sprintf("%s on the boundary of the stationary and invertible region, where the likelihood is flat: no standard errors for the ARMA coefficients",
            paste(edge, collapse = ", "))
  } else {
    "the likelihood's curvature at its maximum is not positive definite: no standard errors for the ARMA coefficients"
  })
}

# The variance of a standard normal variable given that it lies within k2
# of zero: the kept innovations are those within k2 prediction scales, so
# the maximum-likelihood variance of the values kept, divided by it, is
# consistent at the normal distribution.
kept_variance <- function(k2) {
  1 - 2 * k2 * stats::dnorm(k2) / (2 * stats::pnorm(k2) - 1)
}
