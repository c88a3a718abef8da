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

share_format <- "velquist share"
share_version <- 1L

#' Write and read shared aggregates
#'
#' `vq_write_share()` writes a share from [vq_share()] as a plain-text JSON
#' file that a data steward can read and check before sending it;
#' `vq_read_share()` reads it back, checks everything and returns prepared
#' data to fit, alone or combined with [c()][c.vq_studies()].
#' `vq_write_share()` also writes a site's second round from
#' [vq_share_scores()] (format "velquist share scores", version 2: the
#' model, the fit's parameter names, estimate and fitting units to 17
#' significant digits, and per study its patterns, counts of records and
#' sums: the coordinates its records move, by position in the list of
#' coordinates, and the upper triangle of their block, column by column, to
#' 12 significant digits; the sums of the other coordinates are zero. Its
#' checksum is the MD5 of the file's text, line endings aside, so that any
#' edit is refused); read it with [vq_read_share_scores()], which also reads
#' version 1 (all P rows of each study's sums, the checksum of the values).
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
#' @param share A share from [vq_share()], or a second round from
#'   [vq_share_scores()].
#' @param file Path of the file.
#' @param model The model the consortium fits; the file's must be the same.
#' @return `vq_write_share()`: `file`, invisibly. `vq_read_share()`: an
#'   object of class `"vq_share"` (also `"vq_studies"`).
#' @seealso [vq_share()], [vq_read_share_scores()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' share <- vq_share(vq_example_records[vq_example_records$study == "cohort01", ], model)
#' file <- tempfile(fileext = ".json")
#' vq_write_share(share, file)
#' back <- vq_read_share(file, model)
#' back
#' @export
vq_write_share <- function(share, file) {
  if (!inherits(share, "vq_share") && !inherits(share, "vq_share_scores")) {
    vq_abort("{.arg share} must come from {.fn vq_share} or {.fn vq_share_scores}.", "argument")
  }
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    vq_abort("{.arg file} must be the path of a file.", "argument")
  }
  folder <- dirname(file)
  if (!dir.exists(folder)) {
    vq_abort(c("Cannot write {.path {file}}: its folder {.path {folder}} does not exist.",
               i = "Create the folder first ({.code dir.create()}), or give another path."), "argument")
  }
  if (inherits(share, "vq_share_scores")) return(write_sealed(scores_content(share), file))
  model <- share$model
  content <- list(
    format = share_format,
    version = share_version,
    model = model_description(model),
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
  write_sealed(content, file)
}

# Writes the content with its checksum; whatever stops the writing
# (permissions, a full disk) names the file.
write_sealed <- function(content, file) {
  text <- sealed_share_json(content)
  cannot <- function(condition) {
    reason <- conditionMessage(condition)
    vq_abort(c("Cannot write {.path {file}}.", x = "{reason}"), "argument")
  }
  tryCatch(writeLines(text, file, useBytes = TRUE), error = cannot, warning = cannot)
  invisible(file)
}

# Each variable's name, kind and categories, as the files give the model.
model_description <- function(model) {
  lapply(model$variables, function(v) {
    c(list(name = v, kind = model$types[[v]]), if (model$types[[v]] == "ordinal") list(categories = model$levels[[v]]))
  })
}

# The file's text with its checksum. A first-round share's (and an earlier
# second round's) checksum covers the content as a reader will parse it; a
# second round of version 2, with hundreds of thousands of sums, ends with
# the MD5 of the bytes before its checksum member: any change, even one
# that keeps the values, breaks it.
sealed_share_json <- function(content) {
  if (!is_text_checksummed(content)) {
    content$checksum <- share_checksum(parse_share_json(share_json(content)))
    return(share_json(content))
  }
  content$checksum <- NULL
  text <- share_json(content)
  # The text ends with the content's closing brace on a line of its own.
  head <- substring(text, 1, nchar(text) - 2)
  paste0(head, sprintf(",\n  \"checksum\": \"%s\"\n}", bytes_md5(charToRaw(enc2utf8(head)))))
}

is_text_checksummed <- function(content) {
  identical(content$format, scores_format) && is.numeric(content$version) && length(content$version) == 1 &&
    content$version >= 2
}

bytes_md5 <- function(bytes) {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(bytes, path)
  unname(tools::md5sum(path))
}

# Whether a file of version 2 ends with its checksum member, and that is
# `checksum` and the MD5 of the bytes before it, line endings as "\n" (a
# transfer that changes them changes nothing else). Read as bytes: far
# faster than as text for a file of millions of characters.
text_intact <- function(file, checksum) {
  if (!is.character(checksum) || length(checksum) != 1) return(FALSE)
  bytes <- readBin(file, "raw", file.size(file))
  if (length(grepRaw(as.raw(13L), bytes, fixed = TRUE))) {
    bytes <- charToRaw(gsub("\r\n", "\n", rawToChar(bytes), fixed = TRUE))
  }
  n <- length(bytes)
  start <- max(1L, n - 200L)
  tail <- rawToChar(bytes[start:n])
  member <- regexpr(",\n  \"checksum\": \"[0-9a-f]{32}\"\n}[[:space:]]*$", tail, useBytes = TRUE)
  if (member < 0) return(FALSE)
  if (!identical(substring(regmatches(tail, member), 18, 49), checksum)) return(FALSE)
  length(bytes) <- start - 1L + member - 1L
  identical(bytes_md5(bytes), checksum)
}

parse_share_json <- function(text, simplify = FALSE) {
  if (!simplify) return(jsonlite::fromJSON(text, simplifyVector = FALSE))
  jsonlite::fromJSON(text, simplifyVector = TRUE, simplifyDataFrame = FALSE, simplifyMatrix = FALSE)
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
  if (is.list(content) && identical(content$format, scores_format)) {
    vq_abort(c("{.file {file}} is a site's second round, not a first-round share.",
               i = "Read it with {.code vq_read_share_scores(file, fit)} and add it to the fit with {.fn vq_add_scores}."),
             "data")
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
  if (smallest_eigenvalue(scatter) < -1e-8 * scale) {
    fail(sprintf("%s (study '%s') has cross-products that no records can have", where, study))
  }
  new_cell(match(trim_space(study), labels), "share", positions,
           sums = list(count = count, weight = count, mean = mean, scatter = (scatter + t(scatter)) / 2))
}

disclosure_table <- function(entries) {
  if (!length(entries)) return(empty_disclosure())
  do.call(rbind, lapply(entries, function(e) {
    data.frame(study = trim_space(as.character(e$study)), variables = as.character(e$variables),
               records = as.character(e$records), reason = as.character(e$reason), stringsAsFactors = FALSE)
  }))
}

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

# Whether a symmetric matrix has no eigenvalue below -tolerance: then, and
# only then up to rounding, it plus tolerance times the identity has a
# Cholesky factor (far cheaper than its eigenvalues).
near_semidefinite <- function(x, tolerance) {
  !inherits(try(chol(x + diag(tolerance, nrow(x))), silent = TRUE), "try-error")
}

# A study's sums as a file of version 2 gives them (the coordinates they
# move and the upper triangle of their block) or of version 1 (P rows):
# those coordinates and the block; NULL when their sizes do not fit.
block_sums <- function(entry, P, numbers) {
  coordinates <- numbers(entry$coordinates)
  values <- numbers(entry$sums)
  m <- length(coordinates)
  if (!m || anyNA(coordinates) || any(coordinates != round(coordinates)) || any(coordinates < 1 | coordinates > P) ||
      is.unsorted(coordinates, strictly = TRUE) || length(values) != m * (m + 1) / 2) {
    return(NULL)
  }
  list(coordinates = as.integer(coordinates), block = from_upper_triangle(values, m))
}

full_sums <- function(entry, P, numbers) {
  sums <- tryCatch(do.call(rbind, lapply(entry$sums, numbers)), error = function(e) NULL)
  if (is.null(sums) || !identical(dim(sums), c(P, P))) return(NULL)
  list(coordinates = seq_len(P), block = sums)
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
  fit[names(errors)] <- errors
  fit$studies <- studies
  fit$second_round <- second
  fit
}

scores_format <- "velquist share scores"

# Version 2 gives each study's sums over the coordinates its records move
# alone (the others are zero throughout), as the upper triangle of that
# block; version 1 gave all P rows. Both are read.
scores_version <- 2L

# Significant digits of the sums in the file: standard errors from the
# sums read back agree with those from the sums themselves to about 1e-12,
# far beyond the digits anyone reads, and every digit more lengthens the
# file and its reading. The estimate and fitting units keep 17, which read
# back as the same doubles.
sums_digits <- 12

# The file's content of a second round: the fit it belongs to (model,
# parameter names and estimate, fitting units) and each study's patterns,
# counts and sums (the coordinates they move, by position in
# `coordinates`, and the upper triangle of their block).
scores_content <- function(scores) {
  model <- scores$model
  moments <- model$moments$name
  list(
    format = scores_format,
    version = scores_version,
    model = model_description(model),
    min_records = scores$min_records,
    parameters = model$parameters$name,
    estimate = exact_numbers(scores$estimate),
    scaling = list(variables = I(scores$scaling$variables), location = exact_numbers(scores$scaling$location),
                   scale = exact_numbers(scores$scaling$scale)),
    coordinates = phi_names(model),
    studies = lapply(scores$labels, function(label) {
      patterns <- scores$patterns[[label]]
      meat <- scores$meat[[label]]
      list(study = label,
           patterns = lapply(seq_len(nrow(patterns)), function(i) {
             list(moments = I(moments[as.integer(strsplit(patterns$positions[i], ",")[[1]])]),
                  records = patterns$records[i])
           }),
           coordinates = I(unname(which(diag(meat) > 0))),
           sums = jsonlite::toJSON(upper_triangle(meat[diag(meat) > 0, diag(meat) > 0, drop = FALSE]),
                                   digits = I(sums_digits)))
    })
  )
}

# The upper triangle of a square matrix, column by column (x[1, 1],
# x[1, 2], x[2, 2], x[1, 3], ...), and the symmetric matrix of m rows back
# from it.
upper_triangle <- function(x) x[upper.tri(x, diag = TRUE)]

from_upper_triangle <- function(values, m) {
  upper <- matrix(0, m, m)
  upper[upper.tri(upper, diag = TRUE)] <- values
  upper + t(upper) - diag(diag(upper), m)
}

#' Read a site's second round
#'
#' Reads a file that [vq_write_share()] wrote from [vq_share_scores()] and
#' checks it against the fit it belongs to: the file's checksum, its model,
#' its estimate and fitting units (those of `fit`, up to what the
#' optimiser can tell apart: within `step_tol` standard errors, see
#' [vq_control()], so that a refit of the same shares combined in another
#' order takes the same second round), its studies (shared cohorts of the
#' fit, matched by label, with the patterns and counts of records they
#' shared in the first round) and the sums
#' themselves (symmetric, finite, positive semi-definite). Add what it
#' returns to the fit with [vq_add_scores()].
#'
#' @param file Path of the file.
#' @param fit The consortium's fit that the sites computed the second round
#'   for.
#' @return An object of class `"vq_share_scores"`.
#' @seealso [vq_share_scores()], [vq_add_scores()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' share <- vq_share(vq_example_records, model)
#' fit <- vq_fit(share)
#' file <- tempfile(fileext = ".json")
#' vq_write_share(vq_share_scores(vq_example_records, model, fit), file)
#' second <- vq_read_share_scores(file, fit)
#' second
#' fit <- vq_add_scores(fit, second)
#' @export
vq_read_share_scores <- function(file, fit) {
  check_share_fit(fit)
  if (!is.character(file) || length(file) != 1 || is.na(file) || !file.exists(file)) {
    vq_abort("{.arg file} must be the path of an existing file.", "argument")
  }
  content <- tryCatch(parse_share_json(file, simplify = TRUE), error = function(e) {
    vq_abort(c("{.file {file}} is not a second round: it is not complete JSON.",
               i = "Was it cut short? Ask for it again."), "data")
  })
  fail <- function(what) {
    vq_abort(c("{.file {file}} is not a usable second round: {what}.",
               i = "Ask the site for the file as {.fn vq_write_share} wrote it from {.fn vq_share_scores}."),
             "data")
  }
  if (is.list(content) && identical(content$format, share_format)) {
    vq_abort(c("{.file {file}} is a first-round share, not a site's second round.",
               i = "Read it with {.code vq_read_share(file, model)}; a second round comes from {.fn vq_share_scores}."),
             "data")
  }
  if (!is.list(content) || !identical(content$format, scores_format)) fail("it is not a velquist second-round file")
  version <- content$version
  if (!is.numeric(version) || length(version) != 1 || !version %in% c(1, scores_version)) {
    fail(sprintf("it is of version %s; this velquist reads versions 1 and %d", format(version), scores_version))
  }
  checksum <- content$checksum
  content$checksum <- NULL
  intact <- if (is_text_checksummed(content)) {
    text_intact(file, checksum)
  } else {
    is.character(checksum) && identical(checksum, share_checksum(content))
  }
  if (!intact) fail("it was changed after it was written (its checksum does not match)")
  model <- fit$model
  check_share_model(content$model, model, fail)
  numbers <- function(x) suppressWarnings(as.numeric(unlist(x)))
  P <- n_parameters(model)
  if (!identical(unlist(content$parameters), model$parameters$name) ||
      !identical(unlist(content$coordinates), phi_names(model))) {
    fail("its parameters are not the fit's")
  }
  estimate <- numbers(content$estimate)
  if (length(estimate) != P || any(!is.finite(estimate))) fail("its estimate is malformed")
  variables <- as.character(unlist(content$scaling$variables))
  scaling <- list(variables = variables, location = stats::setNames(numbers(content$scaling$location), variables),
                  scale = stats::setNames(numbers(content$scaling$scale), variables))
  k <- content$min_records
  if (!is_single_number(k) || k < 1) fail("min_records is missing")
  labels <- vapply(content$studies, function(entry) {
    if (!is.character(entry$study) || length(entry$study) != 1) fail("a study has no label")
    entry$study
  }, character(1))
  if (anyDuplicated(labels)) fail(sprintf("study '%s' appears twice", labels[duplicated(labels)][1]))
  patterns <- lapply(content$studies, function(entry) {
    positions <- vapply(entry$patterns, function(p) {
      at <- match(unlist(p$moments), model$moments$name)
      if (anyNA(at) || is.unsorted(at, strictly = TRUE)) fail(sprintf("study '%s' lists unknown moments", entry$study))
      paste(at, collapse = ",")
    }, character(1))
    records <- vapply(entry$patterns, function(p) {
      if (!is_single_number(p$records) || p$records < k || p$records != round(p$records)) {
        fail(sprintf("study '%s' has a count below min_records or not a whole number", entry$study))
      }
      as.integer(p$records)
    }, integer(1))
    pattern_table(positions, records)
  })
  meat <- lapply(content$studies, function(entry) {
    sums <- if (version == 1) full_sums(entry, P, numbers) else block_sums(entry, P, numbers)
    if (is.null(sums) || any(!is.finite(sums$block))) fail(sprintf("study '%s' has sums of the wrong size", entry$study))
    block <- sums$block
    scale <- max(abs(block), 1)
    if (any(abs(block - t(block)) > 1e-10 * scale) || !near_semidefinite(block, 1e-8 * scale)) {
      fail(sprintf("study '%s' has sums that no records can have (not symmetric or not positive semi-definite)",
                   entry$study))
    }
    out <- matrix(0, P, P, dimnames = list(phi_names(model), phi_names(model)))
    out[sums$coordinates, sums$coordinates] <- (block + t(block)) / 2
    out
  })
  scores <- structure(list(model = model, labels = labels, meat = stats::setNames(meat, labels),
                           patterns = stats::setNames(patterns, labels),
                           estimate = stats::setNames(estimate, model$parameters$name),
                           scaling = scaling, min_records = k),
                      class = "vq_share_scores")
  check_scores_fit(scores, fit, "data")
  scores
}
