# Tau scale of 10^6 normal values. robustbase uses other constants: time only.
set.seed(1)
x <- rnorm(1e6)
bench_table(
  "scaleTau2, n = 10^6 (ratio = yardstick time / kelvo time)",
  quote(kcall("scaleTau2", x, 4.5, 3, 1)),
  list(
    "robustbase::scaleTau2" = quote(robustbase::scaleTau2(x)),
    "stats::median" = quote(median(x))
  ),
  needs = list("robustbase::scaleTau2" = "robustbase")
)
