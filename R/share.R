# Shared aggregates: what a cohort whose records may not leave its site
# sends instead of them. The objective depends on a study's records only
# through, for each pattern of measured variables, the number of records and
# the sums and cross-products of their moment vectors (values of continuous
# variables, indicators of categories); a fit from those sums is the fit
# from the records.

#' Share a cohort's aggregates instead of its records
#'
#' From a cohort's records, computes for every study and every pattern of
#' measured variables the number of records, the mean of each moment
#' (continuous values and category proportions) and the cross-products of
#' the moments, summed over records: what a fit needs, and no record.
#' Fitted alone or combined with other data through [c()][c.vq_studies()],
#' they give the fit from the records themselves (estimates, model-based
#' and cluster-robust standard errors). Record-level standard errors need
#' more than the aggregates: a second round from the sites, at the fit's
#' estimate ([vq_share_scores()]). Until it is added, parameters that rest
#' on fewer than 3 cohorts fall back to model-based standard errors, which
#' are not valid for shared aggregates (the summary says so).
#'
#' What a share discloses: per pattern, the count; the means of the
#' continuous variables and their sums of squares and products (so their
#' means, standard deviations and correlations); the count of each category
#' and of each pair of categories (cross-tabulations of the discrete
#' variables); and the sum of each continuous variable over the records of
#' each category. Disclosure control, with `min_records = k`:
#' * a pattern with fewer than k records is merged into a coarser pattern of
#'   the same study (its extra variables dropped for those records) when one
#'   exists, and withheld otherwise;
#' * within a pattern, no category and no cell of a cross-tabulation of two
#'   discrete variables may hold between 1 and k - 1 records (counts of 0
#'   are shared); a pattern that would is coarsened by dropping the variable
#'   in most such cells, until none is left.
#' `print()` lists what is shared and what was withheld or dropped; the
#' number of records of a withheld or merged pattern shows as "fewer than
#' k", never as a count from 1 to k - 1 (in the object, its print and the
#' written file alike).
#' `min_records = 1` shares everything.
#'
#' @param data,model,study Records, model and study column, as
#'   [vq_records()] takes them.
#' @param min_records The smallest number of records behind any shared
#'   count (see above).
#' @return An object of class `"vq_share"` (also `"vq_studies"`): prepared
#'   data without records, with the list of what was shared and withheld.
#'   Write it for the consortium with [vq_write_share()].
#' @seealso [vq_write_share()], [vq_read_share()], [vq_fit()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' site <- vq_example_records[vq_example_records$study %in% c("cohort01", "cohort02"), ]
#' share <- vq_share(site, model, min_records = 5)
#' share
#' @export
vq_share <- function(data, model, study = "study", min_records = 5) {
  controlled <- controlled_records(data, model, study, min_records)
  cells <- list()
  for (s in seq_along(controlled$rows)) {
    rows <- controlled$rows[[s]]
    if (nrow(rows)) cells <- c(cells, cells_from_rows(rows, rep(1, nrow(rows)), rep(s, nrow(rows)), "share"))
  }
  if (!length(cells)) vq_abort("Disclosure control leaves nothing to share.", "data")
  kept <- sort(unique(vapply(cells, `[[`, integer(1), "study")))
  cells <- lapply(cells, function(cell) {
    cell$study <- match(cell$study, kept)
    cell
  })
  out <- new_studies(model, controlled$labels[kept], cells)
  out$min_records <- min_records
  out$withheld <- controlled$withheld
  out$dropped <- controlled$dropped
  class(out) <- c("vq_share", class(out))
  out
}

# Each study's records as shared: their moment rows (NA where not
# measured) after disclosure control, one matrix per study, with what was
# withheld and dropped.
controlled_records <- function(data, model, study, min_records) {
  check_model(model)
  if (!is_single_number(min_records) || min_records < 1 || min_records != round(min_records)) {
    vq_abort("{.arg min_records} must be a positive whole number.", "argument")
  }
  records <- vq_records(data, model, study)
  withheld <- list()
  dropped <- list()
  rows <- lapply(seq_along(records$labels), function(s) {
    cells <- Filter(function(cell) cell$study == s, records$cells)
    full <- do.call(rbind, lapply(cells, function(cell) {
      out <- matrix(NA_real_, cell$count, n_moments(model))
      out[, cell$positions] <- record_rows(records, cell)
      out
    }))
    controlled <- disclosure_control(full, model, min_records, records$labels[s])
    withheld <<- c(withheld, controlled$withheld)
    dropped <<- c(dropped, controlled$dropped)
    controlled$rows
  })
  list(labels = records$labels, rows = rows,
       withheld = do.call(rbind, c(list(empty_disclosure()), withheld)),
       dropped = do.call(rbind, c(list(empty_disclosure()), dropped)))
}

empty_disclosure <- function() {
  data.frame(study = character(), variables = character(), records = character(), reason = character(),
             stringsAsFactors = FALSE)
}

# How many records a withheld or coarsened pattern held, as a share may say
# it: an exact count below k would be the very disclosure the control
# prevents.
records_text <- function(count, k) {
  ifelse(count < k, sprintf("fewer than %d", k), sprintf("%d", count))
}

# One study's record rows (moments, NA where not measured) after disclosure
# control: small patterns merged into a coarser one or withheld, variables
# dropped from patterns whose categories or cross-tabulations hold small
# counts.
disclosure_control <- function(rows, model, k, label) {
  withheld <- list()
  dropped <- list()
  note <- function(variables, records, reason) {
    data.frame(study = label, variables = paste(variables, collapse = ", "), records = records_text(records, k),
               reason = reason, stringsAsFactors = FALSE)
  }
  repeat {
    patterns <- pattern_keys(rows, model)
    counts <- table(patterns)
    small <- names(counts)[counts < k]
    if (length(small)) {
      key <- small[1]
      members <- which(patterns == key)
      variables <- strsplit(key, "\r", fixed = TRUE)[[1]]
      coarser <- names(counts)[counts >= k & vapply(names(counts), function(other) {
        other_variables <- strsplit(other, "\r", fixed = TRUE)[[1]]
        all(other_variables %in% variables) && length(other_variables) < length(variables)
      }, logical(1))]
      if (length(coarser)) {
        target <- coarser[which.max(counts[coarser])]
        keep <- strsplit(target, "\r", fixed = TRUE)[[1]]
        rows[members, !model$moments$variable %in% keep] <- NA
        dropped[[length(dropped) + 1]] <- note(setdiff(variables, keep), length(members),
                                               sprintf("pattern of fewer than %d records merged into a coarser one", k))
      } else {
        rows <- rows[-members, , drop = FALSE]
        withheld[[length(withheld) + 1]] <- note(variables, length(members),
                                                 sprintf("pattern of fewer than %d records", k))
      }
      next
    }
    violation <- small_count_variable(rows, patterns, model, k)
    if (is.null(violation)) break
    members <- which(patterns == violation$pattern)
    rows[members, model$moments$variable == violation$variable] <- NA
    dropped[[length(dropped) + 1]] <- note(violation$variable, length(members),
                                           sprintf("categories or cross-tabulations under %d records", k))
    # Records left with nothing measured are no longer shared.
    empty <- rowSums(!is.na(rows)) == 0
    if (any(empty)) rows <- rows[!empty, , drop = FALSE]
  }
  list(rows = rows, withheld = withheld, dropped = dropped)
}

# The measured variables of each row, as one key per row.
pattern_keys <- function(rows, model) {
  value_positions <- vapply(model$variables, function(v) moment_positions(model, v)[1], integer(1))
  measured <- !is.na(rows[, value_positions, drop = FALSE])
  codes <- row_keys(measured)
  distinct <- unique(codes)
  keys <- vapply(match(distinct, codes), function(i) paste(model$variables[measured[i, ]], collapse = "\r"),
                 character(1))
  keys[match(codes, distinct)]
}

# In the first pattern that has one, the variable in most categories or
# cross-tabulation cells with 1 to k - 1 records; NULL when there is none.
small_count_variable <- function(rows, patterns, model, k) {
  discrete <- model$variables[model$types != "continuous"]
  for (key in unique(patterns)) {
    members <- rows[patterns == key, , drop = FALSE]
    variables <- intersect(discrete, strsplit(key, "\r", fixed = TRUE)[[1]])
    categories <- lapply(stats::setNames(variables, variables), function(v) category_of(members, model, v))
    offences <- stats::setNames(numeric(length(variables)), variables)
    sizes <- vapply(categories, max, numeric(1))
    for (v in variables) offences[v] <- offences[v] + sum(is_small(tabulate(categories[[v]], sizes[[v]]), k))
    pairs <- if (length(variables) >= 2) utils::combn(variables, 2, simplify = FALSE) else list()
    for (pair in pairs) {
      # Cell (i, j) of the cross-tabulation as one code.
      cell <- (categories[[pair[1]]] - 1) * sizes[[pair[2]]] + categories[[pair[2]]]
      cross <- sum(is_small(tabulate(cell, sizes[[pair[1]]] * sizes[[pair[2]]]), k))
      offences[pair] <- offences[pair] + cross
    }
    if (any(offences > 0)) {
      worst <- names(offences)[offences == max(offences)]
      # Of equals, the one with most categories goes first.
      worst <- worst[which.max(model$levels[worst] + (model$types[worst] == "binary") * 2)]
      return(list(pattern = key, variable = worst))
    }
  }
  NULL
}

is_small <- function(counts, k) counts > 0 & counts < k

# Category (1..C; 1 or 2 for a binary variable) of each record from its
# indicators.
category_of <- function(rows, model, v) {
  indicators <- rows[, moment_positions(model, v), drop = FALSE]
  if (model$types[[v]] == "binary") return(indicators[, 1] + 1)
  listed <- indicators %*% seq_len(ncol(indicators))
  ifelse(rowSums(indicators) == 0, ncol(indicators) + 1, listed)
}

#' @export
print.vq_share <- function(x, ...) {
  cat(sprintf("Shared aggregates of %s (at least %s behind every shared count)\n",
              count_of(length(x$labels), "study", "studies"), count_of(x$min_records, "record")))
  shared <- do.call(rbind, lapply(x$cells, function(cell) {
    data.frame(study = x$labels[cell$study], variables = paste(cell_variables(x$model, cell), collapse = ", "),
               records = cell$count, stringsAsFactors = FALSE)
  }))
  cat("Shared (per study and pattern of measured variables: count, means, cross-products):\n")
  print(shared, row.names = FALSE, right = FALSE)
  if (nrow(x$dropped)) {
    cat("\nVariables dropped from patterns:\n")
    print(x$dropped, row.names = FALSE, right = FALSE)
  }
  if (nrow(x$withheld)) {
    cat("\nWithheld:\n")
    print(x$withheld, row.names = FALSE, right = FALSE)
  }
  if (!nrow(x$dropped) && !nrow(x$withheld)) cat("\nNothing was withheld.\n")
  invisible(x)
}
