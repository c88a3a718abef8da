# Settings of a fit and their checks.

#' Settings of a fit
#'
#' @param optimizer `"scoring"` (the default): Fisher scoring with the
#'   expected information and a halving line search on the objective,
#'   continued where it stops short by a quasi-Newton method that keeps the
#'   latent correlation matrix admissible (see Details of [vq_fit()]);
#'   `"nlminb"`: [stats::nlminb()] with the compiled central-difference
#'   gradient alone.
#' @param information Which information the standard errors rest on:
#'   `"expected"` (from the model's first two moments), `"observed"`
#'   (central differences of the gradient, as `hessian_step` says; it
#'   takes 4 P^2 evaluations of the objective for P parameters) or
#'   `"auto"` (the default): observed for fits to summaries alone whose
#'   observed information is cheap (4 P^2 times the sum over blocks of the
#'   cube of their size at most 2e9), expected otherwise. In simulations
#'   (100 studies of summaries of 5 variables, 200 replications), 95\%
#'   intervals of the latent correlations covered 0.941 (model-based) and
#'   0.930 (cluster-robust) of the time with the observed information,
#'   0.932 and 0.906 with the expected one; for records the two agree
#'   within a few per cent.
#' @param h Step factor of the central-difference gradient: coordinate i is
#'   stepped by `h * max(abs(theta[i]), 1)` (in fitting units, see
#'   [vq_fit()]).
#' @param min_prob Smallest admissible category probability.
#' @param min_eigen Smallest admissible eigenvalue of the latent
#'   correlation matrix.
#' @param rel_tol Relative tolerance of the objective: scoring stops when
#'   the objective changes by less and its step is below `step_tol`; the
#'   default fit has converged when the decrease its quadratic model still
#'   promises (half the scaled gradient) is below `rel_tol / 100` times the
#'   objective's size (at least 1); nlminb uses it as its `rel.tol`.
#' @param step_tol Largest step of a converged scoring fit, in standard
#'   errors of the parameters.
#' @param iter_max,eval_max Iteration and evaluation limits (`eval_max`
#'   only for nlminb).
#' @param hessian_step Relative step of the central differences of the
#'   gradient that give the observed information.
#' @return A list of settings for [vq_fit()].
#' @details The defaults come from simulation studies of the estimator: a
#'   gradient step of 1e-5 (gradient error about 1e-7), a relative Hessian
#'   step of 1e-3 (standard errors stable within 0.1\% for steps from 1e-5 to
#'   1e-2), admissibility thresholds of 1e-6, which do not bind in
#'   well-identified fits, and `rel_tol = 1e-8`: with nlminb, tighter
#'   tolerances end in false convergence at the rounding noise of the
#'   objective.
#' @seealso [vq_fit()], which takes these settings.
#' @examples
#' vq_control(optimizer = "nlminb", rel_tol = 1e-10)
#' @export
vq_control <- function(optimizer = c("scoring", "nlminb"), information = c("auto", "expected", "observed"),
                       h = 1e-5, min_prob = 1e-6, min_eigen = 1e-6, rel_tol = 1e-8, step_tol = 1e-4,
                       iter_max = 500, eval_max = 1000, hessian_step = 1e-3) {
  optimizer <- check_choice(optimizer, c("scoring", "nlminb"), "optimizer")
  information <- check_choice(information, c("auto", "expected", "observed"), "information")
  settings <- list(h = h, min_prob = min_prob, min_eigen = min_eigen, rel_tol = rel_tol,
                   step_tol = step_tol, iter_max = iter_max, eval_max = eval_max, hessian_step = hessian_step)
  for (name in names(settings)) check_setting(settings[[name]], name)
  structure(c(list(optimizer = optimizer, information = information), settings), class = "vq_control")
}

# The range of each numeric setting: outside it a setting is a typo or
# defeats the fit (a step of 1e-30 differences rounding noise, a minimum
# probability of 0.1 rules out ordinary categories, a minimum eigenvalue of
# 0 lets the covariance blocks become singular).
setting_ranges <- list(
  h = c(1e-8, 1e-3), min_prob = c(0, 0.01), min_eigen = c(1e-12, 0.1), rel_tol = c(1e-14, 0.01),
  step_tol = c(1e-8, 0.1), iter_max = c(1, 1e5), eval_max = c(1, 1e6), hessian_step = c(1e-6, 0.1)
)

check_setting <- function(value, name) {
  range <- setting_ranges[[name]]
  whole <- name %in% c("iter_max", "eval_max")
  ok <- is.numeric(value) && length(value) == 1 && !is.na(value) && value >= range[1] && value <= range[2] &&
    (!whole || value == round(value))
  if (!ok) {
    kind <- if (whole) "a whole number" else "a number"
    vq_abort("{.arg {name}} must be {kind} from {range[1]} to {range[2]}, not {format(value)}.", "argument")
  }
  invisible(value)
}

check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1 || is.na(value) || !value %in% choices) {
    vq_abort("{.arg {name}} must be one of {.or {.val {choices}}}.", "argument")
  }
  value
}

merge_control <- function(control, overrides) {
  if (!inherits(control, "vq_control")) {
    vq_abort("{.arg control} must come from {.fn vq_control}.", "argument")
  }
  names <- names(overrides)
  unknown <- setdiff(names, names(control))
  if (length(overrides) && (is.null(names) || any(names == "") || length(unknown))) {
    unknown <- if (length(unknown)) unknown else "(unnamed)"
    vq_abort(c("Unknown setting{?s} in {.arg ...}: {unknown}.", i = "Settings: {names(control)}."),
             "argument")
  }
  do.call(vq_control, utils::modifyList(unclass(control), overrides))
}
