# The analytic gradient and scores from the blocks' geometry, against the
# compiled central differences, and the record iterator's sums.

test_that("the analytic gradient and scores agree with the compiled central differences", {
  problem <- fitting_problem(mixed_studies(), vq_control())
  model <- problem$model
  theta <- test_point(problem)
  geometry <- point_geometry(problem, theta)
  # d phi / d theta turns phi-derivatives into theta-derivatives.
  to_theta <- solve(theta_jacobian(model, phi_of_theta(model, theta)))

  gradient <- c(crossprod(to_theta, objective_gradient(problem, geometry)))
  compiled <- c(sc_gradient(problem$handle, theta, 1e-5))
  # The compiled differences err by about 1e-7 (h = 1e-5); the moment
  # differences far less.
  expect_lt(max(abs(gradient - compiled)), 1e-6 * max(abs(compiled)))

  scores <- t(rowsum(t(cell_scores(problem, geometry)), cell_studies(problem$internal)))
  compiled <- sc_study_scores(new_engine(problem$internal, vq_control()), theta, 1e-5)
  expect_lt(max(abs(t(scores) %*% to_theta - compiled)), 1e-6 * max(abs(compiled)))

  units <- unit_scores(problem, geometry)
  expect_equal(rowSums(units), rowSums(scores), tolerance = 1e-10)
  unit_engine <- new_engine(problem$internal, vq_control(), units = TRUE)
  compiled <- sc_study_scores(unit_engine, theta, 1e-5)
  expect_lt(max(abs(t(units) %*% to_theta - compiled)), 1e-6 * max(abs(compiled)))
})

test_that("the record-level meat, summed chunk by chunk, is that of the units' scores", {
  model <- attr(vq_example_records, "model")
  records <- vq_records(vq_example_records[vq_example_records$study <= "cohort04", ], model)
  cases <- list(records = records,
                with_summaries = c(records, vq_summaries(vq_example[vq_example$study <= "study05", ], model)))
  for (case in names(cases)) {
    problem <- fitting_problem(cases[[case]], vq_control())
    geometry <- point_geometry(problem, test_point(problem))
    units <- unit_scores(problem, geometry)
    # Chunks of 7 records split every cell, and the last chunk of a cell
    # is short.
    for (chunk in c(7L, record_chunk)) {
      meat <- unit_meat(problem, geometry, record_score_sums(problem, geometry, chunk))
      expect_equal(unname(meat$meat), unname(tcrossprod(units)), tolerance = 1e-12, label = case)
      expect_equal(meat$units, ncol(units), label = case)
      expect_true(meat$available)
    }
  }
})
