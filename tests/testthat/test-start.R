test_that("the default start pools the moments of every kind of data", {
  model <- vq_model(c(x = "continuous", o = "ordinal"), levels = c(o = 3))
  records <- data.frame(study = "R", x = c(1, 2, 3, 6), o = c(1, 1, 2, 3))
  summaries <- data.frame(study = "S", n = 4, variable = c("x", "x", "o", "o"),
                          statistic = c("mean", "sd", "p1", "p2"), value = c(4, sqrt(2), 0.25, 0.25))
  start <- default_start(c(vq_records(records, model), vq_summaries(summaries, model)), vq_control())
  # Eight values of x: the records' 1, 2, 3, 6 and a summary of mean 4 and
  # E[x^2] = 2 * 3 / 4 + 16.
  mean_x <- (12 + 16) / 8
  second <- (1 + 4 + 9 + 36 + 4 * (1.5 + 16)) / 8
  expect_equal(unname(start[1:2]), c(mean_x, log(sqrt(second - mean_x^2))))
  expect_equal(unname(start[3:4]), c(qnorm(3 / 8), log(qnorm(5 / 8) - qnorm(3 / 8))))
  expect_identical(unname(start[5]), 0)
})
