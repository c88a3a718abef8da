test_that("heterogeneous summaries are flagged, homogeneous ones are not", {
  model <- recovery_model()
  shifted <- vq_simulate(model, recovery_truth(), n_studies = 100, n = 300, coverage = 0.8,
                         seed = 51, heterogeneity = 0.1)
  expect_warning(fit <- vq_fit(vq_studies(shifted, model)), "between-study heterogeneity",
                 class = "velquist_warning_fit")
  expect_gt(heterogeneity_ratio(fit), 1.3)
  expect_true(any(grepl("biased towards zero", summary(fit)$notes)))

  homogeneous <- vq_simulate(model, recovery_truth(), n_studies = 100, n = 300, coverage = 0.8, seed = 51)
  fit <- expect_silent(vq_fit(vq_studies(homogeneous, model)))
  expect_lt(heterogeneity_ratio(fit), 1.3)
  expect_identical(fit_findings(fit)$id, "summaries_only")
})

test_that("each finding is worded once and rendered by both the warning and the notes", {
  prepared <- unobserved_pair_studies()
  warning <- expect_warning(fit <- vq_fit(prepared), class = "velquist_warning_fit")
  findings <- fit_findings(fit)
  expect_setequal(findings$id, c("summaries_basis", "not_observed", "few_studies"))
  unobserved <- findings$text[findings$id == "not_observed"]
  expect_match(unobserved, "No study measures both variables of cor(y, z)", fixed = TRUE)
  expect_identical(conditionMessage(warning), unobserved)
  s <- summary(fit)
  expect_true(is.na(s$correlations["cor(y, z)", "estimate"]))
  expect_identical(s$notes, findings$text[findings$note])
})

test_that("model-based standard errors of records carry a caution", {
  model <- attr(vq_example_records, "model")
  fit <- vq_fit(vq_records(vq_example_records, model))
  expect_false("model_se_records" %in% fit_findings(fit)$id)
  expect_true("model_se_records" %in% fit_findings(fit, "model")$id)
  expect_true(is.na(heterogeneity_ratio(fit)))
})

test_that("study discrepancies single out a corrupted study", {
  model <- attr(vq_example, "model")
  s <- vq_example
  s$value[s$study == "study07" & s$statistic == "mean" & s$variable == "age"] <- 60
  fit <- suppressWarnings(vq_fit(vq_studies(s, model)))
  z <- study_discrepancy(fit)
  expect_identical(names(which.max(z)), "study07")
  expect_gt(max(z), 5)
  # The statistic from the cells equals the engine's per-study values
  # without their log-determinant terms.
  moments <- implied_moments(model, coef(fit))
  handle <- new_engine(fit$studies, fit$control)
  per_study <- c(sc_study_objective(handle, coef(fit)))
  log_det <- dof <- numeric(length(per_study))
  for (cell in fit$studies$cells) {
    S <- moments$covariance[cell$positions, cell$positions]
    log_det[cell$study] <- log_det[cell$study] + 0.5 * c(determinant(S)$modulus)
    dof[cell$study] <- dof[cell$study] + length(cell$positions)
  }
  q <- 2 * (per_study - log_det)
  expected <- qnorm(pchisq(q, dof, lower.tail = FALSE, log.p = TRUE), lower.tail = FALSE, log.p = TRUE)
  expect_equal(unname(z), expected, tolerance = 1e-8)
})

test_that("studies that disagree draw a note, not a warning", {
  model <- attr(vq_example_records, "model")
  shifted <- vq_simulate(model, attr(vq_example_records, "truth"), n_studies = 10, n = 300, seed = 3,
                         records = TRUE, heterogeneity = 0.3)
  fit <- vq_fit(vq_records(shifted, model))
  findings <- fit_findings(fit)
  disagreement <- findings[findings$id == "disagreement", ]
  expect_false(disagreement$warning)
  expect_true(disagreement$note)
  expect_true(disagreement$text %in% summary(fit)$notes)
  expect_snapshot(cat(disagreement$text))
  # Without the tests (a fit from an older version) there is no note.
  fit$heterogeneity <- NULL
  expect_false("disagreement" %in% fit_findings(fit)$id)
})
