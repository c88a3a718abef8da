# The second round of shared aggregates: each site's sums of the outer
# products of its records' scores at the consortium's estimate, which give
# a fit from shares its record-level standard errors, and their addition
# to the fit.

#' Second round: the sums behind record-level standard errors of a share fit
#'
#' Record-level standard errors need, besides what a share holds, the
#' spread of the records' own scores. After the consortium's fit to shared
#' aggregates, each site computes that from its own records, at the fit's
#' estimate: `vq_share_scores()` gives, for each of its studies, the sum over
#' its records of the outer products of their scores (a P x P matrix for a
#' model of P parameters), for the records as shared in the first round
#' (after the same disclosure control, so give the same `min_records`). The
#' site writes it with [vq_write_share()] and sends the file;
#' the consortium reads it with [vq_read_share_scores()], which checks it
#' against the fit, and adds the sites' sums with `vq_add_scores()`. The fit
#' then has record-level standard errors (`type = "records"` of
#' [vcov.vq_fit()] and [summary.vq_fit()]), equal to those of a fit to the
#' records themselves, and parameters that rest on fewer than 3 cohorts
#' take them by default instead of model-based ones.
#'
#' The sites' rounds may come one at a time: `vq_add_scores()` adds what has
#' arrived. Until every study that carries a parameter has sent its round,
#' that parameter keeps the standard errors it had before the second round,
#' and its record-level standard error is `NA`; the others get record-level
#' ones as their studies arrive, and the summary names the studies still
#' to come. (Those record-level standard errors take, for the studies still
#' to come, their share of the information in place of their sums: such a
#' study moves them only through the estimates' correlations with
#' parameters it carries.)
#'
#' Why it matters: model-based standard errors are not valid for this
#' pseudo-likelihood of records, whose category indicators are not normal.
#' In simulations of 3, 5 and 9 shared cohorts of 300 records (200
#' replications each, `tools/simulations/share-se.R`), model-based standard
#' errors of thresholds and cut points were about 0.75 of the record-level
#' ones and their 95\% intervals covered 0.84-0.85; record-level ones after
#' the second round covered 0.94-0.96. For means, standard deviations and
#' correlations the two differed by less than 2\%.
#'
#' Scores are computed in the fit's fitting units (continuous variables
#' centred and scaled by the fit's pooled means and standard deviations,
#' which the fit carries), so the sums of every site are on one scale.
#'
#' What the second round discloses: for each study, P (P + 1) / 2 sums over
#' its records of products of two scores. A record's score is a quadratic
#' function of its moments (values and category indicators), so these are
#' weighted sums of products of up to four moments of a record, each entry
#' combining many of them; no count of a single combination of categories
#' appears on its own, but disclosure control does not check combinations
#' of more than two variables.
#'
#' @param data,model,study,min_records Records, model, study column and
#'   disclosure threshold, as [vq_share()] took them in the first round.
#' @param fit The consortium's fit to the shares: its estimate, scaling and
#'   study labels are used.
#' @return `vq_share_scores()`: an object of class `"vq_share_scores"` with
#'   each study's sums, its patterns and counts of records, and the fit's
#'   estimate they belong to. `vq_add_scores()`: the fit with record-level
#'   standard errors for the studies added.
#' @seealso [vq_share()] for the first round, [vq_write_share()],
#'   [vq_read_share_scores()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' data <- vq_example_records
#' sites <- split(data, ifelse(data$study <= "cohort10", "north", "south"))
#' # First round: each site shares its aggregates; the consortium fits them.
#' shares <- lapply(sites, vq_share, model = model)
#' fit <- vq_fit(c(shares$north, shares$south))
#' # Second round: each site, from its records and the consortium's fit.
#' second <- lapply(sites, vq_share_scores, model = model, fit = fit)
#' fit <- vq_add_scores(fit, second$north, second$south)
#' summary(fit, type = "records")$parameters[1:4, ]
#' @export
vq_share_scores <- function(data, model, fit, study = "study", min_records = 5) {
  check_share_fit(fit)
  check_model(model)
  if (!identical(model$parameters, fit$model$parameters) || !identical(model$types, fit$model$types)) {
    vq_abort("{.arg model} must be the model of {.arg fit}.", "model")
  }
  controlled <- controlled_records(data, model, study, min_records)
  shared <- vapply(controlled$rows, nrow, integer(1)) > 0
  labels <- controlled$labels[shared]
  rows <- controlled$rows[shared]
  theta <- to_fitting_units(coef(fit), model, fit$scaling)
  derivatives <- moment_derivatives(model, theta)
  map <- moment_map(model, fit$scaling)
  meat <- lapply(rows, function(study_rows) study_meat(study_rows, model, derivatives, map))
  patterns <- lapply(rows, row_patterns, model = model)
  out <- structure(list(model = model, labels = labels, meat = stats::setNames(meat, labels),
                        patterns = stats::setNames(patterns, labels), estimate = coef(fit),
                        scaling = fit$scaling, min_records = min_records),
                   class = "vq_share_scores")
  check_scores_fit(out, fit, "data")
  out
}

check_share_fit <- function(fit) {
  if (!inherits(fit, "vq_fit")) vq_abort("{.arg fit} must be a fit from {.fn vq_fit}.", "argument")
  invisible(fit)
}

# The sum over a study's records (moment rows in the user's units, NA
# where not measured) of the outer products of their scores, in phi and in
# fitting units, a pattern and a chunk at a time.
study_meat <- function(rows, model, derivatives, map) {
  P <- n_parameters(model)
  meat <- matrix(0, P, P, dimnames = list(phi_names(model), phi_names(model)))
  n_marginal <- sum(marginal_parameters(model))
  keys <- row_keys(!is.na(rows))
  for (key in unique(keys)) {
    members <- which(keys == key)
    positions <- which(!is.na(rows[members[1], ]))
    g <- block_geometry(block_structure(model, positions), derivatives)
    T <- map$T[positions, positions, drop = FALSE]
    for (r in row_chunks(length(members))) {
      scaled <- sweep(rows[members[r], positions, drop = FALSE] %*% t(T), 2, map$c[positions], `+`)
      scores <- record_score_block(g, scaled, n_marginal)
      index <- scores$index
      meat[index, index] <- meat[index, index] + tcrossprod(scores$values)
    }
  }
  meat
}

# A study's patterns (their moment positions, as one key) and records per
# pattern, in a fixed order.
row_patterns <- function(rows, model) {
  keys <- row_keys(!is.na(rows))
  counts <- table(keys)
  positions <- vapply(names(counts), function(key) {
    paste(which(strsplit(key, "")[[1]] == "1"), collapse = ",")
  }, character(1))
  pattern_table(unname(positions), as.integer(counts))
}

# The same table from a fit's share cells of one study.
shared_patterns <- function(studies, label) {
  cells <- Filter(function(cell) cell$source == "share" && studies$labels[cell$study] == label, studies$cells)
  pattern_table(cell_patterns(cells),
                vapply(cells, function(cell) as.integer(cell$count), integer(1)))
}

# Patterns (moment positions, as "1,3,4") and their records, in an order
# that does not depend on the locale.
pattern_table <- function(positions, records) {
  out <- data.frame(positions = positions, records = records, stringsAsFactors = FALSE)
  out <- out[order(out$positions, method = "radix"), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# Second-round sums belong to one fit: its model, estimate and scaling, and
# its shared studies with the same patterns and counts of records.
check_scores_fit <- function(scores, fit, class = "argument") {
  fail <- function(message, hint) vq_abort(c(message, i = hint), class, .envir = parent.frame())
  if (!identical(scores$model$parameters, fit$model$parameters) || !identical(scores$model$types, fit$model$types)) {
    fail("The second round was computed for another model than the fit's.",
         "Compute it with the fit's model.")
  }
  if (!same_estimate(scores, fit)) {
    fail("The second round was computed at another estimate than this fit's.",
         "The sites compute it with {.fn vq_share_scores} from this very fit.")
  }
  shared <- unique(fit$studies$labels[cell_studies(fit$studies)[cell_sources(fit$studies) == "share"]])
  for (label in scores$labels) {
    if (!label %in% shared) {
      fail("Study {.val {label}} of the second round has no shared aggregates in the fit.",
           "The second round is for studies that shared aggregates ({.fn vq_share}) in the first.")
    }
    if (!identical(unname(as.list(scores$patterns[[label]])), unname(as.list(shared_patterns(fit$studies, label))))) {
      fail("Study {.val {label}}: the records of the second round differ from those it shared in the first (patterns or counts).",
           "Compute it from the same records with the same {.arg min_records} as the first round.")
    }
  }
  invisible(scores)
}

# Whether a second round was computed at the fit's estimate and fitting
# units, up to what the optimiser can tell apart: a refit of the same data
# (the same shares combined in another order) ends within step_tol standard
# errors of it, and pools its fitting units in another order of rounding.
# Sums that far apart give the same standard errors to many digits.
same_estimate <- function(scores, fit) {
  estimate <- unname(coef(fit))
  given <- unname(scores$estimate)
  if (length(given) != length(estimate) || !identical(scores$scaling$variables, fit$scaling$variables)) return(FALSE)
  se <- suppressWarnings(sqrt(diag(coef_covariance(fit, "model"))))
  step <- if (is.null(fit$control$step_tol)) 0 else fit$control$step_tol
  tolerance <- pmax(ifelse(is.finite(se), step * se, 0), 1e-10 * pmax(abs(estimate), 1))
  close <- function(a, b) length(a) == length(b) && all(abs(a - b) <= 1e-10 * pmax(abs(b), 1))
  all(abs(given - estimate) <= tolerance) &&
    close(unname(scores$scaling$location), unname(fit$scaling$location)) &&
    close(unname(scores$scaling$scale), unname(fit$scaling$scale))
}

#' @export
print.vq_share_scores <- function(x, ...) {
  P <- n_parameters(x$model)
  cat(sprintf("Second-round sums of %s for a fit of %s (at least %s behind every shared count)\n",
              count_of(length(x$labels), "study", "studies"), count_of(P, "parameter"),
              count_of(x$min_records, "record")))
  table <- data.frame(study = x$labels,
                      records = vapply(x$patterns, function(p) sum(p$records), numeric(1)),
                      patterns = vapply(x$patterns, nrow, integer(1)), stringsAsFactors = FALSE)
  print(table, row.names = FALSE, right = FALSE)
  cat(sprintf("Each study: a %d x %d sum of outer products of record scores.\n", P, P))
  invisible(x)
}

#' @rdname vq_share_scores
#' @param ... For `vq_add_scores()`: second rounds from `vq_share_scores()`
#'   or [vq_read_share_scores()], one per site.
#' @export
vq_add_scores <- function(fit, ...) {
  check_share_fit(fit)
  rounds <- list(...)
  if (!length(rounds) || !all(vapply(rounds, inherits, logical(1), "vq_share_scores"))) {
    vq_abort("{.arg ...} must be second rounds from {.fn vq_share_scores} or {.fn vq_read_share_scores}.",
             "argument")
  }
  for (round in rounds) check_scores_fit(round, fit)
  labels <- unlist(lapply(rounds, `[[`, "labels"))
  before <- fit$second_round$labels
  twice <- unique(c(labels[duplicated(labels)], intersect(labels, before)))
  if (length(twice)) {
    vq_abort(c("The second round of {.val {twice}} is given more than once.",
               i = "Add each site's second round once."), "argument")
  }
  model <- fit$model
  P <- n_parameters(model)
  meat <- Reduce(`+`, unlist(lapply(rounds, `[[`, "meat"), recursive = FALSE),
                 if (is.null(fit$second_round)) matrix(0, P, P) else fit$second_round$meat)
  units <- sum(unlist(lapply(rounds, function(round) lapply(round$patterns, function(p) p$records)))) +
    if (is.null(fit$second_round)) 0 else fit$second_round$units
  second <- list(labels = c(before, labels), meat = meat, units = units)
  studies <- fit$studies
  studies$second_round <- second$labels
  problem <- fitting_problem(studies, fit$control, fit$scaling,
                             known = list(records = fit$unit_sums$records, shares = second))
  theta <- to_fitting_units(coef(fit), model, fit$scaling)
  errors <- standard_errors(problem, theta, fit$information, fit$control, fit$boundary$at_boundary,
                            pinned = isTRUE(fit$boundary$straddled))
  fit_with_errors(fit, errors, studies, second)
}
