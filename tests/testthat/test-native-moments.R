# Implied moments of the latent model.
# Messages, classes and conversion order are the routines' contract and are
# pinned exactly (helper-conditions.R).

test_that("single variables of each kind give their textbook moments", {
  mu <- 1.3
  sigma <- 0.6
  m <- sc_moments(c(mu, log(sigma)), 0L, integer())
  expect_equal(m$mean, matrix(c(mu, mu^2 + sigma^2)), tolerance = 1e-15)
  expect_equal(m$covariance, matrix(c(sigma^2, 2 * mu * sigma^2,
                                      2 * mu * sigma^2, 4 * mu^2 * sigma^2 + 2 * sigma^4), 2),
               tolerance = 1e-15)
  expect_identical(m$R, matrix(1))

  m <- sc_moments(0, 1L, 0L)
  expect_identical(m$mean, matrix(0.5))
  expect_identical(m$covariance, matrix(0.25))

  m <- sc_moments(c(0, 0), 2L, 3L)
  p <- c(pnorm(0), pnorm(1) - pnorm(0))
  expect_equal(c(m$mean), p, tolerance = 1e-15)
  expect_equal(m$covariance, diag(p) - tcrossprod(p), tolerance = 1e-15)
})

test_that("results have the documented shapes and names", {
  model <- mixed_model()
  m <- sc_moments(model$theta, model$types, model$levels)
  expect_named(m, c("mean", "covariance", "R"))
  expect_identical(dim(m$mean), c(10L, 1L))
  expect_identical(dim(m$covariance), c(10L, 10L))
  expect_identical(dim(m$R), c(5L, 5L))
  expect_equal(m$R, model$R, tolerance = 1e-14)
  expect_identical(m$covariance, t(m$covariance))
})

test_that("binary and two-category ordinal variables list opposite categories", {
  tau <- 0.4
  tau2 <- -0.3
  r <- 0.5
  m <- sc_moments(c(tau, tau2, r / sqrt(1 - r^2)), c(1L, 2L), c(0L, 2L))
  expect_equal(c(m$mean), c(1 - pnorm(tau), pnorm(tau2)), tolerance = 1e-15)
  joint_correction <- sc_bvn(tau, tau2, r) - pnorm(tau) * pnorm(tau2)
  expect_equal(m$covariance[1, 2], -joint_correction, tolerance = 1e-14)
  expect_equal(m$R[1, 2], r, tolerance = 1e-15)
})

# Interval bounds of the listed categories of a discrete variable: category k
# lies between bounds k and k + 1. Cut points are summed one by one, as the
# package does.
category_bounds <- function(type, par) {
  if (type == 1L) return(c(par, Inf))
  c(-Inf, Reduce(`+`, exp(par[-1]), par[1], accumulate = TRUE))
}

# Cross block of two discrete variables by the four-term formula, each term
# Phi2 - Phi Phi from sc_bvn; a term with an infinite bound is 0.
four_term_block <- function(bounds_i, bounds_j, r) {
  term <- function(x, y) {
    if (!is.finite(x) || !is.finite(y)) return(0)
    sc_bvn(x, y, r) - pnorm(x) * pnorm(y)
  }
  cell <- function(a, b) {
    term(bounds_i[a + 1], bounds_j[b + 1]) - term(bounds_i[a], bounds_j[b + 1]) -
      term(bounds_i[a + 1], bounds_j[b]) + term(bounds_i[a], bounds_j[b])
  }
  outer(seq_len(length(bounds_i) - 1), seq_len(length(bounds_j) - 1), Vectorize(cell))
}

test_that("discrete cross blocks equal the four-term formula of sc_bvn terms", {
  model <- mixed_model()
  flip <- diag(c(1, 1, -1, 1, 1))
  thetas <- list(
    given = model$theta,
    negative = replace(model$theta, 11:20, correlation_to_factor(flip %*% model$R %*% flip)),
    # exp(800) overflows: cut points -0.5, Inf, Inf, and a category between two infinite bounds.
    infinite_cut = replace(model$theta, 5, 800),
    infinite_last_cut = replace(model$theta, 10, 800)
  )
  # Positions of each variable, in theta and in the moments alike.
  positions <- list(1:2, 3, 4:6, 7:8, 9:10)
  for (name in names(thetas)) {
    theta <- thetas[[name]]
    m <- sc_moments(theta, model$types, model$levels)
    for (pair in list(c(2, 3), c(2, 5), c(3, 5))) {
      at <- positions[pair]
      bounds <- lapply(1:2, function(k) category_bounds(model$types[pair[k]], theta[at[[k]]]))
      expected <- four_term_block(bounds[[1]], bounds[[2]], m$R[pair[1], pair[2]])
      block <- m$covariance[at[[1]], at[[2]], drop = FALSE]
      label <- sprintf("%s, variables %d and %d", name, pair[1], pair[2])
      expect_true(any(block != 0), label = label)
      expect_lt(max(abs(block - expected)), 1e-15, label = label)
    }
  }
})

test_that("zero correlation parameters give identity R and exactly zero cross blocks", {
  model <- mixed_model()
  theta <- model$theta
  theta[11:20] <- 0
  m <- sc_moments(theta, model$types, model$levels)
  expect_identical(m$R, diag(5))
  block <- rep(1:5, c(2, 1, 3, 2, 2))
  cross <- outer(block, block, `!=`)
  expect_true(all(m$covariance[cross] == 0))
  expect_true(all(diag(m$covariance) > 0))
})

test_that("entries beyond the parameter vector are ignored", {
  model <- mixed_model()
  expect_identical(sc_moments(c(model$theta, 7, NaN, -Inf), model$types, model$levels),
                   sc_moments(model$theta, model$types, model$levels))
})

test_that("integer and logical arguments are coerced by R's rules", {
  expect_identical(sc_moments(0L, TRUE, 0), sc_moments(0, 1L, 0L))
  expect_identical(sc_moments(c(0, 0), 2, 3.9), sc_moments(c(0, 0), 2L, 3L))
})

test_that("mean and covariance match a simulation of the latent model", {
  model <- mixed_model()
  m <- sc_moments(model$theta, model$types, model$levels)
  set.seed(20261216)
  draws <- 2e5
  Z <- matrix(rnorm(draws * 5), draws) %*% chol(model$R)
  indicators <- function(z, cuts, listed) {
    category <- findInterval(z, cuts, left.open = TRUE) + 1
    sapply(listed, function(k) as.numeric(category == k))
  }
  x1 <- model$mu[1] + model$sigma[1] * Z[, 1]
  x4 <- model$mu[4] + model$sigma[4] * Z[, 4]
  moments <- cbind(
    x1, x1^2,
    as.numeric(Z[, 2] > model$tau),
    indicators(Z[, 3], model$cuts4, 1:3),
    x4, x4^2,
    indicators(Z[, 5], model$cuts3, 1:2)
  )
  centred <- sweep(moments, 2, c(m$mean))
  se_mean <- apply(moments, 2, sd) / sqrt(draws)
  expect_lt(max(abs(colMeans(centred)) / se_mean), 4.5)

  # Each covariance entry against the mean of the products of centred
  # moments, in units of that mean's own standard error.
  for (a in 1:10) {
    for (b in a:10) {
      products <- centred[, a] * centred[, b]
      z <- (mean(products) - m$covariance[a, b]) / (sd(products) / sqrt(draws))
      expect_lt(abs(z), 4.5, label = sprintf("covariance[%d, %d]", a, b))
    }
  }
})

test_that("malformed input raises the matrix library's errors", {
  model <- mixed_model()
  out_of_range <- "std::out_of_range"
  cases <- list(
    list(theta = 1, types = integer(), levels = integer(),
         message = "Mat::operator(): index out of bounds", class = out_of_range),
    list(theta = c(0, 0), types = c(0L, 2L), levels = 0L,
         message = "Mat::operator(): index out of bounds", class = out_of_range),
    list(theta = c(0, 0), types = 2L, levels = 1L,
         message = "Mat::operator(): index out of bounds", class = out_of_range),
    list(theta = model$theta[1:5], types = model$types, levels = model$levels,
         message = "Mat::operator(): index out of bounds", class = out_of_range),
    list(theta = model$theta[1:12], types = model$types, levels = model$levels,
         message = "Col::subvec(): indices out of bounds or incorrectly used", class = out_of_range),
    list(theta = c(0, 0, NaN), types = c(1L, 1L), levels = integer(),
         message = "eig_sym(): decomposition failed", class = "std::runtime_error"),
    list(theta = c(0, 0, Inf), types = c(1L, 1L), levels = integer(),
         message = "eig_sym(): decomposition failed", class = "std::runtime_error")
  )
  for (case in cases) {
    expect_native_error(sc_moments(case$theta, case$types, case$levels), case$message, case$class)
  }
})

test_that("non-positive category counts are refused by name and position", {
  for (count in c(0L, -3L)) {
    expect_native_error(
      sc_moments(c(0, 0, 0, 0), c(1L, 0L, 2L), c(0L, 0L, count)),
      sprintf("levels: ordinal variable 3 has %d categories; an ordinal variable needs at least 2", count),
      "std::invalid_argument"
    )
  }
})

test_that("arguments of the wrong type are rejected last argument first", {
  expect_native_error(sc_moments("a", "b", "c"),
                      "Not compatible with requested type: [type=character; target=integer].",
                      "Rcpp::not_compatible")
  expect_native_error(sc_moments(NULL, 1L, 0L),
                      "Not compatible with requested type: [type=NULL; target=double].",
                      "Rcpp::not_compatible")
  expect_native_error(sc_moments(0, list(1), 0L),
                      "Not compatible with requested type: [type=list; target=integer].",
                      "Rcpp::not_compatible")
})
