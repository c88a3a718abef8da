# A fit to the first `n_studies` cohorts of the bundled records.
records_fit <- function(n_studies = 10, ...) {
  model <- attr(vq_example_records, "model")
  vq_fit(vq_records(vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", seq_len(n_studies)), ], model), ...)
}

test_that("resampling studies refits and gives percentile intervals by the names of summary()", {
  fit <- records_fit()
  set.seed(11)
  expect_warning(boot <- vq_bootstrap(fit, replicates = 12), class = "velquist_warning_data")
  expect_s3_class(boot, "vq_bootstrap")
  expect_identical(dim(boot$replicates), c(12L, nrow(fit$model$natural)))
  expect_true(all(boot$status %in% c("converged", "boundary", "failed")))
  limits <- confint(boot)
  expect_identical(rownames(limits), rownames(natural_table(fit)))
  expect_identical(colnames(limits), c("2.5 %", "97.5 %"))
  expect_true(all(limits[, 1] <= limits[, 2]))
  usable <- boot$replicates[boot$status != "failed", ]
  expect_equal(unname(limits[, 1]), unname(apply(usable, 2, quantile, 0.025, type = 6)))
  # Beside the Wald intervals in the fit's summary.
  s <- summary(fit, ci = boot)
  expect_identical(s$parameters$boot_lower, unname(limits[rownames(s$parameters), 1]))
  expect_output(print(boot), "studies resampled\\): 12 replicates")
  expect_snapshot(error = TRUE, {
    summary(fit, ci = "boot")
    vq_bootstrap(fit, replicates = 1)
    vq_bootstrap(fit, type = "jackknife")
  })
})

test_that("a resample draws whole studies, each a study of its own", {
  studies <- vq_records(vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:3), ],
                        attr(vq_example_records, "model"))
  by_study <- split(seq_along(studies$cells), cell_studies(studies))
  resampled <- resample_studies(studies, c(2L, 2L, 3L), by_study)
  expect_identical(resampled$labels, c("cohort02#1", "cohort02#2", "cohort03#3"))
  counts <- function(x) tapply(vapply(x$cells, `[[`, numeric(1), "count"), cell_studies(x), sum)
  expect_identical(unname(counts(resampled)), unname(counts(studies)[c(2, 2, 3)]))
})

test_that("parametric replicates keep every study's design and kind of data", {
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 3, n = 100, coverage = 0.8, seed = 3,
                         records = TRUE)
  records$study <- paste0("cohort-", records$study)
  both <- c(simulated_studies(n_studies = 5, seed = 2), vq_records(records, model))
  set.seed(5)
  simulated <- simulate_design(both, recovery_truth())
  same <- function(field) lapply(simulated$cells, `[[`, field)
  expect_identical(same("positions"), lapply(both$cells, `[[`, "positions"))
  expect_identical(same("source"), lapply(both$cells, `[[`, "source"))
  expect_identical(same("weight"), lapply(both$cells, `[[`, "weight"))
  summary_cell <- simulated$cells[[1]]
  square <- which(model$moments$kind[summary_cell$positions] == "square")
  expect_equal(summary_cell$variance[square], summary_cell$mean[square] - summary_cell$mean[square - 1]^2)
})

test_that("the same seed gives the same replicates sequentially and on two workers", {
  skip_on_cran()
  skip_if_not_installed("future")
  # Worker processes would start under the preloaded sanitizer runtime too.
  skip_if(under_address_sanitizer(), "workers under the address sanitizer")
  fit <- records_fit()
  set.seed(21)
  sequential <- vq_bootstrap(fit, replicates = 6, type = "parametric")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(21)
  parallel <- vq_bootstrap(fit, replicates = 6, type = "parametric")
  expect_identical(parallel$replicates, sequential$replicates)
  expect_identical(parallel$status, sequential$status)
  records <- vq_records(vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:10), ],
                        fit$model)
  set.seed(22)
  a <- vq_fit(records, starts = 3)
  set.seed(22)
  future::plan(future::sequential)
  b <- vq_fit(records, starts = 3)
  expect_identical(a$starts, b$starts)
})

test_that("a replicate that cannot be fitted counts as failed", {
  # Two studies, each the only one to measure one variable: resamples
  # without it cannot be fitted.
  model <- vq_model(c(x = "continuous", y = "continuous"))
  data <- data.frame(study = rep(c("A", "B", "C"), each = 50), x = c(rnorm(100), rep(NA, 50)),
                     y = c(rep(NA, 50), rnorm(100)))
  fit <- vq_fit(vq_records(data, model))
  set.seed(1)
  expect_warning(boot <- vq_bootstrap(fit, replicates = 20), "only 3 studies")
  failed <- boot$status == "failed"
  expect_gt(sum(failed), 0)
  expect_true(all(is.na(boot$replicates[failed, ])))
  expect_output(print(boot), "failed")
})

# Age and BMI of the first studies of the bundled records that measure
# both.
age_bmi_fit <- function(n_studies) {
  model <- vq_model(c(age = "continuous", bmi = "continuous"))
  R <- vq_example_records[!is.na(vq_example_records$age) & !is.na(vq_example_records$bmi), ]
  vq_fit(vq_records(R[R$study %in% utils::head(unique(R$study), n_studies), ], model))
}

test_that("resampling studies needs two studies and warns with few", {
  one <- age_bmi_fit(1)
  few <- age_bmi_fit(3)
  expect_error(vq_bootstrap(one, replicates = 2), class = "velquist_error_argument")
  expect_warning(vq_bootstrap(few, replicates = 2), class = "velquist_warning_data")
  expect_warning(vq_bootstrap(records_fit(few_bootstrap_studies - 1), replicates = 2), class = "velquist_warning_data")
  expect_no_warning(vq_bootstrap(records_fit(few_bootstrap_studies), replicates = 2))
  expect_snapshot(error = TRUE, {
    vq_bootstrap(one, replicates = 2)
    invisible(vq_bootstrap(few, replicates = 2))
  })
  # The parametric bootstrap simulates the one study anew: intervals with
  # width, where resampling it would only repeat the fit.
  set.seed(2)
  simulated <- vq_bootstrap(one, replicates = 10, type = "parametric")
  limits <- confint(simulated)
  expect_true(all(limits[, 2] > limits[, 1]))
})

test_that("summary(fit, ci = ) refuses a bootstrap of another fit", {
  fit <- records_fit()
  set.seed(4)
  boot <- vq_bootstrap(fit, replicates = 3, type = "parametric")
  # The same fit, saved and read back, or without its records, is still
  # the fit the bootstrap was made from.
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  stripped <- fit
  stripped$studies <- without_rows(fit$studies)
  for (same in list(readRDS(path), stripped)) {
    expect_identical(summary(same, ci = boot)$correlations$boot_upper, unname(confint(boot)[rownames(summary(same)$correlations), 2]))
  }
  model <- attr(vq_example_records, "model")
  other_data <- vq_fit(vq_records(vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 11:20), ],
                                  model))
  other_estimate <- records_fit(control = vq_control(optimizer = "nlminb"))
  expect_false(identical(coef(other_estimate), coef(fit)))
  earlier <- boot
  earlier$fingerprint <- NULL
  # Same parameter names throughout: names alone would let each pass.
  for (other in list(other_data, other_estimate)) expect_identical(names(coef(other)), names(coef(fit)))
  expect_snapshot(error = TRUE, {
    summary(other_data, ci = boot)
    summary(other_estimate, ci = boot)
    summary(fit, ci = earlier)
  })
})

test_that("confint() of a bootstrap takes parameters by name or position, and names unknown ones", {
  fit <- records_fit()
  set.seed(4)
  boot <- vq_bootstrap(fit, replicates = 3, type = "parametric")
  all <- confint(boot)
  expect_identical(confint(boot, c("bmi: sd", "age: mean")), all[c("bmi: sd", "age: mean"), ])
  expect_identical(confint(boot, 2:3), all[2:3, ])
  expect_identical(confint(boot, c("cor(bmi,age)", "bmi:sd")), all[c("cor(age, bmi)", "bmi: sd"), ])
  refused <- list("unknown", c("age: mean", "Age: mean", "cor(age,bmx)"), 0, nrow(all) + 1, NA_character_, TRUE)
  for (parm in refused) {
    expect_error(confint(boot, parm), class = "velquist_error_argument", label = format(parm))
  }
  expect_snapshot(error = TRUE, {
    confint(boot, "unknown")
    confint(boot, c("age: mean", "Age: mean", "cor(age,bmx)"))
    confint(boot, 0)
  })
})
