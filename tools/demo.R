# The main job: a short demonstration of kelvo on data sets that ship with R.
lib <- Sys.getenv("KELVO_LIB", ".rlib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(kelvo))
kcall <- function(name, ...) .Call(name, ..., PACKAGE = "kelvo")

rule <- function(title) cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")

# --- Robust scale -----------------------------------------------------------
# The tau scale with the usual constants (c1 = 4.5, c2 = 3). The routine
# clips at c2 raw median absolute deviations, that is at b = c2 * qnorm(3/4)
# standard deviations of a normal sample, so the divisor that makes it
# consistent at the normal is E[min(Z^2, b^2)].
c1 <- 4.5
c2 <- 3
b <- c2 * qnorm(0.75)
consistency <- 2 * ((pnorm(b) - 0.5) - b * dnorm(b)) + 2 * b^2 * pnorm(-b)
tau <- function(x) kcall("scaleTau2", as.double(x), c1, c2, consistency)

rule("Tau scale against sd and mad: annual flow of the Nile (1871-1970)")
x <- as.double(datasets::Nile)
y <- x
planted <- c(10, 40, 75)
y[planted] <- y[planted] + c(5000, -3000, 8000)
report <- data.frame(
  series = c("as recorded", "3 gross outliers planted"),
  sd = c(sd(x), sd(y)),
  mad = c(mad(x), mad(y)),
  tau = c(tau(x), tau(y))
)
print(format(report, digits = 5), row.names = FALSE)
cat(sprintf("\nRelative change after planting: sd %+.0f%%, mad %+.1f%%, tau %+.1f%%\n",
            100 * (sd(y) / sd(x) - 1), 100 * (mad(y) / mad(x) - 1),
            100 * (tau(y) / tau(x) - 1)))

set.seed(1)
z <- rnorm(1e6)
cat(sprintf("On 10^6 standard normal values: tau = %.4f (sd = %.4f)\n", tau(z), sd(z)))

# --- Smoothed psi -------------------------------------------------------------
rule("Smoothed psi with k1 = 2, k2 = 3")
# The cubic that meets the identity at k1 and zero at k2 with matching slopes.
k1 <- 2; k2 <- 3
A <- rbind(c(1, k1, k1^2, k1^3), c(0, 1, 2 * k1, 3 * k1^2),
           c(1, k2, k2^2, k2^3), c(0, 1, 2 * k2, 3 * k2^2))
a <- solve(A, c(k1, 1, 0, 0))
u <- c(-4, -2.5, -1, 0, 1, 2, 2.5, 2.9, 3, 4)
print(data.frame(u = u,
                 psi = kcall("smoothpsi2", u, a[1], a[2], a[3], a[4], k1, k2)),
      row.names = FALSE)
