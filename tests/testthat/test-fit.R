test_that("a fit from the default start recovers the truth within its standard errors", {
  studies <- simulated_studies(n_studies = 100, seed = 11)
  model <- recovery_model()
  fit <- expect_silent(vq_fit(studies))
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
  fit <- vq_fit(studies)
  expect_named(coef(fit), model$parameters$name)
  expect_identical(dim(vcov(fit)), c(20L, 20L))
  expect_identical(dimnames(vcov(fit, "model")), list(model$parameters$name, model$parameters$name))
  expect_identical(nobs(fit), 60L)
  # The objective in the user's units, as the engine on the data as given
  # scores the estimate.
  handle <- new_engine(studies, fit$control)
  expect_equal(fit$objective, sc_objective(handle, coef(fit)), tolerance = 1e-9)
  expect_error(vcov(fit, "sandwich"), "should be one of")
})

test_that("a failing user start is restarted from the default start", {
  studies <- simulated_studies(n_studies = 60, seed = 8)
  reference <- vq_fit(studies)
  bad_start <- coef(reference)
  bad_start["b: threshold"] <- 40  # no probability left in the upper category
  expect_warning(fit <- vq_fit(studies, start = bad_start), "restarted from the default start")
  expect_true(fit$convergence$restarted)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6)
})

test_that("a fit at the boundary warns and keeps standard errors of the margins", {
  fit <- small_boundary_fit()
  expect_true(fit$boundary$at_boundary)
  findings <- fit_findings(fit)
  expect_true(findings$warning[findings$id == "boundary"])
  expect_match(findings$text[findings$id == "boundary"], "boundary of the admissible region")
  expect_lt(fit$min_eigenvalue, 1e-4)
  table <- natural_table(fit)
  correlation <- fit$model$natural$kind == "cor"
  expect_true(all(is.na(table$se[correlation])))
  expect_true(all(is.finite(table$se[!correlation])))
  printed <- capture.output(print(summary(fit)), print(fit))
  expect_true(any(grepl("not estimable", printed)))
  expect_false(any(grepl("cor\\(x1, x2\\)", printed)))
})

test_that("near-singular latent correlations are reported at the boundary, naming the pair", {
  model <- attr(vq_example_records, "model")
  R <- vq_example_records
  # smoker is a cut of age: their latent correlation is 1.
  R$smoker <- ifelse(is.na(R$smoker) | is.na(R$age), R$smoker, as.integer(R$age > 45))
  expect_warning(fit <- vq_fit(vq_records(R, model)), "carried by cor\\(age, smoker\\)",
                 class = "velquist_warning_fit")
  expect_true(fit$boundary$at_boundary)
})

test_that("starts are read by name, and a start where the objective fails restarts", {
  studies <- simulated_studies(n_studies = 60, seed = 8)
  model <- recovery_model()
  reference <- vq_fit(studies)
  shuffled <- rev(coef(reference))
  from_shuffled <- vq_fit(studies, start = shuffled)
  se <- natural_table(reference)$se
  expect_lt(max(abs(natural_table(from_shuffled)$estimate - natural_table(reference)$estimate) / se), 1e-3)
  expect_snapshot(error = TRUE, vq_fit(studies, start = stats::setNames(coef(reference), letters[1:20])))
  zero <- vq_fit(studies, start = rep(0, 20))
  expect_identical(zero$convergence$code, 0L)
  expect_equal(coef(zero), coef(reference), tolerance = 1e-4)
})

test_that("a fit keeps no record, and its sums cannot be refitted as records", {
  model <- attr(vq_example_records, "model")
  records <- vq_records(vq_example_records, model)
  fit <- vq_fit(records)
  expect_null(fit$studies$records)
  expect_false(any(vapply(fit$studies$cells, holds_records, logical(1))))
  # No record's value is among the fit's numbers (no cell holds a single
  # record here, whose mean would be its values).
  numbers <- rapply(unclass(fit), function(x) x, classes = "numeric", how = "unlist")
  expect_false(any(vq_example_records$age %in% numbers))
  expect_lt(length(serialize(fit, NULL)), length(serialize(records, NULL)) / 2)
  # Every kind of standard error was computed at fit time.
  expect_true(all(is.finite(diag(vcov(fit, "records")))))
  expect_error(vq_fit(fit$studies), "keeps no record", class = "velquist_error_data")
})
