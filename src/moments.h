// Moment model: the implied mean vector and covariance matrix of one record's
// moment vector, and the latent correlation matrix, at a parameter vector.
#ifndef VELQUIST_MOMENTS_H
#define VELQUIST_MOMENTS_H

#include "linear_algebra.h"

// Kind codes of the variables in `types`; any other code is ordinal.
const int kContinuous = 0;
const int kBinary = 1;

struct Moments {
  arma::vec mean;        // P implied moments
  arma::mat covariance;  // P x P
  arma::mat R;           // K x K latent correlation matrix
  bool valid;            // both admissibility checks passed
};

// Throws std::out_of_range or std::runtime_error (with the matrix library's
// messages) for malformed input, std::invalid_argument for an ordinal
// variable with a non-positive category count. Inadmissible parameters are
// not an error: they clear `valid` and leave the cross blocks zero.
Moments compute_moments(const arma::vec& theta, const arma::ivec& types,
                        const arma::ivec& levels, double min_prob,
                        double min_eigen);

#endif
