test_that("natural parameters map to the native layout and back", {
  model <- recovery_model()
  truth <- recovery_truth()
  theta <- vq_theta(model, truth$mean, truth$sd, truth$thresholds, truth$cor)
  expect_named(theta, model$parameter_names)
  back <- vq_natural(model, theta)
  expect_equal(back$mean, truth$mean, tolerance = 1e-14)
  expect_equal(back$sd, truth$sd, tolerance = 1e-14)
  expect_equal(back$thresholds, truth$thresholds, tolerance = 1e-14)
  expect_equal(unname(back$cor), truth$cor, tolerance = 1e-14)
  expect_identical(dimnames(back$cor), list(model$variables, model$variables))
})

test_that("the compiled moments read the parameters as the natural ones say", {
  model <- recovery_model()
  truth <- recovery_truth()
  theta <- vq_theta(model, truth$mean, truth$sd, truth$thresholds, truth$cor)
  m <- sc_moments(theta, native_types(model), native_levels(model))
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
  expect_error(call_with(mean = c(x1 = 1)), "`mean` has no value for 'x2'")
  expect_error(call_with(sd = c(x1 = 1, x2 = -1)), "`sd` of 'x2' must be positive")
  expect_error(call_with(thresholds = list(b = 0, o3 = c(0.5, -0.5), o4 = c(-1, 0, 1))),
               "`thresholds` of 'o3' must increase")
  expect_error(call_with(thresholds = list(b = 0, o3 = 1, o4 = c(-1, 0, 1))),
               "`thresholds` of 'o3' must be 2 finite numbers")
  expect_error(call_with(cor = diag(4)), "5 x 5 correlation matrix")
  bad <- truth$cor
  bad[1, 2] <- bad[2, 1] <- 0.99
  bad[1, 4] <- bad[4, 1] <- -0.99
  expect_error(call_with(cor = bad), "positive definite")
  expect_error(vq_natural(model, 1:3), "the model's 20 parameters")
})

test_that("the identity is the default correlation", {
  model <- vq_model(c(a = "binary", b = "binary"))
  theta <- vq_theta(model, thresholds = list(a = 0, b = 1))
  expect_identical(unname(theta), c(0, 1, 0))
})
