/*
 * Turns an R list of study blocks into native StudyBlock values, kept in list order. Each element
 * is first made a list, then its four named entries are converted one after another and moved into
 * make_study_block. The first entry that fails to convert ends the whole read with an exception,
 * so a caller gets every block or none. An empty list gives an empty vector.
 */
#include "study_list.h"

#include "r_call.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

const double kPositionLimit = 4294967296.0;  // 2^32: positions are unsigned 32-bit

// Counts from 1 as R does: position 0 is reported as "study list block 1".
std::string block_label(R_xlen_t position) {
  std::ostringstream label;
  label << "study list block " << (position + 1);
  return label.str();
}

// Unlike as_list, an R error raised inside as.list is replaced here by the fixed conversion
// message, because Rcpp_eval delivers it as an eval_error.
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

// The result has no protection of its own; it stays reachable through `block`, which must outlive
// its use.
SEXP block_element(const Rcpp::List& block, const char* name) {
  return block[std::string(name)];
}

// "index" and "ids": values truncated toward zero into unsigned 32-bit
// positions. Values without such a position are refused here, so no
// undefined conversion happens.
arma::uvec position_column(const Rcpp::List& block, const char* name, R_xlen_t position) {
  const Rcpp::NumericVector values = numeric_vector(block_element(block, name));
  const std::string what = block_label(position) + ": \"" + name + "\"";
  check_column_length(values.size(), what.c_str());
  arma::uvec out(values.size());
  for (R_xlen_t k = 0; k < values.size(); ++k) {
    const double value = values[k];
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. -0.5 passes and becomes 0, while -1 is refused.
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
  // Multiplied as doubles because a 32-bit product could wrap: 65536 x 65536 gives 4294967296
  // here, not 0.
  if (extent[0] * extent[1] != static_cast<double>(Rf_xlength(x))) return false;
  rows = static_cast<arma::uword>(extent[0]);
  cols = static_cast<arma::uword>(extent[1]);
  return true;
}

arma::mat matrix_element(const Rcpp::List& block, const char* name) {
  SEXP x = block_element(block, name);
  arma::uword rows = 0, cols = 0;
  if (!matrix_extents(x, rows, cols)) throw Rcpp::not_a_matrix();
  // The extents come from `x` itself, before coercion. Both sides store columns first, so the
  // values are copied without reordering.
  const Rcpp::NumericVector values = numeric_vector(x);
  return arma::mat(values.begin(), rows, cols);
}

arma::vec weight_column(const Rcpp::List& block, const char* name, R_xlen_t position) {
  const Rcpp::NumericVector values = numeric_vector(block_element(block, name));
  const std::string what = block_label(position) + ": \"" + name + "\"";
  check_column_length(values.size(), what.c_str());
  return arma::vec(values.begin(), values.size());
}

// Separate statements fix the reading order, and so which error is reported when several entries
// are bad.
StudyBlock read_block(const Rcpp::List& block, R_xlen_t position) {
  arma::uvec index = position_column(block, "index", position);
  arma::uvec ids = position_column(block, "ids", position);
  arma::mat A = matrix_element(block, "A");
  arma::vec n = weight_column(block, "n", position);
  return make_study_block(std::move(index), std::move(ids), std::move(A), std::move(n));
}

}  // namespace

std::vector<StudyBlock> read_study_list(const Rcpp::List& study_list) {
  std::vector<StudyBlock> blocks;
  const R_xlen_t block_count = study_list.size();
  for (R_xlen_t b = 0; b < block_count; ++b) {
    const Rcpp::List block = block_as_list(study_list[b]);
    blocks.push_back(read_block(block, b));
  }
  return blocks;
}
