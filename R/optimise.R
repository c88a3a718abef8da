# The optimisers, both in fitting units: Fisher scoring (the default) and
# nlminb with the compiled gradient. Each returns the same record: par,
# objective, convergence code and message, iterations and evaluations.

run_optimiser <- function(problem, start, control) {
  if (control$optimizer == "nlminb") return(nlminb_run(problem, start, control))
  scoring <- scoring_run(problem, start, control)
  if (!scoring$convergence %in% c(2L, 5L)) return(scoring)
  # Where the expected information does not describe the objective's
  # curvature (weakly identified correlations near the boundary), scoring
  # crawls, often towards the boundary; the quasi-Newton run from the same
  # start is then tried too, and the lower objective kept.
  fallback <- nlminb_run(problem, start, control)
  if (!(fallback$objective < scoring$objective)) return(scoring)
  fallback$message <- paste0(scoring$message, "; ", fallback$message, " from the start")
  fallback$iterations <- scoring$iterations + fallback$iterations
  fallback$evaluations <- c(objective = scoring$evaluations[["objective"]] + fallback$evaluations[["objective"]],
                            information = scoring$evaluations[["information"]],
                            gradient = fallback$evaluations[["gradient"]])
  fallback
}

run_failed <- function(run) {
  run$convergence != 0 || !is.finite(run$objective) || run$objective >= penalty_value
}

nlminb_run <- function(problem, start, control) {
  handle <- problem$handle
  objective <- function(theta) sc_objective(handle, theta)
  gradient <- function(theta) c(sc_gradient(handle, theta, control$h))
  result <- stats::nlminb(start, objective, gradient,
                          control = list(rel.tol = control$rel_tol, iter.max = control$iter_max,
                                         eval.max = control$eval_max))
  list(par = stats::setNames(result$par, names(start)), objective = result$objective,
       convergence = result$convergence, message = paste("nlminb:", result$message),
       iterations = result$iterations,
       evaluations = c(objective = result$evaluations[["function"]],
                       gradient = result$evaluations[["gradient"]]))
}

# Fisher scoring: the step -K I^-1 g in phi (marginal parameters and
# latent correlations) from the expected information I (K times the
# expected Hessian) and the gradient g of the objective, taken along theta
# (d theta / d phi times the step), where the correlation factor keeps every
# point positive definite. The step is halved until the objective
# (sc_objective) decreases, which also halves steps into the penalty
# region. Pairs that no study measures have no information and take no
# step. Stops when the objective changes by less than rel_tol (relative)
# and the step is below step_tol standard errors.
scoring_run <- function(problem, start, control) {
  model <- problem$model
  theta <- start
  f <- sc_objective(problem$handle, theta)
  evaluations <- c(objective = 1, information = 0)
  result <- function(code, message, iterations) {
    list(par = theta, objective = f, convergence = code, message = paste("scoring:", message),
         iterations = iterations, evaluations = evaluations)
  }
  if (!is.finite(f) || f >= penalty_value) return(result(3L, "the start is not admissible", 0L))
  stalled <- 0
  for (iteration in seq_len(control$iter_max)) {
    step <- scoring_step(problem, theta, control)
    evaluations[["information"]] <- evaluations[["information"]] + 1
    if (is.null(step)) return(result(4L, "the information is not usable", iteration - 1L))
    alpha <- 1
    repeat {
      trial_theta <- theta + alpha * step$theta
      trial <- sc_objective(problem$handle, trial_theta)
      evaluations[["objective"]] <- evaluations[["objective"]] + 1
      if (trial < f || alpha < 1e-10) break
      alpha <- alpha / 2
    }
    stalled <- if (alpha <= 1 / 8) stalled + 1 else 0
    if (stalled >= 3) return(result(5L, "steps stayed short", iteration))
    if (!(trial < f)) {
      if (step$scaled <= control$step_tol) return(result(0L, "converged (no further decrease)", iteration - 1L))
      return(result(2L, "no decrease along the scoring step", iteration - 1L))
    }
    change <- f - trial
    theta <- trial_theta
    f <- trial
    if (change <= control$rel_tol * (abs(f) + control$rel_tol) && step$scaled <= control$step_tol) {
      return(result(0L, "converged", iteration))
    }
  }
  result(1L, "iteration limit reached", control$iter_max)
}

# The scoring direction, in theta, and its size in standard errors. A
# Levenberg-Marquardt ridge keeps it a descent direction where the
# information is nearly singular (at the boundary).
scoring_step <- function(problem, theta, control) {
  model <- problem$model
  derivatives <- moment_derivatives(model, theta)
  information <- expected_information(model, derivatives, problem$cells)
  gradient <- objective_gradient(model, derivatives, problem$cells, problem$study_count)
  free <- which(diag(information) > 0)
  if (!length(free) || any(!is.finite(gradient)) || any(!is.finite(information))) return(NULL)
  A <- information[free, free, drop = FALSE]
  ridge <- 0
  repeat {
    factor <- tryCatch(chol(A + diag(ridge * mean(diag(A)), length(free))), error = function(e) NULL)
    if (!is.null(factor) || ridge > 1) break
    ridge <- if (ridge == 0) 1e-10 else ridge * 100
  }
  if (is.null(factor)) return(NULL)
  phi <- numeric(length(gradient))
  phi[free] <- -problem$study_count * backsolve(factor, forwardsolve(t(factor), gradient[free]))
  se <- sqrt(diag(chol2inv(factor)))
  jacobian <- theta_jacobian(model, phi_of_theta(model, theta))
  list(theta = c(jacobian %*% phi), scaled = max(abs(phi[free]) / se))
}
