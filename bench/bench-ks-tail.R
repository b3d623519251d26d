# Upper tails of the Kolmogorov-Smirnov distributions and the exact tests,
# side by side with scipy.stats run as a black box through /usr/bin/python3
# (Debian's python3-scipy): kstwo.sf for the one-sample two-sided tail and
# ks_2samp(..., method = "exact") for each alternative.
#
# "digits" are the correct significant digits against the exact value
# (-log10 of the relative error, 16 when equal): exact rationals stored with
# the tests (one sample, Steck's determinant in integers) or exact integer
# path counts computed here (two samples; equal sizes by the reflection sums
# in integers). Times are the median of one call; scipy's are measured
# inside Python, so process start-up is not counted.
#
# Then the time of the whole exact one-sample test and of a vector of
# statistics at one n, and the accuracy of the large-sample approximations
# that ks_exact_test uses where the exact p-value would take more than about
# a second.

old_options <- options(width = 200)  # the tables are wide; restored at the end
python <- "/usr/bin/python3"
have_scipy <- file.exists(python) &&
  system2(python, c("-c", shQuote("import scipy.stats")), stdout = FALSE, stderr = FALSE) == 0

digits <- function(got, exact) {
  if (!is.finite(got)) return(NA_real_)
  if (got == exact) return(16)
  max(0, min(16, -log10(abs(got / exact - 1))))
}

scipy_run <- function(requests) {
  if (!have_scipy) return(matrix(NA_real_, length(requests), 2))
  out <- system2(python, "bench/scipy_ks.py", input = requests, stdout = TRUE)
  do.call(rbind, lapply(strsplit(out, ","), as.numeric))
}

show <- function(title, rows) {
  cat("\n", title, "\n", sep = "")
  print(rows, row.names = FALSE, right = FALSE)
}

if (!have_scipy) cat("\n(scipy not found at /usr/bin/python3: its columns are NA)\n")

# --- one sample, two-sided upper tail ----------------------------------------
f <- utils::read.csv("tests/testthat/fixtures/kolmogorov-tails.csv", colClasses = "character")
f <- f[f$side == "two.sided" & as.numeric(f$upper) > 1e-300 & as.numeric(f$upper) < 1 &
         as.numeric(f$n) >= 100, ]
d <- vapply(f$d, function(s) eval(parse(text = s)), 0)
n <- as.numeric(f$n)
sp <- scipy_run(sprintf("one %d %.17g", n, d))
rows <- NULL
for (k in seq_along(d)) {
  exact <- as.numeric(f$upper[k])
  dk <- d[[k]]; nk <- n[k]
  got <- pkolmogorov_exact(dk, nk, lower.tail = FALSE)
  tk <- median_time(quote(pkolmogorov_exact(dk, nk, lower.tail = FALSE)), env = environment())
  rows <- rbind(rows, data.frame(
    n = nk, d = f$d[k], exact = sprintf("%.4e", exact),
    kelvo_digits = sprintf("%.1f", digits(got, exact)),
    scipy_digits = sprintf("%.1f", digits(sp[k, 1], exact)),
    kelvo = format_time(tk), scipy = if (is.na(sp[k, 2])) "NA" else format_time(sp[k, 2]),
    kelvo_over_scipy = sprintf("%.2f", tk / sp[k, 2])))
}
show("P(D_n >= d), one sample, two-sided: kelvo pkolmogorov_exact(lower.tail = FALSE) and scipy kstwo.sf",
     rows)

# Larger n, where no exact rational value is stored: time against scipy and
# the two values' agreement, at statistics whose tails span the range.
rows <- NULL
cases <- expand.grid(target = c(0.5, 0.05, 1e-3, 1e-6, 1e-10), n = c(5000, 10000))
cases$d <- mapply(function(target, nk) {
  uniroot(function(v) log(pkolmogorov_limit(sqrt(nk) * v, lower.tail = FALSE)) - log(target),
          c(1e-5, 0.5), tol = 1e-12)$root
}, cases$target, cases$n)
sp <- scipy_run(sprintf("one %d %.17g", cases$n, cases$d))
for (k in seq_len(nrow(cases))) {
  dk <- cases$d[k]; nk <- cases$n[k]
  got <- pkolmogorov_exact(dk, nk, lower.tail = FALSE)
  tk <- median_time(quote(pkolmogorov_exact(dk, nk, lower.tail = FALSE)), env = environment())
  rows <- rbind(rows, data.frame(
    n = nk, d = sprintf("%.5f", dk), kelvo_value = sprintf("%.6e", got),
    agreement_digits = sprintf("%.1f", digits(sp[k, 1], got)),
    kelvo = format_time(tk), scipy = if (is.na(sp[k, 2])) "NA" else format_time(sp[k, 2]),
    kelvo_over_scipy = sprintf("%.2f", tk / sp[k, 2])))
}
show(paste("P(D_n >= d) at larger n: kelvo and scipy kstwo.sf (agreement: digits of scipy's",
           "value against kelvo's)"), rows)

# --- two samples, each alternative ---------------------------------------------
exact_leave <- function(m, n, r, side) {
  as.numeric(system2(python, c("tests/testthat/oracles/smirnov_tails.py", m, n,
                               sprintf("%.0f", r), side), stdout = TRUE))
}
statistic_top <- function(x, y, side) {
  m <- length(x); n <- length(y)
  o <- order(c(x, y))
  w <- cumsum(ifelse(o <= m, n, -m))
  switch(side, two.sided = max(abs(w)), greater = max(0, w), less = max(0, -w))
}
cases <- list(c(100, 100, 1.5), c(1000, 1000, 0.3), c(1000, 1000, 1.2), c(700, 1000, 0.5),
              c(1000, 1500, 0.9), c(10000, 10000, 0.1), c(10000, 10000, 0.5))
rows <- NULL
requests <- character()
store <- list()
for (cs in cases) {
  m <- cs[1]; n <- cs[2]
  set.seed(m + n)
  x <- rnorm(m, -cs[3] / 2); y <- rnorm(n, cs[3] / 2)
  file <- tempfile(fileext = ".txt")
  writeLines(c(paste(format(x, digits = 17), collapse = " "),
               paste(format(y, digits = 17), collapse = " ")), file)
  for (side in c("two.sided", "greater", "less")) {
    top <- statistic_top(x, y, side)
    exact <- if (m == n || m * n <= 2e6) exact_leave(m, n, top - 1, side) else NA_real_
    store[[length(store) + 1]] <- list(x = x, y = y, m = m, n = n, side = side, exact = exact)
    requests <- c(requests, sprintf("two %s %s", side, file))
  }
}
sp <- scipy_run(requests)
for (k in seq_along(store)) {
  s <- store[[k]]
  x <- s$x; y <- s$y; side <- s$side
  got <- ks_exact_test(x, y, alternative = side)$p.value
  tk <- median_time(quote(ks_exact_test(x, y, alternative = side)), env = environment())
  rows <- rbind(rows, data.frame(
    sizes = sprintf("%d x %d", s$m, s$n), alternative = side,
    exact = if (is.na(s$exact)) "NA" else sprintf("%.4e", s$exact),
    kelvo_digits = sprintf("%.1f", digits(got, s$exact)),
    scipy_digits = sprintf("%.1f", digits(sp[k, 1], s$exact)),
    kelvo = format_time(tk), scipy = if (is.na(sp[k, 2])) "NA" else format_time(sp[k, 2]),
    kelvo_over_scipy = sprintf("%.2f", tk / sp[k, 2])))
}
show(paste("Two-sample p-values: kelvo ks_exact_test(x, y, alternative) and scipy",
           "ks_2samp(x, y, alternative, method = \"exact\"); x ~ N(-s/2, 1), y ~ N(s/2, 1)"), rows)

# --- one sample: the exact test, and many statistics at one n ------------------
rows <- NULL
for (nk in c(1000, 1e4, 1e5)) {
  set.seed(nk)
  u <- rnorm(nk)  # (runif has ties from about 10^5 values on: 32-bit draws)
  tk <- median_time(quote(ks_exact_test(u, "pnorm")), env = environment())
  tt <- ks_exact_test(u, "pnorm")
  rows <- rbind(rows, data.frame(n = nk, D = sprintf("%.5f", tt$statistic),
                                 p.value = sprintf("%.4f", tt$p.value),
                                 method = sub(" one-sample Kolmogorov-Smirnov test", "", tt$method),
                                 ks_exact_test = format_time(tk)))
}
show("ks_exact_test(rnorm(n), \"pnorm\"): the exact two-sided p-value, the whole test's time",
     rows)

rows <- NULL
for (cs in list(c(1000, 60), c(5000, 15))) {
  nk <- cs[1]; k <- cs[2]
  # statistics spread over the body and the upper tail of the distribution
  q <- seq(0.5, 2.5, length.out = k) / sqrt(nk)
  tk <- median_time(quote(pkolmogorov_exact(q, nk, lower.tail = FALSE)), min_iterations = 3,
                    env = environment())
  rows <- rbind(rows, data.frame(n = nk, values = k, q = sprintf("%.4f..%.4f", min(q), max(q)),
                                 total = format_time(tk), per_value = format_time(tk / k)))
}
show("pkolmogorov_exact(q, n, lower.tail = FALSE) for a vector of statistics", rows)

# --- the large-sample approximations -------------------------------------------
# (ks_exact_test uses them where the exact p-value would take more than about
# a second: one sample from about n = 3e5, two samples from m + n of about 1e6)
kv <- asNamespace("kelvo")
rows <- NULL
for (nk in c(1000, 10000, 1e5, 3e5)) {
  for (target in c(0.99, 0.9, 0.5, 0.05, 1e-3, 1e-6)) {
    # the statistic whose limiting tail is the target, then the exact tail
    dk <- uniroot(function(v) pkolmogorov_limit(sqrt(nk) * v, lower.tail = FALSE) - target,
                  c(1e-6, 1))$root
    exact <- pkolmogorov_exact(dk, nk, lower.tail = FALSE)
    approx <- kv$kolmogorov_upper_large(dk, nk)
    limit <- pkolmogorov_limit(sqrt(nk) * dk, lower.tail = FALSE)
    rows <- rbind(rows, data.frame(n = nk, d = sprintf("%.5f", dk), exact = sprintf("%.4e", exact),
                                   used_rel_error = sprintf("%.1e", abs(approx / exact - 1)),
                                   plain_limit_rel_error = sprintf("%.1e", abs(limit / exact - 1))))
  }
}
show(paste("One sample, two-sided: the large-n approximation 2 P(D+ >= d) - B(sqrt(n) d + 1/(6 sqrt(n)))",
           "against the exact tail (and the plain limit 1 - K(sqrt(n) d) for scale)"), rows)

rows <- NULL
for (sz in list(c(2000, 3000), c(10000, 30000), c(1e5, 3e5))) {
  m <- sz[1]; n <- sz[2]
  for (target in c(0.5, 0.05, 1e-3, 1e-6)) {
    ne <- m * n / (m + n)
    x0 <- uniroot(function(v) pkolmogorov_limit(v, lower.tail = FALSE) - target, c(0.1, 10))$root
    top <- ceiling(x0 / sqrt(ne) * m * n)
    q <- top / (m * n)
    exact <- psmirnov_exact(q, m, n, lower.tail = FALSE)
    used <- kv$smirnov_upper_large(q, m, n, "two.sided")
    limit <- pkolmogorov_limit(q * sqrt(ne), lower.tail = FALSE)
    rows <- rbind(rows, data.frame(sizes = sprintf("%d x %d", m, n), exact = sprintf("%.4e", exact),
                                   used_rel_error = sprintf("%.1e", abs(used / exact - 1)),
                                   plain_limit_rel_error = sprintf("%.1e", abs(limit / exact - 1))))
  }
}
show(paste("Two samples, two-sided: the limit at x = sqrt(N) D + 1/(6 sqrt(N)), N = m n / (m + n),",
           "against the exact tail (and the plain limit at sqrt(N) D)"), rows)

options(old_options)
