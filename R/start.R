# Start values of a fit.

# Pooled means and standard deviations, probit thresholds and cut points
# from pooled proportions, zero correlations.
default_start <- function(studies, control) {
  model <- studies$model
  pooled <- pooled_moments(studies)
  # Keep every start probability well inside the admissible range.
  floor_prob <- max(1e-4, 10 * control$min_prob)
  marginal <- lapply(model$variables, function(v) {
    values <- pooled[moment_positions(model, v)]
    switch(model$types[[v]],
           continuous = c(values[1], log(sqrt(max(values[2] - values[1]^2, 1e-8 * max(1, values[1]^2))))),
           binary = stats::qnorm(1 - min(max(values, floor_prob), 1 - floor_prob)),
           ordinal = ordinal_start(values, floor_prob))
  })
  theta <- numeric(n_parameters(model))
  theta[marginal_parameters(model)] <- unlist(marginal)
  stats::setNames(theta, model$parameters$name)
}

# First cut point and log gaps from pooled category proportions; empty or
# near-empty categories get a small positive gap.
ordinal_start <- function(proportions, floor_prob) {
  cumulative <- pmin(pmax(cumsum(proportions), floor_prob), 1 - floor_prob)
  cuts <- stats::qnorm(cumulative)
  for (k in seq_along(cuts)[-1]) cuts[k] <- max(cuts[k], cuts[k - 1] + 0.05)
  c(cuts[1], log(diff(cuts)))
}
