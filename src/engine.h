// Estimation engine: prepared study blocks, the total and per-study
// objective, and their central-difference derivatives.
#ifndef VELQUIST_ENGINE_H
#define VELQUIST_ENGINE_H

#include "linear_algebra.h"

#include <cmath>
#include <vector>

// One selection of moment positions reported by one or more studies.
struct StudyBlock {
  arma::uvec index;          // p moment positions, the columns of A
  arma::uvec ids;            // J per-study result positions, one per row
  arma::mat A;               // J x p reported moments
  arma::mat weighted_cross;  // A' diag(n) A
  arma::vec n;               // J row weights (sample sizes)
  arma::vec weighted_sum;    // A' n
  double weight_total;       // sum(n)
  double row_count;          // J
};

struct Engine {
  arma::ivec types;
  arma::ivec levels;
  int study_count;
  double min_prob;
  double min_eigen;
  std::vector<StudyBlock> blocks;
};

// A block from its rows, with the aggregates that the total mode works on.
// Throws std::logic_error (the matrix library's product message) when A
// and n disagree in their row count.
StudyBlock make_study_block(arma::uvec index, arma::uvec ids, arma::mat A, arma::vec n);

// Total mode: a vector of one entry. Per-study mode: `study_count` entries.
arma::vec evaluate_engine(const Engine& engine, const arma::vec& theta, bool per_study);

// Per-study results need a study_count of 0 or more (std::invalid_argument).
void check_study_count(int study_count);

// Step of coordinate i: relative beyond 1 in magnitude, absolute otherwise
// (a NaN coordinate takes the absolute step).
inline double difference_step(double value, double h) {
  const double magnitude = std::fabs(value);
  return (magnitude > 1.0 ? magnitude : 1.0) * h;
}

// The two evaluations of coordinate i's central difference: theta with entry
// i moved up and down by its step, every other entry exactly as given. The
// Engine is looked up through `engine()` right before each evaluation.
struct CentralDifference {
  arma::vec plus;
  arma::vec minus;
  double step;
};

template <typename EngineLookup>
CentralDifference central_difference(const EngineLookup& engine, const arma::vec& theta,
                                     arma::uword i, double h, bool per_study) {
  CentralDifference d;
  d.step = difference_step(theta(i), h);
  arma::vec point = theta;
  point(i) = theta(i) + d.step;
  d.plus = evaluate_engine(engine(), point, per_study);
  point(i) = theta(i) - d.step;
  d.minus = evaluate_engine(engine(), point, per_study);
  return d;
}

// Central-difference gradient of the total objective.
template <typename EngineLookup>
arma::vec engine_gradient(const EngineLookup& engine, const arma::vec& theta, double h) {
  const arma::uword n = theta.n_elem;
  arma::vec g(n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) {
    const CentralDifference d = central_difference(engine, theta, i, h, false);
    g(i) = (d.plus(0) - d.minus(0)) / (d.step + d.step);
  }
  return g;
}

// Central-difference derivatives of every per-study value: study_count x n.
template <typename EngineLookup>
arma::mat engine_study_scores(const EngineLookup& engine, const arma::vec& theta, double h) {
  const int K = engine().study_count;
  check_study_count(K);
  const arma::uword n = theta.n_elem;
  arma::mat S(static_cast<arma::uword>(K), n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) {
    const CentralDifference d = central_difference(engine, theta, i, h, true);
    // Without study positions there is nothing to write, and the library's
    // view of a column of the empty matrix forms a reference through its
    // null data pointer.
    if (S.n_rows > 0) S.col(i) = (d.plus - d.minus) / (d.step + d.step);
  }
  return S;
}

#endif
