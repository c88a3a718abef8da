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

test_that("each study's summaries become one weighted row of reported moments", {
  # vq_studies() is the older name of the same verb.
  expect_identical(vq_studies, vq_summaries)
  studies <- vq_summaries(summaries_fixture(), fixture_model())
  expect_identical(studies$labels, c("A", "B", "C"))
  cells <- studies$cells
  expect_length(cells, 3)
  expect_identical(lapply(cells, `[[`, "positions"), list(1:5, 1:2, 3:5))
  expect_identical(vapply(cells, `[[`, numeric(1), "weight"), c(100, 50, 80))
  expect_identical(vapply(cells, `[[`, numeric(1), "count"), c(1, 1, 1))
  # E[X^2] = sd^2 (n - 1) / n + mean^2; the optional last category is not a moment.
  expect_equal(cells[[1]]$mean, c(10, 4 * 99 / 100 + 100, 0.3, 0.2, 0.5))
  expect_equal(cells[[2]]$mean, c(9, 2.25 * 49 / 50 + 81))
  expect_identical(cells[[3]]$mean, c(0.4, 0.1, 0.3))
  expect_identical(cells[[1]]$scatter, matrix(0, 5, 5))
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
    list(data = edit(10, "value", 0.5), message = "study 'C', variable 'o': the proportions of all 3 categories sum to 1.2"),
    list(data = edit(7, "n", 51), message = "study 'B', variable 'x': the statistics of one variable give different n (50, 51)"),
    list(data = edit(2, "value", 0), message = "study 'A', variable 'x': sd must be positive"),
    list(data = rbind(s, s[3, ]), message = "study 'A', variable 'b': p is given more than once"),
    list(data = edit(1, "statistic", "median"), message = "study 'A', variable 'x': unknown statistic 'median'"),
    list(data = edit(3, "statistic", "p1"), message = "study 'A', variable 'b': unknown statistic 'p1'"),
    list(data = edit(1, "value", NaN), message = "study 'A', variable 'x': mean is not a finite number"),
    list(data = edit(1, "value", NA), message = "study 'A', variable 'x': missing statistic \"mean\""),
    list(data = edit(6, "n", -5), message = "study 'B': n must be a positive number up to 1e+09")
  )
  for (case in cases) {
    condition <- expect_error(vq_summaries(case$data, model), class = "velquist_error_data")
    expect_match(conditionMessage(condition), case$message, fixed = TRUE)
  }
  expect_snapshot(error = TRUE, {
    vq_summaries(s[, -2], model)
    vq_summaries(as.list(s), model)
    vq_summaries(s, list())
    vq_summaries(edit(c(2, 3), "value", c(-1, 2)), model)
  })
})

test_that("rounded proportions are taken as published, impossible ones refused", {
  model <- fixture_model()
  one <- function(statistics, values) {
    data.frame(study = "A", n = 100, variable = "o", statistic = statistics, value = values)
  }
  # All three categories summing to 1.01 by rounding: scaled to 1.
  cells <- vq_summaries(one(c("p1", "p2", "p3"), c(0.21, 0.30, 0.50)), model)$cells
  expect_equal(cells[[1]]$mean, c(0.21, 0.30) / 1.01)
  # The first two summing past 1 by rounding: the last category is empty.
  cells <- vq_summaries(one(c("p1", "p2"), c(0.51, 0.50)), model)$cells
  expect_equal(cells[[1]]$mean, c(0.51, 0.50) / 1.01)
  cases <- list(
    list(one(c("p1", "p2", "p3"), c(0.1, 0.2, 0.3)), "proportions of all 3 categories sum to 0.6, not 1"),
    list(one(c("p1", "p2"), c(0.6, 0.5)), "proportions sum to 1.1, past 1")
  )
  for (case in cases) {
    condition <- expect_error(vq_summaries(case[[1]], model), class = "velquist_error_data")
    expect_match(conditionMessage(condition), case[[2]], fixed = TRUE)
  }
})

test_that("a study's variables may give different n; one variable's statistics may not", {
  model <- fixture_model()
  s <- summaries_fixture()
  s$n[s$study == "A" & s$variable == "o"] <- 60
  cells <- vq_summaries(s, model)$cells
  # Weighted by its smallest n; the sd converts with its own n.
  expect_identical(cells[[1]]$weight, 60)
  expect_equal(cells[[1]]$mean[2], 4 * 99 / 100 + 100)
  s$n[2] <- 90
  expect_snapshot(error = TRUE, vq_summaries(s, model))
  huge <- summaries_fixture()
  huge$n[huge$study == "B"] <- 1e300
  blank <- summaries_fixture()
  blank$study[blank$study == "C"] <- ""
  expect_snapshot(error = TRUE, {
    vq_summaries(huge, model)
    vq_summaries(blank, model)
  })
})

test_that("proportions off [0, 1] by floating-point rounding count as 0 or 1; others are refused with their digits", {
  model <- fixture_model()
  s <- summaries_fixture()
  with_values <- function(rows, values) {
    s$value[rows] <- values
    s
  }
  # Row 3 is A's p of b; rows 9-11 are C's p1-p3 of o.
  accepted <- list(
    list(data = with_values(3, 1 + 1e-10), mean = 1, cell = 1, position = 3),
    list(data = with_values(3, -1e-10), mean = 0, cell = 1, position = 3),
    list(data = with_values(9:11, c(-1e-12, 0.4, 0.6)), mean = 0, cell = 3, position = 2)
  )
  for (case in accepted) {
    cells <- vq_summaries(case$data, model)$cells
    expect_identical(cells[[case$cell]]$mean[case$position], case$mean)
  }
  refused <- list(
    list(data = with_values(3, 1 + 1e-6), message = "proportion p = 1.000001 is outside [0, 1]"),
    list(data = with_values(3, 1 + 2e-8), message = "proportion p = 1.00000002 is outside [0, 1]"),
    list(data = with_values(9, -1e-7), message = "proportion p1 = -1e-07 is outside [0, 1]"),
    list(data = with_values(9:11, c(0.1, 0.3, 0.6200001)), message = "categories sum to 1.0200001, not 1")
  )
  for (case in refused) {
    condition <- expect_error(vq_summaries(case$data, model), class = "velquist_error_data")
    expect_match(conditionMessage(condition), case$message, fixed = TRUE)
  }
})

test_that("64-bit integer columns read as the numbers they hold", {
  skip_if_not_installed("bit64")
  model <- fixture_model()
  s <- summaries_fixture()
  wide <- s
  wide$n <- bit64::as.integer64(s$n)
  wide$study <- bit64::as.integer64(match(s$study, unique(s$study)) + 1e12)
  expect_no_warning(studies <- vq_summaries(wide, model))
  expect_identical(studies$labels, as.character(unique(match(s$study, unique(s$study)) + 1e12)))
  expect_identical(studies$cells, vq_summaries(s, model)$cells)
  # Long IDs keep every digit: two studies 1 apart beyond 15 digits.
  wide$study <- bit64::as.integer64("90000000000000001") + match(s$study, unique(s$study))
  expect_identical(vq_summaries(wide, model)$labels,
                   unique(bit64::as.character.integer64(wide$study)))
})
