test_that("scoring reaches nlminb's optimum in a few iterations", {
  for (studies in list(simulated_studies(n_studies = 100, seed = 11),
                       vq_records(vq_example_records, attr(vq_example_records, "model")))) {
    scoring <- vq_fit(studies)
    nlminb <- vq_fit(studies, optimizer = "nlminb")
    expect_match(scoring$convergence$message, "^scoring: converged")
    expect_lt(scoring$convergence$iterations, 15)
    expect_lte(scoring$objective, nlminb$objective + 1e-8 * abs(nlminb$objective))
    se <- natural_table(scoring)$se
    expect_lt(max(abs(natural_table(scoring)$estimate - natural_table(nlminb)$estimate) / se), 0.01)
  }
})

test_that("expected and observed information give close standard errors for records", {
  studies <- vq_records(vq_example_records, attr(vq_example_records, "model"))
  expected <- vq_fit(studies)
  observed <- vq_fit(studies, information = "observed")
  for (type in c("model", "records", "studies")) {
    ratio <- natural_table(expected, type)$se / natural_table(observed, type)$se
    expect_true(all(abs(ratio - 1) < 0.05), label = paste(type, format(range(ratio))))
  }
})

test_that("where scoring crawls, nlminb from the start is tried and the better optimum kept", {
  # 40 studies of summaries: weakly identified correlations near the
  # boundary, where the expected information misjudges the curvature.
  # The fits end near the boundary and say so.
  studies <- vq_studies(vq_example, attr(vq_example, "model"))
  expect_warning(fit <- vq_fit(studies), "boundary", class = "velquist_warning_fit")
  nlminb <- suppressWarnings(vq_fit(studies, optimizer = "nlminb"))
  expect_match(fit$convergence$message, "steps stayed short; nlminb: .* from the start")
  expect_identical(fit$convergence$code, 0L)
  expect_lte(fit$objective, nlminb$objective + 1e-10)
})
