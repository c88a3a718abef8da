// R interface: the package initialisation routine and the .Call entry points.
// Each entry point converts its arguments from the last to the first, calls
// one native function, converts the result and turns any exception into an
// R error condition.
#ifndef VELQUIST_REGISTRATION_H
#define VELQUIST_REGISTRATION_H

#include <RcppArmadillo.h>
#include <R_ext/Rdynload.h>

#include <initializer_list>
#include <utility>

// Conversions between R values and native ones, shared by the subsystems.
// Every call into R that can raise an R error (a coercion warning promoted
// to an error or caught by an exiting handler, an exhausted vector heap) runs
// under unwind protection: the R jump then unwinds the native frames as an
// exception, which the routine wrapper resumes, instead of jumping over
// native storage that would never be released.

// `x` coerced by R's rules to a double vector (from logical, integer,
// double, complex or raw); any other type raises the conversion error.
Rcpp::NumericVector numeric_vector(SEXP x);

// A numeric R matrix holding a copy of `value` (n x 1 for a column).
SEXP matrix_to_r(const arma::mat& value);

// A named R list of such matrices, in the order given.
SEXP matrix_list_to_r(std::initializer_list<std::pair<const char*, const arma::mat*>> items);

extern "C" {
SEXP _velquist_sc_engine_create(SEXP study_list, SEXP types, SEXP levels, SEXP study_count,
                                SEXP min_prob, SEXP min_eigen);
SEXP _velquist_sc_objective(SEXP handle, SEXP theta);
SEXP _velquist_sc_gradient(SEXP handle, SEXP theta, SEXP h);
SEXP _velquist_sc_study_scores(SEXP handle, SEXP theta, SEXP h);
SEXP _velquist_sc_study_objective(SEXP handle, SEXP theta);
SEXP _velquist_sc_moments(SEXP theta, SEXP types, SEXP levels);
SEXP _velquist_sc_bvn(SEXP a, SEXP b, SEXP r);
void R_init_velquist(DllInfo* dll);
}

#endif
