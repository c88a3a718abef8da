# Printing and summarising fits: presentation only.

#' Summarise a fit
#'
#' @param object A fit from [vq_fit()].
#' @param type Standard errors: `"robust"` (the default: each parameter's
#'   cluster-robust standard error when at least 10 studies carry it, its
#'   record-level one otherwise), `"studies"`, `"records"` or `"model"`; see
#'   [vcov.vq_fit()].
#' @param level Confidence level of the intervals.
#' @param ci Optional bootstrap from [vq_bootstrap()] of this fit: its
#'   percentile intervals (at `level`) are shown beside the Wald ones, as
#'   columns `boot_lower` and `boot_upper`.
#' @param ... Unused.
#' @return An object of class `"summary.vq_fit"` with the table of natural
#'   parameters (estimate, standard error, z, p value, confidence interval;
#'   Fisher-z intervals for correlations), the latent correlation matrix,
#'   counts, convergence information and notes on what the data can
#'   support. Each correlation is marked by the information behind it:
#'   `"records"` (some record measures both variables), `"summaries"` (only
#'   study summaries report both) or `"not observed"` (no study measures
#'   both: not identified, no estimate). At a boundary fit the correlations
#'   are reported as not estimable.
#' @seealso [vq_fit()], [vcov.vq_fit()], [plot.vq_fit()].
#' @examples
#' model <- attr(vq_example, "model")
#' fit <- vq_fit(vq_studies(vq_example, model))
#' summary(fit)
#' @export
summary.vq_fit <- function(object, type = c("robust", "records", "studies", "model"),
                           level = 0.95, ci = NULL, ...) {
  type <- match.arg(type)
  check_level(level)
  table <- natural_intervals(object, type, level)
  if (!is.null(ci)) {
    if (!inherits(ci, "vq_bootstrap") || !identical(names(ci$estimate), rownames(table))) {
      vq_abort("{.arg ci} must be a bootstrap of this fit from {.fn vq_bootstrap}.", "argument")
    }
    limits <- confint(ci, level = level)
    table$boot_lower <- limits[, 1]
    table$boot_upper <- limits[, 2]
  }
  correlation_rows <- object$model$natural$kind == "cor"
  correlations <- table[correlation_rows, , drop = FALSE]
  correlations$basis <- correlation_basis(object$studies)[rownames(correlations)]
  correlations[correlations$basis == "not observed", c("estimate", "se", "z", "p", "lower", "upper")] <- NA
  findings <- fit_findings(object, type)
  patterns <- unique(lapply(object$studies$cells, function(cell) cell$positions))
  structure(list(
    parameters = table[!correlation_rows, , drop = FALSE],
    correlations = correlations,
    cor = identified_correlations(object),
    type = type,
    information = object$information,
    level = level,
    counts = c(studies = length(object$studies$labels), blocks = length(patterns),
               parameters = length(object$coefficients)),
    objective = object$objective,
    convergence = object$convergence,
    boundary = object$boundary,
    min_eigenvalue = object$min_eigenvalue,
    notes = findings$text[findings$note]
  ), class = "summary.vq_fit")
}

#' @export
print.summary.vq_fit <- function(x, digits = 4, ...) {
  cat(sprintf("velquist fit: %s in %s, %s\n",
              count_of(x$counts[["studies"]], "study", "studies"),
              count_of(x$counts[["blocks"]], "block"), count_of(x$counts[["parameters"]], "parameter")))
  print_convergence(x$convergence, x$objective)
  cat(sprintf("Standard errors: %s; from the %s information\n\n", se_description(x), x$information))
  cat(sprintf("Marginal parameters (%g%% Wald intervals):\n", 100 * x$level))
  print_table(x$parameters, digits)
  if (nrow(x$correlations)) {
    bases <- unique(x$correlations$basis)
    cat(sprintf("\nLatent correlations (%g%% Fisher-z intervals%s):\n", 100 * x$level,
                if (length(bases) == 1) sprintf("; all rest on %s", bases) else ""))
    if (x$boundary$at_boundary) {
      cat("  not estimable: the fit sits at the boundary of the admissible region\n")
    } else {
      shown <- x$correlations
      if (length(bases) == 1) shown$basis <- NULL
      print_table(shown, min(digits, 3))
      cat("\nLatent correlation matrix:\n")
      print(round(x$cor, digits))
    }
  }
  if (length(x$notes)) {
    cat("\nNotes:\n")
    for (note in x$notes) cat(strwrap(note, width = 0.9 * getOption("width"), prefix = "  ", initial = "* "), sep = "\n")
  }
  invisible(x)
}

se_description <- function(x) {
  kinds <- unique(c(x$parameters$se_type, x$correlations$se_type))
  label <- c(studies = "cluster-robust by study", records = "record-level (records as independent units)",
             model = "model-based")
  if (length(kinds) == 1) return(label[[kinds]])
  short <- c(records = "record-level", model = "model-based")
  sprintf("cluster-robust by study, %s where fewer than %d studies carry a parameter (column se_type)",
          paste(short[setdiff(kinds, "studies")], collapse = " or "), few_studies)
}

print_convergence <- function(convergence, objective) {
  status <- if (convergence$code == 0) "Converged" else "NOT converged"
  # The default optimiser's own test (the scaled gradient); nlminb's fits
  # show the largest gradient entry.
  scaled <- convergence$scaled_gradient
  gradient <- if (!is.null(scaled) && !is.na(scaled)) sprintf("scaled gradient %.2g", scaled) else
    sprintf("largest |gradient| %.2g", convergence$max_gradient)
  stages <- convergence$stages
  source <- if (!is.null(stages) && sum(stages$iterations > 0) > 1) sprintf(" (reached by %s)", convergence$source) else ""
  cat(sprintf("%s (%s) after %d iterations; objective %s%s, %s%s\n",
              status, convergence$message, convergence$iterations, format(objective, digits = 8), source,
              gradient, if (convergence$restarted) "; restarted from the default start" else ""))
}

print_table <- function(table, digits) {
  shown <- table
  if (length(unique(shown$se_type)) < 2) shown$se_type <- NULL
  shown$p <- ifelse(is.na(table$p), NA, format.pval(table$p, digits = 2, eps = 1e-4))
  shown$z <- round(table$z, 2)
  numeric_columns <- vapply(shown, is.numeric, logical(1))
  shown[numeric_columns] <- lapply(shown[numeric_columns], round, digits)
  print(shown, right = TRUE)
}

#' @export
print.vq_fit <- function(x, digits = 4, ...) {
  cat(sprintf("velquist fit: %s, %s\n", count_of(length(x$studies$labels), "study", "studies"),
              count_of(length(x$coefficients), "parameter")))
  print_convergence(x$convergence, x$objective)
  cat(sprintf("Standard errors (summary(), vcov()) from the %s information\n", x$information))
  natural <- natural_vector(x$model, x$coefficients)
  correlation <- x$model$natural$kind == "cor"
  basis <- correlation_basis(x$studies)
  natural[names(basis)[basis == "not observed"]] <- NA
  cat("\nEstimates:\n")
  print(round(natural[!correlation], digits))
  if (any(correlation)) {
    if (x$boundary$at_boundary) {
      cat("\nLatent correlations: not estimable (the fit sits at the boundary of the admissible region)\n")
    } else {
      cat(if (any(basis == "not observed")) {
        "\nLatent correlations (NA: not identified, no study measures both variables):\n"
      } else {
        "\nLatent correlations:\n"
      })
      print(round(natural[correlation], digits))
    }
  }
  invisible(x)
}
