# --- 2. Cleaning a series with a known or fitted model -----------------------
rule("2. Robust filter: Lake Huron levels with four planted outliers")
y <- LakeHuron
planted <- c(20, 55, 56, 80)
y[planted] <- y[planted] + c(4, -5, -5, 6)
# A model from the clean series, handed over as an arima fit: its AR(2)
# coefficients, innovation variance and intercept (the centre).
model <- arima(LakeHuron, order = c(2, 0, 0))
f <- robust_filter(y, model)
cat(sprintf("model: ar = (%.3f, %.3f), sigma2 = %.3f, centre %.2f ft\n",
            f$ar[1], f$ar[2], f$sigma2, f$center))
cat("planted at:", time(y)[planted], "\n")
cat("outliers:  ", time(y)[f$outliers], "\n")
cat(sprintf("%d values changed by the psi in all; error at the planted years: observed %.2f ft, filtered %.2f ft\n",
            sum(f$changed),
            sqrt(mean((y - LakeHuron)[planted]^2)),
            sqrt(mean((f$filtered - LakeHuron)[planted]^2))))
# An ARMA(1, 1) close to arima's fit of the clean series: the moving-average part is
# filtered through its AR predictor, and the centre estimated robustly.
g <- robust_filter(y, ar = 0.75, ma = 0.32, sigma2 = 0.48)
cat(sprintf("ARMA(1, 1) given by its coefficients: centre %.2f ft (robust), outliers at %s\n",
            g$center, paste(time(y)[g$outliers], collapse = ", ")))
if (exists("robust_arima", asNamespace("kelvo"))) {
  fit <- kelvo::robust_arima(y, order = c(2, 0, 0))
  h <- robust_filter(y, fit)
  cat("with the robust fit of the contaminated series: outliers at",
      paste(time(y)[h$outliers], collapse = ", "), "\n")
}
png(png_file("lakehuron-robust-filter.png"), width = 900, height = 500)
plot(f, main = "Lake Huron, four planted outliers", xlab = "year", ylab = "level (ft)")
invisible(dev.off())
