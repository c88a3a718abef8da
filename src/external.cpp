// The .Call entries: each converts its arguments (last to first), calls the
// numeric core and converts the result (r_call.h). Also the engine handle,
// the R external pointer through which R holds an Engine between calls.
#include "external.h"

#include "bvn.h"
#include "engine.h"
#include "moments.h"
#include "r_call.h"
#include "study_list.h"

#include <memory>
#include <unordered_set>

namespace {

// Addresses of the Engines that sc_engine_create made and no finalizer has
// destroyed yet. Lets resolve() refuse external pointers from elsewhere
// before reading through them.
std::unordered_set<const Engine*>& live_engines() {
  static std::unordered_set<const Engine*> engines;
  return engines;
}

void engine_finalizer(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return;
  Engine* engine = static_cast<Engine*>(R_ExternalPtrAddr(handle));
  if (engine == nullptr) return;
  R_ClearExternalPtr(handle);
  live_engines().erase(engine);
  delete engine;
}

// The R value given as an engine handle, checked on entry ("accept") and
// turned into its Engine on demand ("resolve"). Keeps the value protected
// for as long as it lives.
class EngineHandle {
 public:
  explicit EngineHandle(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) {
      throw Rcpp::not_compatible("Expecting an external pointer: [type=%s].",
                                 Rf_type2char(TYPEOF(handle)));
    }
    handle_ = handle;
  }

  const Engine& resolve() const {
    const Engine* engine = static_cast<const Engine*>(R_ExternalPtrAddr(handle_));
    if (engine == nullptr) throw Rcpp::exception("external pointer is not valid");
    if (live_engines().count(engine) == 0) {
      throw Rcpp::exception("external pointer is not a velquist engine handle");
    }
    return *engine;
  }

  // The lookup the derivatives call before each evaluation.
  const Engine& operator()() const { return resolve(); }

 private:
  Rcpp::RObject handle_;
};

SEXP sc_engine_create(const Rcpp::List& study_list, const arma::ivec& types,
                      const arma::ivec& levels, int study_count, double min_prob,
                      double min_eigen) {
  // The handle exists (with a null address) before the Engine, so that no
  // R allocation can fail while native storage is held outside it.
  Rcpp::Shield<SEXP> handle(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(handle, engine_finalizer, FALSE);

  std::unique_ptr<Engine> engine(new Engine());
  engine->types = types;
  engine->levels = levels;
  engine->study_count = study_count;
  engine->min_prob = min_prob;
  engine->min_eigen = min_eigen;
  engine->blocks = read_study_list(study_list);

  live_engines().insert(engine.get());
  R_SetExternalPtrAddr(handle, engine.release());
  return handle;
}

double sc_objective(SEXP handle, const arma::vec& theta) {
  const EngineHandle accepted(handle);
  const arma::vec result = evaluate_engine(accepted.resolve(), theta, false);
  return result(0);
}

arma::vec sc_study_objective(SEXP handle, const arma::vec& theta) {
  const EngineHandle accepted(handle);
  return evaluate_engine(accepted.resolve(), theta, true);
}

// compute_moments with both thresholds zero, as the R list
// list(mean = P x 1, covariance = P x P, R = K x K).
SEXP sc_moments(const arma::vec& theta, const arma::ivec& types, const arma::ivec& levels) {
  const Moments m = compute_moments(theta, types, levels, 0.0, 0.0);
  return matrix_list_to_r({{"mean", &m.mean}, {"covariance", &m.covariance}, {"R", &m.R}});
}

}  // namespace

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
    return matrix_to_r(engine_gradient(EngineHandle(handle), theta, h));
  });
}

extern "C" SEXP _velquist_sc_study_scores(SEXP handle, SEXP theta_sexp, SEXP h_sexp) {
  return run_routine([&]() -> SEXP {
    const double h = as_double_scalar(h_sexp);
    const arma::vec theta = as_double_column(theta_sexp);
    return matrix_to_r(engine_study_scores(EngineHandle(handle), theta, h));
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
