#include "r_call.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace {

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

// Length is tested before type. Rf_xlength, unlike Rf_length, does not
// raise an R error for a long vector.
void check_scalar(SEXP x) {
  if (Rf_xlength(x) != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_xlength(x));
  }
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

}  // namespace

void check_column_length(R_xlen_t length, const char* what) {
  if (length > static_cast<R_xlen_t>(ARMA_MAX_UWORD)) {
    throw std::length_error(std::string(what) + " has more than 4294967295 elements");
  }
}

Rcpp::NumericVector numeric_vector(SEXP x) {
  return Rcpp::NumericVector(coerce_vector(x, REALSXP));
}

arma::vec as_double_column(SEXP x) {
  check_column_length(Rf_xlength(x), "vector argument");
  Rcpp::Shield<SEXP> values(coerce_vector(x, REALSXP));
  return arma::vec(REAL(values), static_cast<arma::uword>(Rf_xlength(values)));
}

arma::ivec as_int_column(SEXP x) {
  check_column_length(Rf_xlength(x), "vector argument");
  Rcpp::Shield<SEXP> values(coerce_vector(x, INTSXP));
  return arma::ivec(INTEGER(values), static_cast<arma::uword>(Rf_xlength(values)));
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

Rcpp::List as_list(SEXP x) {
  if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), x));
  Rcpp::RObject converted(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
  if (TYPEOF(converted) != VECSXP) {
    throw Rcpp::not_compatible("Could not convert using R function: %s.", "as.list");
  }
  return Rcpp::List(converted);
}

SEXP double_to_r(double value) {
  return unwind_protected([&]() -> SEXP { return Rf_ScalarReal(value); });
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
