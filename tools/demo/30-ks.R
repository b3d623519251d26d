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

