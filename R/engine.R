# The bridge to the compiled engine: the only file that knows the routines'
# 0-based positions and kind codes. Blocks are built here, when an engine
# is created, from the prepared cells: the cells that report the same
# moment positions form one block.

native_kind_codes <- c(continuous = 0L, binary = 1L, ordinal = 2L)

# The engine's objective at an inadmissible point (a category probability
# below min_prob, or a latent correlation matrix with an eigenvalue below
# min_eigen).
penalty_value <- 1e20

# Whether objective values belong to admissible points.
admissible <- function(objective) is.finite(objective) & objective < penalty_value

# The smallest eigenvalue of a symmetric matrix.
smallest_eigenvalue <- function(x) min(eigen(x, symmetric = TRUE, only.values = TRUE)$values)

native_types <- function(model) unname(native_kind_codes[model$types])

native_levels <- function(model) unname(model$levels)

# Implied moments of the model at theta: mean (P x 1), covariance and the
# latent correlation matrix R.
implied_moments <- function(model, theta) {
  sc_moments(theta, native_types(model), native_levels(model))
}

# The engine's study list. With units = FALSE one list entry per pattern
# block (problem_blocks()); with units = TRUE every record and every study
# summary is credited to its own unit (see unit_count()).
#
# The engine's objective depends on a block's rows only through their
# count, weights, weighted sum and weighted cross-products, so each block
# gives it rows that reproduce its merged sums (cell_rows()), never its
# records.
# Rows of weight 0 only count (each adds its log-determinant term): they
# are zeros. Beyond the first zero_unit - 1 of a pattern they come in
# blocks of zero_unit times a power of two rows that share one matrix of
# zeros, so that 1e6 records take little memory here beyond what the
# engine copies, and small data keep one block per pattern.
engine_blocks <- function(studies, units = FALSE, blocks = NULL) {
  if (units) return(unit_blocks(studies))
  cells <- studies$cells
  # One entry per pattern: without `blocks`, the rows of each of its cells,
  # credited to their own studies (for the engine's scores by study); with
  # the problem's blocks, one set of rows for the block's merged sums,
  # credited to its first cell's study (the fit's objective and gradient
  # sum over studies).
  groups <- if (is.null(blocks)) {
    patterns <- cell_patterns(cells)
    lapply(unique(patterns), function(p) {
      members <- which(patterns == p)
      list(positions = cells[[members[1]]]$positions, sums = cells[members],
           studies = vapply(cells[members], `[[`, integer(1), "study"))
    })
  } else {
    lapply(blocks, function(block) {
      list(positions = block$positions, sums = list(block), studies = cells[[block$cells[1]]]$study)
    })
  }
  zeros <- shared_zeros()
  unlist(lapply(groups, function(group) {
    index <- group$positions - 1L
    rows <- lapply(group$sums, cell_rows)
    studies_of <- group$studies - 1L
    zero_ids <- rep(studies_of, vapply(rows, `[[`, numeric(1), "zeros"))
    kept <- length(zero_ids) %% zero_unit
    first <- list(
      index = index,
      ids = c(rep(studies_of, vapply(rows, function(r) nrow(r$A), integer(1))), zero_ids[seq_len(kept)]),
      A = rbind(do.call(rbind, lapply(rows, `[[`, "A")), matrix(0, kept, length(index))),
      n = c(unlist(lapply(rows, `[[`, "n")), numeric(kept))
    )
    sizes <- zero_sizes((length(zero_ids) - kept) %/% zero_unit) * zero_unit
    ends <- kept + cumsum(sizes)
    c(list(first), lapply(seq_along(sizes), function(k) {
      list(index = index, ids = zero_ids[(ends[k] - sizes[k] + 1):ends[k]],
           A = zeros(sizes[k], length(index)), n = zeros(sizes[k]))
    }))
  }), recursive = FALSE)
}

zero_unit <- 1024L

# `units` as powers of two of at most 64: the largest repeated, then the
# binary digits of the rest.
zero_sizes <- function(units) {
  c(rep(64, units %/% 64), rev(2^(which(bitwAnd(units %% 64, 2^(0:5)) > 0) - 1)))
}

# Zero vectors and matrices, made once per size and shared.
shared_zeros <- function() {
  cache <- new.env(parent = emptyenv())
  function(rows, columns = NULL) {
    key <- paste(rows, columns)
    if (is.null(cache[[key]])) cache[[key]] <- if (is.null(columns)) numeric(rows) else matrix(0, rows, columns)
    cache[[key]]
  }
}

# Rows that reproduce the count J, total weight, weighted mean and scatter
# of a cell or a block: one row, its mean weighted by the weight, when J is
# 1 (a summary); otherwise m = rank + 1 rows (at most J) of weight W / m
# around the mean, whose deviations Z have Z'Z =
# m / W times the scatter and sum to zero (the orthonormal Helmert
# contrasts times the scatter's square root), and J - m rows of weight 0,
# counted in `zeros`.
cell_rows <- function(cell) {
  if (cell$count == 1) return(list(A = matrix(cell$mean, 1), n = cell$weight, zeros = 0))
  J <- as.integer(cell$count)
  p <- length(cell$mean)
  decomposition <- eigen(cell$scatter, symmetric = TRUE)
  keep <- decomposition$values > 1e-12 * max(decomposition$values, 0)
  r <- min(sum(keep), J - 1L)
  m <- r + 1L
  deviations <- matrix(0, m, p)
  if (r > 0) {
    contrasts <- stats::contr.helmert(m)[, seq_len(r), drop = FALSE]
    contrasts <- sweep(contrasts, 2, sqrt(colSums(contrasts^2)), `/`)
    root <- decomposition$vectors[, seq_len(r), drop = FALSE] %*%
      diag(sqrt(decomposition$values[seq_len(r)] * m / cell$weight), r)
    deviations <- contrasts %*% t(root)
  }
  list(A = sweep(deviations, 2, cell$mean, `+`), n = rep(cell$weight / m, m), zeros = J - m)
}

# Every record, and every cell without records, a unit of its own; the
# records' own rows. For checks of the record-level scores on small data.
unit_blocks <- function(studies) {
  cells <- studies$cells
  patterns <- cell_patterns(cells)
  unit_start <- cumsum(c(0L, vapply(cells, unit_count, integer(1))))
  lapply(unique(patterns), function(p) {
    members <- which(patterns == p)
    rows <- lapply(members, function(i) {
      cell <- cells[[i]]
      if (holds_records(cell)) {
        A <- record_rows(studies, cell)
        return(list(A = A, n = rep(1, nrow(A)), ids = unit_start[i] + seq_len(nrow(A)) - 1L))
      }
      out <- cell_rows(cell)
      out$A <- rbind(out$A, matrix(0, out$zeros, ncol(out$A)))
      out$n <- c(out$n, numeric(out$zeros))
      out$ids <- rep(unit_start[i], nrow(out$A))
      out
    })
    list(
      index = cells[[members[1]]]$positions - 1L,
      ids = unlist(lapply(rows, `[[`, "ids")),
      A = do.call(rbind, lapply(rows, `[[`, "A")),
      n = unlist(lapply(rows, `[[`, "n"))
    )
  })
}

# The data without their records: what a fit keeps of them, and what is
# sent to workers.
without_rows <- function(studies) {
  studies$records <- NULL
  studies$moment_map <- NULL
  studies$cells <- lapply(studies$cells, function(cell) {
    cell$set <- NULL
    cell$members <- NULL
    cell
  })
  studies
}

# Units of the record-level sandwich in a cell: its records, or the cell
# itself.
unit_count <- function(cell) if (holds_records(cell)) as.integer(cell$count) else 1L

new_engine <- function(studies, control, units = FALSE, blocks = NULL) {
  model <- studies$model
  count <- if (units) sum(vapply(studies$cells, unit_count, integer(1))) else length(studies$labels)
  sc_engine_create(engine_blocks(studies, units, blocks), native_types(model), native_levels(model),
                   count, control$min_prob, control$min_eigen)
}
