# --- 3. Changes in level ---------------------------------------------------
rule("3a. Did the Nile's annual flow change level? (Nile, 1871-1970)")
ct <- change_test(Nile)
cat(sprintf("Wilcoxon change test: T = %.3f, p-value = %.2g; change after %s\n",
            ct$statistic, ct$p.value, ct$time.label))
cat(sprintf("  dependence: %s\n", sub(".*; ", "", ct$method)))
cat(sprintf("  shift (Hodges-Lehmann): %.0f, 95%% interval %.0f to %.0f (10^8 m^3 a year)\n",
            ct$estimate, ct$conf.int[1], ct$conf.int[2]))
hl <- change_test(Nile, method = "hodges-lehmann")
cat(sprintf("Hodges-Lehmann change test: T = %.3f, p-value = %.2g; change after %s\n",
            hl$statistic, hl$p.value, hl$time.label))
nile <- change_points(Nile)
cat(sprintf("change_points: %d change, after %s; levels %s\n", nrow(nile$changes),
            paste(nile$changes$label, collapse = ", "),
            paste(format(nile$segments$level), collapse = " -> ")))

rule("3b. Two changes: front-seat passengers killed or seriously injured (Seatbelts, 1969-1984)")
front <- Seatbelts[, "front"]
cp <- change_points(front)
print(cp)
cat("(the 1973-74 oil crisis and its speed limits; compulsory seat belts from 31 January 1983)\n")

png(png_file("change-points.png"), width = 900, height = 800)
op <- par(mfrow = c(3, 1), mar = c(4, 4, 2, 4))
plot(nile, main = sprintf("Nile: change after %s (p = %.1g)", ct$time.label, ct$p.value),
     ylab = "flow", xlab = "year")
plot(wilcoxon_splits(Nile), xlab = "year (last before the split)")
plot(cp, main = "Seatbelts: front-seat casualties, two changes", ylab = "casualties a month",
     xlab = "year")
par(op)
invisible(dev.off())
