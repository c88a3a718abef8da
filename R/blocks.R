# The pattern blocks of a fitting problem, and their geometry at a point.
#
# The cells that report one set of moment positions form a block: the
# objective, its derivatives and every standard error read a block through
# its merged sums (count, weight, mean and scatter of its rows) and its
# cells' split by study. problem_blocks() makes them once per problem, with
# each block's structure (which coordinates move it, and where).
#
# A block's geometry at a point theta (block_geometry()) is the inverse W of
# its implied covariance and the derivatives restricted to its positions.
# point_geometry() makes it once per point for every block; the gradient,
# the information, the scores and the record-level sums at that point all
# take it as an argument, so nothing is factorised twice.
#
# Coordinates are those of phi (theta.R): the marginal entries of theta,
# then the latent correlations of the pairs (i, j), i < j. A cross block of
# the covariance depends on its own correlation only, so a pair that no
# block measures has an information row of exact zeros.

# The blocks of `cells` (a list, in order of first appearance of their
# pattern): positions, member cells (`cells`, indices), structure
# (`shape`), merged sums (count, weight, mean, scatter) and, by study
# number (1..study_count), the rows (`study_rows`) and total weight
# (`study_weight`) of its cells.
problem_blocks <- function(model, cells, study_count) {
  if (!length(cells)) return(list())
  patterns <- cell_patterns(cells)
  groups <- split(seq_along(cells), factor(patterns, levels = unique(patterns)))
  pairs <- position_pairs(model)
  studies <- factor(vapply(cells, `[[`, integer(1), "study"), levels = seq_len(study_count))
  counts <- vapply(cells, `[[`, numeric(1), "count")
  weights <- vapply(cells, `[[`, numeric(1), "weight")
  unname(lapply(groups, function(members) {
    positions <- cells[[members[1]]]$positions
    c(list(positions = positions, cells = members, shape = block_structure(model, positions, pairs),
           study_rows = c(tapply(counts[members], studies[members], sum, default = 0)),
           study_weight = c(tapply(weights[members], studies[members], sum, default = 0))),
      merged_sums(cells[members]))
  }))
}

# Which block each cell belongs to.
cell_block_index <- function(blocks, n_cells) {
  out <- integer(n_cells)
  for (b in seq_along(blocks)) out[blocks[[b]]$cells] <- b
  out
}

# The sums of several cells of one pattern as one: count, weight, mean and
# scatter about that mean.
merged_sums <- function(cells) {
  if (length(cells) == 1) return(cells[[1]][c("count", "weight", "mean", "scatter")])
  weights <- vapply(cells, `[[`, numeric(1), "weight")
  means <- matrix(vapply(cells, `[[`, numeric(length(cells[[1]]$mean)), "mean"), ncol = length(cells))
  weight <- sum(weights)
  mean <- c(means %*% weights) / weight
  offsets <- sweep(means, 1, mean)
  scatter <- Reduce(`+`, lapply(cells, `[[`, "scatter")) + tcrossprod(sweep(offsets, 2, sqrt(weights), `*`))
  list(count = sum(vapply(cells, `[[`, numeric(1), "count")), weight = weight, mean = mean,
       scatter = scatter)
}

# Pair of variables (position in pair order) behind every off-diagonal
# variable block of the moment positions; NA within a variable.
position_pairs <- function(model) {
  K <- length(model$variables)
  index <- pair_matrix(seq_len(K * (K - 1) / 2), K, NA_integer_)
  variable <- match(model$moments$variable, model$variables)
  index[variable, variable, drop = FALSE]
}

# What of a block's geometry depends on its positions alone: its marginal
# coordinates, grouped by variable (U, its positions in the block; band and
# square, the vec indices of the columns U and of the square U x U), and
# its cross-block entries with their pairs.
block_structure <- function(model, positions, pairs = position_pairs(model)) {
  owners <- model$parameters$variable[marginal_parameters(model)]
  variable <- model$moments$variable[positions]
  marginal <- which(owners %in% variable)
  p <- length(positions)
  pairs <- pairs[positions, positions, drop = FALSE]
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
  pair_entries <- split(seq_len(nrow(entries)), factor(entry_pair, levels = unique(entry_pair)))
  list(
    positions = positions, marginal = marginal, groups = groups,
    entries = entries, entry_pair = entry_pair, pairs = unique(entry_pair),
    pair_entries = pair_entries,
    # A pair's entries fill its cross block U_a x U_b column by column.
    pair_rows = lapply(pair_entries, function(e) unique(entries[e, 1])),
    pair_columns = lapply(pair_entries, function(e) unique(entries[e, 2])),
    entry_index = entries[, 1] + (entries[, 2] - 1L) * p
  )
}

# The geometry of every block of the problem at theta (fitting units):
# the moments' derivatives there and each block's block_geometry().
point_geometry <- function(problem, theta, derivatives = moment_derivatives(problem$model, theta)) {
  list(theta = theta, derivatives = derivatives,
       blocks = lapply(problem$blocks, function(block) block_geometry(block$shape, derivatives)))
}

# The derivatives restricted to one block's positions, with the pieces every
# block term uses: W = S^-1, the marginal entries that move the block, and
# the (upper-triangle) entries of its cross blocks with their pair and
# derivative.
block_geometry <- function(shape, derivatives) {
  positions <- shape$positions
  S <- derivatives$covariance[positions, positions, drop = FALSE]
  p <- length(positions)
  c(shape, list(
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

# The block's coordinates in phi: its marginal coordinates, then its pairs.
block_index <- function(geometry, n_marginal) c(geometry$marginal, n_marginal + geometry$pairs)

# Adds a block's rows of phi coordinates into a full-length result.
place <- function(values, geometry, n_marginal, into) {
  rows <- block_index(geometry, n_marginal)
  into[rows, ] <- into[rows, ] + rbind(values$marginal, values$pairs)
  into
}
