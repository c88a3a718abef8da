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
#' and cluster-robust standard errors; record-level standard errors need the
#' records, so parameters that rest on few studies fall back to model-based
#' ones).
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
  check_model(model)
  if (!is_single_number(min_records) || min_records < 1 || min_records != round(min_records)) {
    vq_abort("{.arg min_records} must be a positive whole number.", "argument")
  }
  records <- vq_records(data, model, study)
  rows <- do.call(rbind, lapply(records$cells, function(cell) {
    full <- matrix(NA_real_, cell$count, n_moments(model))
    full[, cell$positions] <- cell$rows
    full
  }))
  study_of <- unlist(lapply(records$cells, function(cell) rep(cell$study, cell$count)))
  withheld <- list()
  dropped <- list()
  cells <- list()
  for (s in seq_along(records$labels)) {
    controlled <- disclosure_control(rows[study_of == s, , drop = FALSE], model, min_records,
                                     records$labels[s])
    withheld <- c(withheld, controlled$withheld)
    dropped <- c(dropped, controlled$dropped)
    if (nrow(controlled$rows)) {
      cells <- c(cells, cells_from_rows(controlled$rows, rep(1, nrow(controlled$rows)),
                                        rep(s, nrow(controlled$rows)), "share", keep_rows = FALSE))
    }
  }
  if (!length(cells)) vq_abort("Disclosure control leaves nothing to share.", "data")
  kept <- sort(unique(vapply(cells, `[[`, integer(1), "study")))
  cells <- lapply(cells, function(cell) {
    cell$study <- match(cell$study, kept)
    cell
  })
  out <- new_studies(model, records$labels[kept], cells)
  out$min_records <- min_records
  out$withheld <- do.call(rbind, c(list(empty_disclosure()), withheld))
  out$dropped <- do.call(rbind, c(list(empty_disclosure()), dropped))
  class(out) <- c("vq_share", class(out))
  out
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

share_format <- "velquist share"
share_version <- 1L

#' Write and read shared aggregates
#'
#' `vq_write_share()` writes a share from [vq_share()] as a plain-text JSON
#' file that a data steward can read and check before sending it;
#' `vq_read_share()` reads it back, checks everything and returns prepared
#' data to fit, alone or combined with [c()][c.vq_studies()].
#'
#' The file (format "velquist share", version 1) holds: the model (each
#' variable's name, kind and categories); `min_records`; one entry per
#' study and pattern with the study's label, the measured variables, the
#' moments (a continuous variable's value, a category's indicator), the
#' number of records, the moments' means and their cross-products summed
#' over records (for two indicators: the number of records in both
#' categories; for a value and an indicator: the sum of the value over the
#' records in the category); what was withheld and dropped, and why (counts
#' below `min_records` as "fewer than k"); and an MD5 checksum of the rest.
#' The folder of `file` must exist. Numbers are written to 17 significant digits,
#' so a file read back fits exactly as the share it came from.
#'
#' Reading refuses, with a message naming what is wrong: a file that is not
#' a share or of another version (the version is the JSON number 1), a truncated or edited file (the checksum),
#' a model that differs from `model`, and entries whose shapes, counts,
#' means or cross-products do not fit together (a non-symmetric
#' cross-product, an indicator whose cross-product with itself is not its
#' count, counts below `min_records`).
#'
#' @param share A share from [vq_share()].
#' @param file Path of the file.
#' @param model The model the consortium fits; the file's must be the same.
#' @return `vq_write_share()`: `file`, invisibly. `vq_read_share()`: an
#'   object of class `"vq_share"` (also `"vq_studies"`).
#' @seealso [vq_share()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' share <- vq_share(vq_example_records[vq_example_records$study == "cohort01", ], model)
#' file <- tempfile(fileext = ".json")
#' vq_write_share(share, file)
#' back <- vq_read_share(file, model)
#' back
#' @export
vq_write_share <- function(share, file) {
  if (!inherits(share, "vq_share")) vq_abort("{.arg share} must come from {.fn vq_share}.", "argument")
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    vq_abort("{.arg file} must be the path of a file.", "argument")
  }
  folder <- dirname(file)
  if (!dir.exists(folder)) {
    vq_abort(c("Cannot write {.path {file}}: its folder {.path {folder}} does not exist.",
               i = "Create the folder first ({.code dir.create()}), or give another path."), "argument")
  }
  model <- share$model
  content <- list(
    format = share_format,
    version = share_version,
    model = lapply(model$variables, function(v) {
      c(list(name = v, kind = model$types[[v]]), if (model$types[[v]] == "ordinal") list(categories = model$levels[[v]]))
    }),
    min_records = share$min_records,
    cells = lapply(share$cells, function(cell) {
      cross <- cell$scatter + cell$weight * tcrossprod(cell$mean)
      list(study = share$labels[cell$study], variables = cell_variables(model, cell),
           moments = model$moments$name[cell$positions], records = cell$count,
           means = exact_numbers(cell$mean),
           cross_products = unname(lapply(seq_len(nrow(cross)), function(i) exact_numbers(cross[i, ]))))
    }),
    withheld = table_rows(share$withheld),
    dropped = table_rows(share$dropped)
  )
  text <- sealed_share_json(content)
  # Whatever stops the writing (permissions, a full disk) names the file.
  cannot <- function(condition) {
    reason <- conditionMessage(condition)
    vq_abort(c("Cannot write {.path {file}}.", x = "{reason}"), "argument")
  }
  tryCatch(writeLines(text, file, useBytes = TRUE), error = cannot, warning = cannot)
  invisible(file)
}

# The file's text with its checksum, which covers the content as a reader
# will parse it.
sealed_share_json <- function(content) {
  content$checksum <- share_checksum(jsonlite::fromJSON(share_json(content), simplifyVector = FALSE))
  share_json(content)
}

# A numeric vector as a JSON array of 17 significant digits, which reads
# back as the same doubles (jsonlite's own formatting keeps 15).
exact_numbers <- function(x) {
  structure(paste0("[", paste(sprintf("%.17g", x), collapse = ","), "]"), class = "json")
}

table_rows <- function(table) {
  lapply(seq_len(nrow(table)), function(i) as.list(table[i, , drop = FALSE]))
}

share_json <- function(content) {
  jsonlite::toJSON(content, auto_unbox = TRUE, digits = NA, pretty = TRUE, dataframe = "rows",
                   null = "null", na = "null", json_verbatim = TRUE)
}

# MD5 of every value of the parsed content in order, numbers to 17
# significant digits. Values are formatted one by one: unlist() would turn
# the numbers into text of 15 digits first.
share_checksum <- function(content) {
  values <- rapply(content, function(x) {
    if (is.numeric(x)) sprintf("%.17g", as.double(x)) else as.character(x)
  }, how = "unlist")
  text_md5(unname(values))
}

#' @rdname vq_write_share
#' @export
vq_read_share <- function(file, model) {
  check_model(model)
  if (!is.character(file) || length(file) != 1 || is.na(file) || !file.exists(file)) {
    vq_abort("{.arg file} must be the path of an existing file.", "argument")
  }
  content <- tryCatch(jsonlite::fromJSON(file, simplifyVector = FALSE), error = function(e) {
    vq_abort(c("{.file {file}} is not a share: it is not complete JSON.", i = "Was it cut short? Ask for it again."),
             "data")
  })
  fail <- function(what) {
    vq_abort(c("{.file {file}} is not a usable share: {what}.",
               i = "Ask the site for the file as {.fn vq_write_share} wrote it."), "data")
  }
  if (!is.list(content) || !identical(content$format, share_format)) fail("it is not a velquist share file")
  check_share_version(content$version, fail)
  checksum <- content$checksum
  content$checksum <- NULL
  if (!is.character(checksum) || !identical(checksum, share_checksum(content))) {
    fail("it was changed after it was written (its checksum does not match)")
  }
  check_share_model(content$model, model, fail)
  k <- content$min_records
  if (!is_single_number(k) || k < 1) fail("min_records is missing")
  labels <- unique(trim_labels(vapply(content$cells, function(cell) as.character(cell$study)[1], character(1))))
  cells <- lapply(seq_along(content$cells), function(i) read_share_cell(content$cells[[i]], i, model, k, labels, fail))
  out <- new_studies(model, labels, cells)
  out$min_records <- k
  out$withheld <- disclosure_table(content$withheld)
  out$dropped <- disclosure_table(content$dropped)
  class(out) <- c("vq_share", class(out))
  out
}

# The version as a JSON number; "1" (text) or 2 say what they are.
check_share_version <- function(version, fail) {
  if (is.numeric(version) && length(version) == 1 && identical(as.double(version), as.double(share_version))) {
    return(invisible(version))
  }
  found <- if (is.null(version)) {
    "it gives no version"
  } else if (is.character(version) && length(version) == 1) {
    sprintf("its version is the text \"%s\"", version)
  } else if (is.numeric(version) && length(version) == 1) {
    sprintf("it is of version %s", format(version, digits = 15))
  } else {
    "its version is not a number"
  }
  fail(sprintf("%s; this velquist reads version %d, written as a number", found, share_version))
}

check_share_model <- function(variables, model, fail) {
  described <- tryCatch(vapply(variables, function(v) {
    paste(v$name, v$kind, if (is.null(v$categories)) "" else v$categories, sep = "/")
  }, character(1)), error = function(e) fail("its model is malformed"))
  expected <- paste(model$variables, unname(model$types), ifelse(model$types == "ordinal", model$levels, ""),
                    sep = "/")
  if (!identical(unname(described), expected)) fail("it was written for another model")
}

# One entry of the file as a cell, with every check of its shape and sums.
read_share_cell <- function(entry, i, model, k, labels, fail) {
  where <- sprintf("entry %d", i)
  study <- entry$study
  if (!is.character(study) || length(study) != 1 || !nzchar(study)) fail(sprintf("%s has no study label", where))
  variables <- unlist(entry$variables)
  if (!is.character(variables) || !length(variables) || !all(variables %in% model$variables) ||
      anyDuplicated(variables)) {
    fail(sprintf("%s (study '%s') names variables that are not the model's", where, study))
  }
  layout <- model$moments
  positions <- layout$position[layout$variable %in% variables & layout$kind != "square"]
  if (!identical(unlist(entry$moments), layout$name[positions])) {
    fail(sprintf("%s (study '%s') lists other moments than its variables have", where, study))
  }
  count <- entry$records
  if (!is_single_number(count) || count != round(count) || count < k) {
    fail(sprintf("%s (study '%s') has a count below min_records or not a whole number", where, study))
  }
  p <- length(positions)
  mean <- suppressWarnings(as.numeric(unlist(entry$means)))
  cross <- tryCatch(do.call(rbind, lapply(entry$cross_products, function(r) as.numeric(unlist(r)))),
                    error = function(e) NULL)
  if (length(mean) != p || any(!is.finite(mean)) || is.null(cross) || !identical(dim(cross), c(p, p)) ||
      any(!is.finite(cross))) {
    fail(sprintf("%s (study '%s') has means or cross-products of the wrong size", where, study))
  }
  scale <- max(abs(cross), 1)
  if (any(abs(cross - t(cross)) > 1e-10 * scale)) fail(sprintf("%s (study '%s') has a non-symmetric cross-product", where, study))
  indicator <- layout$kind[positions] == "category"
  if (any(mean[indicator] < 0 | mean[indicator] > 1) ||
      any(abs(diag(cross)[indicator] - count * mean[indicator]) > 1e-8 * max(count, 1))) {
    fail(sprintf("%s (study '%s') has category counts that do not match its count", where, study))
  }
  scatter <- cross - count * tcrossprod(mean)
  if (min(eigen(scatter, symmetric = TRUE, only.values = TRUE)$values) < -1e-8 * scale) {
    fail(sprintf("%s (study '%s') has cross-products that no records can have", where, study))
  }
  list(study = match(trim_space(study), labels), source = "share", positions = positions, count = count, weight = count,
       mean = mean, scatter = (scatter + t(scatter)) / 2, rows = NULL)
}

disclosure_table <- function(entries) {
  if (!length(entries)) return(empty_disclosure())
  do.call(rbind, lapply(entries, function(e) {
    data.frame(study = trim_space(as.character(e$study)), variables = as.character(e$variables),
               records = as.character(e$records), reason = as.character(e$reason), stringsAsFactors = FALSE)
  }))
}
