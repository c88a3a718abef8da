// Normal distribution numerics: the bivariate standard normal distribution
// function and the fixed 48-point Gauss-Legendre rule behind it.
#ifndef VELQUIST_BVN_H
#define VELQUIST_BVN_H

#include "linear_algebra.h"

// The 48-point Gauss-Legendre rule on [-1, 1]; built once while the library
// loads and read-only afterwards.
struct GaussLegendreRule {
  arma::vec nodes;    // ascending abscissae
  arma::vec weights;  // weights[k] belongs to nodes[k]
};

// The process-wide rule.
const GaussLegendreRule& gauss_legendre_rule();

// Number of nodes of the rule.
const int kGaussLegendrePoints = 48;

// The per-node trigonometry of the quadrature at one correlation r: it
// depends on r alone, so one table serves every (a, b) corner of a pair of
// discrete variables.
struct BvnNodes {
  double half_width;                    // asin(r) / 2
  double sin_t[kGaussLegendrePoints];   // sin of node k mapped onto [0, asin r]
  double cos_sq[kGaussLegendrePoints];  // its cos, squared
};

// The table for r; r == 0 (answered by the guards) need not be tabulated.
void bvn_nodes(double r, BvnNodes& nodes);

// bvn_integral(a, b, r) for finite a and b and nonzero r, bit for bit, from
// the table of r.
double bvn_integral_at(const BvnNodes& nodes, double a, double b);

// Phi2(a, b; r) - Phi(a) Phi(b): the covariance of the indicators
// 1{X <= a} and 1{Y <= b} of a standard bivariate normal pair with
// correlation r. Exactly 0 for a non-finite a or b and for r == 0.
// Never allocates, never throws.
double bvn_integral(double a, double b, double r);

// Phi2(a, b; r), the bivariate standard normal distribution function.
double sc_bvn(double a, double b, double r);

// Phi(x) from R's own normal distribution function.
double normal_cdf(double x);

#endif
