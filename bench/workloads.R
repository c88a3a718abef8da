# Deterministic benchmark workloads: a model in the native layout, the
# parameter vector at which routines are timed, and simulated study
# summaries. Every workload is rebuilt from a fixed seed, so separate R
# processes see identical data. Needs peer.R (sourced first).

workload_designs <- list(
  S = list(types = c(0L, 1L, 2L, 2L), levels = c(0L, 0L, 3L, 4L),
           studies = 30L, blocks = 3L, reported = c(2L, 4L), seed = 101L),
  M = list(types = rep(c(0L, 1L, 2L), c(3L, 2L, 5L)), levels = c(rep(0L, 5), 4L, 5L, 4L, 5L, 4L),
           studies = 200L, blocks = 10L, reported = c(5L, 10L), seed = 202L),
  L = list(types = rep(c(0L, 1L, 2L), c(4L, 4L, 12L)), levels = c(rep(0L, 8), rep(5L, 12)),
           studies = 1000L, blocks = 25L, reported = c(8L, 20L), seed = 303L)
)

min_prob <- 1e-4
min_eigen <- 1e-4

# Correlation parameters of the native layout from a correlation matrix: the
# rows of its Cholesky factor, each divided by its diagonal entry.
correlation_parameters <- function(R) {
  L <- t(chol(R))
  unlist(lapply(seq_len(nrow(R))[-1], function(i) L[i, seq_len(i - 1)] / L[i, i]))
}

# One factor with loadings of random sign and size 0.45-0.7: correlations of
# magnitude 0.2-0.49, smallest eigenvalue above 0.5.
one_factor_correlation <- function(k) {
  loadings <- runif(k, 0.45, 0.7) * sample(c(-1, 1), k, replace = TRUE)
  R <- tcrossprod(loadings)
  diag(R) <- 1
  R
}

variable_parameters <- function(type, categories) {
  if (type == 0L) return(c(runif(1, -1, 1), log(runif(1, 0.5, 2))))
  if (type == 1L) return(runif(1, -0.8, 0.8))
  shares <- runif(categories, 0.5, 1.5)
  cuts <- qnorm(cumsum(shares / sum(shares))[-categories])
  c(cuts[1], log(diff(cuts)))
}

# Rows of summaries near the implied moments: each row is the mean of n
# records, drawn from the normal approximation N(mean, covariance / n).
summary_rows <- function(moments, index, n) {
  S <- moments$covariance[index, index, drop = FALSE]
  noise <- matrix(rnorm(length(n) * length(index)), length(n)) %*% chol(S)
  sweep(noise / sqrt(n), 2, moments$mean[index], `+`)
}

# Studies are split evenly over the blocks; each block reports every moment
# position of a random selection of variables.
study_list <- function(design, moments) {
  widths <- variable_widths(design$types, design$levels)
  offsets <- cumsum(c(0L, widths))[seq_along(widths)]
  ids <- split(seq_len(design$studies) - 1L, rep(seq_len(design$blocks), length.out = design$studies))
  lapply(ids, function(block_ids) {
    count <- sample(design$reported[1]:design$reported[2], 1)
    chosen <- sort(sample(length(widths), count))
    index <- unlist(lapply(chosen, function(v) offsets[v] + seq_len(widths[v]) - 1L))
    n <- as.numeric(sample(100:500, length(block_ids), replace = TRUE))
    list(index = as.numeric(index), ids = as.numeric(block_ids),
         A = summary_rows(moments, index + 1L, n), n = n)
  }) |>
    unname()
}

# The data are simulated from the pure-R moments (peer.R), so that every
# process, whichever build it times, sees bit-identical workloads.
make_workload <- function(name) {
  design <- workload_designs[[name]]
  set.seed(design$seed)
  k <- length(design$types)
  marginal <- unlist(Map(variable_parameters, design$types, design$levels))
  theta <- c(marginal, correlation_parameters(one_factor_correlation(k)))
  moments <- peer_moments(peer_model(design$types, design$levels), theta)
  list(
    name = name,
    types = design$types,
    levels = design$levels,
    study_count = design$studies,
    study_list = study_list(design, moments),
    # Scored a little away from the truth, so derivatives are not near zero.
    theta = theta + rnorm(length(theta), sd = 0.02),
    min_prob = min_prob,
    min_eigen = min_eigen
  )
}
