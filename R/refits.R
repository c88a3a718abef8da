# Refits of a fit's data: extra starts of the optimiser, and the estimate
# alone (no standard errors) that bootstrap replicates and the refits of
# influence take.

# Several starts: the first run (from the default or the user's start) and
# starts - 1 random admissible starts around the default start
# (random_starts()), run through run_many(); the lowest objective is kept.
# The starts are drawn here, from the session's random numbers, so the
# same seed gives the same starts on any backend.
multi_start <- function(problem, first, starts, control) {
  model <- problem$model
  default <- default_start(problem$internal, control)
  draws <- random_starts(problem, default, starts - 1)
  shared <- list(studies = without_rows(problem$studies), scaling = problem$scaling, control = control,
                 default = default)
  runs <- c(list(first), run_many(draws, start_task, shared))
  # In the user's units, as the fit reports its objective.
  objectives <- vapply(runs, function(run) run$objective, numeric(1)) +
    objective_offset(problem$studies, problem$scaling)
  codes <- vapply(runs, function(run) as.integer(run$convergence), integer(1))
  usable <- admissible(objectives)
  best <- which(usable)[which.min(objectives[usable])]
  chosen <- runs[[best]]
  correlation <- model$natural$kind == "cor"
  best_cor <- natural_vector(model, to_user_units(chosen$par, model, problem$scaling))[correlation]
  difference <- vapply(runs, function(run) {
    if (!admissible(run$objective)) return(NA_real_)
    max(abs(natural_vector(model, to_user_units(run$par, model, problem$scaling))[correlation] - best_cor), 0)
  }, numeric(1))
  chosen$starts <- data.frame(start = seq_along(runs), objective = objectives, code = codes,
                              max_cor_difference = difference, best = seq_along(runs) == best)
  chosen$restarted <- first$restarted
  chosen$geometry <- if (best == 1) first$geometry
  chosen
}

# `n` random admissible starts around the default start, in fitting units:
# its marginal parameters moved by normal draws (SD 0.5 for means, 0.3 for
# log SDs, thresholds, cut points and log gaps), correlation factor entries
# drawn with SD 0.5 (the default start's are zero), redrawn until the
# objective is admissible.
random_starts <- function(problem, default, n) {
  spread <- c(mean = 0.5, log_sd = 0.3, threshold = 0.3, cut = 0.3, log_gap = 0.3, factor = 0.5)
  sd <- spread[problem$model$parameters$kind]
  lapply(seq_len(n), function(i) {
    for (attempt in seq_len(100)) {
      theta <- default + stats::rnorm(length(default), sd = sd)
      if (admissible(stage_objective(problem, theta))) return(theta)
    }
    default
  })
}

# One extra start on a worker: the problem rebuilt in the fit's units (no
# engine handle survives being sent) and the optimiser from the start.
start_task <- function(start, shared) {
  problem <- fitting_problem(shared$studies, shared$control, shared$scaling)
  run <- optimise_from(problem, start, shared$default, shared$control, search = FALSE)
  run$geometry <- NULL
  run$state <- NULL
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

# The optimiser alone, on prepared data in the user's units: what a
# bootstrap replicate or an extra start needs. Returns the estimate (theta
# and natural parameters in user units), the objective, the convergence code
# and whether the estimate sits at the boundary (the optimiser's verdict
# where it gives one, see boundary_verdict()).
fit_estimate <- function(studies, start, control) {
  problem <- fitting_problem(studies, control)
  default <- default_start(problem$internal, control)
  start <- if (is.null(start)) default else to_fitting_units(start, studies$model, problem$scaling)
  run <- optimise_from(problem, start, default, control, search = FALSE)
  estimate_record(problem, run, control)
}

estimate_record <- function(problem, run, control) {
  model <- problem$model
  theta <- to_user_units(run$par, model, problem$scaling)
  list(theta = theta, natural = natural_vector(model, theta),
       objective = run$objective + objective_offset(problem$studies, problem$scaling),
       code = if (admissible(run$objective)) run$convergence else 9L,
       boundary = boundary_verdict(model, run$par, run$boundary, control)$at_boundary)
}
