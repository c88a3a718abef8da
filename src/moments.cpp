#include "moments.h"

#include "bvn.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kSqrtTwoPi = 2.5066282746310002;

bool is_finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

double normal_density(double x) { return std::exp(-x * x * 0.5) / kSqrtTwoPi; }

// Listed categories of one discrete variable: their interval bounds on the
// latent scale, probabilities and the density terms the mixed cross blocks use.
struct CategoryTerms {
  arma::vec lower;
  arma::vec upper;
  arma::vec prob;
  arma::vec dens_diff;   // phi(lower) - phi(upper)
  arma::vec xdens_diff;  // lower phi(lower) - upper phi(upper)
  arma::vec bounds;      // lower(0), ..., lower(w - 1), upper(w - 1)
};

struct Layout {
  arma::uvec offset;
  arma::uvec width;
  arma::uword total;  // P
};

Layout moment_layout(const arma::ivec& types, const arma::ivec& levels) {
  const arma::uword K = types.n_elem;
  Layout layout;
  layout.offset.zeros(K);
  layout.width.zeros(K);
  arma::uword running = 0;
  for (arma::uword v = 0; v < K; ++v) {
    layout.offset(v) = running;
    const int type = types(v);
    arma::uword w;
    if (type == kContinuous) {
      w = 2;
    } else if (type == kBinary) {
      w = 1;
    } else {
      const int categories = levels(v);
      if (categories <= 0) {
        std::ostringstream msg;
        msg << "levels: ordinal variable " << (v + 1) << " has " << categories
            << " categories; an ordinal variable needs at least 2";
        throw std::invalid_argument(msg.str());
      }
      w = static_cast<arma::uword>(categories - 1);
    }
    layout.width(v) = w;
    running += w;
  }
  layout.total = running;
  return layout;
}

// theta must hold the parameters of every variable and then those of every
// correlation row. Checked before anything of size P x P is allocated:
// otherwise a theta that is too short is found only after that allocation,
// which for category counts in the tens of thousands takes gigabytes and
// minutes, all for a call that can only fail. Raises the bounds error that
// the first failing access below would raise (for an ordinal variable
// without a listed category, that of its first category: the same text).
void check_parameter_count(const arma::vec& theta, const arma::ivec& types,
                           const Layout& layout) {
  const arma::uword K = types.n_elem;
  unsigned long long variable_count = 0;  // exact, unlike the 32-bit layout sums
  bool empty_ordinal = false;
  for (arma::uword v = 0; v < K; ++v) {
    variable_count += layout.width(v);
    if (types(v) != kContinuous && types(v) != kBinary && layout.width(v) == 0) {
      empty_ordinal = true;
    }
  }
  if (empty_ordinal || variable_count > theta.n_elem) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
  const unsigned long long correlation_count =
      static_cast<unsigned long long>(K) * (K > 0 ? K - 1 : 0) / 2;
  if (variable_count + correlation_count > theta.n_elem) {
    throw std::out_of_range("Col::subvec(): indices out of bounds or incorrectly used");
  }
}

// Fills `terms` from the interval bounds already in it, writes the variable's
// mean entries and within-variable covariance block, and returns whether
// every category (the unlisted one included) reaches `min_prob`.
bool discrete_block(CategoryTerms& terms, arma::uword o, double min_prob,
                    arma::vec& mean, arma::mat& covariance) {
  const arma::uword w = terms.lower.n_elem;
  terms.prob.zeros(w);
  terms.dens_diff.zeros(w);
  terms.xdens_diff.zeros(w);
  for (arma::uword k = 0; k < w; ++k) {
    const double l = terms.lower(k);
    const double u = terms.upper(k);
    // Upper tails keep their precision when the interval lies above 0.
    terms.prob(k) = (l > 0) ? normal_cdf(-l) - normal_cdf(-u) : normal_cdf(u) - normal_cdf(l);
    const double dl = is_finite(l) ? normal_density(l) : 0.0;
    const double du = is_finite(u) ? normal_density(u) : 0.0;
    terms.dens_diff(k) = dl - du;
    const double xl = is_finite(l) ? normal_density(l) * l : 0.0;
    const double xu = is_finite(u) ? normal_density(u) * u : 0.0;
    terms.xdens_diff(k) = xl - xu;
  }
  const bool admissible =
      !(arma::min(terms.prob) < min_prob) && !(1.0 - arma::accu(terms.prob) < min_prob);
  mean.subvec(o, o + w - 1) = terms.prob;
  for (arma::uword a = 0; a < w; ++a) {
    for (arma::uword b = 0; b < w; ++b) {
      covariance(o + a, o + b) =
          (a == b) ? terms.prob(a) - terms.prob(a) * terms.prob(a) : -terms.prob(a) * terms.prob(b);
    }
  }
  return admissible;
}

// Rows of the correlation factor: row i is (x_i0, ..., x_i,i-1, 1) scaled to
// unit length, so R = L L' has a unit diagonal.
arma::mat correlation_factor(const arma::vec& theta, arma::uword& cursor, arma::uword K) {
  arma::mat factor(K, K, arma::fill::zeros);
  factor(0, 0) = 1.0;
  for (arma::uword i = 1; i < K; ++i) {
    const arma::vec x = theta.subvec(cursor, cursor + i - 1);
    cursor += i;
    const double m = std::sqrt(arma::dot(x, x) + 1.0);
    factor(i, i) = 1.0 / m;
    for (arma::uword k = 0; k < i; ++k) factor(i, k) = x(k) / m;
  }
  return factor;
}

arma::mat continuous_pair(double mu_i, double sigma_i, double mu_j, double sigma_j, double rho) {
  const double c = sigma_i * sigma_j * rho;
  arma::mat B(2, 2);
  B(0, 0) = c;
  B(0, 1) = 2.0 * mu_j * c;
  B(1, 0) = 2.0 * mu_i * c;
  B(1, 1) = 4.0 * mu_i * mu_j * c + c * (2.0 * c);
  return B;
}

// Cov((X, X^2), category indicators) for a continuous X and a discrete variable.
arma::mat mixed_pair(double mu, double sigma, const CategoryTerms& terms, double rho) {
  const arma::uword w = terms.dens_diff.n_elem;
  arma::mat M(2, w);
  for (arma::uword k = 0; k < w; ++k) {
    M(0, k) = terms.dens_diff(k) * (sigma * rho);
    M(1, k) = terms.dens_diff(k) * (rho * 2.0 * mu * sigma) +
              terms.xdens_diff(k) * (sigma * sigma * rho * rho);
  }
  return M;
}

// bvn_integral at every (bound of i, bound of j) corner: the bounds of a
// variable are lower(0), ..., lower(w - 1), upper(w - 1), and neighbouring
// categories share a cut point, so each corner is evaluated once and the
// quadrature's trigonometry once for the pair. Infinite bounds and a zero
// correlation give exactly 0, as bvn_integral's guards do.
arma::mat corner_terms(const arma::vec& bounds_i, const arma::vec& bounds_j, double rho) {
  arma::mat G(bounds_i.n_elem, bounds_j.n_elem, arma::fill::zeros);
  if (rho == 0.0) return G;
  BvnNodes nodes;
  bvn_nodes(rho, nodes);
  for (arma::uword b = 0; b < bounds_j.n_elem; ++b) {
    const double y = bounds_j.at(b);
    if (!std::isfinite(y)) continue;
    for (arma::uword a = 0; a < bounds_i.n_elem; ++a) {
      const double x = bounds_i.at(a);
      if (std::isfinite(x)) G.at(a, b) = bvn_integral_at(nodes, x, y);
    }
  }
  return G;
}

// lower(k + 1) is the very value upper(k) was set to, so the listed
// categories' bounds are the w lower bounds and the last upper bound. Set
// once per variable, every pair it belongs to reads them.
void set_category_bounds(CategoryTerms& terms) {
  const arma::uword w = terms.lower.n_elem;
  terms.bounds.set_size(w + 1);
  terms.bounds.head(w) = terms.lower;
  terms.bounds(w) = terms.upper(w - 1);
}

// The four-term formula G(upper, upper) - G(lower, upper) - G(upper, lower)
// + G(lower, lower), left to right; category a of a variable lies between
// its bounds a and a + 1.
arma::mat discrete_pair(const CategoryTerms& ti, const CategoryTerms& tj, double rho) {
  const arma::uword wi = ti.lower.n_elem;
  const arma::uword wj = tj.lower.n_elem;
  const arma::mat G = corner_terms(ti.bounds, tj.bounds, rho);
  arma::mat B(wi, wj);
  for (arma::uword b = 0; b < wj; ++b) {
    for (arma::uword a = 0; a < wi; ++a) {
      B.at(a, b) = G.at(a + 1, b + 1) - G.at(a, b + 1) - G.at(a + 1, b) + G.at(a, b);
    }
  }
  return B;
}


// Mean entries and within-variable covariance block of a continuous
// variable: X and X^2 of a normal variable.
void continuous_margin(double m, double s, arma::uword o, arma::vec& mean, arma::mat& covariance) {
  const double s2 = s * s;
  mean(o) = m;
  mean(o + 1) = m * m + s2;
  covariance(o, o) = s2;
  covariance(o + 1, o) = 2.0 * m * s2;
  covariance(o, o + 1) = 2.0 * m * s2;
  covariance(o + 1, o + 1) = 4.0 * m * m * s2 + s2 * (2.0 * s2);
}

// Interval bounds of the listed categories of a discrete variable, read from
// theta at the cursor: a binary variable lists the category above its
// threshold, an ordinal one its first w categories between cut points.
CategoryTerms category_bounds(const arma::vec& theta, arma::uword& cursor, int type,
                              arma::uword w) {
  CategoryTerms t;
  t.lower.zeros(w);
  t.upper.zeros(w);
  if (type == kBinary) {
    t.lower(0) = theta(cursor);
    t.upper(0) = kInf;
    cursor += 1;
  } else {
    t.lower(0) = -kInf;
    double c = theta(cursor);
    t.upper(0) = c;
    for (arma::uword k = 1; k < w; ++k) {
      t.lower(k) = c;
      c = c + std::exp(theta(cursor + k));
      t.upper(k) = c;
    }
    cursor += w;
  }
  set_category_bounds(t);
  return t;
}

// Covariances between the moments of every pair of variables, written into
// both off-diagonal blocks.
void cross_blocks(const arma::ivec& types, const Layout& layout, const arma::vec& mu,
                  const arma::vec& sigma, const std::vector<CategoryTerms>& terms,
                  const arma::mat& R, arma::mat& covariance) {
  const arma::uword K = types.n_elem;
  for (arma::uword i = 0; i < K; ++i) {
    for (arma::uword j = i + 1; j < K; ++j) {
      const double rho = R(i, j);
      const bool cont_i = types(i) == kContinuous;
      const bool cont_j = types(j) == kContinuous;
      arma::mat B;
      if (cont_i && cont_j) {
        B = continuous_pair(mu(i), sigma(i), mu(j), sigma(j), rho);
      } else if (cont_i) {
        B = mixed_pair(mu(i), sigma(i), terms[j], rho);
      } else if (cont_j) {
        B = mixed_pair(mu(j), sigma(j), terms[i], rho).t();
      } else {
        B = discrete_pair(terms[i], terms[j], rho);
      }
      const arma::uword oi = layout.offset(i);
      const arma::uword oj = layout.offset(j);
      covariance.submat(oi, oj, oi + B.n_rows - 1, oj + B.n_cols - 1) = B;
      covariance.submat(oj, oi, oj + B.n_cols - 1, oi + B.n_rows - 1) = B.t();
    }
  }
}

}  // namespace

Moments compute_moments(const arma::vec& theta, const arma::ivec& types,
                        const arma::ivec& levels, double min_prob,
                        double min_eigen) {
  const Layout layout = moment_layout(types, levels);
  check_parameter_count(theta, types, layout);
  const arma::uword K = types.n_elem;
  const arma::uword P = layout.total;

  Moments result;
  result.mean.zeros(P);
  result.covariance.zeros(P, P);
  result.valid = true;
  arma::uword cursor = 0;

  arma::vec mu(K, arma::fill::zeros);
  arma::vec sigma(K, arma::fill::zeros);
  std::vector<CategoryTerms> terms(K);

  for (arma::uword v = 0; v < K; ++v) {
    const arma::uword o = layout.offset(v);
    if (types(v) == kContinuous) {
      mu(v) = theta(cursor);
      sigma(v) = std::exp(theta(cursor + 1));
      cursor += 2;
      continuous_margin(mu(v), sigma(v), o, result.mean, result.covariance);
      continue;
    }
    terms[v] = category_bounds(theta, cursor, types(v), layout.width(v));
    if (!discrete_block(terms[v], o, min_prob, result.mean, result.covariance)) result.valid = false;
  }

  const arma::mat factor = correlation_factor(theta, cursor, K);
  result.R = factor * factor.t();

  const arma::vec eigenvalues = arma::eig_sym(arma::mat(result.R));
  if (arma::min(eigenvalues) < min_eigen) result.valid = false;

  if (result.valid) cross_blocks(types, layout, mu, sigma, terms, result.R, result.covariance);
  return result;
}
