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

