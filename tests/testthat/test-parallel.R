test_that("a fit on a worker gives the estimate of vq_fit()", {
  studies <- vq_records(vq_example_records, attr(vq_example_records, "model"))
  fit <- vq_fit(studies)
  estimate <- fit_estimate(without_rows(studies), NULL, fit$control)
  expect_identical(estimate$code, 0L)
  expect_false(estimate$boundary)
  expect_equal(estimate$theta, coef(fit), tolerance = 1e-8)
  expect_equal(estimate$objective, fit$objective, tolerance = 1e-10)
})

test_that("tasks run in order with their shared data, reproducibly", {
  work <- function(task, shared) task * shared$factor + stats::runif(1)
  set.seed(3)
  a <- run_many(as.list(1:4), work, list(factor = 10))
  set.seed(3)
  b <- run_many(as.list(1:4), work, list(factor = 10))
  expect_identical(a, b)
  expect_identical(unlist(a) %/% 10, c(1, 2, 3, 4))
})
