test_that("cells of one pattern form one block, with 0-based positions and study ids", {
  model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 3))
  records <- data.frame(study = c("A", "B", "A", "B"), x = c(1, 2, NA, 4), b = c(0, 1, 1, NA),
                        o = c(1, 2, 3, 2))
  summaries <- data.frame(study = "C", n = 50, variable = c("x", "x", "b", "o", "o"),
                          statistic = c("mean", "sd", "p", "p1", "p2"), value = c(3, 1, 0.5, 0.2, 0.3))
  studies <- c(vq_records(records, model), vq_summaries(summaries, model))
  blocks <- engine_blocks(studies)
  expect_length(blocks, 4)
  # Records: x, b and o's indicators (no x^2); study A then B.
  expect_identical(blocks[[1]]$index, c(0L, 2L, 3L, 4L))
  expect_identical(blocks[[1]]$ids, c(0L, 1L))
  expect_identical(blocks[[1]]$A, rbind(c(1, 0, 1, 0), c(2, 1, 0, 1)))
  expect_identical(blocks[[1]]$n, c(1, 1))
  expect_identical(blocks[[2]]$index, c(2L, 3L, 4L))
  expect_identical(blocks[[3]]$index, c(0L, 3L, 4L))
  expect_identical(blocks[[3]]$ids, 1L)
  # The summary: one row weighted by n, E[x^2] = sd^2 (n - 1) / n + mean^2.
  expect_identical(blocks[[4]]$index, 0:4)
  expect_identical(blocks[[4]]$ids, 2L)
  expect_identical(blocks[[4]]$n, 50)
  expect_equal(blocks[[4]]$A, matrix(c(3, 49 / 50 + 9, 0.5, 0.2, 0.3), 1))

  # Units: every record, and the summary, is a position of its own.
  units <- engine_blocks(studies, units = TRUE)
  expect_identical(lapply(units, `[[`, "ids"), list(0:1, 2L, 3L, 4L))
  handle <- new_engine(studies, vq_control(), units = TRUE)
  expect_length(sc_study_objective(handle, numeric(n_parameters(model))), 5)
})

test_that("native kind codes and category counts follow the model", {
  model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 4))
  expect_identical(native_types(model), c(0L, 1L, 2L))
  expect_identical(native_levels(model), c(0L, 0L, 4L))
})

test_that("rows that reproduce the cells' sums score as the records do, zero rows in shared blocks", {
  model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 3))
  set.seed(4)
  n <- c(A = 2500, B = 1300, C = 3)
  data <- data.frame(study = rep(names(n), n), x = rnorm(sum(n), 5, 2), b = rbinom(sum(n), 1, 0.4),
                     o = sample(1:3, sum(n), replace = TRUE))
  data$o[1:700] <- NA
  studies <- vq_records(data, model)
  blocks <- engine_blocks(studies)
  # Two patterns: a block of own rows each, and for the larger one blocks
  # of zero rows of weight 0 in multiples of zero_unit.
  zero <- vapply(blocks, function(block) all(block$n == 0) && all(block$A == 0), logical(1))
  expect_identical(zero, c(FALSE, FALSE, TRUE, TRUE))
  expect_identical(vapply(blocks[zero], function(block) nrow(block$A), integer(1)) %% zero_unit, c(0L, 0L))
  expect_equal(sum(lengths(lapply(blocks, `[[`, "n"))), sum(n))
  # The records themselves, credited to their studies.
  own <- lapply(studies$cells, function(cell) {
    A <- record_rows(studies, cell)
    list(index = cell$positions - 1L, ids = rep(cell$study - 1L, nrow(A)), A = A, n = rep(1, nrow(A)))
  })
  types <- native_types(model)
  levels <- native_levels(model)
  summed <- sc_engine_create(blocks, types, levels, 3L, 1e-6, 1e-6)
  direct <- sc_engine_create(own, types, levels, 3L, 1e-6, 1e-6)
  theta <- vq_theta(model, mean = c(x = 4.8), sd = c(x = 2.1), thresholds = list(b = 0.2, o = c(-0.4, 0.5)),
                    cor = matrix(c(1, .3, .2, .3, 1, .1, .2, .1, 1), 3))
  expect_equal(sc_objective(summed, theta), sc_objective(direct, theta), tolerance = 1e-12)
  expect_equal(sc_study_objective(summed, theta), sc_study_objective(direct, theta), tolerance = 1e-12)
})

test_that("an engine from the blocks' merged sums scores as one from each cell's", {
  problem <- fitting_problem(shared_pattern_studies(), vq_control())
  per_cell <- new_engine(problem$internal, vq_control())
  theta <- test_point(problem)
  rows <- function(blocks) sum(vapply(blocks, function(block) sum(block$n > 0), integer(1)))
  expect_lt(rows(engine_blocks(problem$internal, blocks = problem$blocks)), rows(engine_blocks(problem$internal)))
  expect_equal(sc_objective(problem$handle, theta), sc_objective(per_cell, theta), tolerance = 1e-12)
  expect_equal(c(sc_gradient(problem$handle, theta, 1e-5)), c(sc_gradient(per_cell, theta, 1e-5)),
               tolerance = 1e-8)
})
