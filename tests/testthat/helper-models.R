# Small models in the native layout, shared by the tests.

# Correlation parameters of the native layout from a correlation matrix: the
# rows of its Cholesky factor, each divided by its diagonal entry.
correlation_parameters <- function(R) {
  L <- t(chol(R))
  unlist(lapply(seq_len(nrow(R))[-1], function(i) L[i, seq_len(i - 1)] / L[i, i]))
}

# Five variables of all three kinds: continuous, binary, ordinal (4
# categories), continuous, ordinal (3 categories). P = 10 moment positions.
mixed_model <- function() {
  R <- matrix(c(
    1.00, 0.40, 0.30, 0.50, -0.20,
    0.40, 1.00, 0.35, 0.25, 0.30,
    0.30, 0.35, 1.00, -0.30, 0.45,
    0.50, 0.25, -0.30, 1.00, 0.20,
    -0.20, 0.30, 0.45, 0.20, 1.00
  ), 5, 5)
  list(
    types = c(0L, 1L, 2L, 0L, 2L),
    levels = c(0L, 0L, 4L, 0L, 3L),
    mu = c(0.5, NA, NA, -1.2, NA),
    sigma = c(1.5, NA, NA, 0.7, NA),
    tau = 0.2,
    cuts4 = c(-0.5, 0.3, 1.1),
    cuts3 = c(-0.4, 0.6),
    R = R,
    theta = c(0.5, log(1.5), 0.2, -0.5, log(0.8), log(0.8), -1.2, log(0.7),
              -0.4, log(1.0), correlation_parameters(R))
  )
}
