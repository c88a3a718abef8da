test_that("errors and warnings carry the package's classes", {
  expect_error(vq_abort("{.arg x} is wrong.", "argument"), class = "velquist_error_argument")
  expect_error(vq_abort("bad data", "data"), class = "velquist_error")
  expect_warning(vq_warn("careful", "fit"), class = "velquist_warning_fit")
})

test_that("a problem list prints its first ten problems as they are, braces included", {
  problems <- sprintf("study '{%d}': a problem", 1:12)
  condition <- expect_error(vq_abort_problems("summaries", problems), class = "velquist_error_data")
  message <- conditionMessage(condition)
  expect_match(message, "`summaries` has 12 problems", fixed = TRUE)
  expect_match(message, "study '{10}': a problem", fixed = TRUE)
  expect_false(grepl("{11}", message, fixed = TRUE))
  expect_match(message, "... and 2 more", fixed = TRUE)
  expect_identical(count_of(1, "study", "studies"), "1 study")
  expect_identical(count_of(3, "record"), "3 records")
})
