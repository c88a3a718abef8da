# Printing and summarising fits: presentation only.

#' Summarise a fit
#'
#' @param object A fit from [vq_fit()].
#' @param type Standard errors: `"robust"` (the default: the rule of
#'   [vq_standard_errors], parameter by parameter), `"studies"`,
#'   `"records"` or `"model"`.
#' @param level Confidence level of the intervals.
#' @param ci Optional bootstrap from [vq_bootstrap()] of this fit: its
#'   percentile intervals (at `level`) are shown beside the Wald ones, as
#'   columns `boot_lower` and `boot_upper`, and alone for the correlations
#'   of a fit at the boundary. A bootstrap of another fit (other data, or
#'   another estimate) is refused.
#' @param ... Unused.
#' @return An object of class `"summary.vq_fit"` with the table of natural
#'   parameters (estimate, standard error, z = estimate / se, degrees of
#'   freedom of its reference distribution, p value, confidence interval
#'   and the kind of standard error; see [vq_standard_errors]), the latent
#'   correlation matrix, counts, convergence information and notes on what
#'   the data can support (`notes`). A note on a long list names a few and
#'   counts the rest; the lists are in full in `few_studies` (the
#'   parameters that fewer than 3 studies carry: `parameter`, `studies`,
#'   `se_type`), `not_identified` (the correlations that no study measures)
#'   and `second_round_missing` (studies of shared aggregates whose second
#'   round is still to come). The intervals are those of
#'   [confint()][confint.vq_fit()]: Wald intervals, Fisher-z for
#'   correlations. Each correlation is marked by the information behind
#'   it: `"records"` (some record, or shared aggregate of records, measures
#'   both variables), `"summaries"` (only study summaries report both) or
#'   `"not observed"` (no study measures both: not identified, no
#'   estimate). At a boundary fit the correlations are reported as not
#'   estimable, with their bootstrap intervals when `ci` is given.
#' @seealso [vq_standard_errors] for the kinds of standard error and the
#'   rule, [confint.vq_fit()], [vcov.vq_fit()], [vq_fit()],
#'   [plot.vq_fit()].
#' @examples
#' model <- attr(vq_example, "model")
#' fit <- vq_fit(vq_summaries(vq_example, model))
#' summary(fit)
#' @md
#' @export
summary.vq_fit <- function(object, type = c("robust", "records", "studies", "model"),
                           level = 0.95, ci = NULL, ...) {
  type <- match.arg(type)
  check_level(level)
  table <- natural_intervals(object, type, level)
  if (!is.null(ci)) {
    check_bootstrap_of(ci, object)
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
    notes = findings$text[findings$note],
    # What the notes name a few of, in full.
    few_studies = few_study_table(object$studies, type),
    not_identified = rownames(correlations)[correlations$basis == "not observed"],
    second_round_missing = second_round_missing(object$studies),
    bootstrap = ci$type
  ), class = "summary.vq_fit")
}

#' Confidence intervals of a fit's natural parameters
#'
#' The intervals that [summary()][summary.vq_fit()] shows, as a matrix:
#' on the natural scale (means, standard deviations, thresholds and cut
#' points, latent correlations), Wald intervals from the standard errors
#' of `type`, Fisher-z intervals for correlations (which stay inside
#' (-1, 1)), with the quantile of each parameter's reference distribution
#' (t for cluster-robust standard errors, normal otherwise; see
#' [vq_standard_errors]). Parameters without a standard error (a
#' correlation no study measures, correlations at a boundary fit) get
#' `NA`.
#'
#' @param object A fit from [vq_fit()].
#' @param parm Parameters, by name (the row names of `summary(fit)`'s
#'   tables, such as `"age: mean"` or `"cor(age, bmi)"`; any spacing, and a
#'   correlation's variables in either order: `"cor(bmi,age)"`) or by
#'   position; all of them by default.
#' @param level Confidence level.
#' @param type Standard errors, as in [summary.vq_fit()].
#' @param ... Unused.
#' @return A matrix with one row per parameter and the lower and upper
#'   limits as columns (named by their percentages, as [stats::confint()]
#'   names them).
#' @seealso [vq_standard_errors], [summary.vq_fit()],
#'   [vq_bootstrap()] (its `confint()`) for bootstrap percentile intervals.
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' confint(fit, c("age: sd", "cor(age, bmi)"))
#' confint(fit, "cor(age, bmi)", level = 0.9, type = "records")
#' @md
#' @export
confint.vq_fit <- function(object, parm, level = 0.95, type = c("robust", "records", "studies", "model"), ...) {
  type <- match.arg(type)
  check_level(level)
  table <- natural_intervals(object, type, level)
  out <- as.matrix(table[c("lower", "upper")])
  probabilities <- c((1 - level) / 2, 1 - (1 - level) / 2)
  colnames(out) <- paste(format(100 * probabilities, trim = TRUE, scientific = FALSE, digits = 3), "%")
  if (missing(parm)) return(out)
  out[chosen_parameters(parm, rownames(out)), , drop = FALSE]
}

# Rows named by `parm`, by name (as canonical_parameters() reads it) or
# position; anything else is refused by name.
chosen_parameters <- function(parm, names) {
  if (is.character(parm) && !anyNA(parm)) return(match(canonical_parameters(parm, names), names))
  if (is.numeric(parm) && !anyNA(parm) && all(parm == round(parm))) {
    outside <- parm[parm < 1 | parm > length(names)]
    count <- length(names)
    if (length(outside)) {
      vq_abort(c("{.arg parm} has {cli::qty(outside)}position{?s} {outside} outside 1 to {count}.",
                 i = "The fit has {count} natural parameters."), "argument")
    }
    return(parm)
  }
  vq_abort("{.arg parm} must be parameter names or positions.", "argument")
}

#' @export
print.summary.vq_fit <- function(x, digits = 4, ...) {
  cat_wrapped(sprintf("velquist fit: %s in %s, %s",
                      count_of(x$counts[["studies"]], "study", "studies"),
                      count_of(x$counts[["blocks"]], "block"), count_of(x$counts[["parameters"]], "parameter")))
  print_convergence(x$convergence, x$objective)
  cat_wrapped(sprintf("Standard errors: %s; from the %s information", se_description(x), x$information))
  cat("\n")
  cat_wrapped(sprintf("Marginal parameters (%g%% Wald intervals):", 100 * x$level))
  print_table(x$parameters, digits)
  if (nrow(x$correlations)) {
    bases <- unique(x$correlations$basis)
    cat("\n")
    cat_wrapped(sprintf("Latent correlations (%g%% Fisher-z intervals%s):", 100 * x$level,
                        if (length(bases) == 1) sprintf("; all rest on %s", bases) else ""))
    if (all_lost(x$boundary, rownames(x$correlations))) {
      cat_wrapped("not estimable: the fit sits at the boundary of the admissible region", indent = 2, exdent = 2)
      # Percentile intervals need no standard error: the case they are for.
      if (!is.null(x$bootstrap)) {
        cat("\n")
        cat_wrapped(sprintf("%g%% bootstrap percentile intervals of the latent correlations (%s):", 100 * x$level,
                            if (x$bootstrap == "studies") "studies resampled" else "parametric"))
        shown <- x$correlations[c("boot_lower", "boot_upper", if (length(bases) > 1) "basis")]
        shown[c("boot_lower", "boot_upper")] <- lapply(shown[c("boot_lower", "boot_upper")], round, min(digits, 3))
        print(shown, right = TRUE)
      }
    } else {
      shown <- x$correlations
      if (length(bases) == 1) shown$basis <- NULL
      print_table(shown, min(digits, 3))
      lost <- x$boundary$not_estimable
      if (length(lost)) cat_wrapped(sprintf("(not estimable, set by the boundary: %s)", row_list(lost)), indent = 2, exdent = 2)
      cat("\nLatent correlation matrix:\n")
      print(round(x$cor, digits))
    }
  }
  if (length(x$notes)) {
    cat("\nNotes:\n")
    for (note in x$notes) cat_wrapped(note, indent = 2, exdent = 2, initial = "* ")
  }
  invisible(x)
}

# Text printed in lines that fit the console (getOption("width")), later
# lines indented by `exdent`; a parameter's name ("cor(age, bmi)") is never
# broken.
cat_wrapped <- function(text, exdent = 2, width = getOption("width"), indent = 0, initial = NULL) {
  protected <- gsub_within(text, "cor\\([^()]*\\)", " ", "\u00a0")
  lines <- cli::ansi_strwrap(protected, width = width, indent = indent, exdent = exdent)
  if (!is.null(initial)) lines[1] <- paste0(initial, substring(lines[1], indent + 1))
  cat(gsub("\u00a0", " ", lines, fixed = TRUE), sep = "\n")
}

# `from` replaced by `to` inside the matches of `pattern` only.
gsub_within <- function(text, pattern, from, to) {
  matches <- gregexpr(pattern, text)
  regmatches(text, matches) <- lapply(regmatches(text, matches), gsub, pattern = from, replacement = to, fixed = TRUE)
  text
}

se_description <- function(x) {
  # A correlation that no study measures has no standard error of any kind.
  identified <- x$correlations$basis != "not observed"
  kinds <- intersect(names(se_labels), c(x$parameters$se_type, x$correlations$se_type[identified]))
  described <- function(kind) {
    if (kind == "studies") paste(se_labels[[kind]], "(bias-reduced; t reference, column df)") else se_labels[[kind]]
  }
  if (length(kinds) == 1) return(described(kinds))
  sprintf("%s, %s where fewer than %d studies carry a parameter (column se_type)", described("studies"),
          paste(se_labels[setdiff(kinds, "studies")], collapse = " or "), few_studies)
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
  cat_wrapped(sprintf("%s (%s) after %d iterations; objective %s%s, %s%s",
                      status, convergence$message, convergence$iterations, format(objective, digits = 8), source,
                      gradient, if (convergence$restarted) "; restarted from the default start" else ""))
}

print_table <- function(table, digits) {
  shown <- table
  if (length(unique(shown$se_type)) < 2) shown$se_type <- NULL
  if (!any(is.finite(shown$df))) shown$df <- NULL
  shown$p <- ifelse(is.na(table$p), NA, format.pval(table$p, digits = 2, eps = 1e-4))
  shown$z <- round(table$z, 2)
  numeric_columns <- vapply(shown, is.numeric, logical(1))
  shown[numeric_columns] <- lapply(shown[numeric_columns], round, digits)
  print(shown, right = TRUE)
}

#' @export
print.vq_fit <- function(x, digits = 4, ...) {
  cat_wrapped(sprintf("velquist fit: %s, %s", count_of(length(x$studies$labels), "study", "studies"),
                      count_of(length(x$coefficients), "parameter")))
  print_convergence(x$convergence, x$objective)
  cat_wrapped(sprintf("Standard errors (summary(), vcov()) from the %s information", x$information))
  natural <- natural_vector(x$model, x$coefficients)
  correlation <- x$model$natural$kind == "cor"
  basis <- correlation_basis(x$studies)
  natural[names(basis)[basis == "not observed"]] <- NA
  cat("\nEstimates:\n")
  print(round(natural[!correlation], digits))
  if (any(correlation)) {
    cat("\n")
    if (all_lost(x$boundary, names(natural)[correlation])) {
      cat_wrapped("Latent correlations: not estimable (the fit sits at the boundary of the admissible region)")
    } else {
      cat_wrapped(if (any(basis == "not observed")) {
        "Latent correlations (NA: not identified, no study measures both variables):"
      } else {
        "Latent correlations:"
      })
      print(round(natural[correlation], digits))
    }
  }
  invisible(x)
}

# Whether a fit at the boundary leaves every correlation without an
# estimate that stands (older fits say only that they are at the
# boundary).
all_lost <- function(boundary, correlations) {
  if (!isTRUE(boundary$at_boundary)) return(FALSE)
  lost <- boundary$not_estimable
  is.null(lost) || all(correlations %in% lost)
}
