// Package initialisation: the routine table, and nothing else.
#include "external.h"

#include <R_ext/Rdynload.h>

namespace {

// Each count must equal the routine's number of SEXP parameters, because R checks .Call arguments
// against it; the NULL row ends the table.
const R_CallMethodDef kCallEntries[] = {
    {"_velquist_sc_engine_create", (DL_FUNC)&_velquist_sc_engine_create, 6},
    {"_velquist_sc_objective", (DL_FUNC)&_velquist_sc_objective, 2},
    {"_velquist_sc_gradient", (DL_FUNC)&_velquist_sc_gradient, 3},
    {"_velquist_sc_study_scores", (DL_FUNC)&_velquist_sc_study_scores, 3},
    {"_velquist_sc_study_objective", (DL_FUNC)&_velquist_sc_study_objective, 2},
    {"_velquist_sc_moments", (DL_FUNC)&_velquist_sc_moments, 3},
    {"_velquist_sc_bvn", (DL_FUNC)&_velquist_sc_bvn, 3},
    {NULL, NULL, 0}};

}  // namespace

extern "C" void R_init_velquist(DllInfo* dll) {
  R_registerRoutines(dll, NULL, kCallEntries, NULL, NULL);
  // Turns off dynamic symbol search, so R finds only the routines registered above.
  R_useDynamicSymbols(dll, FALSE);
}
