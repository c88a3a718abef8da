# Thin R entry points to the compiled routines, one per registered routine.
# They pass their arguments through unchanged: conversion, checking and error
# reporting happen in the compiled wrappers. The user-facing functions are
# built on these.

#' Bivariate standard normal distribution function
#'
#' `sc_bvn(a, b, r)` is P(X <= a, Y <= b) for a standard bivariate normal
#' pair with correlation `r`, by 48-point Gauss-Legendre quadrature.
#'
#' @param a,b Upper limits, numeric scalars (may be infinite).
#' @param r Correlation, a numeric scalar in \[-1, 1\].
#' @return A numeric vector of length 1.
#' @keywords internal
#' @noRd
sc_bvn <- function(a, b, r) {
  .Call(`_velquist_sc_bvn`, a, b, r)
}

#' Implied moments of the latent Gaussian model
#'
#' @param theta Parameter vector in the native layout.
#' @param types Integer kind codes: 0 continuous, 1 binary, other ordinal.
#' @param levels Integer category counts, read at ordinal positions.
#' @return `list(mean = <P x 1>, covariance = <P x P>, R = <K x K>)`.
#' @keywords internal
#' @noRd
sc_moments <- function(theta, types, levels) {
  .Call(`_velquist_sc_moments`, theta, types, levels)
}

#' Engine routines
#'
#' `sc_engine_create()` prepares a study list (blocks with elements "index",
#' "ids", "A" and "n") and returns an engine handle; the other routines score
#' a parameter vector against it: the total objective, the per-study values,
#' the central-difference gradient and the per-study score matrix.
#'
#' @keywords internal
#' @noRd
sc_engine_create <- function(study_list, types, levels, study_count, min_prob, min_eigen) {
  .Call(`_velquist_sc_engine_create`, study_list, types, levels, study_count, min_prob, min_eigen)
}

sc_objective <- function(handle, theta) {
  .Call(`_velquist_sc_objective`, handle, theta)
}

sc_gradient <- function(handle, theta, h) {
  .Call(`_velquist_sc_gradient`, handle, theta, h)
}

sc_study_scores <- function(handle, theta, h) {
  .Call(`_velquist_sc_study_scores`, handle, theta, h)
}

sc_study_objective <- function(handle, theta) {
  .Call(`_velquist_sc_study_objective`, handle, theta)
}
