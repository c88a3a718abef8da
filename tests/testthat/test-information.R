# The analytic derivatives of the objective from moment derivatives and the
# cells' sums, against the compiled central differences.

mixed_studies <- function() {
  model <- attr(vq_example, "model")
  records <- vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:6), ]
  summaries <- vq_example[vq_example$study %in% sprintf("study%02d", 1:10), ]
  c(vq_records(records, model), vq_summaries(summaries, model))
}

# theta away from any optimum, with correlations.
test_point <- function(problem) {
  theta <- default_start(problem$internal, vq_control())
  factor <- !marginal_parameters(problem$model)
  theta[factor] <- seq(-0.3, 0.3, length.out = sum(factor))
  theta
}

test_that("the analytic gradient and scores agree with the compiled central differences", {
  problem <- fitting_problem(mixed_studies(), vq_control())
  model <- problem$model
  theta <- test_point(problem)
  derivatives <- moment_derivatives(model, theta)
  # d phi / d theta turns phi-derivatives into theta-derivatives.
  to_theta <- solve(theta_jacobian(model, phi_of_theta(model, theta)))

  gradient <- c(crossprod(to_theta, objective_gradient(model, derivatives, problem$cells, problem$study_count)))
  compiled <- c(sc_gradient(problem$handle, theta, 1e-5))
  # The compiled differences err by about 1e-7 (h = 1e-5); the moment
  # differences far less.
  expect_lt(max(abs(gradient - compiled)), 1e-6 * max(abs(compiled)))

  scores <- t(rowsum(t(cell_scores(model, derivatives, problem$cells)), cell_studies(problem$internal)))
  compiled <- sc_study_scores(problem$handle, theta, 1e-5)
  expect_lt(max(abs(t(scores) %*% to_theta - compiled)), 1e-6 * max(abs(compiled)))

  units <- unit_scores(model, derivatives, problem$internal)
  expect_equal(rowSums(units), rowSums(scores), tolerance = 1e-10)
  unit_engine <- new_engine(problem$internal, vq_control(), units = TRUE)
  compiled <- sc_study_scores(unit_engine, theta, 1e-5)
  expect_lt(max(abs(t(units) %*% to_theta - compiled)), 1e-6 * max(abs(compiled)))
})

test_that("the expected information is the expected Hessian: simulated scores average to it", {
  # For data drawn from the model, the mean outer product of a summary's
  # score equals its expected information (both from the first two
  # moments); 4000 simulated studies of one pattern pin that down.
  model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 3))
  theta <- vq_theta(model, mean = c(x = 0.2), sd = c(x = 1.1), thresholds = list(b = 0.3, o = c(-0.4, 0.5)),
                    cor = matrix(c(1, .3, .2, .3, 1, .4, .2, .4, 1), 3))
  derivatives <- moment_derivatives(model, theta)
  set.seed(3)
  S <- derivatives$covariance
  P <- nrow(S)
  rows <- sweep(matrix(rnorm(4000 * P), ncol = P) %*% chol(S / 50), 2, derivatives$mean, `+`)
  cells <- lapply(seq_len(4000), function(i) {
    new_cell(i, "summary", seq_len(P), matrix(rows[i, ], 1), 50)
  })
  scores <- cell_scores(model, derivatives, cells)
  information <- expected_information(model, derivatives, cells)
  # On the scale of the information's diagonal, Monte Carlo noise is about
  # 1 / sqrt(4000) = 0.016 per entry.
  scale <- 1 / sqrt(diag(information))
  difference <- (tcrossprod(scores) - information) * outer(scale, scale)
  expect_lt(max(abs(difference)), 0.08)
})

test_that("a pair that no study measures has no information and no score", {
  studies <- unobserved_pair_studies()
  problem <- fitting_problem(studies, vq_control())
  theta <- default_start(problem$internal, vq_control())
  derivatives <- moment_derivatives(problem$model, theta)
  information <- expected_information(problem$model, derivatives, problem$cells)
  expect_identical(unname(information["cor(y, z)", ]), numeric(9))
  expect_true(all(diag(information)[-9] > 0))
  expect_identical(unname(cell_scores(problem$model, derivatives, problem$cells)["cor(y, z)", ]),
                   numeric(length(problem$cells)))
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

test_that("each study's share of the information is that of its cells, and the shares add up", {
  # Records and summaries of one model, so that blocks hold cells of
  # several studies and studies hold cells of several blocks.
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 3, n = 150, coverage = 0.8, seed = 5, records = TRUE)
  records$study <- paste0("r", records$study)
  studies <- c(simulated_studies(6, seed = 4), vq_records(records, model))
  problem <- fitting_problem(studies, vq_control())
  theta <- default_start(problem$internal, vq_control())
  derivatives <- moment_derivatives(model, theta)
  K <- problem$study_count
  P <- n_parameters(model)
  parts <- information_parts(model, derivatives, problem$cells, K)
  shares <- lapply(seq_len(K), function(k) study_information(parts, k, P))
  total <- expected_information(model, derivatives, problem$cells)
  expect_equal(Reduce(`+`, shares), unname(total), tolerance = 1e-12)
  own <- Filter(function(cell) cell$study == 7L, problem$cells)
  expect_equal(shares[[7]], unname(expected_information(model, derivatives, own)), tolerance = 1e-12)
})

