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

