// The seven routines that R calls through .Call.
#ifndef VELQUIST_EXTERNAL_H
#define VELQUIST_EXTERNAL_H

// R_NO_REMAP: R's short macro names (length, error, ...) would clash with
// the C++ library that files including this header use later.
#define R_NO_REMAP
#include <Rinternals.h>

extern "C" {
SEXP _velquist_sc_engine_create(SEXP study_list, SEXP types, SEXP levels, SEXP study_count,
                                SEXP min_prob, SEXP min_eigen);
SEXP _velquist_sc_objective(SEXP handle, SEXP theta);
SEXP _velquist_sc_gradient(SEXP handle, SEXP theta, SEXP h);
SEXP _velquist_sc_study_scores(SEXP handle, SEXP theta, SEXP h);
SEXP _velquist_sc_study_objective(SEXP handle, SEXP theta);
SEXP _velquist_sc_moments(SEXP theta, SEXP types, SEXP levels);
SEXP _velquist_sc_bvn(SEXP a, SEXP b, SEXP r);
}

#endif
