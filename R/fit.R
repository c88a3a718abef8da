# Fitting: the verb, the assembly of the fit object and its methods.

#' Fit the latent Gaussian model to study data
#'
#' Minimises the objective (1/K times the sum over the K studies of the
#' negative log-likelihood of the normal approximation to their reported
#' moments), by default with Fisher scoring, then computes the per-study
#' and per-record scores and the covariance matrices of the estimate.
#'
#' Fits run in fitting units: every continuous variable centred and scaled
#' by its pooled mean and standard deviation, so that results have the
#' same relative precision whatever the units of the data. Estimates,
#' standard errors and the objective are reported in the user's units; the
#' gradient in `print()` is that of the fitting units.
#'
#' The default start is data-driven: pooled means and standard deviations,
#' probit thresholds and cut points from pooled proportions, zero
#' correlations. When a user-supplied start fails (the optimiser reports a
#' problem or ends at an inadmissible point), the fit is restarted from the
#' default start.
#'
#' Standard errors rest on the expected information (K times the expected
#' Hessian of the objective, from the model's first two moments) or on the
#' observed one (central differences of the gradient): see the
#' `information` setting of [vq_control()]; `print()` and `summary()` say
#' which.
#' They come as three covariance matrices: model-based (the inverse
#' information), cluster-robust by study (bias-reduced for few studies, with
#' a t reference) and record-level (records and study summaries as
#' independent units). By default each parameter takes the kind that the
#' rule of [vq_standard_errors] picks for it: cluster-robust when enough
#' studies carry it, record-level (or model-based) otherwise. That page
#' says what each kind assumes and how the intervals covered in
#' simulations.
#'
#' Every kind of standard error is computed at fit time, and the fit keeps
#' no individual record: `fit$studies` holds each study's sums per pattern
#' of measured variables, so a saved fit is small and discloses no record.
#' A fit cannot be refitted from `fit$studies` when they come from records:
#' refit the data from [vq_records()].
#'
#' The default optimiser runs in stages, each from where the previous one
#' ended, and keeps the lowest admissible point. Fisher scoring comes
#' first; from where it ends, a quasi-Newton method (BFGS updates of the
#' expected information, in the marginal parameters and the latent
#' correlations) goes on wherever scoring stopped short of the minimum: on
#' the flat likelihood of correlations from summaries, the expected
#' information misjudges the curvature and scoring crawls, often towards
#' the boundary of the admissible region. Its steps keep the smallest
#' eigenvalues of the latent correlation matrix at or above `min_eigen`,
#' so that it slides along the boundary where the minimum lies there.
#' Convergence is judged by the scaled gradient g'(B/K)^-1 g (B the
#' metric, K the number of studies): twice the decrease the quadratic
#' model still promises, on the admissible side of the boundary. When the
#' minimum so far lies on the boundary, the fit restarts from the estimate
#' with its correlations shrunk towards zero, and then, in a model of at
#' most 100 parameters, from 3 dispersed starts (drawn from a fixed seed:
#' the fit stays deterministic, and the session's random numbers are left
#' as they were), since a boundary often has several low points; only when
#' none of them ends lower inside is the fit reported at the boundary. Where these stages do not converge in a
#' model of at most 100 parameters, nlminb runs from the best point so far. `fit$convergence` holds the code and message (every
#' stage that ran), iterations and evaluations, the scaled gradient
#' (`scaled_gradient`), the table of stages (`stages`: stage, where it
#' started, objective reached, code, iterations), the stage that gave the
#' best point (`source`) and the boundary verdict (`boundary`). No stage
#' evaluates a point that is not finite: such a point, or one the engine
#' cannot score, is a failed step. A fit that finds no admissible point, or
#' whose every stage fails where it began, stops with an error (class
#' `velquist_error_fit`) that says what each stage ended with.
#'
#' The fit warns when the optimiser did not converge, when the minimum
#' sits at the boundary of the admissible region (as the default optimiser
#' found it; for nlminb, the smallest eigenvalue of the latent correlation
#' matrix within 1e-3 of `min_eigen`; either way also when gradient
#' differences straddle the penalty): the parameters that lean on the
#' boundary are then not estimable, and the others keep the standard errors
#' of the estimate along it (see [vq_standard_errors]); when robust standard errors of the means and thresholds of
#' summary-level data exceed the model-based ones by more than 1.3 (a sign
#' of between-study heterogeneity, which biases correlations from summaries
#' towards zero); and when some pair of variables is never measured
#' together (that correlation is not identified: it is held where it
#' started, and the other parameters' standard errors do not depend on it).
#'
#' @section One study, few studies, unidentified pairs, degenerate data:
#' \itemize{
#'   \item One study (of records): the fit works; standard errors are
#'     record-level, since a cluster-robust one needs two or more studies.
#'   \item Fewer than 3 studies carrying a parameter: its default
#'     standard error is record-level (model-based for summaries and shared
#'     aggregates), which does not allow for differences between studies
#'     (see [vq_standard_errors]); with summaries alone, few studies often
#'     end at the boundary, where the correlations that rest on summaries
#'     are reported as not estimable.
#'   \item A pair of variables that no study measures together: its
#'     correlation is not identified. It is held where the fit started,
#'     shown as `NA` (`"n.i."` in the plot), and the other estimates and
#'     standard errors do not depend on it.
#'   \item A variable that no study reports, a category nobody falls in, or
#'     a continuous variable with one value: refused before fitting, naming
#'     the variable (drop it, or merge the empty category).
#' }
#'
#' @param studies Prepared study data from [vq_summaries()], [vq_records()] or
#'   several of them combined with [c()][c.vq_studies()]; the model comes
#'   with them.
#' @param start Optional parameter vector to start from (see [vq_theta()]).
#' @param control Settings from [vq_control()].
#' @param starts Number of starts: the default (or `start`) and `starts - 1`
#'   random admissible starts around the default start (marginal parameters
#'   moved by normal draws of SD 0.5 for means and 0.3 for the rest, in
#'   units of the pooled SD for continuous variables; correlation factor
#'   entries drawn with SD 0.5). The lowest objective is kept; `fit$starts`
#'   lists every start's objective, convergence code and largest distance
#'   of its correlations from the best, and the fit warns when converged
#'   starts end at distinct optima. The starts run through the future
#'   framework (see [vq_bootstrap()]); `set.seed()` makes them reproducible
#'   on any backend.
#' @param ... Settings passed to [vq_control()] (e.g. `min_eigen = 1e-4`),
#'   overriding those of `control`.
#' @return An object of class `"vq_fit"`. Use [coef()], [vcov()],
#'   [summary()] and [plot()] on it.
#' @seealso [summary.vq_fit()], [confint.vq_fit()], [plot.vq_fit()],
#'   [vcov.vq_fit()], [vq_standard_errors] for the standard errors,
#'   [vq_control()].
#' @examples
#' model <- attr(vq_example, "model")
#' fit <- vq_fit(vq_summaries(vq_example, model))
#' fit
#' @md
#' @export
vq_fit <- function(studies, start = NULL, control = vq_control(), starts = 1, ...) {
  if (is_model(studies)) {
    vq_abort(c("{.fn vq_fit} takes the prepared data, which carry their model.",
               i = "Call {.code vq_fit(studies)} with data from {.fn vq_summaries} or {.fn vq_records}."),
             "argument")
  }
  check_studies(studies)
  check_holds_records(studies)
  # A second round belongs to the fit it was computed for.
  studies$second_round <- NULL
  model <- studies$model
  control <- merge_control(control, list(...))
  check_reported(studies)
  if (!is.null(start)) start <- check_theta(start, model, "start")
  if (!is_single_number(starts) || starts < 1 || starts > 1000 || starts != round(starts)) {
    vq_abort("{.arg starts} must be a whole number from 1 to 1000.", "argument")
  }
  problem <- fitting_problem(studies, control)
  default <- default_start(problem$internal, control)
  start <- if (is.null(start)) default else to_fitting_units(start, model, problem$scaling)
  clock <- elapsed()
  run <- optimise_from(problem, start, default, control)
  if (starts > 1) run <- multi_start(problem, run, starts, control)
  run$seconds <- clock()
  check_run(run, if (isTRUE(run$restarted)) default else start, starts, control)
  fit <- fit_result(problem, run, control)
  warn_fit(fit)
  fit
}

# A run that found no admissible point, or whose every stage failed where
# it began, gives no fit: a classed error that says what each stage ended
# with.
check_run <- function(run, began, starts, control) {
  stages <- run$message
  if (!admissible(run$objective)) {
    vq_abort(c("The fit found no admissible parameters.",
               i = "Every point tried has a category probability below {.arg min_prob} ({control$min_prob}) or a latent correlation matrix with an eigenvalue below {.arg min_eigen} ({control$min_eigen}).",
               i = "Check the data for categories almost nobody falls in, or lower these settings.",
               i = "What each stage ended with: {stages}."),
             "fit")
  }
  if (starts == 1 && run$convergence != 0 && identical(unname(run$par), unname(began))) {
    vq_abort(c("Every stage of the fit failed: none moved from the start.",
               i = "What each stage ended with: {stages}.",
               i = "Try another start ({.arg start}, see {.fn vq_theta}); check the data for variables that hardly vary."),
             "fit")
  }
  invisible(run)
}

# A stopwatch: each call returns the seconds since the previous one.
elapsed <- function() {
  last <- proc.time()[["elapsed"]]
  function() {
    now <- proc.time()[["elapsed"]]
    on.exit(last <<- now)
    now - last
  }
}

# Everything the optimiser and the standard errors work on, in fitting
# units: the scaled data, their cells and an engine for them. The units are
# the data's own (pooled means and SDs) unless `scaling` gives a fit's, as
# for the extra starts of that fit and for standard errors recomputed with
# more sums (`known`, see unit_meat()).
#
# Its pattern blocks (problem_blocks()) are made here, once; the engine is
# built from their sums (without one when `engine` is FALSE: for work that
# needs only the derivatives).
fitting_problem <- function(studies, control, scaling = fitting_scale(studies), known = NULL, engine = TRUE) {
  internal <- scale_studies(studies, scaling)
  K <- length(studies$labels)
  blocks <- problem_blocks(studies$model, internal$cells, K)
  list(model = studies$model, studies = studies, internal = internal, scaling = scaling,
       cells = internal$cells, blocks = blocks, study_count = K,
       handle = if (engine) new_engine(internal, control, blocks = blocks), known = known)
}

fit_result <- function(problem, run, control) {
  model <- problem$model
  theta <- run$par
  clock <- elapsed()
  # The geometry at the estimate, shared by the gradient, the standard
  # errors and the heterogeneity tests: the optimiser's own where it ended
  # there.
  geometry <- if (!is.null(run$geometry) && identical(run$geometry$theta, theta)) run$geometry else
    tryCatch(point_geometry(problem, theta), error = function(e) NULL)
  pieces <- if (!is.null(geometry)) tryCatch(study_pieces(problem, geometry), error = function(e) NULL)
  if (!is.null(pieces)) geometry <- pieces$geometry
  gradient <- stats::setNames(final_gradient(problem, theta, pieces, control), model$parameters$name)
  check_seconds <- clock()
  offset <- objective_offset(problem$studies, problem$scaling)
  stages <- run$stages
  if (!is.null(stages)) stages$objective <- stages$objective + offset
  boundary <- boundary_verdict(model, theta, run$boundary, control, gradient)
  information <- information_kind(problem, control)
  # One pass over the records gives the record-level meat and the studies'
  # score variances: a fit keeps no record, so both are made now.
  sums <- if (!is.null(pieces)) record_score_sums(problem, geometry)
  errors <- standard_errors(problem, theta, information, control, boundary$at_boundary, pieces, sums,
                            pinned = boundary$straddled)
  coefficients <- to_user_units(theta, model, problem$scaling)
  boundary$pairs <- boundary_pairs(model, coefficients)
  boundary$not_estimable <- not_estimable(model, problem$studies, boundary, errors$vcov_phi$model, coefficients)
  standard_errors_seconds <- clock()
  heterogeneity <- if (!is.null(pieces) && !is.null(errors$bread)) {
    variances <- if (all(cell_sources(problem$studies) == "summary")) pieces$parts else
      score_variances(problem, geometry, theta, sums)
    untestable <- untestable_parameters(model, problem$studies, coefficients, errors$bread)
    study_heterogeneity(problem, theta, pieces, variances, errors$bread, untestable)
  }
  new_fit(
    model = model,
    # Every standard error is computed here, from the records; the fit
    # keeps their sums only.
    studies = without_rows(problem$studies),
    coefficients = coefficients,
    objective = run$objective + offset,
    convergence = list(
      code = run$convergence, message = run$message, iterations = run$iterations,
      evaluations = run$evaluations, max_gradient = max(abs(gradient)),
      scaled_gradient = if (is.null(run$decrement)) NA_real_ else run$decrement,
      stages = stages, source = run$source, boundary = run$boundary, restarted = run$restarted
    ),
    starts = run$starts, gradient = gradient, control = control, scaling = problem$scaling,
    min_eigenvalue = boundary$min_eigenvalue, boundary = boundary[c("at_boundary", "near_singular",
                                                                   "straddled", "pairs", "not_estimable")],
    information = information, errors = errors,
    timing = c(optimisation = run$seconds, gradient_check = check_seconds,
               standard_errors = standard_errors_seconds, heterogeneity = clock()),
    heterogeneity = heterogeneity
  )
}

# A fit: every field it holds, in one place.
# * model, studies (the data's sums, no record), coefficients (theta in the
#   user's units), objective, convergence (code, message, iterations,
#   evaluations, max_gradient, scaled_gradient, stages, source, boundary,
#   restarted), starts, gradient (in fitting units), control, scaling;
# * min_eigenvalue and boundary (at_boundary, near_singular, straddled,
#   pairs, not_estimable): what boundary_verdict() says of the estimate;
# * information (the kind behind the standard errors) and, from
#   standard_errors(), vcov_phi (the covariances in phi, user units),
#   se_scope, identified, information_matrix and unit_sums;
# * timing (seconds), heterogeneity (the tests and the studies' own
#   estimates), second_round (the sites' sums added by vq_add_scores()).
new_fit <- function(model, studies, coefficients, objective, convergence, starts, gradient, control,
                    scaling, min_eigenvalue, boundary, information, errors, timing, heterogeneity,
                    second_round = NULL) {
  structure(list(
    model = model, studies = studies, coefficients = coefficients, objective = objective,
    convergence = convergence, starts = starts, gradient = gradient, control = control, scaling = scaling,
    min_eigenvalue = min_eigenvalue, boundary = boundary, information = information,
    vcov_phi = errors$vcov_phi, se_scope = errors$se_scope, identified = errors$identified,
    information_matrix = errors$information_matrix, unit_sums = errors$unit_sums,
    timing = timing, heterogeneity = heterogeneity, second_round = second_round
  ), class = "vq_fit")
}

# The fit with new standard errors (from standard_errors()), made from the
# data `studies` and the sites' `second_round`: a fit like any other,
# through the constructor.
fit_with_errors <- function(fit, errors, studies = fit$studies, second_round = fit$second_round) {
  new_fit(model = fit$model, studies = studies, coefficients = fit$coefficients, objective = fit$objective,
          convergence = fit$convergence, starts = fit$starts, gradient = fit$gradient, control = fit$control,
          scaling = fit$scaling, min_eigenvalue = fit$min_eigenvalue, boundary = fit$boundary,
          information = fit$information, errors = errors, timing = fit$timing,
          heterogeneity = fit$heterogeneity, second_round = second_round)
}

# The gradient of the objective in theta (fitting units) at the estimate:
# from the moments' derivatives (the studies' scores), or, for nlminb fits
# and where those cannot be had, the compiled central differences, whose
# entries of order 1e20 / step show a step that straddled the penalty.
final_gradient <- function(problem, theta, pieces, control) {
  if (control$optimizer == "nlminb" || is.null(pieces)) return(c(sc_gradient(problem$handle, theta, control$h)))
  in_phi <- rowSums(pieces$scores) / problem$study_count
  theta_gradient(problem$model, phi_of_theta(problem$model, theta), in_phi)
}

# The information behind the standard errors: "auto" takes the observed
# one for summaries alone when it is cheap (4 P^2 evaluations, each
# factorising every block), the expected one otherwise.
information_kind <- function(problem, control) {
  if (control$information != "auto") return(control$information)
  if (!all(cell_sources(problem$studies) == "summary")) return("expected")
  sizes <- vapply(problem$blocks, function(block) length(block$positions), numeric(1))
  cost <- 4 * n_parameters(problem$model)^2 * sum(sizes^3)
  if (cost <= 2e9) "observed" else "expected"
}

#' Parameter vector and number of studies of a fit
#'
#' `coef()` returns the estimated parameter vector in the layout the
#' compiled core scores (`model$parameters`): means and log standard
#' deviations, thresholds, first cut points and log gaps between cut
#' points, and the entries of the correlation factor. It is what `start`
#' and [vq_natural()] take. For the natural parameters (standard
#' deviations, cut points, latent correlations) with standard errors, use
#' `summary(fit)$parameters` and `summary(fit)$correlations`. `nobs()` is
#' the number of studies, the clusters of the cluster-robust standard
#' errors.
#'
#' @param object A fit from [vq_fit()].
#' @param ... Unused.
#' @return `coef()`: the named parameter vector. `nobs()`: an integer.
#' @seealso [vq_natural()], [summary.vq_fit()], [vcov.vq_fit()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' coef(fit)[1:4]
#' vq_natural(model, coef(fit))$sd
#' nobs(fit)
#' @export
coef.vq_fit <- function(object, ...) object$coefficients

#' Covariance matrix of the estimate
#'
#' The default covariance follows the rule of [vq_standard_errors]: each
#' parameter's block comes from the kind of standard error the rule picks
#' for it, so the standard errors that [summary()][summary.vq_fit()] and
#' [confint()][confint.vq_fit()] show are the square roots of the diagonal
#' of `vcov(fit, scale = "natural")`, and follow from `vcov(fit)` by the
#' delta method.
#'
#' @param object A fit from [vq_fit()].
#' @param type Which covariance: `"robust"` (the default: the rule of
#'   [vq_standard_errors], parameter by parameter), `"studies"`
#'   (cluster-robust by study, bias-reduced), `"records"` (records and
#'   study summaries as independent units; refused for data without
#'   records, and for shared aggregates until the sites' second round is
#'   added with [vq_add_scores()]) or `"model"` (inverse information); see
#'   [vq_standard_errors] for what each assumes.
#' @param scale `"coef"` (the default): the covariance of [coef()]'s
#'   parameter vector (log standard deviations, log gaps between cut
#'   points, correlation factor entries); `"natural"`: the covariance of
#'   the natural parameters, in the rows of `summary()` (means, standard
#'   deviations, thresholds and cut points, latent correlations).
#' @param ... Unused.
#' @return The covariance matrix, with `NA` where a variance is not
#'   available.
#' @seealso [vq_standard_errors] for the kinds and the rule,
#'   [summary.vq_fit()], [confint.vq_fit()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' sqrt(diag(vcov(fit, "records")))[1:4]
#' # The default: the standard errors summary() shows.
#' sqrt(diag(vcov(fit, scale = "natural")))[1:4]
#' summary(fit)$parameters$se[1:4]
#' @md
#' @export
vcov.vq_fit <- function(object, type = c("robust", "records", "studies", "model"),
                        scale = c("coef", "natural"), ...) {
  type <- match.arg(type)
  scale <- match.arg(scale)
  if (scale == "natural") return(natural_covariance(object, type))
  if (type == "records") check_records_type(object)
  coef_covariance(object, type)
}

#' @rdname coef.vq_fit
#' @export
nobs.vq_fit <- function(object, ...) length(object$studies$labels)
