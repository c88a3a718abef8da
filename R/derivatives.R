# Central differences in R. They share the compiled gradient's step rule:
# coordinate i moves by factor * max(|theta_i|, 1).

difference_steps <- function(theta, factor) {
  magnitude <- abs(theta)
  # As in the compiled rule, a NaN coordinate takes the absolute step.
  magnitude[is.na(magnitude) | magnitude <= 1] <- 1
  factor * magnitude
}

# Jacobian of a vector-valued f at theta, one column per coordinate.
central_jacobian <- function(f, theta, factor) {
  steps <- difference_steps(theta, factor)
  columns <- lapply(seq_along(theta), function(i) {
    (f(replace(theta, i, theta[i] + steps[i])) - f(replace(theta, i, theta[i] - steps[i]))) / (2 * steps[i])
  })
  jacobian <- matrix(unlist(columns), ncol = length(theta))
  if (length(columns)) dimnames(jacobian) <- list(names(columns[[1]]), names(theta))
  jacobian
}

# Hessian of the objective: central differences of the compiled gradient,
# symmetrised.
observed_hessian <- function(handle, theta, control) {
  gradient <- function(t) c(sc_gradient(handle, t, control$h))
  hessian <- central_jacobian(gradient, theta, control$hessian_step)
  (hessian + t(hessian)) / 2
}
