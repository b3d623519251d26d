# Builds: the library as R builds it, against two other builds of the same
# sources, loaded side by side from their own libraries (make bench installs
# them):
#   portable    -DKELVO_PORTABLE: the fallbacks of every compiler extension
#               (scalar loops for the vector types, no AVX kernel, plain bit
#               counts), i.e. what a compiler without GNU extensions runs;
#   user flags  -O2 -march=native -ffp-contract=fast in the user's Makevars.
# Each call's result must have the same bits in every build; the ratios are
# the other build's time over the default build's (above 1: slower).

builds <- c(portable = ".rlib-portable", "user flags" = ".rlib-userflags")
default_dll <- getLoadedDLLs()[["kelvo"]]
dlls <- list(default = default_dll)
for (b in names(builds)) {
  so <- file.path(builds[[b]], "kelvo", "libs", "kelvo.so")
  if (file.exists(so)) dlls[[b]] <- dyn.load(normalizePath(so))
  else cat(sprintf("(%s build not installed at %s: skipped)\n", b, builds[[b]]))
}

set.seed(42)
x <- rnorm(1e6)
x[sample(length(x), 1e4)] <- rnorm(1e4, sd = 20)  # outliers
ar <- c(x[1:2e5], numeric(2e5 + 1))
gamma3 <- c(1.5, 0.9, 0.5, 0.2)
pairs_n <- 400
pv <- sort(rnorm(pairs_n * (pairs_n + 1) / 2))
cases <- list(
  "scaleTau2, n = 10^6" = list("scaleTau2", x, 4.5, 3, 1),
  "smoothpsi2, n = 10^6" = list("smoothpsi2", x, 0, 1, 0.1, -0.02, 1.5, 3),
  "filterinit2, n = 2 10^5" = list("filterinit2", ar, 0.6, 0, 1, 0.1, -0.02, 1.5, 3,
                                   4.5, 3, 1, 1.5),
  "filter2, AR(3), n = 2 10^5" = list("filter2", ar, 0.2, 1, c(0.5, -0.1), 0, 1, 0.1,
                                      -0.02, 1.5, 3, 4.5, 3, 1, gamma3),
  "filter4, ARMA(2, 2), n = 2 10^5" = list("filter4", ar, c(0.5, -0.1), c(0.3, 0.1), 1,
                                           0, 1, 0.1, -0.02, 1.5, 3, 4.5, 3, 1, gamma3),
  "pKolmogorov2x, n = 1000, d = 0.4" = list("pKolmogorov2x", 0.4, 1000L),
  "pSmirnov2x, 3000 x 7000" = list("pSmirnov2x", 0.02, 3000L, 7000L),
  "pKS2, 10^6 values" = list("pKS2", abs(x), 1e-6),
  "wilcoxsukz, n = 10^6" = list("wilcoxsukz", x),
  "meddiffneu, n = 400" = list("meddiffneu", pv, rep(1, length(pv)),
                               rep(pairs_n + 1, length(pv)), numeric(pairs_n)),
  "runmean, n = 10^6, w = 50" = list("runmean", x, 50L)
)

call_in <- function(dll, case) {
  do.call(.Call, c(list(getNativeSymbolInfo(case[[1]], dll)), case[-1]))
}
raw_bits <- function(v) writeBin(as.double(v), raw(), endian = "little")

cat("\nThe same sources built three ways: time and bits against the default build\n")
old_width <- options(width = 200)
# The machine is shared and large results cost page faults that vary from
# run to run, so the builds take turns for three rounds and each keeps its
# best median.
rows <- NULL
for (label in names(cases)) {
  case <- cases[[label]]
  want <- raw_bits(call_in(default_dll, case))
  best <- sapply(names(dlls), function(b) Inf)
  for (round in 1:3) {
    for (b in names(dlls)) {
      dll <- dlls[[b]]
      best[[b]] <- min(best[[b]], median_time(quote(call_in(dll, case))))
    }
  }
  row <- data.frame(call = label, default = format_time(best[["default"]]))
  for (b in setdiff(names(dlls), "default")) {
    same <- identical(raw_bits(call_in(dlls[[b]], case)), want)
    row[[b]] <- sprintf("%s (%.2fx)%s", format_time(best[[b]]),
                        best[[b]] / best[["default"]],
                        if (same) "" else " DIFFERENT BITS")
  }
  rows <- rbind(rows, row)
}
print(rows, row.names = FALSE, right = FALSE)
options(old_width)
