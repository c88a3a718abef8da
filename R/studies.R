# Prepared study data, the "vq_studies" class. Whatever its source, the data
# of one study that reports one set of moment positions form a cell: its
# rows' count, total weight, weighted mean and weighted scatter about that
# mean (the sums the objective depends on). A study summary is a cell of one
# row whose weight is the study's n. Records are kept beside the cells, in
# `records` (see vq_records()), for record-level standard errors; a fit
# keeps only the sums.

new_studies <- function(model, labels, cells, records = NULL) {
  out <- list(model = model, labels = labels, cells = cells)
  if (length(records)) out$records <- records
  structure(out, class = "vq_studies")
}

# Cells from rows of moments (NA where a row does not report a position):
# one per study and pattern of reported positions, in order of first
# appearance of the pattern and then of the study.
cells_from_rows <- function(moments, weights, study, source) {
  reported <- !is.na(moments)
  pattern <- row_keys(reported)
  patterns <- unique(pattern)
  cells <- list()
  for (p in patterns) {
    members <- which(pattern == p)
    positions <- which(reported[members[1], ])
    for (s in unique(study[members])) {
      rows <- members[study[members] == s]
      cells[[length(cells) + 1]] <- new_cell(s, source, unname(positions),
                                             unname(moments[rows, positions, drop = FALSE]),
                                             weights[rows])
    }
  }
  cells
}

# One string per row of a logical matrix, equal for equal rows: "0110".
# Column-wise pasting is far faster than apply() over thousands of records.
row_keys <- function(flags) {
  if (!ncol(flags)) return(rep("", nrow(flags)))
  do.call(paste0, lapply(seq_len(ncol(flags)), function(j) as.integer(flags[, j])))
}

# A cell: what one study gives at one pattern of moment positions, kept as
# the count of its rows, their total weight, weighted mean and scatter about
# it; from rows A with weights n, or from those sums (`sums`: count, weight,
# mean, scatter) where only they are known. `...` adds fields of its own
# (which records a record cell holds, a summary's reported variances).
new_cell <- function(study, source, positions, A = NULL, n = NULL, sums = NULL, ...) {
  if (is.null(sums)) {
    weight <- sum(n)
    # One row is its own mean, exactly.
    mean <- if (nrow(A) == 1) A[1, ] else colSums(A * n) / weight
    centred <- sweep(A, 2, mean)
    sums <- list(count = nrow(A), weight = weight, mean = mean, scatter = crossprod(centred, centred * n))
  }
  c(list(study = study, source = source, positions = positions),
    sums[c("count", "weight", "mean", "scatter")], list(...))
}

# A cell's pattern (or that of a vector of positions) as one string: the
# cells of one pattern form a block of the objective.
cell_pattern <- function(x) paste(if (is.list(x)) x$positions else x, collapse = ",")

cell_patterns <- function(cells) vapply(cells, cell_pattern, character(1))

# Whether a cell's records are at hand (a record cell of data from
# vq_records(), not of a fit, which keeps only the sums).
holds_records <- function(cell) !is.null(cell$members)

#' Combine prepared study data
#'
#' Summaries and records, of different studies or of the same study, fit
#' together: each study label gets one study position, so a study that
#' contributes both is one cluster of the cluster-robust standard errors. A
#' study may bring some variables as records and others as summaries, but
#' no variable twice (its people would count twice): that, and combining
#' the same data twice, is refused. Labels are compared trimmed of leading
#' and trailing whitespace, as [vq_summaries()] and [vq_records()] store
#' them.
#'
#' @param ... Objects from [vq_summaries()] or [vq_records()] prepared for the
#'   same model.
#' @return One `"vq_studies"` object.
#' @seealso [vq_fit()] to fit the combined data.
#' @examples
#' model <- attr(vq_example, "model")
#' both <- c(vq_summaries(vq_example, model), vq_records(vq_example_records, model))
#' both
#' @export
c.vq_studies <- function(...) {
  parts <- list(...)
  if (!all(vapply(parts, inherits, logical(1), "vq_studies"))) {
    vq_abort("Only prepared study data from {.fn vq_summaries} or {.fn vq_records} can be combined.",
             "argument")
  }
  model <- parts[[1]]$model
  for (part in parts[-1]) check_same_model(part, model)
  # Data prepared by vq_summaries() and vq_records() carry trimmed labels
  # already; data from elsewhere might not, and "cohort01 " must not pass
  # for a study of its own.
  given <- lapply(parts, `[[`, "labels")
  trimmed <- split(trim_labels(unlist(given)), rep(seq_along(parts), lengths(given)))
  for (i in seq_along(parts)) parts[[i]]$labels <- unname(trimmed[[i]])
  check_no_overlap(parts)
  labels <- unique(unlist(lapply(parts, function(p) p$labels)))
  # Each part's record sets follow those of the parts before it.
  offsets <- cumsum(c(0L, vapply(parts, function(p) length(p$records), integer(1))))
  cells <- unlist(lapply(seq_along(parts), function(i) {
    part <- parts[[i]]
    lapply(part$cells, function(cell) {
      cell$study <- match(part$labels[cell$study], labels)
      if (holds_records(cell)) cell$set <- cell$set + offsets[i]
      cell
    })
  }), recursive = FALSE)
  new_studies(model, labels, cells, unlist(lapply(parts, `[[`, "records"), recursive = FALSE))
}

# A study may bring different variables in different parts (say, some as
# records and others as summaries), but no variable twice: its people would
# count twice.
check_no_overlap <- function(parts) {
  measured <- lapply(parts, function(part) {
    by_study <- reported_variables(part)
    which(by_study, arr.ind = TRUE)
  })
  seen <- character()
  for (i in seq_along(parts)) {
    labels <- parts[[i]]$labels
    variables <- parts[[i]]$model$variables
    keys <- paste(labels[measured[[i]][, 1]], variables[measured[[i]][, 2]], sep = "\r")
    # Within one part, a label given twice (once with whitespace) is twice
    # the same study too.
    twice <- keys[keys %in% seen | duplicated(keys)]
    if (length(twice)) {
      first <- strsplit(twice[1], "\r", fixed = TRUE)[[1]]
      vq_abort(c("Study {.val {first[1]}} gives variable {.val {first[2]}} in more than one of the combined data.",
                 i = "Combine each study's data once; a study may bring different variables as records and as summaries."),
               "data")
    }
    seen <- c(seen, keys)
  }
  invisible(parts)
}

# The data of the other variables, for the model without `variables`:
# each cell keeps the moment positions of the variables that stay
# (renumbered in the smaller model), and a cell left with none goes.
drop_variables <- function(studies, variables) {
  model <- studies$model
  keep <- setdiff(model$variables, variables)
  types <- model$types[keep]
  sub <- vq_model(types, levels = model$levels[keep][types == "ordinal"])
  position <- match(model$moments$name, sub$moments$name)
  cells <- lapply(studies$cells, function(cell) {
    kept <- which(!is.na(position[cell$positions]))
    if (!length(kept)) return(NULL)
    cell$positions <- position[cell$positions[kept]]
    cell$mean <- cell$mean[kept]
    cell$scatter <- cell$scatter[kept, kept, drop = FALSE]
    if (!is.null(cell$variance)) cell$variance <- cell$variance[kept]
    cell
  })
  new_studies(sub, studies$labels, Filter(Negate(is.null), cells))
}

# A fingerprint of prepared data: the MD5 of the model, the labels and every
# cell's sums (not its rows), numbers written to 17 significant digits, so
# that the same data give the same fingerprint in any session, kept rows or
# not.
studies_fingerprint <- function(studies) {
  model <- studies$model
  numbers <- function(x) sprintf("%.17g", as.double(x))
  text <- c(model$variables, unname(model$types), numbers(model$levels), studies$labels,
            unlist(lapply(studies$cells, function(cell) {
              c(cell$source, numbers(c(cell$study, cell$positions, cell$count, cell$weight, cell$mean,
                                       cell$scatter, cell$variance)))
            })))
  text_md5(text)
}

text_md5 <- function(text) {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines(enc2utf8(text), path, useBytes = TRUE)
  unname(tools::md5sum(path))
}

# Study labels trimmed of leading and trailing whitespace (any kind, the
# no-break spaces of spreadsheets too), with a message naming the labels
# that changed: "cohort01 " is cohort01, in every kind of data and when
# combined, so its data cannot count twice as two studies.
trim_labels <- function(labels) {
  trimmed <- trim_space(labels)
  changed <- unique(labels[!is.na(labels) & labels != trimmed])
  if (length(changed)) {
    shown <- exact_text(changed)
    vq_inform(c("Trimmed leading or trailing whitespace from study label{?s} {shown}.",
                i = "A label names the same study with or without it."))
  }
  trimmed
}

trim_space <- function(x) trimws(x, whitespace = "[\\h\\v]")

# Data of one study per label; a sources vector per cell.
cell_sources <- function(x) vapply(x$cells, function(cell) cell$source, character(1))

cell_studies <- function(x) vapply(x$cells, function(cell) cell$study, integer(1))

# The variables a cell measures.
cell_variables <- function(model, cell) unique(model$moments$variable[cell$positions])

# Which variables each study reports (studies x variables), from data of
# the given sources.
reported_variables <- function(x, source = c("record", "summary", "share")) {
  model <- x$model
  out <- matrix(FALSE, length(x$labels), length(model$variables),
                dimnames = list(x$labels, model$variables))
  cells <- x$cells[cell_sources(x) %in% source]
  positions <- lapply(cells, `[[`, "positions")
  study <- rep(vapply(cells, `[[`, integer(1), "study"), lengths(positions))
  variable <- match(model$moments$variable[unlist(positions)], model$variables)
  out[cbind(study, variable)] <- TRUE
  out
}

# Number of rows (records, or one per study summary) of each source.
source_counts <- function(x) {
  sources <- cell_sources(x)
  counts <- vapply(x$cells, function(cell) cell$count, numeric(1))
  studies_of <- function(source) length(unique(cell_studies(x)[sources == source]))
  list(records = sum(counts[sources == "record"]), record_studies = studies_of("record"),
       shared = sum(counts[sources == "share"]), share_studies = studies_of("share"),
       summary_studies = studies_of("summary"))
}

#' @export
print.vq_studies <- function(x, ...) {
  counts <- source_counts(x)
  patterns <- unique(lapply(x$cells, function(cell) cell$positions))
  cat(sprintf("Study data for a model of %s: %s in %s\n",
              count_of(length(x$model$variables), "variable"),
              count_of(length(x$labels), "study", "studies"),
              count_of(length(patterns), "block")))
  if (counts$record_studies) {
    cat(sprintf("  %s from %s\n", count_of(counts$records, "record"),
                count_of(counts$record_studies, "study", "studies")))
  }
  if (counts$share_studies) {
    cat(sprintf("  aggregates of %s shared by %s\n", count_of(counts$shared, "record"),
                count_of(counts$share_studies, "study", "studies")))
  }
  if (counts$summary_studies) {
    cat(sprintf("  summaries of %s\n", count_of(counts$summary_studies, "study", "studies")))
  }
  cat("Studies measuring each variable:\n")
  print(colSums(reported_variables(x)))
  if (counts$record_studies) {
    cat("Records measuring each variable:\n")
    print(records_per_variable(x))
  }
  invisible(x)
}

# The number of records (of record cells) that measure each variable.
records_per_variable <- function(x) {
  model <- x$model
  out <- stats::setNames(numeric(length(model$variables)), model$variables)
  for (cell in x$cells) {
    if (cell$source == "record") {
      variables <- cell_variables(model, cell)
      out[variables] <- out[variables] + cell$count
    }
  }
  out
}

check_studies <- function(studies, arg = "studies") {
  if (!inherits(studies, "vq_studies")) {
    vq_abort(c("{.arg {arg}} must be prepared study data.",
               i = "Prepare summaries with {.fn vq_summaries} and records with {.fn vq_records}."),
             "argument")
  }
  invisible(studies)
}

check_same_model <- function(studies, model) {
  if (!identical(studies$model$parameters, model$parameters) ||
      !identical(studies$model$types, model$types)) {
    vq_abort("Study data prepared for different models cannot be combined.", "model")
  }
  invisible(studies)
}

# The information behind each latent correlation, in pair order: "records"
# when some record measures both variables, "summaries" when only study
# summaries report both, "not observed" when no study measures both.
correlation_basis <- function(studies) {
  together <- function(source) {
    measured <- reported_variables(studies, source) * 1
    crossprod(measured) > 0
  }
  # Shared aggregates carry what records carry.
  basis <- ifelse(together(c("record", "share")), "records",
                  ifelse(together("summary"), "summaries", "not observed"))
  pair_values(basis, studies$model$variables)
}

# Number of studies that measure both variables of each pair, counting the
# studies with data from the given sources.
pair_study_counts <- function(studies, source = c("record", "summary", "share")) {
  reported <- reported_variables(studies, source)
  counts <- pair_values(crossprod(reported * 1), studies$model$variables)
  stats::setNames(as.integer(counts), names(counts))
}

# For each natural parameter (rows of model$natural), the number of studies
# that carry it: for a marginal parameter the studies measuring its
# variable; for a correlation the studies whose records measure both
# variables, or, for one resting on summaries, the studies reporting both.
natural_study_counts <- function(studies) {
  layout <- studies$model$natural
  per_variable <- colSums(reported_variables(studies))
  basis <- correlation_basis(studies)
  pairs <- ifelse(basis == "records", pair_study_counts(studies, c("record", "share")),
                  pair_study_counts(studies, "summary"))
  counts <- unname(per_variable[layout$variable])
  counts[layout$kind == "cor"] <- unname(pairs)
  as.integer(counts)
}

# Whether the data hold records, or shared aggregates whose sites sent
# their second round (record-level sums).
has_records <- function(studies) {
  sources <- cell_sources(studies)
  any(sources == "record") ||
    any(sources == "share" & studies$labels[cell_studies(studies)] %in% studies$second_round)
}

# The latent correlation matrix of a fit with NA for the pairs that no study
# measures: they are not identified.
identified_correlations <- function(fit) {
  R <- vq_natural(fit$model, fit$coefficients)$cor
  basis <- correlation_basis(fit$studies)
  R[pair_matrix(basis == "not observed", nrow(R), FALSE)] <- NA
  R
}

# Pooled moments over the cells that report each position, weighted by n.
# Records do not carry x^2; their cells give it as mean^2 + scatter / weight.
pooled_moments <- function(studies) {
  moments <- studies$model$moments
  total <- weight <- numeric(nrow(moments))
  for (cell in studies$cells) {
    positions <- cell$positions
    total[positions] <- total[positions] + cell$weight * cell$mean
    weight[positions] <- weight[positions] + cell$weight
    value <- which(moments$kind[positions] == "value")
    square <- positions[value] + 1L
    from_value <- !square %in% positions
    value <- value[from_value]
    square <- square[from_value]
    total[square] <- total[square] + cell$weight * cell$mean[value]^2 + diag(cell$scatter)[value]
    weight[square] <- weight[square] + cell$weight
  }
  total / weight
}
