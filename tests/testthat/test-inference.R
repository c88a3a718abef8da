# Standard errors of records: record-level, cluster-robust and the default
# that picks between them by how many studies carry a parameter.

test_that("one study of records gives record-level standard errors, never cluster-robust ones", {
  model <- recovery_model()
  data <- vq_simulate(model, recovery_truth(), n_studies = 1, n = 800, seed = 3, records = TRUE)
  fit <- expect_silent(vq_fit(vq_records(data, model)))
  expect_true(all(is.na(vcov(fit, "studies"))))
  expect_identical(vcov(fit), vcov(fit, "records"))

  s <- summary(fit)
  table <- rbind(s$parameters[c("se", "se_type")], s$correlations[c("se", "se_type")])
  expect_true(all(table$se_type == "records"))
  # Sensible sizes: about what 800 independent records give, not the
  # near-zero of a sandwich over one cluster.
  expect_true(all(table$se > 0.01 & table$se < 0.2))
  expect_true(any(grepl("Data come from 1 study: standard errors are record-level", s$notes)))
  expect_output(print(s), "Standard errors: record-level")
  expect_true(any(grepl("cluster-robust standard errors do not exist", summary(fit, "studies")$notes)))
})

test_that("a pair carried by the records of two studies gets its record-level standard error", {
  model <- vq_model(c(x = "continuous", y = "continuous", b = "binary"))
  truth <- list(mean = c(x = 0, y = 0), sd = c(x = 1, y = 1), thresholds = list(b = 0),
                cor = matrix(c(1, .4, .3, .4, 1, .2, .3, .2, 1), 3))
  data <- vq_simulate(model, truth, n_studies = 20, n = 200, seed = 8, records = TRUE)
  # Eleven studies measure y, eleven b; only the first two measure both.
  data$y[data$study %in% sprintf("study%02d", 3:11)] <- NA
  data$b[data$study %in% sprintf("study%02d", 12:20)] <- NA
  fit <- vq_fit(vq_records(data, model))
  s <- summary(fit)
  expect_identical(s$correlations[, "se_type"], c("studies", "studies", "records"))
  records_se <- natural_table(fit, "records")["cor(y, b)", "se"]
  expect_identical(s$correlations["cor(y, b)", "se"], records_se)
  expect_true(any(grepl("cor(y, b) (2) rests on fewer than 10 studies", s$notes,
                        fixed = TRUE)))
  expect_output(print(s), "se_type")
})

test_that("the three covariances are the sandwiches of their own units", {
  model <- attr(vq_example_records, "model")
  studies <- vq_records(vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:12), ],
                        model)
  fit <- vq_fit(studies)
  problem <- fitting_problem(studies, fit$control)
  theta <- to_fitting_units(coef(fit), model, problem$scaling)
  derivatives <- moment_derivatives(model, theta)
  information <- expected_information(model, derivatives, problem$cells)
  scores <- t(rowsum(t(cell_scores(model, derivatives, problem$cells)), cell_studies(studies)))
  units <- unit_scores(model, derivatives, problem$internal)
  K <- 12
  N <- ncol(units)
  expect_identical(N, sum(vq_example_records$study %in% sprintf("cohort%02d", 1:12)))
  bread <- solve(information)
  expected <- list(model = bread, studies = bread %*% tcrossprod(scores) %*% bread * K / (K - 1),
                   records = bread %*% tcrossprod(units) %*% bread * N / (N - 1))
  for (type in names(expected)) {
    V <- covariance_to_user_units(expected[[type]], model, problem$scaling, "phi")
    expect_equal(unname(fit$vcov_phi[[type]]), unname(V), tolerance = 1e-8, label = type)
  }
  # In theta: through d theta / d phi.
  J <- theta_jacobian(model, phi_of_theta(model, coef(fit)))
  expect_equal(unname(vcov(fit, "records")), unname(J %*% fit$vcov_phi$records %*% t(J)), tolerance = 1e-10)
  expect_identical(vcov(fit), vcov(fit, "studies"))
  expect_error(vcov(fit, "sandwich"), "should be one of")
})

test_that("the record-level meat, summed chunk by chunk, is that of the units' scores", {
  model <- attr(vq_example_records, "model")
  records <- vq_records(vq_example_records[vq_example_records$study <= "cohort04", ], model)
  cases <- list(records = records,
                with_summaries = c(records, vq_studies(vq_example[vq_example$study <= "study05", ], model)))
  for (case in names(cases)) {
    problem <- fitting_problem(cases[[case]], vq_control())
    theta <- default_start(problem$internal, vq_control())
    factor <- model$parameters$kind == "factor"
    theta[factor] <- seq(-0.3, 0.3, length.out = sum(factor))
    derivatives <- moment_derivatives(model, theta)
    units <- unit_scores(model, derivatives, problem$internal)
    # Chunks of 7 records split every cell, and the last chunk of a cell
    # is short.
    for (chunk in c(7L, record_chunk)) {
      meat <- unit_meat(model, derivatives, problem$internal, chunk = chunk)
      expect_equal(unname(meat$meat), unname(tcrossprod(units)), tolerance = 1e-12, label = case)
      expect_equal(meat$units, ncol(units), label = case)
      expect_true(meat$available)
    }
  }
})
