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
# summary its one row weighted by n.
cell_rows <- function(cell) {
  if (!is.null(cell$rows)) return(list(A = cell$rows, n = rep(1, cell$count)))
  list(A = matrix(cell$mean, 1), n = cell$weight)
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
