# The pattern blocks of a problem and their geometry at a point.

test_that("a block merges its cells' sums and splits its rows and weight by study", {
  studies <- shared_pattern_studies()
  problem <- fitting_problem(studies, vq_control(), engine = FALSE)
  blocks <- problem$blocks
  patterns <- unique(cell_patterns(problem$cells))
  expect_identical(vapply(blocks, function(block) cell_pattern(block$positions), character(1)), patterns)
  expect_setequal(unlist(lapply(blocks, `[[`, "cells")), seq_along(problem$cells))
  of_records <- vapply(blocks, function(block) all(vapply(problem$cells[block$cells], holds_records, logical(1))),
                       logical(1))
  shared <- which(of_records & vapply(blocks, function(block) length(block$cells), integer(1)) > 1)[1]
  block <- blocks[[shared]]
  rows <- do.call(rbind, lapply(problem$cells[block$cells], function(cell) record_rows(problem$internal, cell)))
  expect_identical(block$count, as.numeric(nrow(rows)))
  expect_equal(block$mean, colMeans(rows), tolerance = 1e-12)
  expect_equal(block$scatter, crossprod(sweep(rows, 2, colMeans(rows))), tolerance = 1e-10, ignore_attr = TRUE)
  studies_of <- vapply(problem$cells[block$cells], `[[`, integer(1), "study")
  counts <- vapply(problem$cells[block$cells], `[[`, numeric(1), "count")
  expect_equal(unname(block$study_rows[studies_of]), counts)
  expect_identical(sum(block$study_rows), block$count)
  expect_identical(sum(block$study_weight), block$weight)
})

test_that("the geometry of a block is that of its positions at the point", {
  problem <- fitting_problem(mixed_studies(), vq_control(), engine = FALSE)
  theta <- test_point(problem)
  geometry <- point_geometry(problem, theta)
  expect_length(geometry$blocks, length(problem$blocks))
  moments <- implied_moments(problem$model, theta)
  for (b in seq_along(problem$blocks)) {
    positions <- problem$blocks[[b]]$positions
    g <- geometry$blocks[[b]]
    expect_equal(g$W %*% moments$covariance[positions, positions], diag(length(positions)), tolerance = 1e-9)
    expect_equal(g$mean, c(moments$mean)[positions], tolerance = 1e-12)
  }
})
