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
#' with its correlations shrunk towards zero; only when that comes back to
#' the boundary is the fit reported at the boundary. Where these stages do
#' not converge in a model of at most 100 parameters, nlminb runs from the
#' best point so far. `fit$convergence` holds the code and message (every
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
#' differences straddle the penalty): the correlations are then not
#' estimable; when robust standard errors of the means and thresholds of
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
#'     end at the boundary, where the correlations are reported as not
#'     estimable.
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
fitting_problem <- function(studies, control, scaling = fitting_scale(studies), known = NULL) {
  internal <- scale_studies(studies, scaling)
  list(model = studies$model, studies = studies, internal = internal, scaling = scaling,
       cells = internal$cells, study_count = length(studies$labels),
       handle = new_engine(internal, control), known = known)
}

# Record cells without their records come from a fit (which keeps only
# the sums): a fit from them would lack the record-level standard errors.
check_holds_records <- function(studies) {
  dropped <- vapply(studies$cells, function(cell) cell$source == "record" && !holds_records(cell), logical(1))
  if (any(dropped)) {
    vq_abort(c("{.arg studies} holds the sums of records, not the records: a fit keeps no record.",
               i = "Record-level standard errors need the records: prepare them with {.fn vq_records} and fit those."),
             "data")
  }
  invisible(studies)
}

# Every variable needs at least one study reporting it, every category
# somebody in it and every continuous variable some spread; otherwise its
# parameters are not identified at all, and the fit would end at the
# penalty with the correlations blamed.
check_reported <- function(studies) {
  counts <- colSums(reported_variables(studies))
  unreported <- names(counts)[counts == 0]
  if (length(unreported)) {
    vq_abort(c("No study reports variable{?s} {.val {unreported}}.",
               i = "Drop {cli::qty(unreported)}{?it/them} from the model."), "model")
  }
  model <- studies$model
  totals <- category_totals(studies)
  for (v in model$variables) {
    if (model$types[[v]] == "continuous") {
      if (!(totals$spread[[v]] > 0)) {
        vq_abort(c("Variable {.val {v}} takes one value in all the data: it has no spread to fit.",
                   i = "Drop it from the model."), "data")
      }
      next
    }
    people <- totals$categories[[v]]
    empty <- which(people <= 0)
    if (length(empty)) {
      shown <- if (model$types[[v]] == "binary") c("0", "1")[empty] else as.character(empty)
      vq_abort(c("No record or summary of variable {.val {v}} falls in category {.val {shown}}.",
                 i = if (model$types[[v]] == "binary") "A binary variable needs both values: drop it from the model."
                     else "Merge the empty category with a neighbour, or check {.arg levels} of the model."),
               "data")
    }
  }
  invisible(studies)
}

# Over all cells: the number of people in each category of every discrete
# variable (records count, summaries contribute n times their proportion),
# and the spread (sum of squared deviations within cells) of every
# continuous variable.
category_totals <- function(studies) {
  model <- studies$model
  moments <- model$moments
  counts <- numeric(nrow(moments))
  spread <- numeric(nrow(moments))
  weight <- stats::setNames(numeric(length(model$variables)), model$variables)
  for (cell in studies$cells) {
    counts[cell$positions] <- counts[cell$positions] + cell$weight * cell$mean
    spread[cell$positions] <- spread[cell$positions] +
      if (is.null(cell$variance)) diag(cell$scatter) else cell$weight * ifelse(is.na(cell$variance), 0, cell$variance)
    variables <- unique(moments$variable[cell$positions])
    weight[variables] <- weight[variables] + cell$weight
  }
  categories <- lapply(stats::setNames(nm = model$variables[model$types != "continuous"]), function(v) {
    listed <- counts[moments$variable == v]
    if (model$types[[v]] == "binary") c(weight[[v]] - listed, listed) else c(listed, weight[[v]] - sum(listed))
  })
  # Between cells too: one record per study still has spread.
  value <- which(moments$kind == "value")
  grand <- counts[value] / weight[moments$variable[value]]
  for (cell in studies$cells) {
    here <- match(value, cell$positions)
    present <- !is.na(here)
    spread[value[present]] <- spread[value[present]] + cell$weight * (cell$mean[here[present]] - grand[present])^2
  }
  list(categories = lapply(categories, function(x) ifelse(abs(x) < 1e-9 * max(abs(x), 1), 0, x)),
       spread = stats::setNames(spread[value] + spread[value + 1L], moments$variable[value]))
}

fit_result <- function(problem, run, control) {
  model <- problem$model
  theta <- run$par
  clock <- elapsed()
  # What the gradient, the standard errors and the heterogeneity tests
  # share, made once.
  derivatives <- if (is.null(run$derivatives)) moment_derivatives(model, theta) else run$derivatives
  pieces <- tryCatch(study_pieces(model, derivatives, problem$cells, problem$study_count),
                     error = function(e) NULL)
  gradient <- stats::setNames(final_gradient(problem, theta, pieces, control), model$parameters$name)
  check_seconds <- clock()
  moments <- implied_moments(model, theta)
  offset <- objective_offset(problem$studies, problem$scaling)
  stages <- run$stages
  if (!is.null(stages)) stages$objective <- stages$objective + offset
  fit <- list(
    model = model,
    # Every standard error is computed here, from the records; the fit
    # keeps their sums only.
    studies = without_rows(problem$studies),
    coefficients = to_user_units(theta, model, problem$scaling),
    objective = run$objective + offset,
    convergence = list(
      code = run$convergence,
      message = run$message,
      iterations = run$iterations,
      evaluations = run$evaluations,
      max_gradient = max(abs(gradient)),
      scaled_gradient = if (is.null(run$decrement)) NA_real_ else run$decrement,
      stages = stages,
      source = run$source,
      boundary = run$boundary,
      restarted = run$restarted
    ),
    starts = run$starts,
    gradient = gradient,
    control = control,
    scaling = problem$scaling,
    min_eigenvalue = smallest_eigenvalue(moments$R)
  )
  fit$boundary <- boundary_state(fit)
  fit$information <- information_kind(problem, control)
  fit <- c(fit, standard_errors(problem, theta, fit$information, control, fit$boundary$at_boundary, pieces))
  # Seconds spent on each part of the fit.
  fit$timing <- c(optimisation = run$seconds, gradient_check = check_seconds,
                  standard_errors = clock())
  # The heterogeneity tests need the records' scores: made now, kept small.
  fit$heterogeneity <- if (!is.null(pieces)) study_heterogeneity(problem, theta, pieces, fit$boundary$at_boundary)
  fit$timing[["heterogeneity"]] <- clock()
  structure(fit, class = "vq_fit")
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
  sizes <- vapply(cell_blocks(problem$cells), function(block) length(block$positions), numeric(1))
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
