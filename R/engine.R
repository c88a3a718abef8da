# The bridge to the compiled engine: the only file that knows the routines'
# 0-based positions and kind codes. Blocks are built here, when an engine
# is created, from the prepared cells: the cells that report the same
# moment positions form one block.

native_kind_codes <- c(continuous = 0L, binary = 1L, ordinal = 2L)

native_types <- function(model) unname(native_kind_codes[model$types])

native_levels <- function(model) unname(model$levels)

# Implied moments of the model at theta: mean (P x 1), covariance and the
# latent correlation matrix R.
implied_moments <- function(model, theta) {
  sc_moments(theta, native_types(model), native_levels(model))
}

# The engine's study list. With units = FALSE each row is credited to its
# study; with units = TRUE to its own unit: every record and every study
# summary is one (see unit_count()).
engine_blocks <- function(studies, units = FALSE) {
  cells <- studies$cells
  patterns <- vapply(cells, function(cell) paste(cell$positions, collapse = ","), character(1))
  unit_start <- cumsum(c(0L, vapply(cells, unit_count, integer(1))))
  lapply(unique(patterns), function(p) {
    members <- which(patterns == p)
    rows <- lapply(members, function(i) {
      out <- cell_rows(cells[[i]])
      out$ids <- if (units) unit_start[i] + seq_len(nrow(out$A)) - 1L else
        rep(cells[[i]]$study - 1L, nrow(out$A))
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

# The rows a cell gives the engine: a record cell its records (weight 1), a
# summary its one row weighted by n, and a cell known only by its sums
# (shared aggregates, or records sent to a worker without their rows) rows
# that reproduce those sums exactly.
cell_rows <- function(cell) {
  if (!is.null(cell$rows)) return(list(A = cell$rows, n = rep(1, cell$count)))
  if (cell$count == 1) return(list(A = matrix(cell$mean, 1), n = cell$weight))
  pseudo_rows(cell)
}

# Rows with the cell's count J, total weight W, weighted mean and scatter:
# m = rank + 1 rows (at most J) of weight W / m around the mean, whose
# deviations Z have Z'Z = m / W times the scatter and sum to zero (the
# orthonormal Helmert contrasts times the scatter's square root), then
# J - m rows of weight 0 at the mean. The engine's objective depends on a
# block's rows only through their count, weights, weighted sum and weighted
# cross-products, and each row of weight 0 still adds its log-determinant
# term, so these rows score as the cell's own would.
pseudo_rows <- function(cell) {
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
  A <- rbind(sweep(deviations, 2, cell$mean, `+`), matrix(cell$mean, J - m, p, byrow = TRUE))
  list(A = A, n = c(rep(cell$weight / m, m), rep(0, J - m)))
}

# The cells without their rows: what a fit needs of them.
without_rows <- function(studies) {
  studies$cells <- lapply(studies$cells, function(cell) {
    cell$rows <- NULL
    cell
  })
  studies
}

# Units of the record-level sandwich in a cell: its records, or the cell
# itself.
unit_count <- function(cell) if (is.null(cell$rows)) 1L else as.integer(cell$count)

new_engine <- function(studies, control, units = FALSE) {
  model <- studies$model
  count <- if (units) sum(vapply(studies$cells, unit_count, integer(1))) else length(studies$labels)
  sc_engine_create(engine_blocks(studies, units), native_types(model), native_levels(model),
                   count, control$min_prob, control$min_eigen)
}
