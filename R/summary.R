# Printing and summarising fits.

#' Summarise a fit
#'
#' @param object A fit from [vq_fit()].
#' @param type Standard errors: `"robust"` (cluster-robust by study, the
#'   default) or `"model"` (inverse observed information).
#' @param level Confidence level of the intervals.
#' @param ... Unused.
#' @return An object of class `"summary.vq_fit"` with the table of natural
#'   parameters (estimate, standard error, z, p value, confidence interval;
#'   Fisher-z intervals for correlations), the latent correlation matrix,
#'   counts, convergence information and notes on what the data can
#'   support.
#' @examples
#' model <- attr(vq_example, "model")
#' fit <- vq_fit(model, vq_studies(vq_example, model))
#' summary(fit)
#' @export
summary.vq_fit <- function(object, type = c("robust", "model"), level = 0.95, ...) {
  type <- match.arg(type)
  if (!is.numeric(level) || length(level) != 1 || !(level > 0 && level < 1)) {
    stop("`level` must be a number between 0 and 1.", call. = FALSE)
  }
  table <- natural_table(object, type)
  table <- cbind(table, confidence_limits(table, level))
  correlation_rows <- startsWith(rownames(table), "cor(")
  structure(list(
    parameters = table[!correlation_rows, , drop = FALSE],
    correlations = table[correlation_rows, , drop = FALSE],
    cor = vq_natural(object$model, object$coefficients)$cor,
    type = type,
    level = level,
    counts = c(studies = length(object$studies$labels), blocks = length(object$studies$blocks),
               parameters = length(object$coefficients)),
    objective = object$objective,
    convergence = object$convergence,
    boundary = object$boundary,
    min_eigenvalue = object$min_eigenvalue,
    notes = fit_notes(object)
  ), class = "summary.vq_fit")
}

# Wald limits; Fisher-z limits for correlations, which keeps them in (-1, 1).
confidence_limits <- function(table, level) {
  q <- stats::qnorm(1 - (1 - level) / 2)
  lower <- table$estimate - q * table$se
  upper <- table$estimate + q * table$se
  correlation <- startsWith(rownames(table), "cor(")
  z <- atanh(table$estimate[correlation])
  se_z <- table$se[correlation] / (1 - table$estimate[correlation]^2)
  lower[correlation] <- tanh(z - q * se_z)
  upper[correlation] <- tanh(z + q * se_z)
  data.frame(lower = lower, upper = upper)
}

fit_notes <- function(fit) {
  notes <- character()
  if (fit$boundary$at_boundary) {
    notes <- c(notes, "The solution sits at the boundary of the admissible region: the latent correlations are not estimable from these data.")
  }
  notes
}

#' @export
print.summary.vq_fit <- function(x, digits = 4, ...) {
  cat(sprintf("velquist fit: %d studies in %d blocks, %d parameters\n",
              x$counts[["studies"]], x$counts[["blocks"]], x$counts[["parameters"]]))
  print_convergence(x$convergence, x$objective)
  cat(sprintf("Standard errors: %s\n\n", if (x$type == "robust") "robust (clustered by study)" else "model-based"))
  cat("Marginal parameters:\n")
  print_table(x$parameters, digits, x$level)
  if (nrow(x$correlations)) {
    cat("\nLatent correlations (Fisher-z intervals):\n")
    if (x$boundary$at_boundary) {
      cat("  not estimable: the fit sits at the boundary of the admissible region\n")
    } else {
      print_table(x$correlations, digits, x$level)
      cat("\nLatent correlation matrix:\n")
      print(round(x$cor, digits))
    }
  }
  if (length(x$notes)) cat("\nNotes:\n", paste0("* ", strwrap(x$notes, exdent = 2), collapse = "\n"), "\n", sep = "")
  invisible(x)
}

print_convergence <- function(convergence, objective) {
  status <- if (convergence$code == 0) "Converged" else "NOT converged"
  cat(sprintf("%s (nlminb: %s) after %d iterations; objective %s, largest |gradient| %.2g%s\n",
              status, convergence$message, convergence$iterations, format(objective, digits = 8),
              convergence$max_gradient, if (convergence$restarted) "; restarted from the default start" else ""))
}

print_table <- function(table, digits, level) {
  shown <- table
  names(shown)[names(shown) %in% c("lower", "upper")] <-
    sprintf(c("%g%% lower", "%g%% upper"), 100 * level)
  shown$p <- format.pval(table$p, digits = 2, eps = 1e-4)
  numeric_columns <- vapply(shown, is.numeric, logical(1))
  shown[numeric_columns] <- lapply(shown[numeric_columns], round, digits)
  print(shown, right = TRUE)
}

#' @export
print.vq_fit <- function(x, digits = 4, ...) {
  cat(sprintf("velquist fit: %d studies, %d parameters\n", length(x$studies$labels),
              length(x$coefficients)))
  print_convergence(x$convergence, x$objective)
  natural <- natural_vector(x$model, x$coefficients)
  cat("\nEstimates:\n")
  print(round(natural, digits))
  invisible(x)
}
