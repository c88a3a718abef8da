#include "engine.h"

#include "moments.h"

#include <sstream>
#include <stdexcept>
#include <utility>

namespace {

const double kPenalty = 1e20;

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

}  // namespace

void check_study_count(int study_count) {
  if (study_count < 0) {
    std::ostringstream msg;
    msg << "study_count is " << study_count
        << "; per-study results need a study_count of 0 or more";
    throw std::invalid_argument(msg.str());
  }
}

StudyBlock make_study_block(arma::uvec index, arma::uvec ids, arma::mat A, arma::vec n) {
  StudyBlock out;
  out.index = std::move(index);
  out.ids = std::move(ids);
  out.A = std::move(A);
  out.n = std::move(n);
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

