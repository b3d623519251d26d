# --- 1b. Seasonal and integrated models, cleaned in the levels ----------------
rule("1b. The airline model of log(AirPassengers) with planted outliers; gold with gaps")
# A pair of outliers in 1951 and one in 1955, in the log levels. Differencing
# would turn each into two or four; the filter cleans them in the levels.
y <- log(AirPassengers)
planted <- c(30, 31, 80)
y[planted] <- y[planted] + c(0.3, 0.3, -0.35)
airline <- function(z, f = arima) f(z, order = c(0, 1, 1), seasonal = c(0, 1, 1))
fit_air <- airline(y, robust_arima)
tab <- rbind(`arima, clean series` = coef(airline(log(AirPassengers))),
             `arima, contaminated` = coef(airline(y)),
             `robust_arima, contaminated` = coef(fit_air))
print(round(tab, 3))
month_label <- function(t) sprintf("%s %d", month.abb[round(12 * (t %% 1)) + 1], floor(t + 1e-9))
cat("\nplanted at:", month_label(time(y)[planted]), "\n")
events <- fit_air$outliers[c("time", "type", "effect", "t", "observed", "cleaned")]
events$time <- month_label(events$time)
print(events, row.names = FALSE, digits = 3)
cat(sprintf("cleaned minus clean at the planted months: %s (observed: %s)\n",
            paste(sprintf("%.3f", (fit_air$cleaned - log(AirPassengers))[planted]), collapse = ", "),
            paste(sprintf("%.3f", (y - log(AirPassengers))[planted]), collapse = ", ")))

# The daily gold price of the forecast package, with its 34 missing days,
# fitted as it is: each gap is a prediction without an update.
if (requireNamespace("forecast", quietly = TRUE)) {
  gold <- forecast::gold
  fit_gold <- robust_arima(gold, order = c(0, 1, 1))
  spike <- fit_gold$outliers[which.max(abs(fit_gold$outliers$t)), ]
  cat(sprintf("\ngold: %d values, %d missing; ma1 = %.3f (arima: %.3f); the largest event: %s at day %d, observed %.1f, cleaned %.1f\n",
              length(gold), sum(is.na(gold)), coef(fit_gold)["ma1"],
              coef(arima(gold, order = c(0, 1, 1)))["ma1"], spike$type, spike$index,
              spike$observed, spike$cleaned))
  png(png_file("gold-fit.png"), width = 900, height = 500)
  plot(fit_gold, main = "Daily gold price: robust IMA(1,1) fit, gaps kept", ylab = "US dollars")
  invisible(dev.off())
}
png(png_file("airline-fit.png"), width = 900, height = 500)
plot(fit_air, main = "log(AirPassengers), three planted outliers: robust airline model",
     ylab = "log passengers")
invisible(dev.off())
