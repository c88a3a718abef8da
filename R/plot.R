# Plots of a fit.

#' Plot a fit
#'
#' Two panels: the estimated latent correlation matrix as a heat map with
#' the values written in the cells, each above +- half the width of its 95\%
#' interval (the default one of [vq_standard_errors]; "n.i." for a pair
#' that no study measures: not identified), and each study's discrepancy from the
#' fitted model, to spot outlying studies. A study's discrepancy is its
#' contribution to the objective without the log-determinant terms, the sum
#' of n (a - mu)' S^-1 (a - mu) over its rows, which is about chi-square with
#' as many degrees of freedom as the study reports moments; it is shown as
#' the matching standard normal quantile; studies beyond the 99.5\% quantile
#' (the dashed line) are marked. Studies far to the left fit better than
#' chance would have it; when one study is far to the right, the others often
#' are, because the pooled model is pulled towards the outlier.
#'
#' @param x A fit from [vq_fit()].
#' @param which Panels to draw: 1 the correlation heat map, 2 the study
#'   discrepancies.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @seealso [vq_fit()], [summary.vq_fit()].
#' @examples
#' model <- attr(vq_example, "model")
#' fit <- vq_fit(vq_studies(vq_example, model))
#' plot(fit)
#' @md
#' @export
plot.vq_fit <- function(x, which = 1:2, ...) {
  if (!is.numeric(which) || !length(which) || any(!which %in% 1:2)) {
    vq_abort("{.arg which} must hold panel numbers 1 and/or 2.", "argument")
  }
  # Margins wide enough for the variable and study names.
  width <- max(nchar(c(x$model$variables, x$studies$labels)))
  old <- graphics::par(mfrow = c(1, length(which)), mar = c(min(2 + 0.6 * width, 12), min(2 + 0.6 * width, 12), 3, 1))
  on.exit(graphics::par(old), add = TRUE)
  if (1 %in% which) plot_correlations(x)
  if (2 %in% which) plot_discrepancies(x)
  invisible(x)
}

plot_correlations <- function(fit) {
  R <- identified_correlations(fit)
  K <- nrow(R)
  palette <- grDevices::hcl.colors(101, "Blue-Red 3")
  graphics::image(seq_len(K), seq_len(K), t(R[K:1, , drop = FALSE]), zlim = c(-1, 1), col = palette,
                  axes = FALSE, xlab = "", ylab = "", main = "Latent correlations")
  graphics::axis(1, seq_len(K), colnames(R), las = 2, tick = FALSE)
  graphics::axis(2, seq_len(K), rev(rownames(R)), las = 1, tick = FALSE)
  cells <- expand.grid(row = seq_len(K), col = seq_len(K))
  values <- R[as.matrix(cells)]
  # Below each correlation the width of its 95% interval, where there is one.
  width <- correlation_widths(fit)[as.matrix(cells)]
  labels <- ifelse(is.na(values), "n.i.", sprintf("%.2f", values))
  labels <- ifelse(is.na(width) | cells$row == cells$col, labels, sprintf("%s\n\u00b1%.2f", labels, width / 2))
  graphics::text(cells$col, K + 1 - cells$row, labels, cex = if (K > 8) 0.6 else 0.8,
                 col = ifelse(!is.na(values) & abs(values) > 0.6, "white", "black"))
  graphics::box()
}

# Widths of the default 95% intervals of the latent correlations, as a
# K x K matrix (NA where there is none).
correlation_widths <- function(fit) {
  K <- length(fit$model$variables)
  widths <- matrix(NA_real_, K, K)
  if (fit$boundary$at_boundary) return(widths)
  table <- natural_intervals(fit, "robust", 0.95)[fit$model$natural$kind == "cor", ]
  index <- pair_index(fit$model)
  widths[index] <- table$upper - table$lower
  widths[index[, 2:1, drop = FALSE]] <- table$upper - table$lower
  widths
}

plot_discrepancies <- function(fit) {
  z <- study_discrepancy(fit)
  shown <- sort(z)
  limit <- stats::qnorm(0.995)
  graphics::dotchart(shown, labels = names(shown), xlab = "discrepancy (normal quantile)",
                     xlim = range(c(shown, limit, -limit), finite = TRUE),
                     main = "Study discrepancies", pch = 19,
                     col = ifelse(shown > limit, "firebrick", "grey30"),
                     cex = if (length(shown) > 40) 0.5 else 0.8)
  # Studies right of the line fit worse than 99.5% of studies would under the model.
  graphics::abline(v = limit, lty = 2, col = "grey60")
}
