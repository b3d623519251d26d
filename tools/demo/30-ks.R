# --- 4. Exact Kolmogorov-Smirnov tests --------------------------------------
rule("4. Exact Kolmogorov-Smirnov tests on RANDU (randu)")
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
     xlab = "x", ylab = "F(x)", do.points = FALSE, xlim = c(-0.1, 1.1))
# the uniform distribution function itself, flat outside [0, 1]
curve(punif(x), from = -0.1, to = 1.1, n = 1001, add = TRUE, col = "red", lty = 2)
legend("topleft", c("empirical", "uniform"), col = c("black", "red"), lty = c(1, 2), bty = "n")
invisible(dev.off())

# The tails keep their digits where the evidence is strongest: the upper
# tail is computed directly, not as 1 minus the lower one.
cat("\nsmall p-values, exact to the last digits:\n")
cat(sprintf("  1:100 against 101:200: p = %.6e (2 / choose(200, 100) = %.6e)\n",
            ks_exact_test(1:100, 101:200)$p.value, 2 / choose(200, 100)))
cat(sprintf("  n = 200, D = 0.43: P(D >= 0.43) = %.6e, 1 - P(D < 0.43) = %.1e\n",
            pkolmogorov_exact(0.43, 200, lower.tail = FALSE), 1 - pkolmogorov_exact(0.43, 200)))

# One-sided: "greater" says the distribution function of x lies above that
# of y (x tends to be smaller). LakeHuron's first and last 30 years.
lh <- as.numeric(LakeHuron)
early <- head(lh, 30)
late <- tail(lh, 30)
t3 <- ks_exact_test(late, early, alternative = "greater")
cat(sprintf("\nLakeHuron, last 30 against first 30 years, alternative \"greater\": D^+ = %.3f, p = %.3g\n",
            t3$statistic, t3$p.value))
# Levels rounded to a foot tie: the p-value is exact given the tie pattern
t4 <- ks_exact_test(round(late), round(early))
cat(sprintf("the same to the foot (ties): D = %.3f, p = %.3g\n  %s\n",
            t4$statistic, t4$p.value, t4$method))
