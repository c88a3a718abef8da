# The expected information of the objective, block by block.
#
# The objective is, for every row of every block, 0.5 (log det S + n (a -
# mu)' S^-1 (a - mu)) over the block's moment positions. Its expected
# Hessian needs only the model's first two moments: K times it is the sum
# over blocks of
#   weight (dmu)' W (dmu) + rows / 2 tr(W dS_i W dS_j),   W = S^-1,
# from the blocks' geometry at the point (blocks.R). It splits by study
# through the blocks' rows and weight by study (information_parts()).

# The information block by block, in a form that splits it by study: a
# block whose cells have r rows and weight w carries r * per_row + w *
# per_weight over the block's coordinates `index` (marginal, then pairs);
# `rows` and `weight` hold each study's rows and weight in the block.
#
# `cheap`: a cheaper metric for the optimiser's iterations. Data with many
# patterns of a few records each (a questionnaire's item nonresponse) put
# most of the cost in blocks that carry little of the information: the
# light blocks (those that together hold the fewest rows, light_share of
# them). With `cheap`, a light block whose positions lie within a heavier
# block's (its `parent`) takes that block's per-row and per-weight terms at
# its own coordinates, and another light block keeps its parts from
# `stale` (an earlier point) where given. Standard errors always take
# exact parts.
information_parts <- function(problem, geometry, cheap = FALSE, stale = NULL) {
  n_marginal <- sum(marginal_parameters(problem$model))
  blocks <- problem$blocks
  light <- if (cheap) light_blocks(blocks) else logical(length(blocks))
  parents <- if (cheap) block_parents(blocks, light) else rep(NA_integer_, length(blocks))
  exact <- function(b) {
    g <- geometry$blocks[[b]]
    per_row <- block_information(g)
    m <- length(g$marginal)
    per_weight <- matrix(0, nrow(per_row), ncol(per_row))
    per_weight[seq_len(m), seq_len(m)] <- crossprod(g$dmean, g$W %*% g$dmean)
    list(index = block_index(g, n_marginal),
         per_row = (per_row + t(per_row)) / 2, per_weight = (per_weight + t(per_weight)) / 2,
         rows = blocks[[b]]$study_rows, weight = blocks[[b]]$study_weight)
  }
  parts <- vector("list", length(blocks))
  for (b in which(!light)) parts[[b]] <- exact(b)
  for (b in which(light)) {
    parts[[b]] <- if (!is.na(parents[b])) {
      parent <- parts[[parents[b]]]
      local <- match(block_index(geometry$blocks[[b]], n_marginal), parent$index)
      list(index = parent$index[local], per_row = parent$per_row[local, local, drop = FALSE],
           per_weight = parent$per_weight[local, local, drop = FALSE],
           rows = blocks[[b]]$study_rows, weight = blocks[[b]]$study_weight)
    } else if (!is.null(stale)) {
      stale[[b]]
    } else {
      exact(b)
    }
  }
  parts
}

# The geometry with the information's parts at its point: exact, or the
# cheaper metric of information_parts().
with_information <- function(problem, geometry, cheap = FALSE, stale = NULL) {
  geometry$parts <- information_parts(problem, geometry, cheap, stale)
  geometry$stale <- cheap && any(light_blocks(problem$blocks))
  geometry
}

# For each light block, the heavy block with the most rows whose positions
# hold all of its own (NA where none does).
block_parents <- function(blocks, light) {
  heavy <- which(!light)
  heavy <- heavy[order(-vapply(blocks[heavy], `[[`, numeric(1), "count"))]
  vapply(seq_along(blocks), function(b) {
    if (!light[b]) return(NA_integer_)
    holds <- vapply(heavy, function(h) all(blocks[[b]]$positions %in% blocks[[h]]$positions), logical(1))
    if (any(holds)) heavy[which(holds)[1]] else NA_integer_
  }, integer(1))
}

# Share of the rows held by the blocks whose information the optimiser's
# metric may take from a heavier block, or from an earlier point.
light_share <- 0.1

# The light blocks: the smallest blocks by rows that together hold at most
# light_share of all rows.
light_blocks <- function(blocks) {
  rows <- vapply(blocks, `[[`, numeric(1), "count")
  order <- order(rows)
  light <- logical(length(blocks))
  light[order[cumsum(rows[order]) <= light_share * sum(rows)]] <- TRUE
  light
}

# K times the expected Hessian of the objective in phi (P x P), from the
# parts of information_parts().
expected_information <- function(problem, parts) {
  information <- split_total(parts, n_parameters(problem$model))
  dimnames(information) <- list(phi_names(problem$model), phi_names(problem$model))
  information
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
# (entries x pairs): W dS_f W is X + X' with X = W[, U_a] B_f W[U_b, ] (B_f
# the derivatives in the pair's cross block U_a x U_b), so its (a, d)
# entry is X[a, d] + X[d, a].
pair_products <- function(g) {
  W <- g$W
  p <- nrow(W)
  up <- g$entry_index
  down <- g$entries[, 2] + (g$entries[, 1] - 1L) * p
  vapply(seq_along(g$pair_entries), function(f) {
    rows <- g$pair_rows[[f]]
    B <- matrix(g$entry_beta[g$pair_entries[[f]]], length(rows))
    X <- (W[, rows, drop = FALSE] %*% B) %*% W[g$pair_columns[[f]], , drop = FALSE]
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

