test_that("cells hold each study's count, weight, mean and scatter per pattern", {
  rows <- rbind(c(1, NA, 1, 0, 1), c(3, NA, 0, 1, 0), c(2, NA, 1, 0, 0), c(5, NA, NA, NA, NA))
  cells <- cells_from_rows(rows, rep(1, 4), c(1L, 1L, 2L, 1L), "record")
  expect_length(cells, 3)
  # Pattern (1, 3, 4, 5): study 1 with two rows, then study 2; then pattern 1.
  expect_identical(vapply(cells, `[[`, integer(1), "study"), c(1L, 2L, 1L))
  first <- cells[[1]]
  expect_identical(first$positions, c(1L, 3L, 4L, 5L))
  expect_identical(first$count, 2L)
  expect_identical(first$mean, c(2, 0.5, 0.5, 0.5))
  centred <- sweep(rows[1:2, c(1, 3:5)], 2, first$mean)
  expect_equal(first$scatter, crossprod(centred))
  # Weighted: the mean and scatter are those of the rows weighted by n.
  weighted <- cells_from_rows(rows[1:2, ], c(1, 3), c(1L, 1L), "summary")[[1]]
  expect_equal(weighted$mean, c(2.5, 0.25, 0.75, 0.25))
  expect_equal(weighted$scatter, crossprod(sweep(rows[1:2, c(1, 3:5)], 2, weighted$mean) * sqrt(c(1, 3))))
})

test_that("c() gives each study label one study position across sources", {
  model <- fixture_model()
  records <- data.frame(study = c("A", "A", "B"), x = c(1, 2, 3), b = c(0, 1, 1), o = c(1, 2, 3))
  summaries <- data.frame(study = "C", n = 50, variable = "b", statistic = "p", value = 0.4)
  both <- c(vq_records(records, model), vq_summaries(summaries, model))
  expect_identical(both$labels, c("A", "B", "C"))
  expect_identical(cell_studies(both), c(1L, 2L, 3L))
  expect_identical(cell_sources(both), c("record", "record", "summary"))
  expect_identical(reported_variables(both, "summary")["C", ], c(x = FALSE, b = TRUE, o = FALSE))
  expect_snapshot(print(both))
  expect_snapshot(error = TRUE, {
    c(both, vq_records(records[, -4], vq_model(c(x = "continuous", b = "binary"))))
    c(both, list())
  })
})

test_that("correlations are marked by the information behind them", {
  prepared <- unobserved_pair_studies()
  expect_identical(unname(correlation_basis(prepared)), c("records", "summaries", "not observed"))
  expect_identical(unname(pair_study_counts(prepared, "record")), c(6L, 0L, 0L))
  expect_identical(unname(pair_study_counts(prepared, "summary")), c(0L, 30L, 0L))
  # Margins count every study measuring the variable; correlations the
  # studies of the kind of data that carries them.
  expect_identical(natural_study_counts(prepared), c(36L, 6L, 30L, 36L, 6L, 30L, 6L, 30L, 0L))
})

test_that("a study's variable given twice is refused, different variables combine", {
  model <- fixture_model()
  records <- data.frame(study = c("A", "A", "B"), x = c(1, 2, 3), b = c(0, 1, 1), o = c(NA, NA, 3))
  o_summary <- data.frame(study = "A", n = 50, variable = "o", statistic = c("p1", "p2"), value = c(0.2, 0.3))
  b_summary <- data.frame(study = "A", n = 50, variable = "b", statistic = "p", value = 0.4)
  both <- c(vq_records(records, model), vq_summaries(o_summary, model))
  expect_identical(both$labels, c("A", "B"))
  expect_snapshot(error = TRUE, {
    c(vq_records(records, model), vq_summaries(b_summary, model))
    c(both, both)
  })
})

test_that("records combined with c() keep their own rows", {
  model <- attr(vq_example_records, "model")
  R <- vq_example_records[vq_example_records$study <= "cohort06", ]
  first <- R$study <= "cohort03"
  both <- c(vq_records(R[first, ], model), vq_records(R[!first, ], model))
  expect_length(both$records, 2)
  whole <- vq_records(R, model)
  rows <- function(x) lapply(x$cells, function(cell) record_rows(x, cell))
  expect_identical(rows(both), rows(whole))
})

test_that("labels that differ by surrounding whitespace name one study in every kind of data and in c()", {
  model <- fixture_model()
  records <- data.frame(study = c("A", "A ", "\u00a0A", "B"), x = c(1, 2, 3, 4), b = c(0, 1, 1, 0), o = NA)
  summaries <- data.frame(study = c("A", "A\t"), n = 50, variable = c("o", "o"), statistic = c("p1", "p2"),
                          value = c(0.2, 0.3))
  prepared <- list()
  expect_message(prepared$records <- vq_records(records, model), class = "velquist_message")
  expect_message(prepared$summaries <- vq_summaries(summaries, model), class = "velquist_message")
  expect_identical(prepared$records$labels, c("A", "B"))
  expect_identical(prepared$records$cells[[1]]$count, 3L)
  expect_identical(prepared$summaries$labels, "A")
  expect_identical(c(prepared$records, prepared$summaries)$labels, c("A", "B"))
  # Data prepared elsewhere (or by an earlier velquist) with a label left
  # as typed: c() trims it too, and so catches a study's data given twice.
  typed <- vq_records(records[records$study == "B", ], model)
  typed$labels <- "A "
  b_summary <- vq_summaries(data.frame(study = "A", n = 50, variable = "b", statistic = "p", value = 0.4), model)
  expect_message(expect_error(c(typed, prepared$records), class = "velquist_error_data"), class = "velquist_message")
  expect_error(c(prepared$records, b_summary), class = "velquist_error_data")
  # ... within one part too.
  twice <- suppressMessages(vq_records(records, model))
  twice$labels <- c("A", "A ")
  expect_error(suppressMessages(c(twice, prepared$summaries)), class = "velquist_error_data")
  expect_snapshot(error = TRUE, {
    invisible(vq_records(records, model))
    c(typed, prepared$records)
  })
})

test_that("trimmed labels are shown exactly, quoted and unbroken", {
  labels <- c("  cohort01 ", "\tcohort02", "cohort03\u00a0", "a rather long label of the third cohort   ")
  shown <- c("\"  cohort01 \"", "\"\\tcohort02\"", "\"cohort03\\u00a0\"", "\"a rather long label of the third cohort   \"")
  for (width in c(30, 80)) {
    message <- withr::with_options(list(width = width, cli.width = width), {
      tryCatch(trim_labels(labels), message = function(m) conditionMessage(m))
    })
    lines <- strsplit(message, "\n")[[1]]
    for (i in seq_along(labels)) {
      expect_true(any(grepl(shown[i], lines, fixed = TRUE)), label = sprintf("%s at width %d", shown[i], width))
    }
  }
})
