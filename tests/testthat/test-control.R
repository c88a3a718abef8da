test_that("settings are validated and can be overridden", {
  studies <- simulated_studies(n_studies = 30, seed = 5)
  expect_snapshot(error = TRUE, {
    vq_fit(studies, tolerance = 1)
    vq_control(h = 0)
    vq_control(min_eigen = 1)
    vq_fit(studies, start = 1:3)
    vq_fit(recovery_model(), studies)
    vq_fit(list())
  })
  expect_warning(fit <- vq_fit(studies, iter_max = 3), "did not converge", class = "velquist_warning_fit")
  expect_identical(fit$control$iter_max, 3)
})

test_that("settings out of range are refused by name", {
  for (setting in list(list(h = 1e-30), list(rel_tol = 1), list(iter_max = 1e10), list(iter_max = 0.5),
                       list(hessian_step = 10), list(min_prob = 0.1), list(min_eigen = NA),
                       list(step_tol = "a"), list(optimizer = "bfgs"), list(information = NA))) {
    expect_error(do.call(vq_control, setting), class = "velquist_error_argument", label = names(setting))
  }
  expect_snapshot(error = TRUE, {
    vq_control(h = 1e-30)
    vq_control(iter_max = 0.5)
    vq_control(optimizer = "bfgs")
  })
})
