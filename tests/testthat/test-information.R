# The expected information from the blocks' geometry.

test_that("the expected information is the expected Hessian: simulated scores average to it", {
  # For data drawn from the model, the mean outer product of a summary's
  # score equals its expected information (both from the first two
  # moments); 4000 simulated studies of one pattern pin that down.
  model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 3))
  theta <- vq_theta(model, mean = c(x = 0.2), sd = c(x = 1.1), thresholds = list(b = 0.3, o = c(-0.4, 0.5)),
                    cor = matrix(c(1, .3, .2, .3, 1, .4, .2, .4, 1), 3))
  derivatives <- moment_derivatives(model, theta)
  set.seed(3)
  S <- derivatives$covariance
  P <- nrow(S)
  rows <- sweep(matrix(rnorm(4000 * P), ncol = P) %*% chol(S / 50), 2, derivatives$mean, `+`)
  cells <- lapply(seq_len(4000), function(i) {
    new_cell(i, "summary", seq_len(P), matrix(rows[i, ], 1), 50)
  })
  problem <- cells_problem(model, cells)
  geometry <- with_information(problem, point_geometry(problem, theta, derivatives))
  scores <- cell_scores(problem, geometry)
  information <- expected_information(problem, geometry$parts)
  # On the scale of the information's diagonal, Monte Carlo noise is about
  # 1 / sqrt(4000) = 0.016 per entry.
  scale <- 1 / sqrt(diag(information))
  difference <- (tcrossprod(scores) - information) * outer(scale, scale)
  expect_lt(max(abs(difference)), 0.08)
})

test_that("a pair that no study measures has no information and no score", {
  problem <- fitting_problem(unobserved_pair_studies(), vq_control())
  geometry <- with_information(problem, point_geometry(problem, default_start(problem$internal, vq_control())))
  information <- expected_information(problem, geometry$parts)
  expect_identical(unname(information["cor(y, z)", ]), numeric(9))
  expect_true(all(diag(information)[-9] > 0))
  expect_identical(unname(cell_scores(problem, geometry)["cor(y, z)", ]), numeric(length(problem$cells)))
})

test_that("each study's share of the information is that of its cells, and the shares add up", {
  # Records and summaries of one model, so that blocks hold cells of
  # several studies and studies hold cells of several blocks.
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 3, n = 150, coverage = 0.8, seed = 5, records = TRUE)
  records$study <- paste0("r", records$study)
  studies <- c(simulated_studies(6, seed = 4), vq_records(records, model))
  problem <- fitting_problem(studies, vq_control())
  theta <- default_start(problem$internal, vq_control())
  derivatives <- moment_derivatives(model, theta)
  K <- problem$study_count
  P <- n_parameters(model)
  parts <- with_information(problem, point_geometry(problem, theta, derivatives))$parts
  shares <- lapply(seq_len(K), function(k) study_information(parts, k, P))
  total <- expected_information(problem, parts)
  expect_equal(Reduce(`+`, shares), unname(total), tolerance = 1e-12)
  own <- Filter(function(cell) cell$study == 7L, problem$cells)
  own <- lapply(own, function(cell) replace(cell, "study", list(1L)))
  alone <- cells_problem(model, own)
  alone_parts <- with_information(alone, point_geometry(alone, theta, derivatives))$parts
  expect_equal(shares[[7]], unname(expected_information(alone, alone_parts)), tolerance = 1e-12)
})

test_that("the cheaper metric takes light blocks from heavier ones, or from an earlier point", {
  # Item nonresponse: one large block per cohort and many blocks of a few
  # records. The light blocks together hold at most light_share of the
  # rows; one within a heavy block's positions takes that block's terms at
  # its coordinates, any other keeps its parts from the earlier point; the
  # heavy blocks are exact at the new point.
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 4, n = 300, seed = 9, records = TRUE)
  set.seed(9)
  holes <- sample(nrow(records), 60)
  records$o4[holes[1:20]] <- NA
  records$x2[holes[21:40]] <- NA
  records$b[holes[41:60]] <- NA
  problem <- fitting_problem(vq_records(records, model), vq_control(), engine = FALSE)
  light <- light_blocks(problem$blocks)
  rows <- vapply(problem$blocks, `[[`, numeric(1), "count")
  expect_true(any(light) && any(!light))
  expect_lte(sum(rows[light]), light_share * sum(rows))
  expect_gt(min(rows[!light]), max(rows[light]))
  parents <- block_parents(problem$blocks, light)
  expect_true(any(!is.na(parents)))
  before <- test_point(problem)
  after <- before + 0.05
  old <- with_information(problem, point_geometry(problem, before))
  exact <- with_information(problem, point_geometry(problem, after))
  cheap <- with_information(problem, point_geometry(problem, after), cheap = TRUE, stale = old$parts)
  expect_true(cheap$stale)
  expect_false(exact$stale)
  expect_identical(cheap$parts[!light], exact$parts[!light])
  orphans <- light & is.na(parents)
  expect_identical(cheap$parts[orphans], old$parts[orphans])
  for (b in which(light & !is.na(parents))) {
    parent <- exact$parts[[parents[b]]]
    local <- match(exact$parts[[b]]$index, parent$index)
    expect_identical(cheap$parts[[b]]$per_row, parent$per_row[local, local])
    expect_identical(cheap$parts[[b]]$rows, exact$parts[[b]]$rows)
  }
  # A metric, not the information: close to it all the same.
  I_cheap <- expected_information(problem, cheap$parts)
  I_exact <- expected_information(problem, exact$parts)
  expect_lt(max(abs(I_cheap - I_exact)) / max(abs(I_exact)), 0.05)
})
