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
#' `plot(fit, "studies", parameter = )` draws a forest plot of one natural
#' parameter instead: each study's own one-step estimate (one Newton step
#' of the study's part of the objective in that parameter, from the pooled
#' fit, the other parameters held at their pooled values) with its 95\%
#' interval, the square's area growing with the study's information, and
#' the pooled estimate with its interval as a diamond at the bottom. Its
#' heading gives the parameter's heterogeneity test (see
#' [vq_heterogeneity()]). Studies that do not carry the parameter are left
#' out; intervals beyond the drawn range end in an arrow. A correlation
#' that rests on summaries alone has no study rows (a study's summaries do
#' not estimate it on their own): its pooled estimate and interval are
#' drawn, and the heading says so. Naming `parameter` is enough to get the
#' forest plot: it is the only plot a parameter is for.
#'
#' @param x A fit from [vq_fit()].
#' @param which Panels to draw: 1 the correlation heat map, 2 the study
#'   discrepancies; or `"studies"` for the forest plot of `parameter`
#'   (the default when `parameter` is given).
#' @param parameter For the forest plot: the name of a natural parameter,
#'   as in `model$natural$name` (e.g. `"age: mean"`, `"cor(age, bmi)"`;
#'   any spacing, and a correlation's variables in either order). By
#'   default the one whose heterogeneity test has the smallest p value.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @seealso [vq_fit()], [summary.vq_fit()], [vq_heterogeneity()],
#'   [vq_influence()].
#' @examples
#' model <- attr(vq_example, "model")
#' fit <- vq_fit(vq_summaries(vq_example, model))
#' plot(fit)
#'
#' records <- vq_fit(vq_records(vq_example_records, model))
#' plot(records, parameter = "bmi: sd")
#' @md
#' @export
plot.vq_fit <- function(x, which = 1:2, parameter = NULL, ...) {
  # A parameter names what the forest plot shows; the panels take none.
  if (!is.null(parameter)) {
    if (missing(which)) which <- "studies"
    if (!identical(which, "studies")) {
      vq_abort(c("{.arg parameter} is for the forest plot ({.code which = \"studies\"}); panels 1 and 2 take none.",
                 i = "Drop {.arg which}, or {.arg parameter}."), "argument")
    }
  }
  if (identical(which, "studies")) {
    plot_studies(x, parameter)
    return(invisible(x))
  }
  if (!is.numeric(which) || !length(which) || any(!which %in% 1:2)) {
    vq_abort("{.arg which} must hold panel numbers 1 and/or 2, or be {.val studies}.", "argument")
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
# K x K matrix (NA where there is none: at the boundary, for those that
# lean on it).
correlation_widths <- function(fit) {
  K <- length(fit$model$variables)
  table <- natural_intervals(fit, "robust", 0.95)[fit$model$natural$kind == "cor", ]
  pair_matrix(table$upper - table$lower, K)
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

# Forest plot of one natural parameter: the studies' one-step estimates
# with 95% intervals and the pooled estimate.
plot_studies <- function(fit, parameter) {
  tests <- fit$heterogeneity
  if (is.null(tests)) {
    vq_abort(c("This fit holds no per-study estimates.",
               i = "Refit it with this version of velquist: they are computed when the fit is made."), "fit")
  }
  parameter <- studies_parameter(fit, parameter)
  estimate <- tests$estimate[, parameter]
  se <- tests$se[, parameter]
  shown <- which(!is.na(estimate) & !is.na(se))
  q <- stats::qnorm(0.975)
  pooled <- natural_intervals(fit, "robust", 0.95)[parameter, ]
  # Without study rows the pooled estimate is drawn alone, saying why;
  # without a pooled interval either there is nothing to draw.
  absent <- if (!length(shown)) absent_study_rows(fit, parameter)
  if (!length(shown) && anyNA(unlist(pooled[c("estimate", "lower", "upper")]))) {
    vq_abort(c("There is nothing to draw for {.val {parameter}}: {absent}.",
               i = "{.code summary(fit)} says what the data support."), "fit")
  }
  lower <- estimate[shown] - q * se[shown]
  upper <- estimate[shown] + q * se[shown]
  # The drawn range: the pooled interval and the studies' estimates, and
  # their intervals unless one is far wider than the typical one.
  width <- stats::median(upper - lower)
  centre <- stats::median(estimate[shown])
  span <- range(c(estimate[shown], pooled$lower, pooled$upper, pooled$estimate,
                  pmax(lower, centre - 4 * width), pmin(upper, centre + 4 * width)), na.rm = TRUE)
  if (fit$model$natural$kind[match(parameter, fit$model$natural$name)] == "cor") span <- pmin(pmax(span, -1), 1)
  rows <- rev(seq_along(shown)) + 1
  labels <- fit$studies$labels[shown]
  # Without study rows, room above the pooled row for the reason.
  top <- if (length(shown)) max(rows) else 2.5
  old <- graphics::par(mar = c(4.5, min(2 + 0.55 * max(nchar(c(labels, "pooled"))), 14), 4.5, 1))
  on.exit(graphics::par(old), add = TRUE)
  test <- tests$table[tests$table$parameter == parameter, ]
  graphics::plot(NA, xlim = span, ylim = c(0.5, top + 0.5), yaxt = "n", ylab = "",
                 xlab = if (length(shown)) "studies' estimates with 95% intervals" else "pooled estimate with 95% interval",
                 main = parameter, bty = "n")
  graphics::mtext(if (is.na(test$p_value)) "no heterogeneity test" else
                    sprintf("heterogeneity Q = %.1f, df = %d, p %s, I\u00b2 = %.2f, \u03c4 = %.3g", test$statistic,
                            test$df, if (test$p_value < 1e-4) "< 1e-04" else sprintf("= %.2g", test$p_value),
                            test$i2, test$tau),
                  side = 3, line = 0.3, cex = 0.85)
  if (!is.null(absent)) {
    graphics::text(mean(span), 2, paste(strwrap(paste0("No study rows: ", absent, "."), width = 60), collapse = "\n"),
                   cex = 0.85, col = "grey20")
  }
  graphics::axis(2, at = c(rows, 1), labels = c(labels, "pooled"), las = 1, tick = FALSE,
                 cex.axis = if (length(shown) > 40) 0.5 else 0.8)
  graphics::abline(v = pooled$estimate, lty = 2, col = "grey60")
  graphics::segments(pmax(lower, span[1]), rows, pmin(upper, span[2]), rows, col = "grey30")
  # Arrows where an interval runs beyond the drawn range.
  beyond_left <- lower < span[1]
  beyond_right <- upper > span[2]
  if (any(beyond_left)) graphics::arrows(span[1] + 0.02 * diff(span), rows[beyond_left], span[1],
                                         rows[beyond_left], length = 0.06, col = "grey30")
  if (any(beyond_right)) graphics::arrows(span[2] - 0.02 * diff(span), rows[beyond_right], span[2],
                                          rows[beyond_right], length = 0.06, col = "grey30")
  if (length(shown)) {
    weight <- 1 / se[shown]^2
    inside <- estimate[shown] >= span[1] & estimate[shown] <= span[2]
    graphics::points(estimate[shown][inside], rows[inside], pch = 15,
                     cex = (0.6 + 1.6 * sqrt(weight / max(weight)))[inside])
  }
  graphics::polygon(c(pooled$lower, pooled$estimate, pooled$upper, pooled$estimate), c(1, 1.3, 1, 0.7),
                    col = "firebrick", border = "firebrick")
}

# Why a parameter has no study rows in the forest plot.
absent_study_rows <- function(fit, parameter) {
  natural <- fit$model$natural
  if (natural$kind[match(parameter, natural$name)] != "cor") {
    return("no study has an estimate of its own")
  }
  basis <- correlation_basis(fit$studies)[[parameter]]
  if (basis == "not observed") return("no study measures both variables, so it is not identified")
  if (fit$boundary$at_boundary) {
    return("the fit sits at the boundary of the admissible region, where the correlations are not estimable")
  }
  if (basis == "summaries") {
    return(paste("a study's summaries do not estimate a correlation on their own; the pooled estimate",
                 "rests on how the studies' means vary together"))
  }
  "no study has an estimate of its own"
}

# The parameter of the forest plot: the one named, or by default the one
# whose heterogeneity test has the smallest p value.
studies_parameter <- function(fit, parameter) {
  names <- fit$model$natural$name
  if (is.null(parameter)) {
    p <- fit$heterogeneity$table$p_value
    return(names[if (all(is.na(p))) 1 else which.min(p)])
  }
  if (!is.character(parameter) || length(parameter) != 1 || is.na(parameter)) {
    vq_abort(c("{.arg parameter} must be the name of one natural parameter of the model.",
               i = "For instance {.val {utils::head(names, 3)}}; {.code fit$model$natural$name} lists them."),
             "argument")
  }
  canonical_parameters(parameter, names, "parameter",
                       hint = "{.code fit$model$natural$name} lists them, such as {.val {first}}.")
}
