# Draws the figures of the README and the site into man/figures/ from the
# bundled records, with the installed velquist (sh tools/example.sh installs
# it). The PNGs are committed, so the site builds without redrawing them;
# run this again when a plot or the bundled data change.
#
#   Rscript tools/figures.R
suppressPackageStartupMessages(library(velquist))

root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
out <- file.path(root, "man", "figures")
dir.create(out, showWarnings = FALSE, recursive = TRUE)

model <- attr(vq_example_records, "model")
fit <- vq_fit(vq_records(vq_example_records, model))

# Twice the pixels of the inches drawn at, so that text stays sharp on
# high-density screens; the site and the README show them at half that.
draw <- function(file, width, height, expr) {
  grDevices::png(file.path(out, file), width = width, height = height, units = "in", res = 144,
                 type = if (capabilities("cairo")) "cairo" else NULL)
  on.exit(grDevices::dev.off())
  force(expr)
  message("wrote man/figures/", file)
}

draw("heatmap.png", 6, 6, plot(fit, which = 1))
draw("discrepancy.png", 6, 5, plot(fit, which = 2))
draw("forest.png", 7, 6, plot(fit, "studies", parameter = "bmi: mean"))

# The logo: the same latent correlations as tiles, without the numbers; the
# tiles alone are the site's favicons. pkgdown would otherwise ask a web
# service to make favicons from the logo, which an offline build cannot.
tiles <- function(name = TRUE) {
  R <- summary(fit)$correlations
  K <- length(model$variables)
  correlations <- diag(K)
  pairs <- model$natural[match(rownames(R), model$natural$name), ]
  at <- cbind(match(pairs$variable, model$variables), match(pairs$other, model$variables))
  correlations[at] <- correlations[at[, 2:1]] <- R$estimate
  graphics::par(mar = if (name) c(2.2, 0.4, 0.4, 0.4) else c(0, 0, 0, 0), bg = "white")
  graphics::image(seq_len(K), seq_len(K), t(correlations[K:1, ]), zlim = c(-1, 1),
                  col = grDevices::hcl.colors(101, "Blue-Red 3"), axes = FALSE, xlab = "", ylab = "")
  graphics::abline(h = seq_len(K + 1) - 0.5, v = seq_len(K + 1) - 0.5, col = "white",
                   lwd = if (name) 3 else 1)
  if (name) graphics::mtext("velquist", side = 1, line = 0.9, cex = 1.5, font = 2, col = "grey20")
}
draw("logo.png", 1.6, 1.85, tiles())

favicons <- file.path(root, "pkgdown", "favicon")
dir.create(favicons, showWarnings = FALSE, recursive = TRUE)
icons <- c(`favicon-16x16.png` = 16, `favicon-32x32.png` = 32, `apple-touch-icon.png` = 180,
           `apple-touch-icon-120x120.png` = 120, `apple-touch-icon-76x76.png` = 76,
           `apple-touch-icon-60x60.png` = 60)
for (file in names(icons)) {
  grDevices::png(file.path(favicons, file), width = icons[[file]], height = icons[[file]],
                 type = if (capabilities("cairo")) "cairo" else NULL)
  tiles(name = FALSE)
  grDevices::dev.off()
}
message("wrote pkgdown/favicon/")
