# Bivariate standard normal distribution function and its quadrature rule.

test_that("sc_bvn at a = b = 0 follows the closed form 1/4 + asin(r) / (2 pi)", {
  expect_lt(abs(sc_bvn(0, 0, 0.5) - 1 / 3), 1e-15)
  for (r in c(-0.99, -0.6, -0.1, 0.2, 0.75, 0.999)) {
    expect_lt(abs(sc_bvn(0, 0, r) - (0.25 + asin(r) / (2 * pi))), 2e-15)
  }
})

test_that("r = 0 and r = -0 give exactly the product of the margins", {
  for (a in c(-2.5, -0.3, 0, 1.7)) {
    for (b in c(-1, 0.4, 3)) {
      expect_identical(sc_bvn(a, b, 0), pnorm(a) * pnorm(b))
      expect_identical(sc_bvn(a, b, -0), pnorm(a) * pnorm(b))
    }
  }
})

test_that("infinite and NaN arguments follow the guard order", {
  cases <- data.frame(
    a = c(Inf, Inf, -Inf, -Inf, 0.5, NaN, NaN, 0.2, 0.2, 0.2, Inf),
    b = c(0.3, 0.3, 0.3, 0.3, Inf, 0.3, Inf, -0.1, -0.1, -0.1, -Inf),
    r = c(0.5, NaN, 0.5, NaN, NaN, 0.5, 0.5, NaN, 1.5, -1.5, 0.7),
    expected = c(pnorm(0.3), pnorm(0.3), 0, 0, pnorm(0.5), NaN, NaN, NaN, NaN, NaN, 0)
  )
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], expect_identical(sc_bvn(a, b, r), expected, label = paste(a, b, r)))
  }
})

test_that("r = 1 and r = -1 reach the degenerate limits", {
  for (a in c(-2, -0.7, 0, 0.4, 1.9)) {
    expect_lt(abs(sc_bvn(a, a, 1) - pnorm(a)), 2e-15)
    expect_lt(abs(sc_bvn(a, -a, -1)), 2e-15)
  }
})

test_that("sc_bvn agrees with an independent bivariate normal routine", {
  skip_if_not_installed("mvtnorm")
  grid <- expand.grid(a = c(-2.2, -0.8, 0, 0.6, 1.9), b = c(-1.5, -0.2, 0.9, 2.4),
                      r = c(-0.95, -0.5, -0.05, 0.3, 0.8, 0.97))
  ours <- mapply(sc_bvn, grid$a, grid$b, grid$r)
  theirs <- mapply(function(a, b, r) {
    mvtnorm::pmvnorm(upper = c(a, b), corr = matrix(c(1, r, r, 1), 2))[1]
  }, grid$a, grid$b, grid$r)
  expect_lt(max(abs(ours - theirs)), 1e-12)
  swapped <- mapply(sc_bvn, grid$b, grid$a, grid$r)
  expect_lt(max(abs(ours - swapped)), 1e-14)
})

test_that("the quadrature rule is the 48-point Gauss-Legendre rule", {
  rule <- native_rule_probe()
  nodes <- rule$nodes
  weights <- rule$weights
  expect_length(nodes, 48)
  expect_true(all(diff(nodes) > 0))
  expect_identical(nodes, -rev(nodes))
  expect_identical(weights, rev(weights))
  # 48 weights, each a few units of rounding off: the sum is 2 to about 1e-15.
  expect_lt(abs(sum(weights) - 2), 1e-14)

  # Golub-Welsch: nodes are the eigenvalues of the Jacobi matrix of the
  # Legendre polynomials, weights twice the squared first eigenvector entries.
  k <- seq_len(47)
  jacobi <- matrix(0, 48, 48)
  jacobi[cbind(k, k + 1)] <- jacobi[cbind(k + 1, k)] <- k / sqrt(4 * k^2 - 1)
  decomposition <- eigen(jacobi, symmetric = TRUE)
  order <- order(decomposition$values)
  expect_equal(nodes, decomposition$values[order], tolerance = 1e-13)
  expect_equal(weights, 2 * decomposition$vectors[1, order]^2, tolerance = 1e-12)
})
