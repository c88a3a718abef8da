# rlang is imported because cli's errors and warnings are rlang conditions.
#' velquist: one latent Gaussian model fitted to the summaries, records and
#' shared aggregates of many studies
#'
#' Many studies measure overlapping subsets of the same variables:
#' continuous, binary and ordinal. velquist fits one latent Gaussian model
#' to all of them, with the marginal parameters of every variable (means and
#' standard deviations, thresholds, cut points) and the latent correlation
#' matrix that links them, from whatever each study can give.
#'
#' @section Data in:
#' \itemize{
#'   \item [vq_model()] declares the variables and their kinds.
#'   \item [vq_summaries()] prepares published summaries (means, standard
#'     deviations, proportions); [vq_records()] prepares individual
#'     records.
#'   \item [vq_share()] turns a site's records into aggregates that may leave
#'     the site, with small counts withheld; [vq_write_share()] and
#'     [vq_read_share()] carry them as checked files. A second round,
#'     [vq_share_scores()], [vq_read_share_scores()] and [vq_add_scores()],
#'     brings record-level standard errors to a fit of shares.
#'   \item [c()][c.vq_studies()] combines prepared data of any kind.
#' }
#'
#' @section Fit and inference:
#' \itemize{
#'   \item [vq_fit()] fits the model (settings in [vq_control()]), with
#'     several starts and on any future backend when asked.
#'   \item `summary()`, `coef()`, `vcov()` and `confint()` give estimates,
#'     standard errors and intervals on the natural scale, under the one
#'     rule described in [vq_standard_errors].
#'   \item [vq_bootstrap()] resamples studies or draws from the fitted
#'     model.
#' }
#'
#' @section Which studies disagree:
#' [vq_influence()] shows how each study moves each estimate,
#' [vq_heterogeneity()] tests whether the studies share each parameter, and
#' `plot(fit, "studies")` draws a forest plot.
#'
#' @section Simulation and parameters:
#' [vq_simulate()] draws summaries or records from a model;
#' [vq_theta()] and [vq_natural()] convert between the natural parameters
#' and the internal vector.
#'
#' @keywords internal
#' @useDynLib velquist, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint vcov nobs
#' @importFrom rlang abort
"_PACKAGE"
