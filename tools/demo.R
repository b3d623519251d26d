# The main job: kelvo on data sets that ship with R. Prints a short report
# and writes PNG plots into demo-output/.
lib <- Sys.getenv("KELVO_LIB", ".rlib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(kelvo))

out_dir <- Sys.getenv("KELVO_DEMO_OUT", "demo-output")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- function(name) file.path(out_dir, name)
rule <- function(title) cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")

# --- 1. A level change in the Nile ------------------------------------------
rule("1. Where does the Nile's annual flow change level? (Nile, 1871-1970)")
w <- wilcoxon_splits(Nile)
h <- hl_splits(Nile)
cat(sprintf("Wilcoxon split statistic:    largest after %d (T = %.3f)\n",
            as.integer(w$time), w$statistic[[w$split]]))
cat(sprintf("Hodges-Lehmann split shifts: largest after %d, shift %.0f (10^8 m^3)\n",
            as.integer(h$time), h$shift))
before <- Nile[seq_len(h$split)]
after <- Nile[-seq_len(h$split)]
cat(sprintf("Median flow before: %.0f, after: %.0f\n", median(before), median(after)))
png(png_file("nile-splits.png"), width = 900, height = 700)
op <- par(mfrow = c(3, 1), mar = c(4, 4, 2, 1))
plot(Nile, main = "Nile: annual flow", ylab = "flow")
abline(v = h$time + 0.5, col = "red", lty = 2)
plot(w)
plot(h)
par(op)
invisible(dev.off())

# --- 2. Cleaning outliers with the robust filter -----------------------------
rule("2. Robust filtering of Lake Huron levels with planted outliers (LakeHuron)")
fit <- arima(LakeHuron, order = c(2, 0, 0))
ar <- unname(coef(fit)[1:2])
centre <- median(LakeHuron)
x <- LakeHuron - centre
planted <- c(20, 55, 56, 80)
y <- x
y[planted] <- y[planted] + c(4, -5, -5, 6)
f <- robust_filter(y, ar = ar, sigma2 = fit$sigma2)
cat(sprintf("AR(2) model from the clean series: ar = (%.3f, %.3f), sigma2 = %.3f\n",
            ar[1], ar[2], fit$sigma2))
cat("planted at:", planted + 1874, "\n")
flagged <- which(f$outliers)
cat("flagged:   ", flagged + 1874, "\n")
cat(sprintf("%d of %d planted outliers flagged, %d other observations changed\n",
            sum(planted %in% flagged), length(planted), sum(!flagged %in% planted)))
err <- function(a) sqrt(mean((as.vector(a) - as.vector(x))[planted]^2))
cat(sprintf("error at the planted points: observed %.2f ft, filtered %.2f ft\n",
            err(y), err(f$filtered)))
cat(sprintf("residual scale (tau): %.3f; classical sd of the residuals: %.3f\n",
            f$scale, sd(f$residuals)))
png(png_file("lakehuron-filter.png"), width = 900, height = 500)
plot(f)
invisible(dev.off())

# --- 3. Exact Kolmogorov-Smirnov tests --------------------------------------
rule("3. Exact Kolmogorov-Smirnov tests on RANDU (randu)")
u <- randu$x
t1 <- ks_exact_test(u, "punif")
cat(sprintf("one sample, n = %d, against the uniform: D = %.4f, exact p = %.4f\n",
            length(u), t1$statistic, t1$p.value))
t2 <- ks_exact_test(u[1:200], u[201:400])
cat(sprintf("two samples, first against second half (200 and 200): D = %.4f, exact p = %.4f\n",
            t2$statistic, t2$p.value))
d <- unname(t1$statistic)
cat(sprintf("P(D_400 < %.4f): exact %.6f, limiting %.6f\n", d,
            pkolmogorov_exact(d, 400), pkolmogorov_limit(sqrt(400) * d)))
png(png_file("randu-ecdf.png"), width = 700, height = 600)
plot(ecdf(u), main = "RANDU x: empirical distribution against the uniform",
     xlab = "x", ylab = "F(x)", do.points = FALSE)
abline(0, 1, col = "red", lty = 2)
invisible(dev.off())

# --- 4. Robust scale and running sums ---------------------------------------
rule("4. Tau scale and window sums")
z <- as.vector(Nile)
z[c(10, 40, 75)] <- z[c(10, 40, 75)] + c(5000, -3000, 8000)
cat(sprintf("Nile spread: sd %.0f -> %.0f, mad %.0f -> %.0f, tau %.0f -> %.0f (3 gross outliers)\n",
            sd(Nile), sd(z), mad(Nile), mad(z), tau_scale(Nile), tau_scale(z)))
decade <- window_sums(Nile, 10) / 10
cat(sprintf("ten-year mean flow: highest %.0f (from %d), lowest %.0f (from %d)\n",
            max(decade), as.integer(time(decade)[which.max(decade)]),
            min(decade), as.integer(time(decade)[which.min(decade)])))

cat("\nPlots written to", normalizePath(out_dir), "\n")
