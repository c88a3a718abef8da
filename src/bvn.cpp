/*
 * Computes the bivariate normal distribution function as the independent product of two normal
 * probabilities plus an integral over the angle t from 0 to asin(r). The Gauss-Legendre rule is
 * built once while the library loads. For each correlation, its nodes are turned into a table of
 * sines and squared cosines, which the integral then reads for a given pair of limits.
 */
#include "bvn.h"

#include <Rmath.h>

#include <cmath>

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
const int kRuleSize = kGaussLegendrePoints;
const int kMaxNewtonSteps = 30;
const double kNewtonTolerance = 2e-15;

// Newton's method on the Legendre polynomial P_48 from the classical start
// values; each root gives a mirrored pair of nodes.
GaussLegendreRule build_rule() {
  GaussLegendreRule rule;
  rule.nodes.zeros(kRuleSize);
  rule.weights.zeros(kRuleSize);
  const int n = kRuleSize;
  for (int i = 1; i <= n / 2; ++i) {
    double x = std::cos(kPi * (i - 0.25) / (n + 0.5));
    double d = 0.0;
    for (int step = 1; step <= kMaxNewtonSteps; ++step) {
      double p_prev = 1.0;  // P_{k-2}
      double p = x;         // P_{k-1}
      for (int k = 2; k <= n; ++k) {
        const double p_next = ((2.0 * k - 1.0) * x * p - (k - 1.0) * p_prev) / k;
        p_prev = p;
        p = p_next;
      }
      // p = P_48(x), p_prev = P_47(x)
      d = n * (x * p - p_prev) / (x * x - 1.0);
      const double delta = p / d;
      x = x - delta;
      if (std::fabs(delta) < kNewtonTolerance) break;
    }
    const double w = 2.0 / ((1.0 - x * x) * d * d);
    // Roots come largest first, so storing -x from the front keeps the nodes ascending: i = 1
    // gives about -0.9988 at index 0 and +0.9988 at index 47.
    rule.nodes(i - 1) = -x;
    rule.nodes(n - i) = x;
    rule.weights(i - 1) = w;
    rule.weights(n - i) = w;
  }
  return rule;
}

// Built during static initialisation of the library, before R can call in.
const GaussLegendreRule kRule = build_rule();

}  // namespace

const GaussLegendreRule& gauss_legendre_rule() { return kRule; }

double normal_cdf(double x) { return Rf_pnorm5(x, 0.0, 1.0, 1, 0); }

void bvn_nodes(double r, BvnNodes& nodes) {
  const double hw = std::asin(r) * 0.5;
  const double* rule_nodes = kRule.nodes.memptr();
  nodes.half_width = hw;
  for (int k = 0; k < kRuleSize; ++k) {
    // Maps [-1, 1] onto [0, 2 hw]; a negative r makes hw negative, which gives the integral its
    // sign.
    const double t = (rule_nodes[k] + 1.0) * hw;
    const double c = std::cos(t);
    nodes.sin_t[k] = std::sin(t);
    nodes.cos_sq[k] = c * c;
  }
}

double bvn_integral_at(const BvnNodes& nodes, double a, double b) {
  const double* weights = kRule.weights.memptr();
  const double b_sq = b * b;
  double sum = 0.0;
  for (int k = 0; k < kRuleSize; ++k) {
    const double dev = a - b * nodes.sin_t[k];
    // Equals -(a^2 - 2ab sin t + b^2) / (2 cos^2 t), written as a sum of squares so it cannot
    // become positive.
    const double e = (dev * dev / nodes.cos_sq[k] + b_sq) * -0.5;
    sum += weights[k] * std::exp(e);
  }
  return (nodes.half_width * sum) / kTwoPi;
}

double bvn_integral(double a, double b, double r) {
  // Two infinite limits could otherwise produce inf - inf, hence NaN, in the exponent.
  if (!std::isfinite(a)) return 0.0;
  if (!std::isfinite(b)) return 0.0;
  if (r == 0.0) return 0.0;
  BvnNodes nodes;
  bvn_nodes(r, nodes);
  return bvn_integral_at(nodes, a, b);
}

double sc_bvn(double a, double b, double r) {
  const double phi_a = normal_cdf(a);
  const double phi_b = normal_cdf(b);
  // For a = b = 0 and r = 0.5 this is 0.25 + 0.2618 * 2 / 6.2832, about 1/3.
  return phi_a * phi_b + bvn_integral(a, b, r);
}
