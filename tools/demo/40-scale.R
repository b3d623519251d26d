# --- 5. Robust scale and running sums ---------------------------------------
rule("5. Tau scale and window sums")
z <- as.vector(Nile)
z[c(10, 40, 75)] <- z[c(10, 40, 75)] + c(5000, -3000, 8000)
cat(sprintf("Nile spread: sd %.0f -> %.0f, mad %.0f -> %.0f, tau %.0f -> %.0f (3 gross outliers)\n",
            sd(Nile), sd(z), mad(Nile), mad(z), tau_scale(Nile), tau_scale(z)))
decade <- window_sums(Nile, 10, fill = NULL) / 10  # the complete windows only
cat(sprintf("ten-year mean flow: highest %.0f (from %d), lowest %.0f (from %d)\n",
            max(decade), as.integer(time(decade)[which.max(decade)]),
            min(decade), as.integer(time(decade)[which.min(decade)])))

