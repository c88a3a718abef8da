# A vectorised pure-R implementation of the package's routines, the peer the
# compiled core is measured against. Everything that depends only on the
# variable kinds is prepared once (peer_model()); per parameter vector all
# bivariate normal terms go through a single pbivnorm() call, and the blocks
# use chol()/chol2inv(). It reproduces the package's results to pbivnorm's
# accuracy, not bit for bit.

penalty <- 1e20

# Number of moment positions of each variable.
variable_widths <- function(types, levels) {
  ifelse(types == 0L, 2L, ifelse(types == 1L, 1L, levels - 1L))
}

# Pairs of moment positions of different variables (upper triangle), split
# by the kinds of the two variables.
position_pairs <- function(variable, continuous) {
  pairs <- which(outer(variable, variable, `<`), arr.ind = TRUE)
  a <- pairs[, 1]
  b <- pairs[, 2]
  mixed <- xor(continuous[a], continuous[b])
  list(
    all = pairs,
    both_continuous = continuous[a] & continuous[b],
    mixed = mixed,
    mixed_cont = ifelse(continuous[a], a, b)[mixed],
    mixed_disc = ifelse(continuous[a], b, a)[mixed],
    discrete = !continuous[a] & !continuous[b]
  )
}

peer_model <- function(types, levels) {
  widths <- variable_widths(types, levels)
  last <- cumsum(widths)
  first <- last - widths + 1L
  variable <- rep(seq_along(types), widths)
  continuous <- types[variable] == 0L
  list(types = types, K = length(types), P = sum(widths), first = first, last = last,
       variable = variable, continuous = continuous, moment = sequence(widths),
       discrete_variable = variable[!continuous],
       pairs = position_pairs(variable, continuous))
}

# Per-position parameters: mu and sigma of a continuous variable, interval
# bounds of a listed category.
position_parameters <- function(model, theta) {
  P <- model$P
  lower <- upper <- mu <- sigma <- rep(NA_real_, P)
  for (v in seq_len(model$K)) {
    at <- model$first[v]:model$last[v]
    par <- theta[at]
    if (model$types[v] == 0L) {
      mu[at] <- par[1]
      sigma[at] <- exp(par[2])
    } else if (model$types[v] == 1L) {
      lower[at] <- par
      upper[at] <- Inf
    } else {
      cuts <- cumsum(c(par[1], exp(par[-1])))
      lower[at] <- c(-Inf, cuts[-length(cuts)])
      upper[at] <- cuts
    }
  }
  list(lower = lower, upper = upper, mu = mu, sigma = sigma)
}

latent_correlation <- function(theta, K, start) {
  factor <- diag(K)
  cursor <- start
  for (i in seq_len(K - 1L)) {
    x <- theta[cursor + seq_len(i)]
    cursor <- cursor + i
    factor[i + 1L, seq_len(i + 1L)] <- c(x, 1) / sqrt(sum(x^2) + 1)
  }
  tcrossprod(factor)
}

density_term <- function(x, power) {
  out <- numeric(length(x))
  finite <- is.finite(x)
  out[finite] <- dnorm(x[finite]) * x[finite]^power
  out
}

# Phi2(x, y; r) - Phi(x) Phi(y) for all corners at once; 0 at infinite bounds.
bvn_correction <- function(x, y, r) {
  out <- numeric(length(x))
  finite <- is.finite(x) & is.finite(y)
  xf <- x[finite]
  yf <- y[finite]
  out[finite] <- pbivnorm::pbivnorm(xf, yf, r[finite]) - pnorm(xf) * pnorm(yf)
  out
}

# Covariances between the positions of every pair (a, b) of different variables.
cross_covariances <- function(model, pp, R) {
  pairs <- model$pairs
  a <- pairs$all[, 1]
  b <- pairs$all[, 2]
  rho <- R[cbind(model$variable[a], model$variable[b])]
  out <- numeric(length(a))

  cc <- pairs$both_continuous
  ma <- model$moment[a][cc]
  mb <- model$moment[b][cc]
  mu_a <- pp$mu[a][cc]
  mu_b <- pp$mu[b][cc]
  c0 <- pp$sigma[a][cc] * pp$sigma[b][cc] * rho[cc]
  out[cc] <- ifelse(ma == 1L, ifelse(mb == 1L, c0, 2 * mu_b * c0),
                    ifelse(mb == 1L, 2 * mu_a * c0, 4 * mu_a * mu_b * c0 + c0 * (2 * c0)))

  cont <- pairs$mixed_cont
  disc <- pairs$mixed_disc
  r <- rho[pairs$mixed]
  dens <- density_term(pp$lower[disc], 0) - density_term(pp$upper[disc], 0)
  xdens <- density_term(pp$lower[disc], 1) - density_term(pp$upper[disc], 1)
  sigma <- pp$sigma[cont]
  out[pairs$mixed] <- ifelse(model$moment[cont] == 1L, dens * (sigma * r),
                             dens * (r * 2 * pp$mu[cont] * sigma) + xdens * (sigma * sigma * r * r))

  dd <- pairs$discrete
  ad <- a[dd]
  bd <- b[dd]
  x <- c(pp$upper[ad], pp$lower[ad], pp$upper[ad], pp$lower[ad])
  y <- c(pp$upper[bd], pp$upper[bd], pp$lower[bd], pp$lower[bd])
  terms <- matrix(bvn_correction(x, y, rep(rho[dd], 4)), ncol = 4)
  out[dd] <- terms[, 1] - terms[, 2] - terms[, 3] + terms[, 4]
  out
}

# Covariance of the moments of one variable.
within_block <- function(mu, sigma, prob, continuous) {
  if (!continuous) return(diag(prob, length(prob)) - tcrossprod(prob))
  s2 <- sigma * sigma
  matrix(c(s2, 2 * mu * s2, 2 * mu * s2, 4 * mu * mu * s2 + s2 * (2 * s2)), 2)
}

peer_moments <- function(model, theta, min_prob = 0, min_eigen = 0) {
  pp <- position_parameters(model, theta)
  R <- latent_correlation(theta, model$K, model$P)
  continuous <- model$continuous

  mean <- numeric(model$P)
  first <- continuous & model$moment == 1L
  second <- continuous & model$moment == 2L
  mean[first] <- pp$mu[first]
  mean[second] <- pp$mu[second] * pp$mu[second] + pp$sigma[second]^2
  l <- pp$lower[!continuous]
  u <- pp$upper[!continuous]
  mean[!continuous] <- ifelse(l > 0, pnorm(-l) - pnorm(-u), pnorm(u) - pnorm(l))

  covariance <- matrix(0, model$P, model$P)
  for (v in seq_len(model$K)) {
    at <- model$first[v]:model$last[v]
    covariance[at, at] <- within_block(pp$mu[at[1]], pp$sigma[at[1]], mean[at],
                                       model$types[v] == 0L)
  }

  prob <- mean[!continuous]
  unlisted <- 1 - rowsum(prob, model$discrete_variable)
  valid <- !any(prob < min_prob) && !any(unlisted < min_prob) &&
    !(min(eigen(R, symmetric = TRUE, only.values = TRUE)$values) < min_eigen)

  if (valid) {
    values <- cross_covariances(model, pp, R)
    pairs <- model$pairs$all
    covariance[pairs] <- values
    covariance[pairs[, 2:1]] <- values
  }
  list(mean = matrix(mean), covariance = covariance, R = R, valid = valid)
}

peer_engine <- function(study_list, types, levels, study_count, min_prob, min_eigen) {
  blocks <- lapply(study_list, function(b) {
    c(b, list(weighted_sum = c(crossprod(b$A, b$n)),
              weighted_cross = crossprod(b$A, b$A * b$n),
              weight_total = sum(b$n), row_count = length(b$n)))
  })
  list(blocks = blocks, model = peer_model(types, levels), study_count = study_count,
       min_prob = min_prob, min_eigen = min_eigen)
}

block_factor <- function(S) {
  tryCatch(chol(S), error = function(e) NULL)
}

peer_evaluate <- function(engine, theta, per_study) {
  m <- peer_moments(engine$model, theta, engine$min_prob, engine$min_eigen)
  result <- numeric(if (per_study) engine$study_count else 1)
  if (!m$valid) return(result + penalty)
  for (block in engine$blocks) {
    idx <- block$index + 1
    U <- block_factor(m$covariance[idx, idx, drop = FALSE])
    if (is.null(U)) return(rep(penalty, length(result)))
    S_inv <- chol2inv(U)
    log_det <- 2 * sum(log(diag(U)))
    mu <- m$mean[idx]
    if (per_study) {
      X <- block$A - rep(mu, each = nrow(block$A))
      v <- 0.5 * (block$n * rowSums((X %*% S_inv) * X) + log_det)
      sums <- rowsum(v, block$ids + 1)
      at <- as.integer(rownames(sums))
      result[at] <- result[at] + sums
    } else {
      C <- block$weighted_cross - outer(block$weighted_sum, mu) - outer(mu, block$weighted_sum) +
        block$weight_total * outer(mu, mu)
      result <- result + 0.5 * (block$row_count * log_det + sum(S_inv * C)) / engine$study_count
    }
  }
  result
}

peer_objective <- function(engine, theta) peer_evaluate(engine, theta, FALSE)

peer_study_objective <- function(engine, theta) matrix(peer_evaluate(engine, theta, TRUE))

# Central differences of f (values of length `size`), one column per coordinate.
central_difference <- function(f, theta, h, size) {
  vapply(seq_along(theta), function(i) {
    s <- max(abs(theta[i]), 1) * h
    (f(replace(theta, i, theta[i] + s)) - f(replace(theta, i, theta[i] - s))) / (s + s)
  }, numeric(size))
}

peer_gradient <- function(engine, theta, h) {
  matrix(central_difference(function(x) peer_objective(engine, x), theta, h, 1L))
}

peer_study_scores <- function(engine, theta, h) {
  scores <- central_difference(function(x) peer_evaluate(engine, x, TRUE), theta, h,
                               engine$study_count)
  matrix(scores, engine$study_count)
}
