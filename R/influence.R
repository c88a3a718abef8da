# Influence of each study on the estimates: what the fit would give
# without it, by a one-step update from the study's score and share of the
# information, or by refitting.

#' Influence of each study on the estimates
#'
#' For every study and natural parameter (means, standard deviations,
#' thresholds and cut points, latent correlations): the estimate without
#' that study and how far it moves from the full fit's.
#'
#' By default (`exact = FALSE`) the estimate without study k comes from one
#' Newton step from the full fit, taken on the objective of the other
#' studies, wherever that step can be trusted: in the coordinates of the
#' marginal parameters and latent correlations, phi_without = phi + (I -
#' I_k)^-1 (s_k - g), where s_k is the gradient of study k's part of the
#' objective, g the sum of all studies' gradients (zero at an exact optimum)
#' and I_k study k's share of the expected information I. It costs no
#' refit. On [vq_example_records] (20 cohorts) it lies within 0.04 standard
#' errors of the refit for every study and parameter; in simulations of
#' records (`tools/simulations/influence-agreement.R`: 20 studies of 300
#' records with and without shifts of the studies' means; 5 data sets each)
#' within 0.13, farthest where a study moves an estimate most.
#'
#' A Newton step holds where the objective of the other studies is close to
#' quadratic over the step. It is not for a study of summaries, whose
#' correlations rest on a flat and skewed likelihood (on the bundled
#' summaries one step landed up to 0.7 standard errors from the refit, on
#' the wrong side of the influence limit for some pairs), nor at a fit on
#' the boundary of the admissible region (the step ignores the boundary and
#' can leave it, with correlations beyond +-1), nor where it lands on a
#' point the fit could not reach. Those studies are refitted, from the
#' one-step estimate where it is admissible and from the full fit's
#' estimate otherwise; column `method` says which was used. Every `without`
#' is then an admissible estimate: correlations inside (-1, 1), their
#' matrix positive definite.
#'
#' With `exact = TRUE` the model is refitted without each study in turn.
#' Refits run through the future framework as [vq_bootstrap()] runs its
#' replicates (sequentially unless [future::plan()] says otherwise; each
#' worker gets the cells' sums, no record); they use no random numbers and
#' leave the session's random number stream as it was. Without a study that
#' alone measured some variable, the refit leaves that variable out, says
#' so, and gives every parameter that does not involve it. A refit that
#' fails leaves `NA`, with a warning naming its study and what failed.
#'
#' A study is flagged `influential` for a parameter when leaving it out
#' moves the estimate by more than one standard error: `abs(change_se) >
#' 1`, the rule of thumb for the scaled change of a coefficient (DFBETAS)
#' in meta-analysis. When the studies share one model, leaving one of K
#' similar studies out moves an estimate by about 1 / sqrt(K - 1) standard
#' errors, so with 20 studies the flag marks a study that moves it four
#' times as far as chance would. Where the standard error is cluster-robust
#' (the rule of [vq_standard_errors]), a study's own disagreement widens it
#' too, so a study of ordinary size rarely moves an estimate by a whole
#' standard error however far off it is: the flag then marks studies that
#' disagree and carry a large share of the information, and `change_se`
#' ranks the others.
#'
#' @param fit A fit from [vq_fit()].
#' @param exact `FALSE` (the default) for the one-step update, `TRUE` to
#'   refit without each study.
#' @return A data frame with one row per study and natural parameter (study
#'   by study): `study`, `parameter`, `estimate` (the full fit's),
#'   `without` (the estimate without the study), `change` (`without -
#'   estimate`), `change_se` (the change over the parameter's standard
#'   error as `summary(fit)` shows it), `influential` and `method`
#'   (`"one-step"` or `"refit"`). A latent
#'   correlation that is not identified, or that no longer is without the
#'   study (the study was the only one to measure the pair), has `NA`.
#' @seealso [vq_heterogeneity()] to test whether the studies share each
#'   parameter, [plot.vq_fit()] (`plot(fit, "studies", parameter = )`) for a
#'   forest plot of the studies' own estimates.
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' influence <- vq_influence(fit)
#' head(influence)
#' # The largest moves:
#' head(influence[order(-abs(influence$change_se)), ])
#' \donttest{
#' # Refits without each study (20 fits):
#' exact <- vq_influence(fit, exact = TRUE)
#' # How far the one-step estimates are from the refits, in standard errors:
#' summary(abs(exact$change_se - influence$change_se))
#' }
#' @export
vq_influence <- function(fit, exact = FALSE) {
  if (!inherits(fit, "vq_fit")) vq_abort("{.arg fit} must be a fit from {.fn vq_fit}.", "argument")
  if (!is.logical(exact) || length(exact) != 1 || is.na(exact)) {
    vq_abort("{.arg exact} must be {.code TRUE} or {.code FALSE}.", "argument")
  }
  model <- fit$model
  K <- length(fit$studies$labels)
  if (K < 2) {
    vq_abort(c("The fit has one study: there is no fit without it.",
               i = "Influence compares studies; it needs two or more."), "argument")
  }
  steps <- one_step_without(fit)
  refit <- if (exact) rep(TRUE, K) else !steps$reliable
  without <- steps$natural
  method <- ifelse(refit, "refit", "one-step")
  if (any(refit)) {
    # Refits start from the one-step estimate where it is admissible.
    starts <- lapply(which(refit), function(k) if (!exact && steps$admissible[k]) steps$theta[, k] else coef(fit))
    without[, refit] <- refits_without(fit, which(refit), starts)
  }
  estimate <- natural_vector(model, coef(fit))
  # Correlations no study measures have no estimate to move.
  basis <- correlation_basis(fit$studies)
  unidentified <- model$natural$name %in% names(basis)[basis == "not observed"]
  estimate[unidentified] <- NA
  without[unidentified, ] <- NA
  se <- natural_table(fit, "robust")$se
  change <- without - estimate
  change_se <- change / se
  data.frame(
    study = rep(fit$studies$labels, each = nrow(model$natural)),
    parameter = rep(model$natural$name, K),
    estimate = rep(unname(estimate), K),
    without = c(without),
    change = c(change),
    change_se = c(change_se),
    influential = c(abs(change_se) > influence_limit),
    method = rep(method, each = nrow(model$natural)),
    stringsAsFactors = FALSE
  )
}

# Leaving a study out moves an estimate by more than this many standard
# errors: the study is influential.
influence_limit <- 1

# The estimates without each study by the one-step update: the natural
# parameters (natural parameters x studies, user units), the parameter
# vectors (theta, user units; NA where a coordinate loses its information),
# whether each is admissible, and whether the one-step can be trusted for
# the study. It is a Newton step on the objective of the other studies, so
# it holds where that objective is close to quadratic over the step: not
# at the boundary (the step ignores the floor), not for a study of
# summaries (the correlations from summaries are weakly identified, their
# likelihood flat and skewed), and only where it lands on an admissible
# point.
one_step_without <- function(fit) {
  model <- fit$model
  K <- length(fit$studies$labels)
  problem <- fitting_problem(fit$studies, fit$control, fit$scaling, engine = FALSE)
  theta <- to_fitting_units(coef(fit), model, fit$scaling)
  phi <- phi_of_theta(model, theta)
  pieces <- study_pieces(problem, point_geometry(problem, theta))
  total <- rowSums(pieces$scores)
  P <- length(phi)
  moved <- vapply(seq_len(K), function(k) {
    rest <- pieces$information - study_information(pieces$parts, k, P)
    # Coordinates without information once the study is gone (a pair only
    # it measures) cannot move: they get no estimate.
    kept <- which(diag(rest) > 1e-12 * max(diag(pieces$information)))
    out <- rep(NA_real_, P)
    step <- tryCatch(solve(rest[kept, kept, drop = FALSE], (pieces$scores[, k] - total)[kept]),
                     error = function(e) NULL)
    if (!is.null(step)) out[kept] <- phi[kept] + step
    out
  }, numeric(P))
  dim(moved) <- c(P, K)
  user <- apply(moved, 2, function(x) to_user_units(x, model, fit$scaling, "phi"))
  dim(user) <- c(P, K)
  natural <- apply(user, 2, function(x) natural_of_phi(model, x))
  dim(natural) <- c(nrow(model$natural), K)
  dimnames(natural) <- list(model$natural$name, fit$studies$labels)
  # Coordinates that cannot move are held at the fit's values: the point is
  # judged, and a refit started, with them there.
  held <- user
  full <- to_user_units(phi, model, fit$scaling, "phi")
  held[is.na(user)] <- full[row(user)[is.na(user)]]
  admissible <- apply(held, 2, admissible_phi, model = model, control = fit$control)
  thetas <- vapply(seq_len(K), function(k) {
    if (admissible[k]) theta_of_phi(model, held[, k]) else rep(NA_real_, n_parameters(model))
  }, numeric(n_parameters(model)))
  dim(thetas) <- c(n_parameters(model), K)
  summaries <- fit$studies$labels %in% fit$studies$labels[cell_studies(fit$studies)[cell_sources(fit$studies) == "summary"]]
  reliable <- admissible & !summaries & !fit$boundary$at_boundary
  list(natural = natural, theta = thetas, admissible = admissible, reliable = reliable)
}

# Whether phi (user units) is a point the fit could have reached: every
# coordinate known, latent correlations inside (-1, 1) and their matrix
# positive definite with its eigenvalues at or above min_eigen.
admissible_phi <- function(phi, model, control) {
  if (anyNA(phi) || any(!is.finite(phi))) return(FALSE)
  rho <- phi[-seq_len(sum(marginal_parameters(model)))]
  if (!length(rho)) return(TRUE)
  if (any(abs(rho) >= 1)) return(FALSE)
  smallest_eigenvalue(correlation_of_pairs(rho, model)) >= control$min_eigen
}

# The natural parameters refitted without each of the studies `which`
# (natural parameters x studies), from the given starts (user units),
# through run_many(). Refits use no random numbers: the session's stream
# is left as it was, whatever the backend. Without a study that alone
# measured some variable, the refit leaves that variable out and reports
# every parameter that does not involve it.
refits_without <- function(fit, which, starts) {
  model <- fit$model
  studies <- without_rows(fit$studies)
  shared <- list(studies = studies, control = fit$control)
  tasks <- Map(function(k, start) list(study = k, start = start), which, starts)
  restore <- preserve_random_state()
  on.exit(restore(), add = TRUE)
  results <- run_many(tasks, without_task, shared, seed = FALSE)
  labels <- studies$labels[which]
  failed <- vapply(results, function(r) is.null(r$natural), logical(1))
  lost <- lapply(results, `[[`, "lost")
  dropped <- lengths(lost) > 0 & !failed
  if (any(dropped)) {
    text <- vapply(which(dropped), function(i) {
      word("{.val {labels[i]}} (without {.val {lost[[i]]}})")
    }, character(1))
    vq_inform(c(paste("Refits without some studies leave out the variables that only those studies",
                      "measure; their parameters are {.code NA} there:"),
                stats::setNames(escape_braces(text), rep("*", length(text)))))
  }
  if (any(failed)) {
    why <- vapply(results[failed], `[[`, character(1), "why")
    text <- sprintf("%s: %s", labels[failed], why)
    vq_warn(c("Some refits failed; their rows are {.code NA}:",
              stats::setNames(escape_braces(text), rep("*", length(text)))), "fit")
  }
  out <- vapply(results, function(r) if (is.null(r$natural)) rep(NA_real_, nrow(model$natural)) else r$natural,
                numeric(nrow(model$natural)))
  dim(out) <- c(nrow(model$natural), length(which))
  dimnames(out) <- list(model$natural$name, labels)
  out
}

# One refit on a worker: the data without study `task$study`, from
# `task$start`; the natural parameters (NA for what it cannot estimate),
# the variables left out (`lost`), or why it failed (`why`).
without_task <- function(task, shared) {
  full <- shared$studies$model
  studies <- drop_study(shared$studies, task$study)
  lost <- variables_without_data(studies)
  start <- task$start
  if (length(lost)) {
    if (length(lost) == length(full$variables)) return(list(natural = NULL, lost = lost, why = "no data left"))
    studies <- drop_variables(studies, lost)
    start <- restrict_theta(start, full, studies$model)
  }
  estimate <- tryCatch(fit_estimate(studies, start, shared$control), error = function(e) e)
  if (inherits(estimate, "error")) {
    return(list(natural = NULL, lost = lost, why = conditionMessage(estimate)))
  }
  if (estimate$code != 0) {
    return(list(natural = NULL, lost = lost, why = sprintf("the optimiser did not converge (code %d)", estimate$code)))
  }
  out <- stats::setNames(rep(NA_real_, nrow(full$natural)), full$natural$name)
  out[names(estimate$natural)] <- estimate$natural
  # A pair that only the left-out study measured is held where it started.
  basis <- correlation_basis(studies)
  out[names(basis)[basis == "not observed"]] <- NA
  list(natural = unname(out), lost = lost)
}

# The studies without study `k`; the others keep their labels and order.
drop_study <- function(studies, k) {
  kept <- Filter(function(cell) cell$study != k, studies$cells)
  kept <- lapply(kept, function(cell) {
    if (cell$study > k) cell$study <- cell$study - 1L
    cell
  })
  new_studies(studies$model, studies$labels[-k], kept)
}

# A parameter vector of `model` as one of `sub`, a model of some of its
# variables: the natural parameters of those variables.
restrict_theta <- function(theta, model, sub) {
  natural <- vq_natural(model, theta)
  keep <- sub$variables
  continuous <- intersect(names(natural$mean), keep)
  vq_theta(sub, mean = natural$mean[continuous], sd = natural$sd[continuous],
           thresholds = natural$thresholds[intersect(names(natural$thresholds), keep)],
           cor = natural$cor[keep, keep, drop = FALSE])
}
