# --- 3. Changes in level ---------------------------------------------------
rule("3a. Did the Nile's annual flow change level? (Nile, 1871-1970)")
ct <- change_test(Nile)
cat(sprintf("Wilcoxon change test: T = %.3f, p-value = %.2g; change after %s (95%% interval %s)\n",
            ct$statistic, ct$p.value, ct$time.label, ct$time.int.label))
cat(sprintf("  dependence: %s\n", sub("^[^;]*; ", "", ct$method)))
cat(sprintf("  shift (Hodges-Lehmann): %.0f, 95%% interval %.0f to %.0f (10^8 m^3 a year)\n",
            ct$estimate, ct$conf.int[1], ct$conf.int[2]))
hl <- change_test(Nile, method = "hodges-lehmann")
cat(sprintf("Hodges-Lehmann change test: T = %.3f, p-value = %.2g; change after %s\n",
            hl$statistic, hl$p.value, hl$time.label))
cat(sprintf("A fall in level (alternative = \"less\"): p-value = %.2g\n",
            change_test(Nile, alternative = "less")$p.value))
nile <- change_points(Nile)
cat(sprintf("change_points: %d change, after %s; levels %s\n", nrow(nile$changes),
            paste(nile$changes$label, collapse = ", "),
            paste(format(nile$segments$level), collapse = " -> ")))

rule("3b. Two changes in a monthly series: drivers killed or seriously injured (Seatbelts, 1969-1984)")
drivers <- log(Seatbelts[, "drivers"])
cp <- change_points(drivers)
print(cp)
cat("(the months' profile is removed first, season = 12 from the series' frequency;\n",
    " the 1973-74 oil crisis and its speed limits; compulsory seat belts from 31 January 1983)\n", sep = "")
cat(sprintf("Without removing the months' profile: changes after %s\n",
            paste(change_points(drivers, season = 1)$changes$label, collapse = ", ")))

png(png_file("change-points.png"), width = 900, height = 800)
op <- par(mfrow = c(3, 1), mar = c(4, 4, 2, 5))
plot(nile, main = sprintf("Nile: change after %s (p = %.1g), its 95%% interval shaded",
                          ct$time.label, ct$p.value),
     ylab = "flow (10^8 m^3)", xlab = "year")
plot(wilcoxon_splits(Nile), xlab = "year (last before the split)",
     main = "Wilcoxon split statistic (black, left axis); the Nile drawn to its scale (grey, right axis)",
     ylab = "split statistic", series.lab = "flow (10^8 m^3)")
plot(cp, main = "Seatbelts: drivers killed or seriously injured, two changes (months' profile removed)",
     ylab = "log casualties a month", xlab = "year")
par(op)
invisible(dev.off())
cat("\nIn change-points.png, the middle panel's black line is the split statistic of each year\n",
    "(left axis); the grey line is the Nile's flow scaled to the statistic's range, its own\n",
    "values on the right axis, so that the statistic's peak can be read against the drop.\n", sep = "")
