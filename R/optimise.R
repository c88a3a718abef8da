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

# Fisher scoring with secant corrections. The step is -K B^-1 g in phi
# (marginal parameters and latent correlations), with g the gradient of the
# objective and B the expected information (K times the expected Hessian),
# taken along theta (d theta / d phi times the step), where the correlation
# factor keeps every point positive definite. The step is halved until the
# objective (sc_objective) decreases, which also halves steps into the
# penalty region. Pairs that no study measures have no information and
# take no step.
#
# Between renewals of the expected information, B takes BFGS updates from
# the gradients: where the expected information differs from the
# objective's curvature (summaries, weakly identified correlations) this
# turns the linear convergence of plain scoring into a fast one, and it
# spares the information, the costly part with many blocks. B is renewed
# in the first three iterations (the large moves) and when a step had to
# be halved or the objective fell by less than a third of what B
# predicted. Stops when the objective changes by less than
# rel_tol (relative) and the step is below step_tol standard errors.
scoring_run <- function(problem, start, control) {
  theta <- start
  f <- sc_objective(problem$handle, theta)
  evaluations <- c(objective = 1, information = 0)
  state <- NULL
  result <- function(code, message, iterations) {
    derivatives <- if (!is.null(state) && identical(state$theta, theta)) state$derivatives
    list(par = theta, objective = f, convergence = code, message = paste("scoring:", message),
         iterations = iterations, evaluations = evaluations, derivatives = derivatives)
  }
  if (!is.finite(f) || f >= penalty_value) return(result(3L, "the start is not admissible", 0L))
  state <- scoring_state(problem, theta, NULL)
  evaluations[["information"]] <- 1
  stalled <- 0
  for (iteration in seq_len(control$iter_max)) {
    step <- scoring_step(problem, state)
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
      if (!state$fresh) {
        # A corrected metric first: renew the information before giving up.
        state <- scoring_state(problem, theta, NULL)
        evaluations[["information"]] <- evaluations[["information"]] + 1
        next
      }
      return(result(2L, "no decrease along the scoring step", iteration - 1L))
    }
    change <- f - trial
    renew <- iteration <= 3 || alpha < 1 || change < step$predicted * (alpha - alpha^2 / 2) / 3
    previous <- state
    state <- scoring_state(problem, trial_theta, if (renew) NULL else previous)
    if (renew) evaluations[["information"]] <- evaluations[["information"]] + 1
    theta <- trial_theta
    f <- trial
    if (change <= control$rel_tol * (abs(f) + control$rel_tol) && step$scaled <= control$step_tol) {
      return(result(0L, "converged", iteration))
    }
  }
  result(1L, "iteration limit reached", control$iter_max)
}

# The gradient at theta and the metric B: the expected information when
# `previous` is NULL, else the previous metric with a BFGS update from the
# move in phi and the change of the gradient.
scoring_state <- function(problem, theta, previous) {
  model <- problem$model
  derivatives <- moment_derivatives(model, theta)
  gradient <- objective_gradient(model, derivatives, problem$cells, problem$study_count)
  phi <- phi_of_theta(model, theta)
  if (is.null(previous)) {
    metric <- expected_information(model, derivatives, problem$cells)
    return(list(theta = theta, phi = phi, gradient = gradient, metric = metric, fresh = TRUE,
                derivatives = derivatives))
  }
  metric <- previous$metric
  free <- which(diag(metric) > 0)
  s <- (phi - previous$phi)[free]
  y <- problem$study_count * (gradient - previous$gradient)[free]
  Bs <- c(metric[free, free, drop = FALSE] %*% s)
  if (sum(s * y) > 1e-12 * sqrt(sum(s^2) * sum(y^2)) && sum(s * Bs) > 0) {
    metric[free, free] <- metric[free, free] - tcrossprod(Bs) / sum(s * Bs) + tcrossprod(y) / sum(s * y)
  }
  list(theta = theta, phi = phi, gradient = gradient, metric = metric, fresh = FALSE,
       derivatives = derivatives)
}

# The scoring direction, in theta, its size in standard errors, and the
# decrease of the objective that the quadratic model predicts for it. A
# Levenberg-Marquardt ridge keeps it a descent direction where the metric
# is nearly singular (at the boundary).
scoring_step <- function(problem, state) {
  metric <- state$metric
  gradient <- state$gradient
  free <- which(diag(metric) > 0)
  if (!length(free) || any(!is.finite(gradient)) || any(!is.finite(metric))) return(NULL)
  A <- metric[free, free, drop = FALSE]
  ridge <- 0
  repeat {
    factor <- tryCatch(chol(A + diag(ridge * mean(diag(A)), length(free))), error = function(e) NULL)
    if (!is.null(factor) || ridge > 1) break
    ridge <- if (ridge == 0) 1e-10 else ridge * 100
  }
  if (is.null(factor)) return(NULL)
  K <- problem$study_count
  phi <- numeric(length(gradient))
  phi[free] <- -K * backsolve(factor, forwardsolve(t(factor), gradient[free]))
  se <- sqrt(diag(chol2inv(factor)))
  jacobian <- theta_jacobian(problem$model, state$phi)
  list(theta = c(jacobian %*% phi), scaled = max(abs(phi[free]) / se),
       predicted = -sum(gradient * phi) / 2)
}
