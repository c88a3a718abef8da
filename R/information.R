# The expected information, the gradient and the scores of the objective,
# from the first two moments of the model and the cells' sums.
#
# The objective is, for every row of every block, 0.5 (log det S + n (a -
# mu)' S^-1 (a - mu)) over the block's moment positions. Its derivatives
# need only d mu and d S, and its expected Hessian only the model's first
# two moments: K times it is the sum over blocks of
#   weight (dmu)' W (dmu) + rows / 2 tr(W dS_i W dS_j),   W = S^-1.
#
# Everything here works in the coordinates phi (theta.R): the marginal
# entries of theta, then the latent correlations of the pairs (i, j), i < j.
# A cross block of the covariance depends on its own correlation only, so a
# pair that no block measures has an information row of exact zeros.

# Pair of variables (position in pair order) behind every off-diagonal
# variable block of the moment positions; NA within a variable.
position_pairs <- function(model) {
  K <- length(model$variables)
  index <- pair_matrix(seq_len(K * (K - 1) / 2), K, NA_integer_)
  variable <- match(model$moments$variable, model$variables)
  index[variable, variable, drop = FALSE]
}

# The derivatives restricted to one block's positions, with the pieces every
# block term uses: W = S^-1, the marginal entries that move the block, and
# the (upper-triangle) entries of its cross blocks with their pair and
# derivative. Made once per pattern and point: the gradient, the
# information, the scores and the record-level sums at one theta share the
# factorisation (the derivatives carry the cache).
block_geometry <- function(model, derivatives, positions) {
  key <- cell_pattern(positions)
  cache <- derivatives$blocks
  if (!is.null(cache) && !is.null(cache[[key]])) return(cache[[key]])
  shape <- block_structure(model, positions, key)
  S <- derivatives$covariance[positions, positions, drop = FALSE]
  p <- length(positions)
  g <- c(shape, list(
    W = chol2inv(chol(S)), mean = derivatives$mean[positions],
    dmean = derivatives$dmean[positions, shape$marginal, drop = FALSE],
    # Each variable's d S[, U] for its coordinates (rows: the band of
    # columns U, column-major), all that its low-rank d S needs.
    dband = lapply(shape$groups, function(group) {
      matrix(derivatives$dcov[positions, positions[group$U], shape$marginal[group$columns], drop = FALSE],
             p * length(group$U))
    }),
    entry_beta = derivatives$dcov_rho[positions, positions, drop = FALSE][shape$entries]
  ))
  if (!is.null(cache)) assign(key, g, envir = cache)
  g
}

# What of a block's geometry depends on its positions alone: its marginal
# coordinates, grouped by variable (U, its positions in the block; band and
# square, the vec indices of the columns U and of the square U x U), and
# its cross-block entries with their pairs. The same for every theta, so
# kept per model and pattern.
block_structure <- function(model, positions, key) {
  memo <- structure_memo(model)
  if (!is.null(memo[[key]])) return(memo[[key]])
  owners <- model$parameters$variable[marginal_parameters(model)]
  variable <- model$moments$variable[positions]
  marginal <- which(owners %in% variable)
  p <- length(positions)
  pairs <- position_pairs(model)[positions, positions, drop = FALSE]
  entries <- which(!is.na(pairs) & upper.tri(pairs), arr.ind = TRUE)
  # A marginal coordinate moves only its owner's rows and columns (U): its
  # d S is Y E_U' + E_U Y' - E_U Y[U, ] E_U' with Y = d S[, U].
  groups <- lapply(unique(owners[marginal]), function(v) {
    U <- which(variable == v)
    list(columns = which(owners[marginal] == v), U = U,
         band = rep(seq_len(p), length(U)) + rep((U - 1L) * p, each = p),
         square = rep(U, length(U)) + rep((U - 1L) * p, each = length(U)),
         square_in_band = rep(U, length(U)) + rep((seq_along(U) - 1L) * p, each = length(U)))
  })
  entry_pair <- pairs[entries]
  out <- list(
    positions = positions, marginal = marginal, groups = groups,
    entries = entries, entry_pair = entry_pair, pairs = unique(entry_pair),
    pair_entries = split(seq_len(nrow(entries)), factor(entry_pair, levels = unique(entry_pair))),
    entry_index = entries[, 1] + (entries[, 2] - 1L) * p
  )
  assign(key, out, envir = memo)
  out
}

# One memo of block structures per model (by its variables, kinds and
# categories), in the session; emptied when it grows large.
structure_memos <- new.env(parent = emptyenv())

structure_memo <- function(model) {
  id <- paste(model$variables, model$types, model$levels, sep = ":", collapse = "|")
  memo <- structure_memos[[id]]
  if (is.null(memo)) {
    if (length(ls(structure_memos)) >= 20) rm(list = ls(structure_memos), envir = structure_memos)
    memo <- new.env(parent = emptyenv())
    assign(id, memo, envir = structure_memos)
  }
  memo
}

# <d S / d phi, X> for every coordinate that moves the block, for each
# column of X (p^2 x m, vec of symmetric p x p matrices): marginal rows then
# the rows of the block's pairs (named by pair position).
coordinate_products <- function(geometry, X) {
  X <- as.matrix(X)
  marginal <- matrix(0, length(geometry$marginal), ncol(X))
  for (i in seq_along(geometry$groups)) {
    group <- geometry$groups[[i]]
    D <- geometry$dband[[i]]
    marginal[group$columns, ] <- 2 * crossprod(D, X[group$band, , drop = FALSE]) -
      crossprod(D[group$square_in_band, , drop = FALSE], X[group$square, , drop = FALSE])
  }
  if (!length(geometry$entry_pair)) {
    return(list(marginal = marginal, pairs = matrix(0, 0, ncol(X), dimnames = list(character(), NULL))))
  }
  pairs <- rowsum(2 * geometry$entry_beta * X[geometry$entry_index, , drop = FALSE],
                  geometry$entry_pair, reorder = FALSE)
  list(marginal = marginal, pairs = pairs)
}

# Adds a block's rows of phi coordinates into a full-length result.
place <- function(values, geometry, n_marginal, into) {
  rows <- c(geometry$marginal, n_marginal + as.integer(rownames(values$pairs)))
  into[rows, ] <- into[rows, ] + rbind(values$marginal, values$pairs)
  into
}

# K times the expected Hessian of the objective in phi (P x P), summed over
# the blocks of the cells (from their parts, split by study or not).
expected_information <- function(model, derivatives, cells, parts = information_parts(model, derivatives, cells)) {
  information <- split_total(parts, n_parameters(model))
  dimnames(information) <- list(phi_names(model), phi_names(model))
  information
}

# The information block by block, in a form that splits it by study: a
# block's cells with r rows and weight w carry r * per_row + w * per_weight
# over the block's coordinates `index` (marginal, then pairs). `rows` and
# `weight` hold each study's rows and weight in the block (by the cells'
# study numbers, 1..study_count; without study_count, one total).
information_parts <- function(model, derivatives, cells, study_count = NULL) {
  n_marginal <- sum(marginal_parameters(model))
  lapply(cell_blocks(cells), function(block) {
    g <- block_geometry(model, derivatives, block$positions)
    per_row <- block_information(g)
    m <- length(g$marginal)
    per_weight <- matrix(0, nrow(per_row), ncol(per_row))
    per_weight[seq_len(m), seq_len(m)] <- crossprod(g$dmean, g$W %*% g$dmean)
    counts <- vapply(block$cells, `[[`, numeric(1), "count")
    weights <- vapply(block$cells, `[[`, numeric(1), "weight")
    study <- if (is.null(study_count)) rep(1L, length(counts)) else
      vapply(block$cells, function(cell) as.integer(cell$study), integer(1))
    levels <- if (is.null(study_count)) 1L else seq_len(study_count)
    list(index = c(g$marginal, n_marginal + g$pairs),
         per_row = (per_row + t(per_row)) / 2, per_weight = (per_weight + t(per_weight)) / 2,
         rows = c(tapply(counts, factor(study, levels), sum, default = 0)),
         weight = c(tapply(weights, factor(study, levels), sum, default = 0)))
  })
}

# Study k's share of the information (P x P, in phi), from information_parts()
# with study_count given; the shares sum to expected_information(). The same
# for any split in that form (score_variances()).
study_information <- function(parts, k, P) {
  out <- matrix(0, P, P)
  for (part in parts) {
    if (part$rows[k] == 0 && part$weight[k] == 0) next
    index <- part$index
    out[index, index] <- out[index, index] + part$rows[k] * part$per_row + part$weight[k] * part$per_weight
  }
  out
}

# Every study's share times X (P x m): a list of P x m matrices, from each
# block's matrices times X once, without forming the shares themselves. X
# with few non-zero entries (directions that move one parameter each) is
# multiplied entry by entry.
study_products <- function(parts, X, study_count) {
  X <- as.matrix(X)
  nonzero <- which(X != 0, arr.ind = TRUE)
  times <- if (nrow(nonzero) < 0.1 * length(X)) {
    function(M, index) sparse_times(M, index, nonzero, X)
  } else {
    function(M, index) M %*% X[index, , drop = FALSE]
  }
  out <- replicate(study_count, matrix(0, nrow(X), ncol(X)), simplify = FALSE)
  for (part in parts) {
    index <- part$index
    by_row <- times(part$per_row, index)
    by_weight <- if (any(part$weight != 0)) times(part$per_weight, index) else 0
    for (k in which(part$rows != 0 | part$weight != 0)) {
      out[[k]][index, ] <- out[[k]][index, ] + part$rows[k] * by_row + part$weight[k] * by_weight
    }
  }
  out
}

# M %*% X[index, ] from X's non-zero entries (`nonzero`, as which(arr.ind =
# TRUE) gives them).
sparse_times <- function(M, index, nonzero, X) {
  local <- match(nonzero[, 1], index)
  present <- which(!is.na(local))
  out <- matrix(0, nrow(M), ncol(X))
  if (!length(present)) return(out)
  columns <- M[, local[present], drop = FALSE] * rep(X[nonzero[present, , drop = FALSE]], each = nrow(M))
  summed <- rowsum(t(columns), nonzero[present, 2])
  out[, as.integer(rownames(summed))] <- t(summed)
  out
}

# The sum of all studies' shares (P x P).
split_total <- function(parts, P) {
  out <- matrix(0, P, P)
  for (part in parts) {
    index <- part$index
    out[index, index] <- out[index, index] + sum(part$rows) * part$per_row + sum(part$weight) * part$per_weight
  }
  out
}

# What the standard errors, the heterogeneity tests and the influence of
# the studies need at one point, made once: each study's score (the
# gradient of its part of the objective, P x K, in phi), the expected
# information split by study, and its total.
study_pieces <- function(model, derivatives, cells, study_count) {
  P <- n_parameters(model)
  parts <- information_parts(model, derivatives, cells, study_count)
  scores <- cell_scores(model, derivatives, cells)
  study <- vapply(cells, function(cell) cell$study, integer(1))
  by_study <- matrix(0, P, study_count, dimnames = list(rownames(scores), seq_len(study_count)))
  summed <- rowsum(t(scores), study, reorder = TRUE)
  by_study[, as.integer(rownames(summed))] <- t(summed)
  information <- split_total(parts, P)
  dimnames(information) <- list(phi_names(model), phi_names(model))
  list(scores = by_study, parts = parts, information = information, derivatives = derivatives)
}


# One row's information over the block's coordinates (marginal, then
# pairs): 1/2 <dS_i, W dS_j W>. The marginal columns come from W dS_k W
# (whitened_marginal()); by symmetry they also give the pairs' rows against
# the marginal coordinates, so the pairs' own W dS_f W are needed only at
# the pairs' entries (pair_products()).
block_information <- function(g) {
  marginal <- coordinate_products(g, whitened_marginal(g))
  m <- length(g$marginal)
  n <- length(g$pairs)
  out <- matrix(0, m + n, m + n)
  out[seq_len(m), seq_len(m)] <- marginal$marginal
  if (n) {
    pairs <- m + seq_len(n)
    out[pairs, seq_len(m)] <- marginal$pairs
    out[seq_len(m), pairs] <- t(marginal$pairs)
    out[pairs, pairs] <- rowsum(2 * g$entry_beta * pair_products(g), g$entry_pair, reorder = FALSE)
  }
  out / 2
}

# W dS_f W of every pair f at every entry (a, d) of the block's cross blocks
# (entries x pairs): W dS_f W is X + X' with X = W[, A_f] diag(beta_f)
# W[D_f, ], so its (a, d) entry is X[a, d] + X[d, a].
pair_products <- function(g) {
  W <- g$W
  p <- nrow(W)
  A <- g$entries[, 1]
  D <- g$entries[, 2]
  up <- g$entry_index
  down <- D + (A - 1L) * p
  vapply(g$pair_entries, function(entries) {
    X <- W[, A[entries], drop = FALSE] %*% (g$entry_beta[entries] * W[D[entries], , drop = FALSE])
    X[up] + X[down]
  }, numeric(length(up)))
}

# W dS_k W for the marginal coordinates (columns of p^2), from the low-rank
# form of dS_k.
whitened_marginal <- function(g) {
  W <- g$W
  p <- nrow(W)
  out <- matrix(0, p * p, length(g$marginal))
  for (i in seq_along(g$groups)) {
    group <- g$groups[[i]]
    U <- group$U
    W_U <- W[, U, drop = FALSE]
    for (j in seq_along(group$columns)) {
      k <- group$columns[j]
      Y <- matrix(g$dband[[i]][, j], p)
      WY <- W %*% Y
      cross <- W_U %*% t(WY)
      out[, k] <- c(cross + t(cross) - W_U %*% Y[U, , drop = FALSE] %*% t(W_U))
    }
  }
  out
}

# Cells grouped by pattern: the blocks of the objective.
cell_blocks <- function(cells) {
  patterns <- cell_patterns(cells)
  lapply(split(seq_along(cells), factor(patterns, levels = unique(patterns))), function(members) {
    list(positions = cells[[members[1]]]$positions, cells = cells[members])
  })
}

# Derivatives in phi of each cell's objective value 0.5 (rows log det S +
# sum of n (a - mu)' W (a - mu)): P x (number of cells).
cell_scores <- function(model, derivatives, cells) {
  n_marginal <- sum(marginal_parameters(model))
  out <- matrix(0, n_parameters(model), length(cells))
  blocks <- cell_blocks(cells)
  patterns <- cell_patterns(cells)
  for (block in blocks) {
    g <- block_geometry(model, derivatives, block$positions)
    members <- which(patterns == cell_pattern(block))
    Q <- vapply(block$cells, function(cell) c(score_matrix(g, cell)), numeric(length(g$W)))
    Q <- matrix(Q, length(g$W))
    products <- coordinate_products(g, Q)
    shift <- vapply(block$cells, function(cell) cell$weight * (cell$mean - g$mean), numeric(length(g$mean)))
    shift <- matrix(shift, length(g$mean))
    values <- list(marginal = 0.5 * products$marginal - crossprod(g$dmean, g$W %*% shift),
                   pairs = 0.5 * products$pairs)
    out[, members] <- place(values, g, n_marginal, out[, members, drop = FALSE])
  }
  rownames(out) <- phi_names(model)
  out
}

# rows W - W C W, with C the cell's scatter about the implied mean.
score_matrix <- function(g, cell) {
  offset <- cell$mean - g$mean
  C <- cell$scatter + cell$weight * tcrossprod(offset)
  WCW <- g$W %*% C %*% g$W
  cell$count * g$W - (WCW + t(WCW)) / 2
}

# Scores of the units of the record-level sandwich (each record, and each
# cell without records): P x (number of units), in the order of
# unit_count(). A column per record: for checks on small data; fits sum
# the units' outer products chunk by chunk instead (unit_meat()).
unit_scores <- function(model, derivatives, studies) {
  geometry <- geometry_cache(model, derivatives)
  n_marginal <- sum(marginal_parameters(model))
  P <- n_parameters(model)
  columns <- lapply(studies$cells, function(cell) {
    g <- geometry(cell$positions)
    if (!holds_records(cell)) return(cell_scores_one(model, g, cell, n_marginal))
    record_scores(g, record_rows(studies, cell), n_marginal, P)
  })
  out <- do.call(cbind, columns)
  rownames(out) <- phi_names(model)
  out
}

# The record-level sandwich's meat: the sum of the outer products of its
# units' scores (P x P, in phi), without a column per record:
# * record cells with their records: each record, a chunk at a time;
# * a summary's cell: the cell, one unit;
# * record cells of a fit (which keeps no record) and cells of shared
#   aggregates: the sums in `known` (`records`: the fit's own, at its
#   estimate; `shares`: the sites' second round, by study label).
# Returns the meat, the number of units, the labels and numbers of studies
# whose units are not covered (a second round still to come) with the
# coordinates their cells move (`waiting`, P flags), and the record cells'
# part (what a fit keeps).
unit_meat <- function(model, derivatives, studies, known = NULL, chunk = record_chunk) {
  geometry <- geometry_cache(model, derivatives)
  n_marginal <- sum(marginal_parameters(model))
  P <- n_parameters(model)
  records <- others <- matrix(0, P, P)
  record_units <- other_units <- waiting_units <- 0
  missing <- character()
  missing_studies <- integer()
  waiting <- logical(P)
  for (cell in studies$cells) {
    label <- studies$labels[cell$study]
    if (cell$source == "summary") {
      score <- cell_scores_one(model, geometry(cell$positions), cell, n_marginal)
      others <- others + tcrossprod(score)
      other_units <- other_units + 1
    } else if (holds_records(cell)) {
      g <- geometry(cell$positions)
      for (r in row_chunks(cell$count, chunk)) {
        scores <- record_score_block(g, record_rows(studies, cell, cell$members[r]), n_marginal)
        index <- scores$index
        records[index, index] <- records[index, index] + tcrossprod(scores$values)
      }
      record_units <- record_units + cell$count
    } else if (cell$source == "record" && is.null(known$records) ||
               cell$source != "record" && !label %in% known$shares$labels) {
      missing <- c(missing, label)
      missing_studies <- c(missing_studies, cell$study)
      shape <- block_structure(model, cell$positions, cell_pattern(cell))
      waiting[c(shape$marginal, n_marginal + shape$pairs)] <- TRUE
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
  # its round leaves the coordinates it moves without them.
  missing <- unique(missing)
  list(meat = meat, units = record_units + other_units + waiting_units, missing = missing,
       missing_studies = unique(missing_studies), waiting = waiting,
       available = !all(waiting) && (record_units > 0 || !is.null(known$shares)),
       records = if (record_units > 0) list(meat = records, units = record_units))
}

# block_geometry() of each pattern at the derivatives' point.
geometry_cache <- function(model, derivatives) {
  function(positions) block_geometry(model, derivatives, positions)
}

cell_scores_one <- function(model, g, cell, n_marginal) {
  products <- coordinate_products(g, c(score_matrix(g, cell)))
  values <- list(marginal = 0.5 * products$marginal - crossprod(g$dmean, g$W %*% (cell$weight * (cell$mean - g$mean))),
                 pairs = 0.5 * products$pairs)
  place(values, g, n_marginal, matrix(0, n_parameters(model), 1))
}

# Scores of single records (weight 1): P x (number of records).
record_scores <- function(g, rows, n_marginal, P) {
  scores <- record_score_block(g, rows, n_marginal)
  out <- matrix(0, P, ncol(scores$values))
  out[scores$index, ] <- scores$values
  out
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
  list(index = c(g$marginal, n_marginal + as.integer(rownames(quadratic))),
       values = rbind(t(marginal), 0.5 * (c(constant$pairs) - quadratic)))
}

# Gradient of the objective (1/K times the sum over studies) in phi, from
# the blocks' sums.
objective_gradient <- function(model, derivatives, cells, study_count) {
  blocks <- cell_blocks(cells)
  merged <- lapply(blocks, function(block) merge_cells(block$cells))
  rowSums(cell_scores(model, derivatives, merged)) / study_count
}

# One cell holding the sums of several cells of the same pattern.
merge_cells <- function(cells) {
  if (length(cells) == 1) return(cells[[1]])
  weights <- vapply(cells, `[[`, numeric(1), "weight")
  means <- vapply(cells, `[[`, numeric(length(cells[[1]]$mean)), "mean")
  means <- matrix(means, ncol = length(cells))
  weight <- sum(weights)
  mean <- c(means %*% weights) / weight
  scatter <- Reduce(`+`, lapply(seq_along(cells), function(i) {
    offset <- means[, i] - mean
    cells[[i]]$scatter + weights[i] * tcrossprod(offset)
  }))
  new_cell(NA_integer_, "merged", cells[[1]]$positions,
           sums = list(count = sum(vapply(cells, `[[`, numeric(1), "count")), weight = weight, mean = mean,
                       scatter = scatter))
}
