# Kolmogorov-Smirnov distributions.
#
# 1. pKolmogorov2x against the literal transcription of the same recursion
#    (textbook i-j-t matrix product), built here as a throw-away shared
#    object; both give the same bits. The figure that matters is the matrix
#    product, so the textbook product of one pair of order-m matrices is also
#    timed alone and compared with kelvo's whole call divided by its number
#    of products (an upper bound of kelvo's time per product).
# 2. pSmirnov2x at 1000 x 1000, 10^4 x 10^4 and 3000 x 7000, with the time
#    per admissible lattice cell, checked against the reflection formula for
#    equal sizes and, where Python is there, exact integer path counts.
# 3. pKS2 on 10^6 values.

lit <- function(name, ...) c_call("tests/testthat/literal/ks_literal.c", name, ...)

# Products made by the power: one squaring per level, one more per odd level.
products <- function(p) {
  count <- 0
  while (p > 1) { count <- count + 1 + (p %% 2); p <- p %/% 2 }
  count
}

for (case in list(c(n = 250, d = 0.4), c(n = 1000, d = 0.4))) {
  n <- as.integer(case[["n"]]); d <- case[["d"]]
  m <- 2 * trunc(d * n) + 1
  stopifnot(identical(kcall("pKolmogorov2x", d, n), lit("lit_pKolmogorov2x", d, n)))
  set.seed(1)
  A <- matrix(runif(m * m), m); B <- matrix(runif(m * m), m)
  rows <- bench_table(
    sprintf("pKolmogorov2x, n = %d, d = %.1f: order m = %d, %d products", n, d, m, products(n)),
    quote(kcall("pKolmogorov2x", d, n)),
    list("literal transcription (whole call)" = quote(lit("lit_pKolmogorov2x", d, n)))
  )
  t_kelvo <- median_time(quote(kcall("pKolmogorov2x", d, n)), env = environment())
  t_product <- median_time(quote(lit("lit_matmul", A, B)), env = environment())
  cat(sprintf(paste0("  textbook product of order %d: %s; kelvo per product (whole call / %d): ",
                     "%s; matMultiply speed-up at least %.1fx\n"),
              m, format_time(t_product), products(n),
              format_time(t_kelvo / products(n)), t_product / (t_kelvo / products(n))))
}

# --- pSmirnov2x ------------------------------------------------------------

# Admissible cells of the lattice, as the threshold of the recursion counts
# them: |i n - j m| <= floor(d m n - 1e-7).
band_cells <- function(d, m, n) {
  if (m > n) { t <- m; m <- n; n <- t }
  r <- floor((d * m) * n - 1e-7)
  i <- 0:m
  lo <- pmax(0, ceiling((i * n - r) / m))
  hi <- pmin(n, floor((i * n + r) / m))
  sum(pmax(0, hi - lo + 1))
}

reflection <- function(n, k) {  # P(D_{n,n} < k/n), equal sizes
  s <- 0
  for (j in 1:floor(n / k))
    s <- s + 2 * (-1)^(j + 1) * exp(lchoose(2 * n, n - j * k) - lchoose(2 * n, n))
  1 - s
}

python <- Sys.which("python3")
exact_paths <- function(d, m, n) {
  if (!nzchar(python)) return(NA_real_)
  out <- system2(python, c("tests/testthat/oracles/smirnov_exact.py", m, n, sprintf("%a", d)),
                 stdout = TRUE)
  as.numeric(out)
}

cat("\npSmirnov2x (d = 1.5 admits every lattice point; the other d give P about 0.95)\n")
smirnov_rows <- NULL
for (case in list(c(1000, 1000, 0), c(1000, 1000, 1.5), c(10000, 10000, 0),
                  c(10000, 10000, 1.5), c(3000, 7000, 0), c(3000, 7000, 1.5))) {
  m <- as.integer(case[1]); n <- as.integer(case[2])
  d <- if (case[3] == 0) ceiling(1.36 * sqrt((m + n) / (m * n)) * m * n) / (m * n) else case[3]
  t <- median_time(quote(kcall("pSmirnov2x", d, m, n)), env = environment())
  p <- kcall("pSmirnov2x", d, m, n)
  cells <- band_cells(d, m, n)
  # D_{n,n} is a multiple of 1/n: D < d exactly when D < k/n, k = ceiling(d n)
  check <- if (d >= 1) 1 else if (m == n) reflection(n, ceiling(d * n - 1e-9)) else
    if (m * n <= 3e7) exact_paths(d, m, n) else NA_real_
  how <- if (d >= 1) "true value 1" else if (m == n) "reflection formula" else "exact path count"
  smirnov_rows <- rbind(smirnov_rows, data.frame(
    sizes = sprintf("%d x %d", m, n), d = sprintf("%.5f", d), median = format_time(t),
    cells = format(cells, big.mark = ","), ns_per_cell = sprintf("%.2f", 1e9 * t / cells),
    result = sprintf("%.15f", p),
    check = if (is.na(check)) "skipped" else sprintf("%.1e (%s)", abs(p - check), how)))
}
print(smirnov_rows, row.names = FALSE, right = FALSE)

# --- pKS2 --------------------------------------------------------------------
set.seed(2)
x <- rexp(1e6)
for (tol in c(1e-6, 0)) {
  bench_table(sprintf("pKS2, 10^6 values, tolerance %g", tol),
              quote(kcall("pKS2", x, tol)), list())
}
