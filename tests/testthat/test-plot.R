test_that("the plot renders both panels to a PNG", {
  fit <- vq_fit(vq_records(vq_example_records, attr(vq_example_records, "model")))
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 450)
  expect_invisible(plot(fit))
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
  expect_snapshot(error = TRUE, plot(fit, which = 3))
})

test_that("the forest plot draws one parameter's study estimates, by name or the most heterogeneous", {
  model <- attr(vq_example_records, "model")
  fit <- vq_fit(vq_records(vq_example_records, model))
  for (parameter in list("cor(age, bmi)", NULL)) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 700, height = 500)
    expect_invisible(plot(fit, "studies", parameter = parameter))
    grDevices::dev.off()
    expect_gt(file.size(file), 5000)
    unlink(file)
  }
  tests <- vq_heterogeneity(fit)
  expect_identical(studies_parameter(fit, NULL), tests$parameter[which.min(tests$p_value)])
  expect_identical(studies_parameter(fit, "age: sd"), "age: sd")
  expect_identical(studies_parameter(fit, "cor(bmi,age)"), "cor(age, bmi)")
  expect_snapshot(error = TRUE, {
    plot(fit, "studies", parameter = "age")
    plot(fit, "studies", parameter = c("age: mean", "bmi: mean"))
  })
})
