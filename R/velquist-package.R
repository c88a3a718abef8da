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
#' @section What it estimates:
#' Every variable stands on a standard normal latent variable, and one
#' correlation matrix links the latent variables. A continuous variable is
#' its latent variable shifted and scaled (mean and standard deviation); a
#' binary variable is 1 when its latent variable exceeds a threshold; an
#' ordinal variable with C categories falls into category k when its latent
#' variable lies between cut points k - 1 and k. The latent correlation of
#' two binary variables is thus their tetrachoric correlation, of a
#' continuous and an ordinal one their polyserial correlation, and so on.
#'
#' The estimates maximise, over all studies at once, the normal likelihood
#' of what each study gives: each record's vector of moments (the values of
#' its continuous variables and the indicators of its categories), each
#' published summary, and each shared aggregate, with the mean and
#' covariance that the latent model implies for the variables that study
#' measured. Under the model this estimates the same latent correlations
#' as pairwise maximum likelihood; from records, the means, standard
#' deviations and correlations of continuous variables are (nearly) the
#' sample ones. Standard errors are record-level, cluster-robust by study
#' or model-based (see [vq_standard_errors]); which of them holds, and how
#' well summaries identify correlations compared with records, is measured
#' in the vignettes.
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
#' @section Learning more:
#' `vignette("getting-started", package = "velquist")` walks through one
#' analysis; `vignette(package = "velquist")` lists the others: what
#' records, summaries and shared aggregates can tell, large models and many
#' fits, and fitting across sites.
#'
#' @section Citing velquist:
#' `citation("velquist")` gives the reference to cite, in text and as a
#' BibTeX entry; please give the version you used, since estimates and
#' standard errors can change between versions (see the changelog,
#' `news(package = "velquist")`).
#'
#' @md
#' @useDynLib velquist, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint vcov nobs
#' @importFrom rlang abort
"_PACKAGE"
