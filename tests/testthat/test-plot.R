test_that("the plot renders both panels to a PNG", {
  fit <- vq_fit(vq_records(vq_example_records, attr(vq_example_records, "model")))
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 450)
  expect_invisible(plot(fit))
  grDevices::dev.off()
  expect_gt(file.size(file), 5000)
  expect_snapshot(error = TRUE, plot(fit, which = 3))
})
