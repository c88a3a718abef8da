# Derivatives of the implied moments in closed form: d mean and d covariance
# for every marginal entry of theta, and d covariance / d rho for every pair.
#
# The moments (computed by the compiled moment model) are built from normal
# and bivariate normal integrals over the categories' intervals, so their
# derivatives are densities at the interval bounds:
# * a continuous variable contributes X and X^2 of N(m, s^2);
# * a discrete variable's listed categories have probabilities
#   Phi(upper) - Phi(lower); its bounds move with its threshold, first cut
#   point and log gaps as bound_jacobian() says;
# * a pair of discrete variables covaries through the corner terms
#   G(x, y) = Phi2(x, y; rho) - Phi(x) Phi(y), with dG/dx =
#   phi(x) (Phi((y - rho x) / sqrt(1 - rho^2)) - Phi(y)) and dG/drho =
#   phi2(x, y; rho);
# * a continuous and a discrete variable covary through the densities at the
#   discrete variable's bounds.
# Every derivative of a pair's cross block touches that block only, so each
# pair is visited once.

# list(mean, covariance, R, dmean (P x m), dcov (P x P x m), dcov_rho (P x P,
# the cross block (i, j) holding the derivative in rho_ij)), m the marginal
# entries of theta in layout order.
moment_derivatives <- function(model, theta) {
  base <- implied_moments(model, theta)
  marginal <- which(marginal_parameters(model))
  P <- n_moments(model)
  dmean <- matrix(0, P, length(marginal))
  dcov <- array(0, c(P, P, length(marginal)))
  dcov_rho <- matrix(0, P, P)
  terms <- lapply(model$variables, function(v) variable_terms(model, theta, v, marginal))
  for (t in terms) {
    dmean[t$positions, t$columns] <- t$dmean
    dcov[t$positions, t$positions, t$columns] <- t$dcov
  }
  K <- length(terms)
  for (i in seq_len(K - 1)) {
    for (j in (i + 1):K) {
      pair <- pair_derivatives(terms[[i]], terms[[j]], base$R[i, j])
      a <- terms[[i]]$positions
      b <- terms[[j]]$positions
      dcov[a, b, terms[[i]]$columns] <- pair$first
      dcov[b, a, terms[[i]]$columns] <- aperm(pair$first, c(2, 1, 3))
      dcov[a, b, terms[[j]]$columns] <- pair$second
      dcov[b, a, terms[[j]]$columns] <- aperm(pair$second, c(2, 1, 3))
      dcov_rho[a, b] <- pair$rho
      dcov_rho[b, a] <- t(pair$rho)
    }
  }
  list(mean = c(base$mean), covariance = base$covariance, R = base$R, dmean = dmean, dcov = dcov,
       dcov_rho = dcov_rho)
}

# One variable's moment positions, its columns among the marginal entries,
# the derivatives of its own mean and covariance block, and what its pairs
# need: m and s of a continuous variable; the bounds of a discrete one with
# their densities and Jacobian.
variable_terms <- function(model, theta, v, marginal) {
  own <- which(model$parameters$variable == v & marginal_parameters(model))
  out <- list(positions = moment_positions(model, v), columns = match(own, marginal),
              continuous = model$types[[v]] == "continuous")
  x <- unname(theta[own])
  if (out$continuous) {
    m <- x[1]
    s <- exp(x[2])
    s2 <- s^2
    out$m <- m
    out$s <- s
    out$dmean <- cbind(c(1, 2 * m), c(0, 2 * s2))
    out$dcov <- array(c(0, 2 * s2, 2 * s2, 8 * m * s2,
                        2 * s2, 4 * m * s2, 4 * m * s2, 8 * m^2 * s2 + 8 * s2^2), c(2, 2, 2))
    return(out)
  }
  bounds <- category_bounds(model$types[[v]], x)
  jacobian <- bound_jacobian(model$types[[v]], x)
  finite <- is.finite(bounds)
  density <- ifelse(finite, stats::dnorm(bounds), 0)
  w <- length(bounds) - 1L
  lower <- seq_len(w)
  upper <- lower + 1L
  prob <- stats::pnorm(bounds[upper]) - stats::pnorm(bounds[lower])
  # d prob / d parameters (w x q).
  dprob <- density[upper] * jacobian[upper, , drop = FALSE] - density[lower] * jacobian[lower, , drop = FALSE]
  q <- ncol(jacobian)
  dcov <- array(0, c(w, w, q))
  for (k in seq_len(q)) dcov[, , k] <- diag(dprob[, k], w) - tcrossprod(dprob[, k], prob) - tcrossprod(prob, dprob[, k])
  c(out, list(
    dmean = dprob, dcov = dcov, bounds = bounds, finite = finite, jacobian = jacobian,
    density = density,
    # d/dx of phi(x) and of x phi(x) at the bounds, 0 at infinite ones.
    ddensity = ifelse(finite, -bounds * density, 0),
    dxdensity = ifelse(finite, (1 - bounds^2) * density, 0),
    xdensity = ifelse(finite, bounds * density, 0)
  ))
}

# The bounds of a discrete variable's listed categories, lower(1..w) and
# upper(w): a binary variable lists the category above its threshold, an
# ordinal one its first w categories between cut points.
category_bounds <- function(type, x) {
  if (type == "binary") return(c(x, Inf))
  c(-Inf, x[1] + cumsum(c(0, exp(x[-1]))))
}

# d bounds / d (threshold; or first cut point and log gaps).
bound_jacobian <- function(type, x) {
  if (type == "binary") return(matrix(c(1, 0), 2, 1))
  w <- length(x)
  out <- matrix(0, w + 1, w)
  out[-1, 1] <- 1
  for (k in seq_len(w)[-1]) out[(k + 1):(w + 1), k] <- exp(x[k])
  out
}

# Derivatives of the cross block of variables i < j (rows i's positions,
# columns j's): in i's parameters (first), in j's (second), in rho.
pair_derivatives <- function(ti, tj, rho) {
  if (ti$continuous && tj$continuous) return(continuous_pair_derivatives(ti, tj, rho))
  if (ti$continuous) return(mixed_pair_derivatives(ti, tj, rho))
  if (tj$continuous) {
    swapped <- mixed_pair_derivatives(tj, ti, rho)
    return(list(first = aperm(swapped$second, c(2, 1, 3)), second = aperm(swapped$first, c(2, 1, 3)),
                rho = t(swapped$rho)))
  }
  discrete_pair_derivatives(ti, tj, rho)
}

# Cov((X, X^2), (Y, Y^2)) = c [1, 2 m_j; 2 m_i, 4 m_i m_j + 2 c], c = s_i s_j rho.
continuous_pair_derivatives <- function(ti, tj, rho) {
  c <- ti$s * tj$s * rho
  scale <- matrix(c(c, 2 * ti$m * c, 2 * tj$m * c, 4 * ti$m * tj$m * c + 4 * c^2), 2)
  list(
    first = array(c(0, 2 * c, 0, 4 * tj$m * c, scale), c(2, 2, 2)),
    second = array(c(0, 0, 2 * c, 4 * ti$m * c, scale), c(2, 2, 2)),
    rho = ti$s * tj$s * matrix(c(1, 2 * ti$m, 2 * tj$m, 4 * ti$m * tj$m + 4 * c), 2)
  )
}

# Cov((X, X^2), category k) = (d_k s rho, 2 d_k m s rho + e_k s^2 rho^2) with
# d_k = phi(lower_k) - phi(upper_k), e_k = lower_k phi(lower_k) -
# upper_k phi(upper_k); rows X and X^2, columns the categories.
mixed_pair_derivatives <- function(tc, td, rho) {
  m <- tc$m
  s <- tc$s
  w <- length(td$bounds) - 1L
  lower <- seq_len(w)
  upper <- lower + 1L
  d <- td$density[lower] - td$density[upper]
  e <- td$xdensity[lower] - td$xdensity[upper]
  J <- td$jacobian
  dd <- td$ddensity[lower] * J[lower, , drop = FALSE] - td$ddensity[upper] * J[upper, , drop = FALSE]
  de <- td$dxdensity[lower] * J[lower, , drop = FALSE] - td$dxdensity[upper] * J[upper, , drop = FALSE]
  q <- ncol(J)
  second <- array(0, c(2, w, q))
  for (k in seq_len(q)) {
    second[1, , k] <- dd[, k] * s * rho
    second[2, , k] <- dd[, k] * 2 * m * s * rho + de[, k] * s^2 * rho^2
  }
  first <- array(0, c(2, w, 2))
  first[2, , 1] <- 2 * d * s * rho
  first[1, , 2] <- d * s * rho
  first[2, , 2] <- 2 * d * m * s * rho + 2 * e * s^2 * rho^2
  list(first = first, second = second, rho = rbind(d * s, 2 * d * m * s + 2 * e * s^2 * rho))
}

# The block D_i G D_j' over the corners G of the bounds (D the difference of
# neighbouring bounds), differentiated through the corners.
discrete_pair_derivatives <- function(ti, tj, rho) {
  x <- ti$bounds
  y <- tj$bounds
  finite <- outer(ti$finite, tj$finite, "&")
  X <- matrix(x, length(x), length(y))
  Y <- matrix(y, length(x), length(y), byrow = TRUE)
  root <- sqrt(1 - rho^2)
  # dG/dx, dG/dy and dG/drho at every finite corner; 0 where a bound is infinite.
  gx <- ifelse(finite, stats::dnorm(X) * (stats::pnorm((Y - rho * X) / root) - stats::pnorm(Y)), 0)
  gy <- ifelse(finite, stats::dnorm(Y) * (stats::pnorm((X - rho * Y) / root) - stats::pnorm(X)), 0)
  grho <- ifelse(finite, exp(-(X^2 - 2 * rho * X * Y + Y^2) / (2 * root^2)) / (2 * pi * root), 0)
  Di <- difference_operator(length(x))
  Dj <- difference_operator(length(y))
  first <- vapply(seq_len(ncol(ti$jacobian)), function(k) Di %*% (ti$jacobian[, k] * gx) %*% t(Dj),
                  matrix(0, nrow(Di), nrow(Dj)))
  second <- vapply(seq_len(ncol(tj$jacobian)), function(k) Di %*% (gy * rep(tj$jacobian[, k], each = length(x))) %*% t(Dj),
                   matrix(0, nrow(Di), nrow(Dj)))
  list(first = array(first, c(nrow(Di), nrow(Dj), ncol(ti$jacobian))),
       second = array(second, c(nrow(Di), nrow(Dj), ncol(tj$jacobian))),
       rho = Di %*% grho %*% t(Dj))
}

# w x (w + 1): row a takes bound a + 1 minus bound a.
difference_operator <- function(n) {
  out <- matrix(0, n - 1L, n)
  out[cbind(seq_len(n - 1L), seq_len(n - 1L))] <- -1
  out[cbind(seq_len(n - 1L), seq_len(n - 1L) + 1L)] <- 1
  out
}
