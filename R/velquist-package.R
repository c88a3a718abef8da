# rlang is imported because cli's errors and warnings are rlang conditions.
#' velquist: pooling reported moments in one latent Gaussian model
#'
#' Studies report summaries of the same variables: means and standard
#' deviations of continuous ones, proportions of binary and ordinal
#' categories. velquist fits one latent Gaussian model to all of them, with
#' the marginal parameters of every variable and the latent correlation
#' matrix that links them.
#'
#' @keywords internal
#' @useDynLib velquist, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint vcov nobs
#' @importFrom rlang abort
"_PACKAGE"
