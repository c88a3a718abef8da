test_that("natural parameters map to the parameter vector and back", {
  model <- recovery_model()
  truth <- recovery_truth()
  theta <- vq_theta(model, truth$mean, truth$sd, truth$thresholds, truth$cor)
  expect_named(theta, model$parameters$name)
  back <- vq_natural(model, theta)
  expect_equal(back$mean, truth$mean, tolerance = 1e-14)
  expect_equal(back$sd, truth$sd, tolerance = 1e-14)
  expect_equal(back$thresholds, truth$thresholds, tolerance = 1e-14)
  expect_equal(unname(back$cor), truth$cor, tolerance = 1e-14)
  expect_identical(dimnames(back$cor), list(model$variables, model$variables))

  natural <- natural_vector(model, theta)
  expect_identical(names(natural), model$natural$name)
  expect_equal(unname(natural[c("x2: sd", "o4: cut 3", "cor(b, o3)")]),
               c(0.5, 0.9, truth$cor[3, 4]), tolerance = 1e-14)
})

test_that("the compiled moments read the parameters as the natural ones say", {
  model <- recovery_model()
  truth <- recovery_truth()
  theta <- vq_theta(model, truth$mean, truth$sd, truth$thresholds, truth$cor)
  m <- implied_moments(model, theta)
  expect_equal(m$R, truth$cor, tolerance = 1e-14)
  expected_mean <- c(1, 1 + 4, -2, 4 + 0.25, 1 - pnorm(0.3),
                     diff(pnorm(c(-Inf, -0.6, 0.5))), diff(pnorm(c(-Inf, -1, 0, 0.9))))
  expect_equal(c(m$mean), expected_mean, tolerance = 1e-14)
})

test_that("bad natural parameters are refused by name", {
  model <- recovery_model()
  truth <- recovery_truth()
  call_with <- function(...) {
    args <- utils::modifyList(list(model = model, mean = truth$mean, sd = truth$sd,
                                   thresholds = truth$thresholds, cor = truth$cor), list(...))
    do.call(vq_theta, args)
  }
  bad <- truth$cor
  bad[1, 2] <- bad[2, 1] <- 0.99
  bad[1, 4] <- bad[4, 1] <- -0.99
  expect_snapshot(error = TRUE, {
    call_with(mean = c(x1 = 1))
    call_with(sd = c(x1 = 1, x2 = -1))
    call_with(thresholds = list(b = 0, o3 = c(0.5, -0.5), o4 = c(-1, 0, 1)))
    call_with(thresholds = list(b = 0, o3 = 1, o4 = c(-1, 0, 1)))
    call_with(cor = diag(4))
    call_with(cor = bad)
    vq_natural(model, 1:3)
  })
  expect_error(call_with(mean = c(x1 = 1, x2 = Inf)), class = "velquist_error_argument")
})

test_that("the identity is the default correlation", {
  model <- vq_model(c(a = "binary", b = "binary"))
  theta <- vq_theta(model, thresholds = list(a = 0, b = 1))
  expect_identical(unname(theta), c(0, 1, 0))
})

test_that("the natural parameters' Jacobian and its inverse, the directions, match central differences", {
  model <- recovery_model()
  theta <- with(recovery_truth(), vq_theta(model, mean, sd, thresholds, cor))
  phi <- phi_of_theta(model, theta)
  numeric <- central_jacobian(function(p) natural_of_phi(model, p), phi, 1e-6)
  expect_equal(unname(natural_jacobian(model, phi)), unname(numeric), tolerance = 1e-7)
  expect_equal(unname(natural_directions(model, phi)), unname(solve(numeric)), tolerance = 1e-7)
})

test_that("steps and gradients move between phi and theta through d theta / d phi", {
  model <- recovery_model()
  phi <- phi_of_theta(model, with(recovery_truth(), vq_theta(model, mean, sd, thresholds, cor)))
  J <- unname(theta_jacobian(model, phi))
  set.seed(4)
  v <- rnorm(length(phi))
  # A step maps by J; a gradient by the transpose of its inverse.
  expect_equal(unname(theta_step(model, phi, v)), c(J %*% v), tolerance = 1e-12)
  expect_equal(unname(theta_gradient(model, phi, v)), c(t(solve(J)) %*% v), tolerance = 1e-12)
})

test_that("d theta / d phi agrees with central differences of the factor map", {
  model <- recovery_model()
  truth <- recovery_truth()
  phi <- phi_of_theta(model, vq_theta(model, truth$mean, truth$sd, truth$thresholds, truth$cor))
  correlations <- model$natural$kind == "cor"
  numeric <- central_jacobian(function(rho) correlation_to_factor(correlation_of_pairs(rho, model)),
                              unname(phi[-seq_len(sum(marginal_parameters(model)))]), 1e-6)
  analytic <- theta_jacobian(model, phi)
  corner <- analytic[!marginal_parameters(model), names(phi) %in% model$natural$name[correlations]]
  expect_lt(max(abs(unname(corner) - numeric)), 1e-7 * max(abs(numeric)))
  marginal <- marginal_parameters(model)
  expect_identical(unname(analytic[marginal, ]), cbind(diag(sum(marginal)), matrix(0, sum(marginal), sum(!marginal))))
})

test_that("theta and phi map into each other", {
  model <- recovery_model()
  truth <- recovery_truth()
  theta <- vq_theta(model, truth$mean, truth$sd, truth$thresholds, truth$cor)
  phi <- phi_of_theta(model, theta)
  expect_equal(unname(phi[names(phi) == "cor(b, o3)"]), truth$cor[3, 4])
  expect_equal(theta_of_phi(model, phi), theta, tolerance = 1e-12)
  expect_null(theta_of_phi(model, replace(phi, 11, 1.5)))
})
