test_that("results computed in parallel equal the serial ones", {
  skip_on_os("windows")
  set.seed(8)
  series <- replicate(12, as.vector(arima.sim(list(ar = 0.5), n = 200)), simplify = FALSE)
  work <- function(x) {
    list(tau = tau_scale(x), wil = wilcoxon_splits(x)$statistic,
         sums = window_sums(x, 7), filt = robust_filter(x, ar = 0.5, sigma2 = 1)$filtered,
         ks = ks_exact_test(x, "pnorm", sd = 1.15)$p.value)
  }
  serial <- lapply(series, work)
  parallel <- parallel::mclapply(series, work, mc.cores = 2)
  expect_identical(parallel, serial)
})

# The model fits of many series: robust_arima() where it exists, else fits
# built from arima()'s coefficients, which exercise the same object.
many_fitter <- function() {
  if (exists("robust_arima", asNamespace("kelvo"))) {
    fit <- get("robust_arima", asNamespace("kelvo"))
    return(function(x) fit(x, order = c(1, 0, 0)))
  }
  function(x) {
    a <- stats::arima(x, order = c(1, 0, 0))
    kelvo:::new_kelvo_arima(x, c(1, 0, 0), list(order = c(0, 0, 0)), TRUE,
                            stats::coef(a), a$sigma2)
  }
}

many_series <- function() {
  set.seed(17)
  m <- sapply(1:6, function(i) {
    x <- as.vector(arima.sim(list(ar = 0.3 + 0.1 * i), n = 120))
    x[c(20, 70) + i] <- x[c(20, 70) + i] + c(7, -7)
    x + 10 * i
  })
  colnames(m) <- paste0("site", 1:6)
  ts(m, start = c(1950, 1), frequency = 4)
}

test_that("fits of many series on two worker processes equal the serial fits", {
  skip_on_os("windows")
  skip_if_not_installed("future.apply")
  x <- many_series()
  fitter <- many_fitter()
  serial <- fit_many(x, fitter)
  expect_s3_class(serial, "kelvo_arima_list")
  expect_identical(names(serial), colnames(x))
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(fit_many(x, fitter, parallel = "future"), serial)
  old <- options(mc.cores = 2)
  on.exit(options(old), add = TRUE)
  expect_identical(fit_many(x, fitter, parallel = "multicore"), serial)
})

test_that("many series: columns keep their times, failures and warnings name their series", {
  x <- many_series()
  fitter <- many_fitter()
  fits <- fit_many(x, fitter)
  # each column is fitted as the ts it is in x
  expect_identical(tsp(fits$site3$cleaned), tsp(x))
  # the two planted outliers are flagged at their own times
  expect_true(all(time(x)[c(23, 73)] %in% fits$site3$outliers$time))
  cf <- coef(fits)
  expect_identical(dimnames(cf), list(colnames(x), c("ar1", "intercept")))
  expect_identical(cf["site2", ], coef(fitter(x[, "site2"])))
  expect_output(print(fits), "6 robust ARIMA fits")
  expect_output(print(fits), "site6 +ARIMA\\(1,0,0\\)")

  # a multi-column zoo keeps its index in each column
  if (requireNamespace("zoo", quietly = TRUE)) {
    z <- zoo::zoo(unclass(x)[, 1:2], as.Date("2001-01-01") + 0:119)
    zf <- fit_many(z, fitter)
    expect_identical(zoo::index(zf[[2]]$cleaned), zoo::index(z))
    expect_identical(names(zf), c("site1", "site2"))
  }

  # a plain matrix, a data frame and an unnamed list
  plain <- unclass(x)
  attr(plain, "tsp") <- NULL
  expect_identical(coef(fit_many(plain, fitter)), cf)
  expect_identical(coef(fit_many(as.data.frame(plain), fitter)), cf)
  expect_identical(rownames(coef(fit_many(list(plain[, 1], plain[, 2]), fitter))),
                   c("Series 1", "Series 2"))

  # one bad series does not stop the others
  grumpy <- function(v) {
    if (length(v) < 10) stop("too short for this order")
    if (v[1] > 25) warning("the optimiser stopped early")
    fitter(v)
  }
  bag <- list(a = plain[, 1], b = 1:3 + 0, c = plain[, 3])
  expect_warning(expect_warning(out <- fit_many(bag, grumpy),
                                "^c: the optimiser stopped early$"),
                 "1 of 3 series could not be fitted: b \\(too short for this order\\)")
  expect_s3_class(out$b, "error")
  expect_s3_class(out$c, "kelvo_arima")
  expect_true(all(is.na(coef(out)["b", ])))
  expect_output(print(out), "3 robust ARIMA fits \\(1 failed, 1 with warnings\\)")

  expect_error(fit_many(x, fitter, parallel = "threads"),
               "`parallel` must be one of \"no\", \"future\", \"multicore\"; got \"threads\"")
  expect_error(fit_many(1:10, fitter), "`x` must be a matrix, a multi-column ts")
  expect_error(fit_many(list(), fitter), "`x` must be a non-empty list of series")
  expect_error(fit_many(x, "arima"), "`fitter` must be a function")
})

test_that("a forked worker that dies leaves its series failed, named in a warning", {
  skip_on_os("windows")
  x <- many_series()
  # the worker that meets site2 kills itself, as the kernel's OOM killer would
  fatal <- function(s) {
    if (mean(s) > 15 && mean(s) < 25) tools::pskill(Sys.getpid(), tools::SIGKILL)
    robust_arima(s, c(1, 0, 0))
  }
  old <- options(mc.cores = 2)
  on.exit(options(old))
  seen <- character()
  fits <- withCallingHandlers(fit_many(x, fatal, parallel = "multicore"),
                              warning = function(w) {
                                seen <<- c(seen, conditionMessage(w))
                                invokeRestart("muffleWarning")
                              })
  expect_s3_class(fits$site2, "error")
  expect_match(conditionMessage(fits$site2), "worker process ended without returning a result")
  expect_true(any(grepl("series could not be fitted: .*site2 \\(its worker process ended", seen)))
  # the other worker's series are fitted as they would be alone
  expect_identical(coef(fits$site1), coef(robust_arima(x[, "site1"], c(1, 0, 0))))
})

test_that("future workers load kelvo from where this session loaded it", {
  skip_on_os("windows")
  skip_if_not_installed("future.apply")
  # a copy of the installed package in a library that no worker searches
  lib <- tempfile("lib")
  dir.create(lib)
  file.copy(system.file(package = "kelvo"), lib, recursive = TRUE)
  # this session's libraries (where future is) without kelvo: a library
  # that holds kelvo (R CMD check puts it beside the suggested packages) is
  # replaced by links to its other packages
  has_kelvo <- dir.exists(file.path(.libPaths(), "kelvo"))
  others <- tempfile("others")
  dir.create(others)
  for (p in .libPaths()[has_kelvo]) {
    for (pkg in setdiff(list.files(p), c("kelvo", list.files(others)))) {
      file.symlink(file.path(p, pkg), file.path(others, pkg))
    }
  }
  paths <- c(.libPaths()[!has_kelvo], others)
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf('lib <- "%s"', lib),
    sprintf('.libPaths(c(%s))', paste0('"', paths, '"', collapse = ", ")),
    'stopifnot(!nzchar(system.file(package = "kelvo")))',
    'library(kelvo, lib.loc = lib)',
    'future::plan(future::multisession, workers = 2)',
    'set.seed(3)',
    'm <- matrix(rnorm(400), 100)',
    'ord <- c(1, 0, 0)',
    'serial <- robust_arima(m, ord)',
    'cat(identical(robust_arima(m, ord, parallel = "future"), serial), "\\n")',
    'own <- fit_many(m, function(s) kelvo::robust_arima(s, ord), parallel = "future")',
    'cat(identical(coef(own), coef(serial)), "\\n")',
    'e <- tryCatch(fit_many(m, function(s) robust_arima(s, ord), parallel = "future"),',
    '              error = conditionMessage)',
    'cat(e, "\\n")'), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  expect_identical(out[1:2], c("TRUE ", "TRUE "))
  expect_match(paste(out[-(1:2)], collapse = " "),
               "could not load kelvo .*not among the library paths the workers were started with")
})
