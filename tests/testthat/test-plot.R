test_that("the plot renders both panels to a PNG", {
  fit <- bundled_records_fit()
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 450)
  expect_invisible(plot(fit))
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
  expect_snapshot(error = TRUE, plot(fit, which = 3))
})

test_that("the forest plot draws one parameter's study estimates, by name or the most heterogeneous", {
  model <- attr(vq_example_records, "model")
  fit <- bundled_records_fit()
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

# The bytes of a PNG drawn by `draw`.
png_bytes <- function(draw) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 700, height = 500)
  draw()
  grDevices::dev.off()
  readBin(file, "raw", file.size(file))
}

test_that("a parameter alone asks for the forest plot, and a summaries fit draws what it estimates", {
  model <- attr(vq_example_records, "model")
  records <- bundled_records_fit()
  # Naming the parameter is naming the forest plot.
  expect_identical(png_bytes(function() plot(records, parameter = "bmi: mean")),
                   png_bytes(function() plot(records, "studies", parameter = "bmi: mean")))
  expect_snapshot(error = TRUE, plot(records, which = 1, parameter = "bmi: mean"))

  summaries <- suppressWarnings(vq_fit(vq_summaries(vq_example, model)))
  expect_false(summaries$boundary$at_boundary)
  expect_false(is.na(confint(summaries, "cor(age, bmi)")[1]))
  expect_gt(length(png_bytes(function() expect_invisible(plot(summaries, parameter = "cor(bmi, age)")))), 5000)
  expect_match(absent_study_rows(summaries, "cor(age, bmi)"), "summaries do not estimate a correlation")

  # Nothing to draw: a pair no study measures, correlations at the boundary.
  unobserved <- suppressWarnings(vq_fit(unobserved_pair_studies()))
  boundary <- suppressWarnings(vq_fit(simulated_studies(n_studies = 15, seed = 4, coverage = 1, n = 300)))
  expect_true(boundary$boundary$at_boundary)
  for (case in list(list(fit = unobserved, parameter = "cor(y, z)", reason = "not identified"),
                    list(fit = boundary, parameter = "cor(x1, x2)", reason = "boundary"))) {
    condition <- expect_error(plot(case$fit, parameter = case$parameter), class = "velquist_error_fit")
    expect_match(conditionMessage(condition), case$reason, label = case$parameter)
  }
  expect_snapshot(error = TRUE, plot(unobserved, parameter = "cor(z, y)"))
})
