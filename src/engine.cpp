#include "engine.h"

#include "moments.h"
#include "registration.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace {

const double kPenalty = 1e20;
const double kPositionLimit = 4294967296.0;  // 2^32: positions are unsigned 32-bit

// Addresses of the Engines that sc_engine_create made and no finalizer has
// destroyed yet. Lets resolve() refuse external pointers from elsewhere
// before reading through them.
std::unordered_set<const Engine*>& live_engines() {
  static std::unordered_set<const Engine*> engines;
  return engines;
}

std::string block_label(R_xlen_t position) {
  std::ostringstream label;
  label << "study list block " << (position + 1);
  return label.str();
}

void check_column_length(R_xlen_t length, const std::string& what) {
  if (length > static_cast<R_xlen_t>(ARMA_MAX_UWORD)) {
    throw std::length_error(what + " has more than 4294967295 elements");
  }
}

// A block that is not a list goes through R's as.list; a failure there
// becomes the conversion error rather than R's own message.
Rcpp::List block_as_list(SEXP block) {
  if (TYPEOF(block) == VECSXP) return Rcpp::List(block);
  Rcpp::RObject converted;
  try {
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), block));
    converted = Rcpp::Rcpp_eval(call, R_GlobalEnv);
  } catch (const Rcpp::eval_error&) {
    throw Rcpp::not_compatible("Could not convert using R function: %s.", "as.list");
  }
  if (TYPEOF(converted) != VECSXP) {
    throw Rcpp::not_compatible("Could not convert using R function: %s.", "as.list");
  }
  return Rcpp::List(converted);
}

SEXP block_element(const Rcpp::List& block, const char* name) {
  return block[std::string(name)];
}

// "index" and "ids": values truncated toward zero into unsigned 32-bit
// positions. Values without such a position are refused here, so no
// undefined conversion happens.
arma::uvec position_column(const Rcpp::List& block, const char* name, R_xlen_t position) {
  const Rcpp::NumericVector values = numeric_vector(block_element(block, name));
  const std::string what = block_label(position) + ": \"" + name + "\"";
  check_column_length(values.size(), what);
  arma::uvec out(values.size());
  for (R_xlen_t k = 0; k < values.size(); ++k) {
    const double value = values[k];
    if (!(value > -1.0 && value < kPositionLimit)) {
      std::ostringstream msg;
      msg << what << " entry " << (k + 1) << " is " << value
          << "; positions must be whole numbers from 0 to 4294967295";
      throw std::invalid_argument(msg.str());
    }
    out(k) = static_cast<arma::uword>(value);
  }
  return out;
}

// Reads a "dim" attribute of two extents that are whole, non-negative and
// multiply to the object's length; anything else is not a matrix.
bool matrix_extents(SEXP x, arma::uword& rows, arma::uword& cols) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_xlength(dim) != 2) return false;
  double extent[2];
  for (int k = 0; k < 2; ++k) {
    if (TYPEOF(dim) == INTSXP) {
      const int value = INTEGER(dim)[k];
      if (value == NA_INTEGER) return false;
      extent[k] = value;
    } else if (TYPEOF(dim) == REALSXP) {
      extent[k] = REAL(dim)[k];
    } else {
      return false;
    }
    if (!(extent[k] >= 0.0 && extent[k] <= static_cast<double>(ARMA_MAX_UWORD)) ||
        extent[k] != std::floor(extent[k])) {
      return false;
    }
  }
  if (extent[0] * extent[1] != static_cast<double>(Rf_xlength(x))) return false;
  rows = static_cast<arma::uword>(extent[0]);
  cols = static_cast<arma::uword>(extent[1]);
  return true;
}

arma::mat matrix_element(const Rcpp::List& block, const char* name) {
  SEXP x = block_element(block, name);
  arma::uword rows = 0, cols = 0;
  if (!matrix_extents(x, rows, cols)) throw Rcpp::not_a_matrix();
  const Rcpp::NumericVector values = numeric_vector(x);
  return arma::mat(values.begin(), rows, cols);
}

arma::vec weight_column(const Rcpp::List& block, const char* name, R_xlen_t position) {
  const Rcpp::NumericVector values = numeric_vector(block_element(block, name));
  check_column_length(values.size(), block_label(position) + ": \"" + name + "\"");
  return arma::vec(values.begin(), values.size());
}

StudyBlock prepare_block(const Rcpp::List& block, R_xlen_t position) {
  StudyBlock out;
  out.index = position_column(block, "index", position);
  out.ids = position_column(block, "ids", position);
  out.A = matrix_element(block, "A");
  out.n = weight_column(block, "n", position);
  out.row_count = static_cast<double>(out.n.n_elem);
  out.weight_total = arma::accu(out.n);
  if (out.A.n_rows != out.n.n_elem) {
    std::ostringstream msg;
    msg << "matrix multiplication: incompatible matrix dimensions: " << out.A.n_cols << "x"
        << out.A.n_rows << " and " << out.n.n_elem << "x1";
    throw std::logic_error(msg.str());
  }
  out.weighted_sum = out.A.t() * out.n;
  arma::mat scaled = out.A;
  // Only with data: on an empty matrix the column loop forms references
  // through its null data pointer (undefined behaviour in the library).
  if (!scaled.is_empty()) scaled.each_col() %= out.n;
  out.weighted_cross = out.A.t() * scaled;
  return out;
}

// A with mu subtracted from every row. Without rows, the library's row-wise
// subtraction forms references through the null data pointer of the empty
// matrix (undefined behaviour), so that case is built here, with the same
// shape check and message.
arma::mat centred_rows(const arma::mat& A, const arma::vec& mu) {
  if (A.n_rows > 0) return A.each_row() - mu.t();
  if (A.n_cols != mu.n_elem) {
    std::ostringstream msg;
    msg << "each_row(): incompatible size; expected 1x" << A.n_cols << ", got 1x" << mu.n_elem;
    throw std::logic_error(msg.str());
  }
  return arma::mat(0, A.n_cols);
}

void engine_finalizer(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return;
  Engine* engine = static_cast<Engine*>(R_ExternalPtrAddr(handle));
  if (engine == nullptr) return;
  R_ClearExternalPtr(handle);
  live_engines().erase(engine);
  delete engine;
}

void check_study_count(int study_count) {
  if (study_count < 0) {
    std::ostringstream msg;
    msg << "study_count is " << study_count
        << "; per-study results need a study_count of 0 or more";
    throw std::invalid_argument(msg.str());
  }
}

// Step of coordinate i: relative beyond 1 in magnitude, absolute otherwise
// (a NaN coordinate takes the absolute step).
double difference_step(double value, double h) {
  const double magnitude = std::fabs(value);
  return (magnitude > 1.0 ? magnitude : 1.0) * h;
}

// t = sum of S_inv % C with the scatter matrix C = ((weighted_cross -
// weighted_sum mu') - mu weighted_sum') + weight_total (mu mu'). C is formed
// entry by entry in `scatter`, without the matrix expression's temporaries;
// each entry takes the same roundings as in the expression (the outer
// products are single products). A block whose aggregates do not match mu
// goes through the expression, which raises its size error.
double scatter_trace(const StudyBlock& block, const arma::vec& mu, const arma::mat& S_inv,
                     arma::mat& scatter) {
  const arma::uword p = mu.n_elem;
  const arma::mat& cross = block.weighted_cross;
  const arma::vec& sum = block.weighted_sum;
  if (cross.n_rows != p || cross.n_cols != p || sum.n_elem != p) {
    const arma::mat C =
        ((cross - sum * mu.t()) - mu * sum.t()) + block.weight_total * (mu * mu.t());
    return arma::accu(S_inv % C);
  }
  scatter.set_size(p, p);
  const double w = block.weight_total;
  for (arma::uword c = 0; c < p; ++c) {
    for (arma::uword r = 0; r < p; ++r) {
      const double centred = (cross.at(r, c) - sum.at(r) * mu.at(c)) - mu.at(r) * sum.at(c);
      scatter.at(r, c) = centred + w * (mu.at(r) * mu.at(c));
    }
  }
  return arma::accu(S_inv % scatter);
}

// The two evaluations of coordinate i's central difference: theta with entry
// i moved up and down by its step, every other entry exactly as given.
struct CentralDifference {
  arma::vec plus;
  arma::vec minus;
  double step;
};

CentralDifference central_difference(const EngineHandle& handle, const arma::vec& theta,
                                     arma::uword i, double h, bool per_study) {
  CentralDifference d;
  d.step = difference_step(theta(i), h);
  arma::vec point = theta;
  point(i) = theta(i) + d.step;
  d.plus = evaluate_engine(handle.resolve(), point, per_study);
  point(i) = theta(i) - d.step;
  d.minus = evaluate_engine(handle.resolve(), point, per_study);
  return d;
}

}  // namespace

EngineHandle::EngineHandle(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) {
    throw Rcpp::not_compatible("Expecting an external pointer: [type=%s].",
                               Rf_type2char(TYPEOF(handle)));
  }
  handle_ = handle;
}

const Engine& EngineHandle::resolve() const {
  const Engine* engine = static_cast<const Engine*>(R_ExternalPtrAddr(handle_));
  if (engine == nullptr) throw Rcpp::exception("external pointer is not valid");
  if (live_engines().count(engine) == 0) {
    throw Rcpp::exception("external pointer is not a velquist engine handle");
  }
  return *engine;
}

Rcpp::RObject sc_engine_create(const Rcpp::List& study_list, const arma::ivec& types,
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
  const R_xlen_t block_count = study_list.size();
  for (R_xlen_t b = 0; b < block_count; ++b) {
    const Rcpp::List block = block_as_list(study_list[b]);
    engine->blocks.push_back(prepare_block(block, b));
  }

  live_engines().insert(engine.get());
  R_SetExternalPtrAddr(handle, engine.release());
  return Rcpp::RObject(handle);
}

arma::vec evaluate_engine(const Engine& engine, const arma::vec& theta, bool per_study) {
  const Moments M = compute_moments(theta, engine.types, engine.levels, engine.min_prob,
                                    engine.min_eigen);
  if (per_study) check_study_count(engine.study_count);
  arma::vec result(per_study ? static_cast<arma::uword>(engine.study_count) : 1,
                   arma::fill::zeros);
  if (!M.valid) {
    result.fill(kPenalty);
    return result;
  }
  const double K = static_cast<double>(engine.study_count);
  arma::mat scatter;  // workspace of the total mode, reused by every block
  for (const StudyBlock& block : engine.blocks) {
    const arma::mat S = M.covariance.submat(block.index, block.index);
    arma::mat U;
    if (!arma::chol(U, S)) {
      result.fill(kPenalty);
      return result;
    }
    const arma::mat U_inv = arma::inv(arma::trimatu(U));
    const arma::mat S_inv = U_inv * U_inv.t();
    const double log_det = 2.0 * arma::accu(arma::log(U.diag()));
    const arma::vec mu = M.mean.elem(block.index);
    if (per_study) {
      const arma::mat X = centred_rows(block.A, mu);
      const arma::mat P = X * S_inv;
      const arma::vec q = arma::sum(P % X, 1);
      const arma::vec v = 0.5 * (block.n % q + log_det);
      result.elem(block.ids) += v;
    } else {
      const double t = scatter_trace(block, mu, S_inv, scatter);
      result(0) += (0.5 * (block.row_count * log_det + t)) / K;
    }
  }
  return result;
}

double sc_objective(SEXP handle, const arma::vec& theta) {
  const EngineHandle accepted(handle);
  const Engine& engine = accepted.resolve();
  const arma::vec result = evaluate_engine(engine, theta, false);
  return result(0);
}

arma::vec sc_study_objective(SEXP handle, const arma::vec& theta) {
  const EngineHandle accepted(handle);
  const Engine& engine = accepted.resolve();
  return evaluate_engine(engine, theta, true);
}

arma::vec sc_gradient(SEXP handle, const arma::vec& theta, double h) {
  const EngineHandle accepted(handle);
  const arma::uword n = theta.n_elem;
  arma::vec g(n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) {
    const CentralDifference d = central_difference(accepted, theta, i, h, false);
    g(i) = (d.plus(0) - d.minus(0)) / (d.step + d.step);
  }
  return g;
}

arma::mat sc_study_scores(SEXP handle, const arma::vec& theta, double h) {
  const EngineHandle accepted(handle);
  const int K = accepted.resolve().study_count;
  check_study_count(K);
  const arma::uword n = theta.n_elem;
  arma::mat S(static_cast<arma::uword>(K), n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) {
    const CentralDifference d = central_difference(accepted, theta, i, h, true);
    // Without study positions there is nothing to write, and the library's
    // view of a column of the empty matrix forms a reference through its
    // null data pointer.
    if (S.n_rows > 0) S.col(i) = (d.plus - d.minus) / (d.step + d.step);
  }
  return S;
}
