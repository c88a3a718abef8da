# The files sites send: the first round's share and the second round's
# sums, each sealed with a checksum and the model it was made for, written
# as plain, versioned JSON, and read back through one reader that checks
# what both kinds have in common (read_share_file()).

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
  read <- read_share_file(file, "share", model)
  content <- read$content
  fail <- read$fail
  k <- content$min_records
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
  model <- fit$model
  read <- read_share_file(file, "scores", model)
  content <- read$content
  fail <- read$fail
  version <- content$version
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

# Both kinds of file, read and checked for what they have in common: an
# existing path, complete JSON, the format of its kind (the other kind's
# named with its reader), a version this velquist reads, an intact
# checksum, the model and min_records. Returns the content (checksum
# removed) and the function that refuses the file, naming what is wrong.
read_share_file <- function(file, kind, model) {
  if (!is.character(file) || length(file) != 1 || is.na(file) || !file.exists(file)) {
    vq_abort("{.arg file} must be the path of an existing file.", "argument")
  }
  what <- c(share = "share", scores = "second round")[[kind]]
  content <- tryCatch(
    if (kind == "share") jsonlite::fromJSON(file, simplifyVector = FALSE) else parse_share_json(file, simplify = TRUE),
    error = function(e) {
      vq_abort(c("{.file {file}} is not a {what}: it is not complete JSON.", i = "Was it cut short? Ask for it again."),
               "data")
    })
  fail <- function(problem) {
    vq_abort(c("{.file {file}} is not a usable {what}: {problem}.",
               i = if (kind == "share") "Ask the site for the file as {.fn vq_write_share} wrote it." else
                 "Ask the site for the file as {.fn vq_write_share} wrote it from {.fn vq_share_scores}."),
             "data")
  }
  formats <- c(share = share_format, scores = scores_format)
  if (is.list(content) && identical(content$format, formats[[setdiff(names(formats), kind)]])) {
    if (kind == "share") {
      vq_abort(c("{.file {file}} is a site's second round, not a first-round share.",
                 i = "Read it with {.code vq_read_share_scores(file, fit)} and add it to the fit with {.fn vq_add_scores}."),
               "data")
    }
    vq_abort(c("{.file {file}} is a first-round share, not a site's second round.",
               i = "Read it with {.code vq_read_share(file, model)}; a second round comes from {.fn vq_share_scores}."),
             "data")
  }
  if (!is.list(content) || !identical(content$format, formats[[kind]])) {
    fail(if (kind == "share") "it is not a velquist share file" else "it is not a velquist second-round file")
  }
  if (kind == "share") {
    check_share_version(content$version, fail)
  } else {
    version <- content$version
    if (!is.numeric(version) || length(version) != 1 || !version %in% c(1, scores_version)) {
      fail(sprintf("it is of version %s; this velquist reads versions 1 and %d", format(version), scores_version))
    }
  }
  checksum <- content$checksum
  content$checksum <- NULL
  intact <- if (is_text_checksummed(content)) {
    text_intact(file, checksum)
  } else {
    is.character(checksum) && identical(checksum, share_checksum(content))
  }
  if (!intact) fail("it was changed after it was written (its checksum does not match)")
  check_share_model(content$model, model, fail)
  k <- content$min_records
  if (!is_single_number(k) || k < 1) fail("min_records is missing")
  list(content = content, fail = fail)
}
