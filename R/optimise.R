# The optimisers, both in fitting units: Fisher scoring (the default) and
# nlminb with the compiled gradient. Each returns the same record: par,
# objective, convergence code and message, iterations and evaluations.

run_optimiser <- function(problem, start, control) {
  if (control$optimizer == "nlminb") return(nlminb_run(problem, start, control))
  scoring <- scoring_run(problem, start, control)
  if (!scoring$convergence %in% c(2L, 4L, 5L)) return(scoring)
  # Where the expected information does not describe the objective's
  # curvature (weakly identified correlations near the boundary), scoring
  # crawls, often towards the boundary; the quasi-Newton run from the same
  # start is then tried too, and the lower objective kept. Not for a large
  # model whose scoring stopped at the boundary: there the correlations are
  # not estimable whatever the optimiser, and nlminb's numerical gradients
  # (2 P evaluations each) would take many minutes.
  if (n_parameters(problem$model) > 100 && at_boundary_point(problem, scoring$par, control)) {
    scoring$message <- paste(scoring$message, "at the boundary")
    return(scoring)
  }
  fallback <- nlminb_restarted(problem, start, control)
  if (!(fallback$objective < scoring$objective)) return(scoring)
  fallback$message <- paste0(scoring$message, "; ", fallback$message, " from the start")
  fallback$iterations <- scoring$iterations + fallback$iterations
  fallback$evaluations <- c(objective = scoring$evaluations[["objective"]] + fallback$evaluations[["objective"]],
                            information = scoring$evaluations[["information"]],
                            gradient = fallback$evaluations[["gradient"]])
  fallback
}

# nlminb, restarted from where it stopped while that still lowers the
# objective: on a flat ridge towards the boundary it stops early, and a
# restart (a fresh quasi-Newton metric) goes on.
nlminb_restarted <- function(problem, start, control) {
  run <- nlminb_run(problem, start, control)
  for (round in seq_len(5)) {
    again <- nlminb_run(problem, run$par, control)
    improved <- again$objective < run$objective - control$rel_tol * (abs(run$objective) + control$rel_tol)
    again$iterations <- run$iterations + again$iterations
    again$evaluations <- run$evaluations + again$evaluations
    if (!improved) return(if (again$objective < run$objective) again else run)
    run <- again
  }
  run
}

at_boundary_point <- function(problem, theta, control) {
  R <- implied_moments(problem$model, theta)$R
  min(eigen(R, symmetric = TRUE, only.values = TRUE)$values) < control$min_eigen + boundary_margin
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
    step <- if (!is.null(state)) scoring_step(problem, state)
    if (is.null(step)) return(result(4L, "the information is not usable", iteration - 1L))
    alpha <- 1
    repeat {
      trial_theta <- theta + alpha * step$theta
      trial <- if (all(is.finite(trial_theta))) sc_objective(problem$handle, trial_theta) else Inf
      if (!is.finite(trial)) trial <- Inf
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
# NULL where the moments' covariance blocks cannot be factorised.
scoring_state <- function(problem, theta, previous) {
  tryCatch(scoring_terms(problem, theta, previous), error = function(e) NULL)
}

scoring_terms <- function(problem, theta, previous) {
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
  theta <- c(jacobian %*% phi)
  if (any(!is.finite(theta))) return(NULL)
  list(theta = theta, scaled = max(abs(phi[free]) / se), predicted = -sum(gradient * phi) / 2)
}

# Several starts: the first run (from the default or the user's start) and
# starts - 1 random admissible starts around the default start, run through
# run_many(); the lowest objective is kept. The random starts, in fitting
# units: the default start's marginal parameters moved by normal draws (SD
# 0.5 for means, 0.3 for log SDs, thresholds, cut points and log gaps) and
# correlation factor entries drawn with SD 0.5, redrawn until the objective
# is admissible. They are drawn here, from the session's random numbers,
# so the same seed gives the same starts on any backend.
multi_start <- function(problem, first, starts, control) {
  model <- problem$model
  default <- default_start(problem$internal, control)
  spread <- c(mean = 0.5, log_sd = 0.3, threshold = 0.3, cut = 0.3, log_gap = 0.3, factor = 0.5)
  draws <- lapply(seq_len(starts - 1), function(i) {
    for (attempt in seq_len(100)) {
      # The default start's correlation factor is zero: its draws are the entries.
      theta <- default + stats::rnorm(length(default), sd = spread[model$parameters$kind])
      if (sc_objective(problem$handle, theta) < penalty_value) return(theta)
    }
    default
  })
  shared <- list(internal = without_rows(problem$internal), scaling = problem$scaling, control = control,
                 default = default)
  runs <- c(list(first), run_many(draws, start_task, shared))
  # In the user's units, as the fit reports its objective.
  objectives <- vapply(runs, function(run) run$objective, numeric(1)) +
    objective_offset(problem$studies, problem$scaling)
  codes <- vapply(runs, function(run) as.integer(run$convergence), integer(1))
  usable <- is.finite(objectives) & objectives < penalty_value
  best <- which(usable)[which.min(objectives[usable])]
  chosen <- runs[[best]]
  correlation <- model$natural$kind == "cor"
  best_cor <- natural_vector(model, to_user_units(chosen$par, model, problem$scaling))[correlation]
  difference <- vapply(runs, function(run) {
    if (!is.finite(run$objective) || run$objective >= penalty_value) return(NA_real_)
    max(abs(natural_vector(model, to_user_units(run$par, model, problem$scaling))[correlation] - best_cor), 0)
  }, numeric(1))
  chosen$starts <- data.frame(start = seq_along(runs), objective = objectives, code = codes,
                              max_cor_difference = difference, best = seq_along(runs) == best)
  chosen$restarted <- first$restarted
  chosen$derivatives <- if (best == 1) first$derivatives
  chosen
}

# One extra start on a worker: a problem rebuilt from the scaled cells (no
# engine handle survives being sent) and the optimiser from the start.
start_task <- function(start, shared) {
  internal <- shared$internal
  problem <- list(model = internal$model, studies = internal, internal = internal, scaling = shared$scaling,
                  cells = internal$cells, study_count = length(internal$labels),
                  handle = new_engine(internal, shared$control))
  run <- optimise_from(problem, start, shared$default, shared$control)
  run$derivatives <- NULL
  run
}

# Starts that ended at another optimum: a higher objective (beyond the
# optimiser's tolerance) and correlations that differ by more than 0.01.
distinct_optima <- function(starts, rel_tol) {
  if (is.null(starts)) return(NULL)
  best <- starts$objective[starts$best]
  other <- starts$code == 0 & !starts$best &
    starts$objective > best + 10 * rel_tol * (abs(best) + 1) & starts$max_cor_difference > 0.01
  starts[which(other), , drop = FALSE]
}
