example_fit <- function() {
  model <- attr(vq_example, "model")
  vq_fit(model, vq_studies(vq_example, model))
}

test_that("the summary tabulates natural parameters with intervals", {
  fit <- example_fit()
  s <- summary(fit)
  expect_s3_class(s, "summary.vq_fit")
  expect_identical(nrow(s$parameters), 11L)
  expect_identical(nrow(s$correlations), 15L)
  expect_named(s$parameters, c("estimate", "se", "z", "p", "se_type", "lower", "upper"))
  expect_true(all(s$correlations$lower > -1 & s$correlations$upper < 1))
  expect_true(all(s$correlations$lower < s$correlations$estimate &
                    s$correlations$estimate < s$correlations$upper))
  wald <- s$parameters$estimate + qnorm(0.975) * s$parameters$se
  expect_equal(s$parameters$upper, wald)
  expect_true(all(summary(fit, "model")$parameters$se != s$parameters$se))
  output <- capture.output(print(s))
  expect_true(any(grepl("40 studies in 20 blocks, 26 parameters", output)))
  expect_true(any(grepl("^Converged", output)))
  expect_true(any(grepl("Latent correlation matrix", output)))
  expect_output(print(fit), "Estimates:")
})

test_that("delta-method standard errors match a direct transformation", {
  fit <- example_fit()
  table <- natural_table(fit, "model")
  theta <- coef(fit)
  V <- vcov(fit, "model")
  # sd = exp(log sd): its standard error is sd times that of log sd.
  expect_equal(table["age: sd", "se"], exp(theta[["age: log sd"]]) * sqrt(V["age: log sd", "age: log sd"]),
               tolerance = 1e-6)
  expect_equal(table["age: mean", "se"], sqrt(V["age: mean", "age: mean"]), tolerance = 1e-8)
})

test_that("the plot renders to a PNG", {
  fit <- example_fit()
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 450)
  expect_invisible(plot(fit))
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
  expect_error(plot(fit, which = 3), "`which`")
})

test_that("study discrepancies single out a corrupted study", {
  model <- attr(vq_example, "model")
  s <- vq_example
  s$value[s$study == "study07" & s$statistic == "mean" & s$variable == "age"] <- 60
  fit <- suppressWarnings(vq_fit(model, vq_studies(s, model)))
  z <- study_discrepancy(fit)
  expect_identical(names(which.max(z)), "study07")
  expect_gt(max(z), 5)
})

test_that("models without continuous variables or without pairs summarise", {
  models <- list(
    vq_model(c(b = "binary")),
    vq_model(c(x = "continuous")),
    vq_model(c(b = "binary", o = "ordinal"), levels = c(o = 3))
  )
  truth <- list(mean = c(x = 1), sd = c(x = 2), thresholds = list(b = 0.2, o = c(-0.5, 0.5)))
  for (model in models) {
    variables <- model$variables
    model_truth <- list(
      mean = truth$mean[intersect(variables, "x")], sd = truth$sd[intersect(variables, "x")],
      thresholds = truth$thresholds[intersect(variables, c("b", "o"))],
      cor = diag(length(variables))
    )
    s <- vq_simulate(model, model_truth, n_studies = 30, n = 200, seed = 1)
    fit <- suppressWarnings(vq_fit(model, vq_studies(s, model)))
    table <- summary(fit)$parameters
    expect_identical(nrow(table), length(model$moment_names), label = paste(variables, collapse = ","))
    expect_true(all(is.finite(table$se)))
    expect_output(print(summary(fit)), "Marginal parameters")
  }
})
