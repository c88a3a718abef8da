test_that("a fit from the default start recovers the truth within its standard errors", {
  studies <- simulated_studies(n_studies = 100, seed = 11)
  model <- recovery_model()
  fit <- expect_silent(vq_fit(model, studies))
  expect_identical(fit$convergence$code, 0L)
  expect_false(fit$boundary$at_boundary)
  expect_lt(fit$convergence$max_gradient, 1e-3)

  table <- natural_table(fit, "robust")
  truth <- true_natural(model, recovery_truth())[rownames(table)]
  z <- (table$estimate - truth) / table$se
  expect_true(all(abs(z) < 4), label = paste(names(truth)[abs(z) >= 4], collapse = ", "))

  ratio <- sqrt(diag(vcov(fit, "model")) / diag(vcov(fit, "robust")))
  expect_true(all(ratio > 0.5 & ratio < 2), label = paste(format(range(ratio)), collapse = " to "))
})

test_that("the fit object answers the usual accessors", {
  studies <- simulated_studies(n_studies = 60, seed = 3)
  model <- recovery_model()
  fit <- vq_fit(model, studies)
  expect_named(coef(fit), model$parameter_names)
  expect_identical(dim(vcov(fit)), c(20L, 20L))
  expect_identical(dimnames(vcov(fit, "model")), list(model$parameter_names, model$parameter_names))
  expect_identical(nobs(fit), 60L)
  handle <- new_engine(studies, fit$control)
  expect_identical(fit$objective, sc_objective(handle, coef(fit)))
  expect_identical(unname(fit$study_objective), c(sc_study_objective(handle, coef(fit))))
  # The robust covariance is the sandwich with the small-sample factor.
  information <- 60 * fit$hessian
  bread <- solve(information)
  expected <- bread %*% crossprod(fit$scores) %*% bread * 60 / 59
  expect_equal(unname(vcov(fit)), unname(expected), tolerance = 1e-8)
  expect_error(vcov(fit, "sandwich"), "should be one of")
})

test_that("settings are validated and can be overridden", {
  studies <- simulated_studies(n_studies = 30, seed = 5)
  model <- recovery_model()
  expect_error(vq_fit(model, studies, tolerance = 1), "Unknown setting in `...`: tolerance")
  expect_error(vq_control(h = 0), "`h` must be a positive number")
  expect_error(vq_control(min_eigen = 1), "`min_eigen` must be a number in \\[0, 1\\)")
  expect_error(vq_fit(model, studies, start = 1:3), "`start` must be a numeric vector of the model's 20")
  expect_error(vq_fit(vq_model(c(x1 = "continuous", y = "binary")), studies), "different model")
  expect_warning(fit <- vq_fit(model, studies, iter_max = 3), "did not converge")
  expect_identical(fit$control$iter_max, 3)
})

test_that("a failing user start is restarted from the default start", {
  studies <- simulated_studies(n_studies = 60, seed = 8)
  model <- recovery_model()
  reference <- vq_fit(model, studies)
  bad_start <- coef(reference)
  bad_start["b: threshold"] <- 40  # no probability left in the upper category
  expect_warning(fit <- vq_fit(model, studies, start = bad_start), "restarted from the default start")
  expect_true(fit$convergence$restarted)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6)
})

test_that("a fit at the boundary warns and keeps standard errors of the margins", {
  studies <- simulated_studies(n_studies = 15, seed = 4, coverage = 1, n = 300)
  model <- recovery_model()
  expect_warning(fit <- vq_fit(model, studies), "boundary of the admissible region")
  expect_true(fit$boundary$at_boundary)
  expect_lt(fit$min_eigenvalue, 1e-4)
  table <- natural_table(fit)
  correlation <- startsWith(rownames(table), "cor(")
  expect_true(all(is.na(table$se[correlation])))
  expect_true(all(is.finite(table$se[!correlation])))
  printed <- capture.output(print(summary(fit)), print(fit))
  expect_true(any(grepl("not estimable", printed)))
  expect_false(any(grepl("cor\\(x1, x2\\)", printed)))
})

test_that("every variable must be reported by some study", {
  model <- vq_model(c(x = "continuous", b = "binary", extra = "binary"))
  s <- data.frame(study = c("A", "A", "A"), n = 10, variable = c("x", "x", "b"),
                  statistic = c("mean", "sd", "p"), value = c(1, 1, 0.5))
  expect_error(vq_fit(model, vq_studies(s, model)), "No study reports variable 'extra'")
})
