test_that("results are the same in any units", {
  model <- attr(vq_example_records, "model")
  records <- vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:10), ]
  reference <- vq_fit(vq_records(records, model))
  for (change in list(c(scale = 1e-4, shift = 0), c(scale = 1e4, shift = 0), c(scale = 1, shift = 2000))) {
    moved <- records
    moved$age <- change[["shift"]] + change[["scale"]] * records$age
    fit <- vq_fit(vq_records(moved, model))
    expect_identical(fit$convergence$code, 0L)
    a <- summary(reference)
    b <- summary(fit)
    rescaled <- a$parameters
    rescaled["age: mean", c("estimate", "se")] <- c(change[["shift"]] + change[["scale"]] * rescaled["age: mean", "estimate"],
                                                   change[["scale"]] * rescaled["age: mean", "se"])
    rescaled["age: sd", c("estimate", "se")] <- change[["scale"]] * rescaled["age: sd", c("estimate", "se")]
    expect_equal(b$parameters$estimate, rescaled$estimate, tolerance = 1e-7)
    expect_equal(b$parameters$se, rescaled$se, tolerance = 1e-6)
    expect_equal(b$correlations[c("estimate", "se")], a$correlations[c("estimate", "se")], tolerance = 1e-6)
    expect_identical(fit_findings(fit)$id, fit_findings(reference)$id)
  }
})

test_that("summaries in odd units fit like summaries in plain ones", {
  model <- recovery_model()
  plain <- vq_simulate(model, recovery_truth(), n_studies = 100, n = 300, coverage = 0.8, seed = 11)
  odd <- plain
  x1 <- odd$variable == "x1"
  odd$value[x1 & odd$statistic == "mean"] <- 1980 + odd$value[x1 & odd$statistic == "mean"] / 1e4
  odd$value[x1 & odd$statistic == "sd"] <- odd$value[x1 & odd$statistic == "sd"] / 1e4
  a <- vq_fit(vq_summaries(plain, model))
  b <- vq_fit(vq_summaries(odd, model))
  expect_identical(b$convergence$code, 0L)
  # Summaries report means to about 16 digits: a mean near 1980 with an SD
  # of 2e-4 keeps about 9 digits of the variable's spread.
  expect_equal(natural_table(b)["x1: sd", "se"] * 1e4, natural_table(a)["x1: sd", "se"], tolerance = 1e-6)
  expect_equal(natural_table(b)[-1, "z"], natural_table(a)[-1, "z"], tolerance = 1e-6)
})

test_that("the map of moments, parameters and the objective between units is consistent", {
  model <- vq_model(c(x = "continuous", b = "binary"))
  scaling <- list(variables = "x", location = c(x = 50), scale = c(x = 4))
  theta <- c(`x: mean` = 52, `x: log sd` = log(8), `b: threshold` = 0.3, `factor b:x` = 0.5)
  internal <- to_fitting_units(theta, model, scaling)
  expect_equal(unname(internal), c(0.5, log(2), 0.3, 0.5))
  expect_equal(to_user_units(internal, model, scaling), theta)
  # The implied moments map as the data do.
  map <- moment_map(model, scaling)
  user <- implied_moments(model, theta)
  fitting <- implied_moments(model, internal)
  expect_equal(c(map$T %*% user$mean) + map$c, c(fitting$mean))
  expect_equal(map$T %*% user$covariance %*% t(map$T), fitting$covariance)
})
