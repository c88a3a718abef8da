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
#' studies: in the coordinates of the marginal parameters and latent
#' correlations, phi_without = phi + (I - I_k)^-1 (s_k - g), where s_k is
#' the gradient of study k's part of the objective, g the sum of all
#' studies' gradients (zero at an exact optimum) and I_k study k's share of
#' the expected information I. It costs no refit: all the pieces are at
#' hand in the fit. On [vq_example_records] (20 cohorts) it lies within
#' 0.04 standard errors of the refit for every study and parameter; in
#' simulations (`tools/simulations/influence-agreement.R`: 20 studies of 300
#' records with and without shifts of the studies' means, 100 studies of
#' summaries; 5 data sets each) within 0.13, farthest where a study moves an
#' estimate most.
#' With `exact = TRUE` the model is refitted without each study in turn,
#' starting from the full fit's estimate, through the future framework as
#' [vq_bootstrap()] runs its replicates (sequentially unless
#' [future::plan()] says otherwise; each worker gets the cells' sums, no
#' record). A refit that fails leaves `NA` (with a warning naming its
#' study).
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
#'   error as `summary(fit)` shows it) and `influential`. A latent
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
  without <- if (exact) refits_without(fit) else one_step_without(fit)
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
    stringsAsFactors = FALSE
  )
}

# Leaving a study out moves an estimate by more than this many standard
# errors: the study is influential.
influence_limit <- 1

# The natural parameters without each study by the one-step update
# (natural parameters x studies, user units).
one_step_without <- function(fit) {
  model <- fit$model
  K <- length(fit$studies$labels)
  internal <- scale_studies(fit$studies, fit$scaling)
  theta <- to_fitting_units(coef(fit), model, fit$scaling)
  phi <- phi_of_theta(model, theta)
  pieces <- study_pieces(model, moment_derivatives(model, theta), internal$cells, K)
  total <- rowSums(pieces$scores)
  out <- vapply(seq_len(K), function(k) {
    rest <- pieces$information - study_information(pieces$parts, k, length(phi))
    # Coordinates without information once the study is gone (a pair only
    # it measures) cannot move: they get no estimate.
    kept <- which(diag(rest) > 1e-12 * max(diag(pieces$information)))
    moved <- phi
    moved[-kept] <- NA
    step <- tryCatch(solve(rest[kept, kept, drop = FALSE], (pieces$scores[, k] - total)[kept]),
                     error = function(e) NULL)
    if (is.null(step)) return(rep(NA_real_, nrow(model$natural)))
    moved[kept] <- phi[kept] + step
    natural_of_phi(model, to_user_units(moved, model, fit$scaling, "phi"))
  }, numeric(nrow(model$natural)))
  dimnames(out) <- list(model$natural$name, fit$studies$labels)
  out
}

# The natural parameters refitted without each study (natural parameters x
# studies), through run_many().
refits_without <- function(fit) {
  model <- fit$model
  studies <- without_rows(fit$studies)
  K <- length(studies$labels)
  shared <- list(studies = studies, start = coef(fit), control = fit$control)
  results <- run_many(as.list(seq_len(K)), without_task, shared)
  failed <- vapply(results, function(r) is.null(r), logical(1))
  if (any(failed)) {
    labels <- studies$labels[failed]
    vq_warn(c("The refit without {cli::qty(labels)}stud{?y/ies} {.val {labels}} failed: {?its/their} rows are {.code NA}.",
              i = "Without {cli::qty(labels)}{?it/them} some variable may have no data, or the optimiser did not converge."),
            "fit")
  }
  out <- vapply(results, function(r) if (is.null(r)) rep(NA_real_, nrow(model$natural)) else r,
                numeric(nrow(model$natural)))
  dimnames(out) <- list(model$natural$name, studies$labels)
  out
}

# One refit on a worker: the data without study `k`, from the full fit's
# estimate; NULL when it cannot be fitted or does not converge.
without_task <- function(k, shared) {
  studies <- drop_study(shared$studies, k)
  estimate <- tryCatch({
    check_reported(studies)
    fit_estimate(studies, shared$start, shared$control)
  }, error = function(e) NULL)
  if (is.null(estimate) || estimate$code != 0) return(NULL)
  # A pair that only the left-out study measured is held where it started.
  out <- unname(estimate$natural)
  basis <- correlation_basis(studies)
  out[shared$studies$model$natural$name %in% names(basis)[basis == "not observed"]] <- NA
  out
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
