# Many independent fits (bootstrap replicates, starts of a fit) through the
# future framework: they run wherever the user's future::plan() says
# (sequentially by default, on local cores, on a cluster or through a
# scheduler), with reproducible random numbers per task (future.seed), and
# report progress through progressr (silent unless the user asks for it,
# e.g. with progressr::handlers(global = TRUE)).
#
# `shared` holds what every task needs (the prepared data, settings) and is
# sent to each worker once; a task itself is small (a resampling draw, a
# start). Engine handles do not survive being sent: each task builds its
# own engine from the prepared data.
run_many <- function(tasks, work, shared) {
  progress <- progressr::progressor(along = tasks)
  future.apply::future_lapply(tasks, function(task) {
    out <- work(task, shared)
    progress()
    out
  }, future.seed = TRUE, future.packages = "velquist")
}

# The optimiser alone, on prepared data in the user's units: what a
# bootstrap replicate or an extra start needs. Returns the estimate (theta
# and natural parameters in user units), the objective, the convergence code
# and whether the estimate sits at the boundary (the optimiser's verdict
# where it gives one, see boundary_state()).
fit_estimate <- function(studies, start, control) {
  problem <- fitting_problem(studies, control)
  default <- default_start(problem$internal, control)
  start <- if (is.null(start)) default else to_fitting_units(start, studies$model, problem$scaling)
  run <- optimise_from(problem, start, default, control)
  estimate_record(problem, run, control)
}

estimate_record <- function(problem, run, control) {
  model <- problem$model
  theta <- to_user_units(run$par, model, problem$scaling)
  admissible <- is.finite(run$objective) && run$objective < penalty_value
  min_eigenvalue <- min(eigen(implied_moments(model, run$par)$R, symmetric = TRUE, only.values = TRUE)$values)
  list(theta = theta, natural = natural_vector(model, theta),
       objective = run$objective + objective_offset(problem$studies, problem$scaling),
       code = if (admissible) run$convergence else 9L,
       boundary = if (is.null(run$boundary)) min_eigenvalue < control$min_eigen + boundary_margin else run$boundary)
}
