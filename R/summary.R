# Printing and summarising fits.

#' Summarise a fit
#'
#' @param object A fit from [vq_fit()].
#' @param type Standard errors: `"robust"` (the default: each parameter's
#'   cluster-robust standard error when at least 10 studies carry it, its
#'   record-level one otherwise), `"studies"`, `"records"` or `"model"`; see
#'   [vcov.vq_fit()].
#' @param level Confidence level of the intervals.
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
#' @examples
#' model <- attr(vq_example, "model")
#' fit <- vq_fit(model, vq_studies(vq_example, model))
#' summary(fit)
#' @export
summary.vq_fit <- function(object, type = c("robust", "records", "studies", "model"),
                           level = 0.95, ...) {
  type <- match.arg(type)
  if (!is.numeric(level) || length(level) != 1 || !(level > 0 && level < 1)) {
    stop("`level` must be a number between 0 and 1.", call. = FALSE)
  }
  table <- natural_table(object, type)
  table <- cbind(table, confidence_limits(table, level))
  correlation_rows <- startsWith(rownames(table), "cor(")
  correlations <- table[correlation_rows, , drop = FALSE]
  correlations$basis <- correlation_basis(object$studies)[rownames(correlations)]
  correlations[correlations$basis == "not observed", c("estimate", "se", "z", "p", "lower", "upper")] <- NA
  structure(list(
    parameters = table[!correlation_rows, , drop = FALSE],
    correlations = correlations,
    cor = vq_natural(object$model, object$coefficients)$cor,
    type = type,
    level = level,
    counts = c(studies = length(object$studies$labels), blocks = length(object$studies$blocks),
               parameters = length(object$coefficients)),
    objective = object$objective,
    convergence = object$convergence,
    boundary = object$boundary,
    min_eigenvalue = object$min_eigenvalue,
    notes = fit_notes(object, type)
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

# What the data can and cannot support, in words.
fit_notes <- function(fit, type = "robust") {
  notes <- character()
  source <- fit$studies$rows$source
  basis <- correlation_basis(fit$studies)
  if (fit$boundary$at_boundary) {
    notes <- c(notes, "The solution sits at the boundary of the admissible region: the latent correlations are not estimable from these data.")
  }
  if (length(basis) && all(source == "summary")) {
    notes <- c(notes, paste(
      "All data are study summaries: the latent correlations rest only on how the studies' means",
      "vary together, so they are imprecise, and between-study heterogeneity biases them towards zero.",
      "Individual records (vq_records()) identify them far better."))
  } else if (any(basis == "summaries")) {
    notes <- c(notes, "Correlations marked 'summaries' rest on summary-level information only (no record measures both variables).")
  }
  if (any(source == "record")) notes <- c(notes, few_studies_note(fit, type))
  if (any(basis == "not observed")) {
    notes <- c(notes, "Correlations marked 'not observed' are not identified: no study measures both variables.")
  }
  ratio <- heterogeneity_ratio(fit)
  if (!is.na(ratio) && ratio > heterogeneity_limit) {
    notes <- c(notes, heterogeneity_message(ratio))
  }
  if (type == "model" && any(source == "record")) {
    notes <- c(notes, paste(
      "Model-based standard errors treat each record's moment vector as normal, which it is not;",
      "for individual records only the robust standard errors are valid."))
  }
  notes
}

# Which standard errors rest on few studies, and what was done about it.
few_studies_note <- function(fit, type) {
  K <- length(fit$studies$labels)
  if (type %in% c("records", "model")) return(character())
  if (K < 2 && type == "studies") {
    return("One study: cluster-robust standard errors do not exist; use type = \"records\".")
  }
  counts <- pair_study_counts(fit$studies, "record")
  few <- counts[correlation_basis(fit$studies) == "records" & counts < few_studies]
  if (type == "robust" && K < few_studies) {
    return(sprintf(paste(
      "Records come from %d %s: standard errors are record-level. They treat the records as",
      "independent draws from one model and do not allow for differences between studies."),
      K, plural_word(K, "study", "studies")))
  }
  if (!length(few)) return(character())
  listed <- sprintf("%s (%d)", names(few), few)
  if (type == "robust") {
    return(sprintf(paste(
      "%s %s on the records of fewer than %d studies: cluster-robust standard errors from so few",
      "studies run small, so %s record-level (column se_type)."),
      paste(listed, collapse = ", "), if (length(few) > 1) "rest" else "rests", few_studies,
      if (length(few) > 1) "theirs are" else "its is"))
  }
  sprintf("%s %s on the records of fewer than %d studies: cluster-robust standard errors that rest on few studies run small.",
          paste(listed, collapse = ", "), if (length(few) > 1) "rest" else "rests", few_studies)
}

plural_word <- function(count, one, many) if (count == 1) one else many

#' @export
print.summary.vq_fit <- function(x, digits = 4, ...) {
  cat(sprintf("velquist fit: %d studies in %d blocks, %d parameters\n",
              x$counts[["studies"]], x$counts[["blocks"]], x$counts[["parameters"]]))
  print_convergence(x$convergence, x$objective)
  cat(sprintf("Standard errors: %s\n\n", se_description(x)))
  cat(sprintf("Marginal parameters (%g%% Wald intervals):\n", 100 * x$level))
  print_table(x$parameters, digits)
  if (nrow(x$correlations)) {
    cat(sprintf("\nLatent correlations (%g%% Fisher-z intervals):\n", 100 * x$level))
    if (x$boundary$at_boundary) {
      cat("  not estimable: the fit sits at the boundary of the admissible region\n")
    } else {
      print_table(x$correlations, min(digits, 3))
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
  "cluster-robust by study, record-level where fewer than 10 studies carry a parameter (column se_type)"
}

print_convergence <- function(convergence, objective) {
  status <- if (convergence$code == 0) "Converged" else "NOT converged"
  cat(sprintf("%s (nlminb: %s) after %d iterations; objective %s, largest |gradient| %.2g%s\n",
              status, convergence$message, convergence$iterations, format(objective, digits = 8),
              convergence$max_gradient, if (convergence$restarted) "; restarted from the default start" else ""))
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
  cat(sprintf("velquist fit: %d studies, %d parameters\n", length(x$studies$labels),
              length(x$coefficients)))
  print_convergence(x$convergence, x$objective)
  natural <- natural_vector(x$model, x$coefficients)
  correlation <- startsWith(names(natural), "cor(")
  cat("\nEstimates:\n")
  print(round(natural[!correlation], digits))
  if (any(correlation)) {
    if (x$boundary$at_boundary) {
      cat("\nLatent correlations: not estimable (the fit sits at the boundary of the admissible region)\n")
    } else {
      cat("\nLatent correlations:\n")
      print(round(natural[correlation], digits))
    }
  }
  invisible(x)
}
