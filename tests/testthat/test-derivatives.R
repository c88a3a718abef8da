test_that("central differences follow the compiled gradient's step rule", {
  expect_equal(difference_steps(c(-3, 0.5, NaN, 1e4), 1e-5), c(3e-5, 1e-5, 1e-5, 1e-1))
  f <- function(t) {
    t <- unname(t)
    c(a = t[1]^2 * t[2], b = exp(t[2]))
  }
  theta <- c(x = 1.5, y = -0.4)
  jacobian <- central_jacobian(f, theta, 1e-6)
  expect_identical(dimnames(jacobian), list(c("a", "b"), c("x", "y")))
  expect_equal(unname(jacobian), rbind(c(2 * 1.5 * -0.4, 1.5^2), c(0, exp(-0.4))), tolerance = 1e-8)
})

test_that("the observed Hessian is symmetric and matches the expected information near the truth", {
  studies <- simulated_studies(n_studies = 100, seed = 11)
  fit <- vq_fit(studies, information = "observed")
  problem <- fitting_problem(studies, fit$control)
  theta <- to_fitting_units(coef(fit), fit$model, problem$scaling)
  hessian <- observed_hessian(problem$handle, theta, fit$control)
  expect_identical(unname(hessian), unname(t(hessian)))
  expected <- vq_fit(studies, information = "expected")
  ratio <- natural_table(expected, "model")$se / natural_table(fit, "model")$se
  expect_true(all(ratio > 0.7 & ratio < 1.3))
})
