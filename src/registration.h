// R interface: the package initialisation routine and the .Call entry points.
// Each entry point converts its arguments from the last to the first, calls
// one native function, converts the result and turns any exception into an
// R error condition.
#ifndef VELQUIST_REGISTRATION_H
#define VELQUIST_REGISTRATION_H

#include <RcppArmadillo.h>
#include <R_ext/Rdynload.h>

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
