test_that("every variable must be reported by some study", {
  model <- vq_model(c(x = "continuous", b = "binary", extra = "binary"))
  s <- data.frame(study = c("A", "A", "A"), n = 10, variable = c("x", "x", "b"),
                  statistic = c("mean", "sd", "p"), value = c(1, 1, 0.5))
  expect_snapshot(error = TRUE, vq_fit(vq_summaries(s, model)))
})

test_that("degenerate variables are named before fitting", {
  model <- attr(vq_example_records, "model")
  R <- vq_example_records
  cases <- list(
    all_zero = transform(R, smoker = ifelse(is.na(smoker), NA, 0L)),
    empty_category = transform(R, health = ifelse(health == 2, 3L, health)),
    one_value = transform(R, bmi = ifelse(is.na(bmi), NA, 25))
  )
  expect_snapshot(error = TRUE, {
    vq_fit(vq_records(cases$all_zero, model))
    vq_fit(vq_records(cases$empty_category, model))
    vq_fit(vq_records(cases$one_value, model))
  })
  # Rare categories are no fault.
  rare <- R
  rare$diabetes[which(rare$diabetes == 1)[-(1:3)]] <- 0L
  fit <- vq_fit(vq_records(rare, model))
  expect_identical(fit$convergence$code, 0L)
})
