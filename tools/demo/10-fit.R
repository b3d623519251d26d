# --- 1. Fitting a model robustly, from the contaminated series itself --------
rule("1. Robust AR(2) fit of Lake Huron levels with planted outliers (LakeHuron)")
planted <- c(20, 55, 56, 80)
y <- LakeHuron
y[planted] <- y[planted] + c(4, -5, -5, 6)
years <- as.vector(time(y))
clean_fit <- arima(LakeHuron, order = c(2, 0, 0))
naive_fit <- arima(y, order = c(2, 0, 0))
fit <- robust_arima(y, order = c(2, 0, 0))
row <- function(f) c(coef(f)[c("ar1", "ar2", "intercept")], sigma2 = f$sigma2)
tab <- rbind(`arima, clean series` = row(clean_fit),
             `arima, contaminated` = row(naive_fit),
             `robust_arima, contaminated` = row(fit))
print(round(tab, 3))
cat("\n")
print(fit)
cat("\nplanted at:", years[planted], "\n")
cat("flagged:   ", time_flagged <- fit$outliers$time, "\n")
cat(sprintf("%d of %d planted outliers flagged, %d other observations flagged\n",
            sum(years[planted] %in% time_flagged), length(planted),
            sum(!time_flagged %in% years[planted])))
cat("\n")
print(summary(fit)$outliers[c("time", "observed", "cleaned", "std_residual", "type")],
      row.names = FALSE, digits = 5)
err <- function(a) sqrt(mean((as.vector(a) - as.vector(LakeHuron))[planted]^2))
cat(sprintf("\nerror at the planted points: observed %.2f ft, cleaned %.2f ft\n",
            err(y), err(fit$cleaned)))

# forecasts: from the cleaned series under the robust model, against arima's
# from the clean and the contaminated series
h <- 5
fc <- predict(fit, n.ahead = h)
fc_table <- data.frame(year = as.vector(time(fc$pred)),
                       robust = as.vector(fc$pred), robust_se = as.vector(fc$se),
                       arima_clean = as.vector(predict(clean_fit, h)$pred),
                       arima_contaminated = as.vector(predict(naive_fit, h)$pred))
cat("\nforecasts of the level (ft):\n")
print(round(fc_table, 2), row.names = FALSE)

png(png_file("lakehuron-fit.png"), width = 900, height = 500)
plot(fit, main = "Lake Huron: robust AR(2) fit of the contaminated series",
     ylab = "level (ft)")
invisible(dev.off())
