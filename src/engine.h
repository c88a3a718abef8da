// Estimation engine: prepared study blocks behind an R external pointer, the
// total and per-study objective, and their central-difference derivatives.
#ifndef VELQUIST_ENGINE_H
#define VELQUIST_ENGINE_H

#include <RcppArmadillo.h>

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

// The R value given as an engine handle, checked on entry ("accept") and
// turned into its Engine on demand ("resolve"). Keeps the value protected
// for as long as it lives.
class EngineHandle {
 public:
  explicit EngineHandle(SEXP handle);
  const Engine& resolve() const;

 private:
  Rcpp::RObject handle_;
};

// Total mode: a vector of one entry. Per-study mode: `study_count` entries.
arma::vec evaluate_engine(const Engine& engine, const arma::vec& theta, bool per_study);

Rcpp::RObject sc_engine_create(const Rcpp::List& study_list, const arma::ivec& types,
                               const arma::ivec& levels, int study_count, double min_prob,
                               double min_eigen);
double sc_objective(SEXP handle, const arma::vec& theta);
arma::vec sc_study_objective(SEXP handle, const arma::vec& theta);
arma::vec sc_gradient(SEXP handle, const arma::vec& theta, double h);
arma::mat sc_study_scores(SEXP handle, const arma::vec& theta, double h);

#endif
