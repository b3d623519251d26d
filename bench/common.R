# Shared by the benchmark scripts.
kcall <- function(name, ...) .Call(name, ..., PACKAGE = "kelvo")
source("tests/testthat/helper-compile.R")  # c_call() for the C yardsticks

# Median seconds of an expression, measured with the bench package.
median_time <- function(expr, min_iterations = 5, env = parent.frame()) {
  force(env)  # the caller's frame now, not wherever bench::mark forces it
  m <- bench::mark(eval(expr, env), iterations = NULL, min_iterations = min_iterations,
                   min_time = 0.5, check = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}

# One row per contender; `ratio` is the yardstick's time over kelvo's, so a
# ratio above 1 means kelvo is faster. A contender whose package is missing
# is skipped with a note.
bench_table <- function(title, kelvo, yardsticks, needs = list(),
                        env = parent.frame()) {
  cat("\n", title, "\n", sep = "")
  tk <- median_time(kelvo, env = env)
  rows <- data.frame(contender = "kelvo", median = format_time(tk), ratio = "")
  for (nm in names(yardsticks)) {
    pkg <- needs[[nm]]
    if (!is.null(pkg) && !requireNamespace(pkg, quietly = TRUE)) {
      rows <- rbind(rows, data.frame(contender = nm, median = "skipped",
                                     ratio = paste0("(", pkg, " not installed)")))
      next
    }
    ty <- median_time(yardsticks[[nm]], env = env)
    rows <- rbind(rows, data.frame(contender = nm, median = format_time(ty),
                                   ratio = sprintf("%.1fx", ty / tk)))
  }
  print(rows, row.names = FALSE, right = FALSE)
  invisible(rows)
}

format_time <- function(s) {
  if (s >= 1) sprintf("%.3f s", s) else if (s >= 1e-3) sprintf("%.3f ms", 1e3 * s)
  else sprintf("%.2f us", 1e6 * s)
}
