# The gradient and the scores of the objective, from the blocks' geometry
# at a point (blocks.R): of the whole objective, of each cell and study,
# and of each record for the record-level standard errors, which one
# iterator reads chunk by chunk.

# Gradient of the objective (1/K times the sum over studies) in phi, from
# the blocks' merged sums.
objective_gradient <- function(problem, geometry) {
  n_marginal <- sum(marginal_parameters(problem$model))
  out <- matrix(0, n_parameters(problem$model), 1)
  for (b in seq_along(problem$blocks)) {
    out <- place(sums_score(geometry$blocks[[b]], problem$blocks[[b]]), geometry$blocks[[b]], n_marginal, out)
  }
  stats::setNames(c(out), phi_names(problem$model)) / problem$study_count
}

# Derivatives in phi of each cell's objective value 0.5 (rows log det S +
# sum of n (a - mu)' W (a - mu)): P x (number of cells).
cell_scores <- function(problem, geometry) {
  n_marginal <- sum(marginal_parameters(problem$model))
  out <- matrix(0, n_parameters(problem$model), length(problem$cells),
                dimnames = list(phi_names(problem$model), NULL))
  for (b in seq_along(problem$blocks)) {
    members <- problem$blocks[[b]]$cells
    out[, members] <- place(sums_score(geometry$blocks[[b]], problem$cells[members]), geometry$blocks[[b]],
                            n_marginal, out[, members, drop = FALSE])
  }
  out
}

# The score over a block's coordinates of sums of rows (one set of sums, as
# a block's merged ones, or a list of cells: a column each): 0.5 <dS, rows
# W - W C W> - dmean' W weight (mean - mu), with C the scatter about the
# implied mean.
sums_score <- function(g, sums) {
  if (!is.null(sums$mean)) sums <- list(sums)
  Q <- vapply(sums, function(s) c(score_matrix(g, s)), numeric(length(g$W)))
  products <- coordinate_products(g, matrix(Q, length(g$W)))
  shift <- matrix(vapply(sums, function(s) s$weight * (s$mean - g$mean), numeric(length(g$mean))), length(g$mean))
  list(marginal = 0.5 * products$marginal - crossprod(g$dmean, g$W %*% shift), pairs = 0.5 * products$pairs)
}

# rows W - W C W, with C the scatter about the implied mean.
score_matrix <- function(g, sums) {
  offset <- sums$mean - g$mean
  C <- sums$scatter + sums$weight * tcrossprod(offset)
  WCW <- g$W %*% C %*% g$W
  sums$count * g$W - (WCW + t(WCW)) / 2
}

# What the standard errors, the heterogeneity tests and the influence of
# the studies need at one point, made once: each study's score (the
# gradient of its part of the objective, P x K, in phi), the expected
# information split by study (the geometry's parts, made if missing or
# stale), and its total.
study_pieces <- function(problem, geometry) {
  if (is.null(geometry$parts) || isTRUE(geometry$stale)) geometry <- with_information(problem, geometry)
  P <- n_parameters(problem$model)
  K <- problem$study_count
  scores <- cell_scores(problem, geometry)
  by_study <- matrix(0, P, K, dimnames = list(rownames(scores), seq_len(K)))
  summed <- rowsum(t(scores), cell_studies(problem$internal), reorder = TRUE)
  by_study[, as.integer(rownames(summed))] <- t(summed)
  list(scores = by_study, parts = geometry$parts, information = expected_information(problem, geometry$parts),
       geometry = geometry)
}

# Scores of single records (weight 1): 0.5 <dS, W> - 0.5 y' dS y - dmean' y
# with y = W (a - mu), for every record at once; over the coordinates that
# move the block (`index`: marginal, then pairs), one column per record.
record_score_block <- function(g, rows, n_marginal) {
  W <- g$W
  p <- nrow(W)
  Y <- sweep(rows, 2, g$mean) %*% W
  N <- nrow(Y)
  constant <- coordinate_products(g, c(W))
  # y' dS_k y = 2 y' Y_k y_U - y_U' Y_k[U, ] y_U, with Y_k = dS_k[, U].
  marginal <- matrix(0, N, length(g$marginal))
  for (i in seq_along(g$groups)) {
    group <- g$groups[[i]]
    U <- group$U
    Y_U <- Y[, U, drop = FALSE]
    for (j in seq_along(group$columns)) {
      k <- group$columns[j]
      D <- matrix(g$dband[[i]][, j], p)
      marginal[, k] <- 2 * rowSums((Y %*% D) * Y_U) - rowSums((Y_U %*% D[U, , drop = FALSE]) * Y_U)
    }
  }
  marginal <- 0.5 * (matrix(constant$marginal, N, length(g$marginal), byrow = TRUE) - marginal) -
    Y %*% g$dmean
  if (!length(g$entry_pair)) return(list(index = g$marginal, values = t(marginal)))
  quadratic <- rowsum(t(Y[, g$entries[, 1], drop = FALSE] * Y[, g$entries[, 2], drop = FALSE]) *
                        (2 * g$entry_beta), g$entry_pair, reorder = FALSE)
  list(index = block_index(g, n_marginal),
       values = rbind(t(marginal), 0.5 * (c(constant$pairs) - quadratic)))
}

# Every record's score (weight 1) at the geometry's point, a chunk of
# records at a time, block by block: visit(cells, scores) with the scores
# over the coordinates that move the block (record_score_block()) and, for
# each record (column), the index of its cell in the problem. The one pass
# over the records that the record-level meat and the studies' score
# variances read.
each_record_chunk <- function(problem, geometry, visit, chunk = record_chunk) {
  n_marginal <- sum(marginal_parameters(problem$model))
  studies <- problem$internal
  for (b in seq_along(problem$blocks)) {
    cells <- problem$blocks[[b]]$cells
    cells <- cells[vapply(problem$cells[cells], holds_records, logical(1))]
    if (!length(cells)) next
    # Records of one block that sit in one data frame are read together.
    sets <- vapply(problem$cells[cells], `[[`, numeric(1), "set")
    for (group in split(cells, factor(sets, levels = unique(sets)))) {
      first <- problem$cells[[group[1]]]
      members <- unlist(lapply(problem$cells[group], `[[`, "members"))
      owner <- rep(group, vapply(problem$cells[group], function(cell) length(cell$members), integer(1)))
      for (r in row_chunks(length(members), chunk)) {
        visit(owner[r], record_score_block(geometry$blocks[[b]], record_rows(studies, first, members[r]), n_marginal))
      }
    }
  }
  invisible(NULL)
}

# What a fit needs of its records' scores, from one pass: per block of
# record cells, the sum of the records' score outer products (`raw`, over
# the block's coordinates `index`), and its cells (`cells`) with their
# score totals (columns of `totals`) and counts. NULL without records at
# hand.
record_score_sums <- function(problem, geometry, chunk = record_chunk) {
  block_of <- cell_block_index(problem$blocks, length(problem$cells))
  blocks <- list()
  each_record_chunk(problem, geometry, function(owner, scores) {
    key <- as.character(block_of[owner[1]])
    block <- blocks[[key]]
    if (is.null(block)) block <- list(index = scores$index, raw = 0, totals = NULL)
    block$raw <- block$raw + tcrossprod(scores$values)
    block$totals <- cbind(block$totals, t(rowsum(t(scores$values), owner, reorder = FALSE)))
    blocks[[key]] <<- block
  }, chunk)
  if (!length(blocks)) return(NULL)
  lapply(blocks, function(block) {
    # A cell split across chunks has a column per chunk: summed.
    block$totals <- t(rowsum(t(block$totals), as.integer(colnames(block$totals)), reorder = FALSE))
    block$cells <- as.integer(colnames(block$totals))
    block$counts <- vapply(problem$cells[block$cells], `[[`, numeric(1), "count")
    block
  })
}

# The record-level sandwich's meat: the sum of the outer products of its
# units' scores (P x P, in phi), without a column per record:
# * record cells with their records: their sums (record_score_sums());
# * a summary's cell: the cell, one unit;
# * record cells of a fit (which keeps no record) and cells of shared
#   aggregates: the sums in problem$known (`records`: the fit's own, at
#   its estimate; `shares`: the sites' second round, by study label).
# Returns the meat, the number of units, the labels and numbers of studies
# whose units are not covered (a second round still to come) with the
# coordinates their cells move (`waiting`, P flags), and the record cells'
# part (what a fit keeps).
unit_meat <- function(problem, geometry, sums = record_score_sums(problem, geometry)) {
  model <- problem$model
  known <- problem$known
  studies <- problem$internal
  n_marginal <- sum(marginal_parameters(model))
  P <- n_parameters(model)
  records <- others <- matrix(0, P, P)
  record_units <- other_units <- waiting_units <- 0
  missing <- character()
  missing_studies <- integer()
  waiting <- logical(P)
  for (block in sums) {
    index <- block$index
    records[index, index] <- records[index, index] + block$raw
    record_units <- record_units + sum(block$counts)
  }
  block_of <- cell_block_index(problem$blocks, length(problem$cells))
  for (i in seq_along(problem$cells)) {
    cell <- problem$cells[[i]]
    label <- studies$labels[cell$study]
    if (cell$source == "summary") {
      g <- geometry$blocks[[block_of[i]]]
      score <- place(sums_score(g, cell), g, n_marginal, matrix(0, P, 1))
      others <- others + tcrossprod(score)
      other_units <- other_units + 1
    } else if (!holds_records(cell) &&
               (cell$source == "record" && is.null(known$records) ||
                cell$source != "record" && !label %in% known$shares$labels)) {
      missing <- c(missing, label)
      missing_studies <- c(missing_studies, cell$study)
      waiting[block_index(geometry$blocks[[block_of[i]]], n_marginal)] <- TRUE
      waiting_units <- waiting_units + cell$count
    }
  }
  if (!is.null(known$records)) {
    records <- known$records$meat
    record_units <- known$records$units
  }
  if (!is.null(known$shares)) {
    others <- others + known$shares$meat
    other_units <- other_units + known$shares$units
  }
  dimnames(records) <- list(phi_names(model), phi_names(model))
  meat <- records + others
  # Record-level standard errors need units that are records (or the
  # sites' sums for them): not for summaries alone. A study still to send
  # its round leaves the coordinates it moves without them (`waiting`).
  missing <- unique(missing)
  list(meat = meat, units = record_units + other_units + waiting_units, missing = missing,
       missing_studies = unique(missing_studies), waiting = waiting,
       available = !all(waiting) && (record_units > 0 || !is.null(known$shares)),
       records = if (record_units > 0) list(meat = records, units = record_units))
}

# Scores of the units of the record-level sandwich (each record, and each
# cell without records): P x (number of units), in the order of
# unit_count(). A column per record: for checks on small data; fits sum
# the units' outer products chunk by chunk instead (unit_meat()).
unit_scores <- function(problem, geometry) {
  n_marginal <- sum(marginal_parameters(problem$model))
  P <- n_parameters(problem$model)
  block_of <- cell_block_index(problem$blocks, length(problem$cells))
  columns <- lapply(seq_along(problem$cells), function(i) {
    cell <- problem$cells[[i]]
    g <- geometry$blocks[[block_of[i]]]
    if (!holds_records(cell)) return(place(sums_score(g, cell), g, n_marginal, matrix(0, P, 1)))
    scores <- record_score_block(g, record_rows(problem$internal, cell), n_marginal)
    out <- matrix(0, P, ncol(scores$values))
    out[scores$index, ] <- scores$values
    out
  })
  out <- do.call(cbind, columns)
  rownames(out) <- phi_names(problem$model)
  out
}
