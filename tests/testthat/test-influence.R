# Ten studies of records of the five-variable model; the first one is four
# times as large as the others and its x1 is moved up by 0.15 of its SD, so
# leaving it out moves the estimate of the mean of x1 by more than its
# (cluster-robust) standard error. A small study cannot do that: its own
# score widens the cluster-robust standard error as much as it moves the
# estimate.
influence_fixture <- function() {
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 10, n = c(800, rep(200, 9)), coverage = 0.8,
                         seed = 24, records = TRUE)
  first <- records$study == "study01" & !is.na(records$x1)
  records$x1[first] <- records$x1[first] + 0.3
  vq_fit(vq_records(records, model))
}

test_that("the one-step estimates without each study agree with refits", {
  fit <- influence_fixture()
  one_step <- vq_influence(fit)
  exact <- vq_influence(fit, exact = TRUE)
  K <- length(fit$studies$labels)
  natural <- fit$model$natural$name
  expect_identical(nrow(one_step), K * length(natural))
  expect_identical(one_step$study, rep(fit$studies$labels, each = length(natural)))
  expect_identical(one_step[c("study", "parameter", "estimate")], exact[c("study", "parameter", "estimate")])
  se <- summary(fit)
  se <- c(se$parameters$se, se$correlations$se)
  expect_equal(one_step$change_se, one_step$change / rep(se, K))
  expect_equal(one_step$change, one_step$without - one_step$estimate)
  # Within 0.2 standard errors of the refit, for moves up to more than a
  # standard error (a wrong sign or a missing share of the information
  # would put them a whole move apart).
  expect_gt(max(abs(exact$change_se)), 1)
  expect_lt(max(abs(one_step$without - exact$without) / rep(se, K)), 0.2)
  # Leaving the shifted study out lowers the mean of x1 the most, by more
  # than a standard error.
  x1 <- one_step[one_step$parameter == "x1: mean", ]
  expect_identical(x1$study[which.max(abs(x1$change_se))], "study01")
  expect_lt(x1$change_se[x1$study == "study01"], -1)
  expect_true(x1$influential[x1$study == "study01"])
  expect_identical(one_step$influential, abs(one_step$change_se) > 1)
})

test_that("studies of summaries are refitted, studies of records stepped", {
  # Six studies of records and 12 of summaries: the one-step update holds
  # for the records; the summaries' correlations rest on a flat, skewed
  # likelihood, where one Newton step lands up to a standard error away, so
  # their studies are refitted.
  model <- vq_model(c(x = "continuous", y = "continuous", z = "continuous"))
  truth <- list(mean = c(x = 0, y = 0, z = 0), sd = c(x = 1, y = 1, z = 1),
                cor = matrix(c(1, .5, .3, .5, 1, .4, .3, .4, 1), 3))
  records <- vq_simulate(model, truth, n_studies = 6, n = 200, seed = 41, records = TRUE)
  summaries <- vq_simulate(model, truth, n_studies = 12, n = 200, seed = 42)
  summaries$study <- paste0("s-", summaries$study)
  fit <- vq_fit(c(vq_records(records, model), vq_summaries(summaries, model)))
  influence <- vq_influence(fit)
  records <- influence$study %in% sprintf("study%d", 1:6)
  expect_true(all(influence$method[records] == "one-step"))
  expect_true(all(influence$method[!records] == "refit"))
  exact <- vq_influence(fit, exact = TRUE)
  expect_true(all(exact$method == "refit"))
  se <- influence$change / influence$change_se
  apart <- abs(influence$without - exact$without) / se
  expect_lt(max(apart[records], na.rm = TRUE), 0.2)
  expect_lt(max(apart[!records], na.rm = TRUE), 1e-3)
})

test_that("at the boundary every estimate without a study is admissible", {
  fit <- small_boundary_fit()
  expect_true(fit$boundary$at_boundary)
  influence <- vq_influence(fit)
  expect_true(all(influence$method == "refit"))
  model <- fit$model
  for (study in unique(influence$study)) {
    without <- influence$without[influence$study == study]
    correlations <- without[model$natural$kind == "cor"]
    expect_true(all(abs(correlations) < 1))
    R <- pair_matrix(correlations, length(model$variables), 1)
    expect_gte(min(eigen(R, symmetric = TRUE, only.values = TRUE)$values), fit$control$min_eigen)
  }
})

test_that("without the only study that measures a variable, refits report every other parameter", {
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 5, n = 200, seed = 31, records = TRUE)
  records$b[records$study != "study3"] <- NA
  fit <- vq_fit(vq_records(records, model))
  set.seed(5)
  expected_draw <- runif(1)
  set.seed(5)
  said <- paste(capture_messages(exact <- vq_influence(fit, exact = TRUE)), collapse = "")
  expect_match(said, "study3", fixed = TRUE)
  expect_match(said, "without .b.", perl = TRUE)
  # The refits use no random numbers: the session's stream is untouched.
  expect_identical(runif(1), expected_draw)
  without_b <- exact[exact$study == "study3", ]
  involves_b <- grepl("(^b:|\\bb[,)])", without_b$parameter)
  expect_true(all(is.na(without_b$without[involves_b])))
  expect_false(anyNA(without_b$without[!involves_b]))
  # The one-step update agrees on what it can move.
  one_step <- vq_influence(fit)
  step_b <- one_step[one_step$study == "study3", ]
  expect_lt(max(abs(step_b$change_se - without_b$change_se)[!involves_b]), 0.2)
})

test_that("a pair that only the left-out study measures has no estimate without it", {
  model <- vq_model(c(x = "continuous", y = "continuous", z = "continuous"))
  truth <- list(mean = c(x = 0, y = 0, z = 0), sd = c(x = 1, y = 1, z = 1),
                cor = matrix(c(1, .5, .3, .5, 1, .4, .3, .4, 1), 3))
  # study1 measures all three; study2 x and z; the others x and y.
  records <- vq_simulate(model, truth, n_studies = 4, n = 150, seed = 5, records = TRUE)
  records$z[!records$study %in% c("study1", "study2")] <- NA
  records$y[records$study == "study2"] <- NA
  fit <- vq_fit(vq_records(records, model))
  for (exact in c(FALSE, TRUE)) {
    influence <- vq_influence(fit, exact = exact)
    unknown <- influence$study == "study1" & influence$parameter == "cor(y, z)"
    expect_true(is.na(influence$without[unknown]))
    expect_false(anyNA(influence$without[!unknown]))
  }
})

test_that("influence refuses what it cannot use", {
  model <- recovery_model()
  fit <- vq_fit(vq_records(vq_simulate(model, recovery_truth(), n_studies = 1, n = 300, seed = 2,
                                       records = TRUE), model))
  expect_snapshot(error = TRUE, {
    vq_influence(coef(fit))
    vq_influence(fit, exact = NA)
    vq_influence(fit)
  })
})
