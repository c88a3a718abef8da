// The call framework of the routines R calls: argument kinds, result kinds,
// unwind protection, the random-number scope and the translation of C++
// exceptions into R conditions.
//
// The wrappers are written by hand rather than generated: each routine's
// arguments are converted from the last to the first, with Rcpp's exact
// messages and condition classes, and callers (tests included) rely on that
// order and those texts. Every call into R that can raise an R error (a
// coercion warning promoted to an error or caught by an exiting handler, an
// exhausted vector heap) runs under unwind protection: the R jump then
// unwinds the native frames as an exception, which run_routine resumes,
// instead of jumping over native storage that would never be released.
#ifndef VELQUIST_R_CALL_H
#define VELQUIST_R_CALL_H

#include <RcppArmadillo.h>

#include <functional>
#include <initializer_list>
#include <utility>

// Runs `body`, which calls only R's C API and never throws, so that an R
// error inside it leaves as an Rcpp::LongjumpException.
template <typename Body>
SEXP unwind_protected(Body body) {
  return Rcpp::unwindProtect(std::function<SEXP(void)>(body));
}

// Refuses vectors whose length does not fit the 32-bit element counts of
// the matrix library ("<what> has more than 4294967295 elements"), before
// any copy is made.
void check_column_length(R_xlen_t length, const char* what);

// `x` coerced by R's rules to a double vector (from logical, integer,
// double, complex or raw); any other type raises the conversion error.
Rcpp::NumericVector numeric_vector(SEXP x);

// Argument kinds. Each makes a fresh native copy; R's coercion rules apply
// and R's objects are never modified.
arma::vec as_double_column(SEXP x);
arma::ivec as_int_column(SEXP x);
double as_double_scalar(SEXP x);
int as_int_scalar(SEXP x);
// A list is used as it is; anything else goes through R's as.list, whose own
// errors reach the caller unchanged (a study list block converts differently:
// study_list.h).
Rcpp::List as_list(SEXP x);

// Result kinds.
SEXP double_to_r(double value);
// A numeric R matrix holding a copy of `value` (n x 1 for a column).
SEXP matrix_to_r(const arma::mat& value);
// A named R list of such matrices, in the order given.
SEXP matrix_list_to_r(std::initializer_list<std::pair<const char*, const arma::mat*>> items);

// The condition object for an exception caught by run_routine: outcome 2 and
// the condition, or outcome 3 and the token of an R jump that interrupted
// building it (to be resumed).
SEXP handler_condition(const std::exception& ex, bool include_call, int& outcome);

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

#endif
