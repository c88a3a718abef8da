#include "registration.h"

#include "bvn.h"
#include "engine.h"
#include "moments.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <stdexcept>

namespace {

// Runs `body`, which calls only R's C API and never throws, so that an R
// error inside it leaves as an Rcpp::LongjumpException.
template <typename Body>
SEXP unwind_protected(Body body) {
  return Rcpp::unwindProtect(std::function<SEXP(void)>(body));
}

// R's coercion of x to `type` for the five vector types that the argument
// kinds accept. The data are materialised here too: an ALTREP sequence
// expands (and may fail to) under protection, not later in a plain access.
SEXP coerce_vector(SEXP x, SEXPTYPE type) {
  switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP:
      break;
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(type));
  }
  return unwind_protected([&]() -> SEXP {
    SEXP y = PROTECT(TYPEOF(x) == type ? x : Rf_coerceVector(x, type));
    if (type == REALSXP) {
      (void)REAL(y);
    } else {
      (void)INTEGER(y);
    }
    UNPROTECT(1);
    return y;
  });
}

// Tested before any coercion, so a long vector is refused without first
// being copied.
void check_column_length(SEXP x) {
  if (Rf_xlength(x) > static_cast<R_xlen_t>(ARMA_MAX_UWORD)) {
    throw std::length_error("vector argument has more than 4294967295 elements");
  }
}

// Argument kinds. Each makes a fresh native copy; R's coercion rules apply
// and R's objects are never modified.
arma::vec as_double_column(SEXP x) {
  check_column_length(x);
  Rcpp::Shield<SEXP> values(coerce_vector(x, REALSXP));
  return arma::vec(REAL(values), static_cast<arma::uword>(Rf_xlength(values)));
}

arma::ivec as_int_column(SEXP x) {
  check_column_length(x);
  Rcpp::Shield<SEXP> values(coerce_vector(x, INTSXP));
  return arma::ivec(INTEGER(values), static_cast<arma::uword>(Rf_xlength(values)));
}

// Length is tested before type. Rf_xlength, unlike Rf_length, does not
// raise an R error for a long vector.
void check_scalar(SEXP x) {
  if (Rf_xlength(x) != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_xlength(x));
  }
}

double as_double_scalar(SEXP x) {
  check_scalar(x);
  Rcpp::Shield<SEXP> value(coerce_vector(x, REALSXP));
  return REAL(value)[0];
}

int as_int_scalar(SEXP x) {
  check_scalar(x);
  Rcpp::Shield<SEXP> value(coerce_vector(x, INTSXP));
  return INTEGER(value)[0];
}

// Result kinds.
SEXP double_to_r(double value) {
  return unwind_protected([&]() -> SEXP { return Rf_ScalarReal(value); });
}

// A list is used as it is; anything else goes through R's as.list, whose own
// errors reach the caller unchanged.
Rcpp::List as_list(SEXP x) {
  if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), x));
  Rcpp::RObject converted(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
  if (TYPEOF(converted) != VECSXP) {
    throw Rcpp::not_compatible("Could not convert using R function: %s.", "as.list");
  }
  return Rcpp::List(converted);
}

// The R call that reached the routine: the innermost R function frame below
// the frames of this lookup. The functions are used as objects, not looked up
// by name, so user code cannot mask them. NULL at top level.
SEXP calling_frame_call() {
  SEXP sys_calls = Rf_findFun(Rf_install("sys.calls"), R_BaseNamespace);
  SEXP eval_fun = Rf_findFun(Rf_install("eval"), R_BaseNamespace);
  Rcpp::Shield<SEXP> inner(Rf_lang1(sys_calls));
  Rcpp::Shield<SEXP> quoted(Rf_lang2(Rf_install("quote"), inner));
  Rcpp::Shield<SEXP> lookup(Rf_lang3(eval_fun, quoted, R_GlobalEnv));
  Rcpp::Shield<SEXP> calls(Rcpp::Rcpp_fast_eval(lookup, R_BaseEnv));
  // The caller is the last call before the trailing run of the lookup's own
  // frames; sys.calls() copies the calls, so those are recognised by the
  // function object they apply.
  SEXP caller = R_NilValue;
  SEXP before_run = R_NilValue;
  bool in_run = false;
  for (SEXP cur = calls; cur != R_NilValue; cur = CDR(cur)) {
    const bool lookup_frame = TYPEOF(CAR(cur)) == LANGSXP && CAR(CAR(cur)) == eval_fun;
    if (lookup_frame && !in_run) before_run = caller;
    in_run = lookup_frame;
    caller = CAR(cur);
  }
  return in_run ? before_run : caller;
}

SEXP exception_condition(const std::exception& ex, bool include_call) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue;
  SEXP cppstack = R_NilValue;
  if (include_call) {
    call = shelter(calling_frame_call());
    cppstack = shelter(rcpp_get_stack_trace());
  }
  SEXP classes = shelter(get_exception_classes(demangle(typeid(ex).name())));
  SEXP condition = shelter(make_condition(ex.what(), call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

// Builds the condition inside the exception's handler. The call lookup
// evaluates R code, which can itself fail (at R's expression nesting or C
// stack limit); that R error must not leave the handler as an exception, so
// it comes back as the jump to resume (outcome 3) instead of a condition.
SEXP handler_condition(const std::exception& ex, bool include_call, int& outcome) {
  try {
    outcome = 2;
    return exception_condition(ex, include_call);
  } catch (Rcpp::LongjumpException& jump) {
    outcome = 3;
    return jump.token;
  }
}

// Runs one routine body inside the random-number scope and turns whatever it
// throws into R's error handling: interrupts to R's interrupt handler, R
// jumps caught on the way (such as an error in as.list) resumed unchanged,
// exceptions to a condition object raised with stop(). Nothing with a
// destructor is alive when R jumps. Each body type is its own
// instantiation, so each routine keeps its own `stop` symbol.
//
// The scope is entered and left here rather than by an object in the body:
// both run R code (GetRNGstate, PutRNGstate) that can raise an R error (a
// malformed or locked .Random.seed). Entering is unwind-protected; leaving
// happens once the body's frames are gone and the result sits on R's
// protection stack, which R resets when it jumps, so that error neither
// skips native destructors nor keeps the result alive for good.
template <typename Body>
SEXP run_routine(Body body) {
  static SEXP stop_sym = Rf_install("stop");
  int outcome = 0;  // 1 interrupt, 2 condition, 3 R jump
  SEXP result = R_NilValue;
  SEXP condition = R_NilValue;
  PROTECT_INDEX result_index;
  PROTECT_WITH_INDEX(result, &result_index);
  int protected_count = 1;
  bool in_scope = false;
  try {
    unwind_protected([]() -> SEXP {
      Rcpp::internal::enterRNGScope();
      return R_NilValue;
    });
    in_scope = true;
    result = body();
    REPROTECT(result, result_index);
  } catch (Rcpp::internal::InterruptedException&) {
    outcome = 1;
  } catch (Rcpp::LongjumpException& ex) {
    outcome = 3;
    condition = ex.token;
  } catch (Rcpp::exception& ex) {
    ex.copy_stack_trace_to_r();
    condition = PROTECT(handler_condition(ex, ex.include_call(), outcome));
    ++protected_count;
  } catch (std::exception& ex) {
    condition = PROTECT(handler_condition(ex, true, outcome));
    ++protected_count;
  } catch (...) {
    outcome = 2;
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    ++protected_count;
  }
  if (in_scope) Rcpp::internal::exitRNGScope();
  if (outcome == 1) Rf_onintr();
  if (outcome == 2) {
    SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
    ++protected_count;
    Rf_eval(expr, R_BaseEnv);
  }
  if (outcome == 3) Rcpp::internal::resumeJump(condition);
  UNPROTECT(protected_count);
  return result;
}

}  // namespace

Rcpp::NumericVector numeric_vector(SEXP x) {
  return Rcpp::NumericVector(coerce_vector(x, REALSXP));
}

SEXP matrix_to_r(const arma::mat& value) {
  if (value.n_rows > static_cast<arma::uword>(INT_MAX) ||
      value.n_cols > static_cast<arma::uword>(INT_MAX)) {
    throw std::length_error("result has more than 2147483647 rows or columns");
  }
  SEXP out = unwind_protected([&]() -> SEXP {
    return Rf_allocMatrix(REALSXP, static_cast<int>(value.n_rows), static_cast<int>(value.n_cols));
  });
  if (value.n_elem > 0) std::copy(value.begin(), value.end(), REAL(out));
  return out;
}

SEXP matrix_list_to_r(std::initializer_list<std::pair<const char*, const arma::mat*>> items) {
  const R_xlen_t count = static_cast<R_xlen_t>(items.size());
  Rcpp::Shield<SEXP> out(unwind_protected([&]() -> SEXP {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
    R_xlen_t k = 0;
    for (const auto& item : items) SET_STRING_ELT(names, k++, Rf_mkChar(item.first));
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
  }));
  R_xlen_t k = 0;
  for (const auto& item : items) SET_VECTOR_ELT(out, k++, matrix_to_r(*item.second));
  return out;
}

// Every wrapper: run_routine enters the random-number scope, the body
// converts the arguments (last to first), calls the native function and
// converts its result; the native copies are released when the body returns
// and run_routine then leaves the scope. The conversions happen in locals,
// in that order, never inside the call.

extern "C" SEXP _velquist_sc_engine_create(SEXP study_list_sexp, SEXP types_sexp,
                                           SEXP levels_sexp, SEXP study_count_sexp,
                                           SEXP min_prob_sexp, SEXP min_eigen_sexp) {
  return run_routine([&]() -> SEXP {
    const double min_eigen = as_double_scalar(min_eigen_sexp);
    const double min_prob = as_double_scalar(min_prob_sexp);
    const int study_count = as_int_scalar(study_count_sexp);
    const arma::ivec levels = as_int_column(levels_sexp);
    const arma::ivec types = as_int_column(types_sexp);
    const Rcpp::List study_list = as_list(study_list_sexp);
    return sc_engine_create(study_list, types, levels, study_count, min_prob, min_eigen);
  });
}

extern "C" SEXP _velquist_sc_objective(SEXP handle, SEXP theta_sexp) {
  return run_routine([&]() -> SEXP {
    const arma::vec theta = as_double_column(theta_sexp);
    return double_to_r(sc_objective(handle, theta));
  });
}

extern "C" SEXP _velquist_sc_gradient(SEXP handle, SEXP theta_sexp, SEXP h_sexp) {
  return run_routine([&]() -> SEXP {
    const double h = as_double_scalar(h_sexp);
    const arma::vec theta = as_double_column(theta_sexp);
    return matrix_to_r(sc_gradient(handle, theta, h));
  });
}

extern "C" SEXP _velquist_sc_study_scores(SEXP handle, SEXP theta_sexp, SEXP h_sexp) {
  return run_routine([&]() -> SEXP {
    const double h = as_double_scalar(h_sexp);
    const arma::vec theta = as_double_column(theta_sexp);
    return matrix_to_r(sc_study_scores(handle, theta, h));
  });
}

extern "C" SEXP _velquist_sc_study_objective(SEXP handle, SEXP theta_sexp) {
  return run_routine([&]() -> SEXP {
    const arma::vec theta = as_double_column(theta_sexp);
    return matrix_to_r(sc_study_objective(handle, theta));
  });
}

extern "C" SEXP _velquist_sc_moments(SEXP theta_sexp, SEXP types_sexp, SEXP levels_sexp) {
  return run_routine([&]() -> SEXP {
    const arma::ivec levels = as_int_column(levels_sexp);
    const arma::ivec types = as_int_column(types_sexp);
    const arma::vec theta = as_double_column(theta_sexp);
    return sc_moments(theta, types, levels);
  });
}

extern "C" SEXP _velquist_sc_bvn(SEXP a_sexp, SEXP b_sexp, SEXP r_sexp) {
  return run_routine([&]() -> SEXP {
    const double r = as_double_scalar(r_sexp);
    const double b = as_double_scalar(b_sexp);
    const double a = as_double_scalar(a_sexp);
    return double_to_r(sc_bvn(a, b, r));
  });
}

namespace {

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
  R_useDynamicSymbols(dll, FALSE);
}
