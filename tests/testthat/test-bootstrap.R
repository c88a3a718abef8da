records_fit <- function() {
  model <- attr(vq_example_records, "model")
  vq_fit(vq_records(vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:10), ], model))
}

test_that("resampling studies refits and gives percentile intervals by the names of summary()", {
  fit <- records_fit()
  set.seed(11)
  boot <- vq_bootstrap(fit, replicates = 12)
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
  boot <- vq_bootstrap(fit, replicates = 20)
  failed <- boot$status == "failed"
  expect_gt(sum(failed), 0)
  expect_true(all(is.na(boot$replicates[failed, ])))
  expect_output(print(boot), "failed")
})
