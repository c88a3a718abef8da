summaries_fixture <- function() {
  data.frame(
    study = c("A", "A", "A", "A", "A", "B", "B", "C", "C", "C", "C"),
    n = c(100, 100, 100, 100, 100, 50, 50, 80, 80, 80, 80),
    variable = c("x", "x", "b", "o", "o", "x", "x", "b", "o", "o", "o"),
    statistic = c("mean", "sd", "p", "p1", "p2", "mean", "sd", "p", "p1", "p2", "p3"),
    value = c(10, 2, 0.3, 0.2, 0.5, 9, 1.5, 0.4, 0.1, 0.3, 0.6),
    stringsAsFactors = FALSE
  )
}

fixture_model <- function() {
  vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 3))
}

test_that("summaries become reported moments grouped into blocks", {
  studies <- vq_studies(summaries_fixture(), fixture_model())
  expect_identical(studies$labels, c("A", "B", "C"))
  blocks <- studies$blocks
  expect_length(blocks, 3)
  expect_identical(blocks[[1]]$index, 0:4)
  expect_equal(blocks[[1]]$A, matrix(c(10, 4 * 99 / 100 + 100, 0.3, 0.2, 0.5), 1))
  expect_identical(blocks[[2]]$index, 0:1)
  expect_equal(blocks[[2]]$A, matrix(c(9, 2.25 * 49 / 50 + 81), 1))
  expect_identical(blocks[[3]]$index, 2:4)
  expect_identical(blocks[[3]]$ids, 2L)
  expect_identical(blocks[[3]]$n, 80)
  # The optional last category is not a moment.
  expect_equal(blocks[[3]]$A, matrix(c(0.4, 0.1, 0.3), 1))
})

test_that("studies reporting the same variables share a block, in order", {
  s <- summaries_fixture()
  s2 <- s[s$study == "B", ]
  s2$study <- "D"
  studies <- vq_studies(rbind(s, s2), fixture_model())
  expect_length(studies$blocks, 3)
  expect_identical(studies$blocks[[2]]$ids, c(1L, 3L))
  expect_identical(studies$blocks[[2]]$n, c(50, 50))
  # The engine takes the study list as it is.
  model <- fixture_model()
  handle <- sc_engine_create(studies$blocks, native_types(model), native_levels(model), 4L, 0, 0)
  expect_length(sc_study_objective(handle, numeric(8)), 4)
})

test_that("bad summaries are reported with the study and variable", {
  model <- fixture_model()
  s <- summaries_fixture()
  edit <- function(row, column, value) {
    s[row, column] <- value
    s
  }
  cases <- list(
    list(data = edit(1, "variable", "z"), message = "study 'A', variable 'z': not a variable of the model"),
    list(data = s[-2, ], message = "study 'A', variable 'x': missing statistic \"sd\""),
    list(data = s[-9, ], message = "study 'C', variable 'o': missing statistic \"p1\""),
    list(data = edit(3, "value", 1.2), message = "study 'A', variable 'b': proportion p = 1.2 is outside [0, 1]"),
    list(data = edit(4, "value", -0.1), message = "study 'A', variable 'o': proportion p1 = -0.1 is outside"),
    list(data = edit(10, "value", 0.5), message = "study 'C', variable 'o': proportions sum to 1.2, past 1"),
    list(data = edit(7, "n", 51), message = "study 'B': inconsistent n (50, 51)"),
    list(data = edit(2, "value", 0), message = "study 'A', variable 'x': sd must be positive"),
    list(data = rbind(s, s[3, ]), message = "study 'A', variable 'b': p is given more than once"),
    list(data = edit(1, "statistic", "median"), message = "study 'A', variable 'x': unknown statistic 'median'"),
    list(data = edit(3, "statistic", "p1"), message = "study 'A', variable 'b': unknown statistic 'p1'"),
    list(data = edit(1, "value", NA), message = "study 'A', variable 'x': mean is not a finite number"),
    list(data = edit(6, "n", -5), message = "study 'B': n must be a positive number")
  )
  for (case in cases) {
    expect_error(vq_studies(case$data, model), case$message, fixed = TRUE)
  }
  expect_error(vq_studies(s[, -2], model), "lacks column `n`")
  expect_error(vq_studies(as.list(s), model), "must be a data frame")
  expect_error(vq_studies(s, list()), "made by vq_model")
})

test_that("all problems are listed at once", {
  s <- summaries_fixture()
  s$value[c(2, 3)] <- c(-1, 2)
  condition <- tryCatch(vq_studies(s, fixture_model()), error = function(e) e)
  expect_match(conditionMessage(condition), "has 2 problems")
  expect_match(conditionMessage(condition), "sd must be positive")
  expect_match(conditionMessage(condition), "p = 2 is outside")
})

test_that("prepared studies print their counts", {
  studies <- vq_studies(summaries_fixture(), fixture_model())
  expect_output(print(studies), "3 studies in 3 blocks")
  expect_identical(colSums(reported_variables(studies)), c(x = 2, b = 2, o = 2))
})
