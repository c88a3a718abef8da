test_that("tasks run in order with their shared data, reproducibly", {
  work <- function(task, shared) task * shared$factor + stats::runif(1)
  set.seed(3)
  a <- run_many(as.list(1:4), work, list(factor = 10))
  set.seed(3)
  b <- run_many(as.list(1:4), work, list(factor = 10))
  expect_identical(a, b)
  expect_identical(unlist(a) %/% 10, c(1, 2, 3, 4))
})

test_that("a scheduler backend (future.batchtools, run locally) gives the replicates of a sequential run", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  skip_if(under_address_sanitizer(), "jobs under the address sanitizer")
  records <- vq_records(vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:10), ],
                        attr(vq_example_records, "model"))
  fit <- vq_fit(records)
  run <- function() {
    set.seed(21)
    boot <- vq_bootstrap(fit, replicates = 3, type = "parametric")
    set.seed(22)
    several <- vq_fit(records, starts = 2)
    list(replicates = boot$replicates, status = boot$status, starts = several$starts)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- run()
  # Each job runs in an R process of its own, its files under
  # future.cache.path; polling often keeps the test short.
  withr::local_options(future.cache.path = withr::local_tempdir(), future.wait.interval = 0.05,
                       future.wait.alpha = 1.01)
  future::plan(future.batchtools::batchtools_local)
  expect_s3_class(future::plan(), "batchtools_local")
  expect_identical(run(), sequential)
})
