test_that("heterogeneous summaries are flagged, homogeneous ones are not", {
  model <- recovery_model()
  shifted <- vq_simulate(model, recovery_truth(), n_studies = 100, n = 300, coverage = 0.8,
                         seed = 51, heterogeneity = 0.1)
  expect_warning(fit <- vq_fit(vq_summaries(shifted, model)), "between-study heterogeneity",
                 class = "velquist_warning_fit")
  expect_gt(heterogeneity_ratio(fit), 1.3)
  expect_true(any(grepl("biased towards zero", summary(fit)$notes)))

  homogeneous <- vq_simulate(model, recovery_truth(), n_studies = 100, n = 300, coverage = 0.8, seed = 51)
  fit <- expect_silent(vq_fit(vq_summaries(homogeneous, model)))
  expect_lt(heterogeneity_ratio(fit), 1.3)
  expect_identical(fit_findings(fit)$id, "summaries_only")
})

test_that("each finding is worded once and rendered by both the warning and the notes", {
  prepared <- unobserved_pair_studies()
  warning <- expect_warning(fit <- vq_fit(prepared), class = "velquist_warning_fit")
  findings <- fit_findings(fit)
  expect_setequal(findings$id, c("summaries_basis", "not_observed"))
  unobserved <- findings$text[findings$id == "not_observed"]
  expect_match(unobserved, "No study measures both variables of cor(y, z)", fixed = TRUE)
  expect_identical(conditionMessage(warning), unobserved)
  s <- summary(fit)
  expect_true(is.na(s$correlations["cor(y, z)", "estimate"]))
  expect_identical(s$notes, findings$text[findings$note])
})

test_that("model-based standard errors of records carry a caution", {
  model <- attr(vq_example_records, "model")
  fit <- bundled_records_fit()
  expect_false("model_se_records" %in% fit_findings(fit)$id)
  expect_true("model_se_records" %in% fit_findings(fit, "model")$id)
  expect_true(is.na(heterogeneity_ratio(fit)))
})

test_that("study discrepancies single out a corrupted study", {
  model <- attr(vq_example, "model")
  s <- vq_example
  s$value[s$study == "study07" & s$statistic == "mean" & s$variable == "age"] <- 60
  fit <- suppressWarnings(vq_fit(vq_summaries(s, model)))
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

# The notes word the fallback of few-study parameters from the kinds that
# the summary's column se_type shows: shared aggregates hold no records, so
# their few-study parameters are model-based, and the note must say so.
test_that("notes on few studies name the kind of standard error that se_type shows", {
  model <- attr(vq_example_records, "model")
  R <- vq_example_records
  # Two cohorts that measure every variable: fewer than the rule asks.
  few <- c("cohort12", "cohort14")
  expect_lt(length(few), few_studies)
  bmi_in_few <- R
  bmi_in_few$bmi[!bmi_in_few$study %in% few] <- NA
  shared <- function(data) {
    do.call(c, lapply(unique(data$study), function(s) vq_share(data[data$study == s, ], model, min_records = 1)))
  }
  cases <- list(
    list(label = "records of few studies", studies = vq_records(R[R$study %in% few, ], model),
         fallback = "records", whole = TRUE),
    list(label = "shares of few studies", studies = shared(R[R$study %in% few, ]), fallback = "model",
         whole = TRUE),
    list(label = "records, bmi in few studies", studies = vq_records(bmi_in_few, model),
         fallback = "records", whole = FALSE),
    list(label = "shares, bmi in few studies", studies = shared(bmi_in_few), fallback = "model",
         whole = FALSE)
  )
  for (case in cases) {
    fit <- suppressWarnings(vq_fit(case$studies))
    s <- summary(fit)
    kinds <- unique(c(s$parameters$se_type, s$correlations$se_type))
    expect_setequal(setdiff(kinds, "studies"), case$fallback)
    expect_identical("studies" %in% kinds, !case$whole, label = case$label)
    note <- fit_findings(fit)$text[fit_findings(fit)$id == "few_studies"]
    expect_length(note, 1)
    expect_match(note, se_labels[[case$fallback]], fixed = TRUE, label = case$label)
    other <- setdiff(c("records", "model"), case$fallback)
    # The other kind may be named as a comparison, never as what they are.
    expect_false(grepl(paste0("(are|is) ", se_labels[[other]]), note), label = case$label)
    if (case$whole) {
      expect_match(note, sprintf("The data come from %d studies", length(few)), label = case$label)
    } else {
      bmi_count <- natural_study_counts(case$studies)[match("bmi: mean", model$natural$name)]
      expect_match(note, sprintf("Resting on fewer than %d studies: the parameters of bmi (%d)", few_studies,
                                 bmi_count), fixed = TRUE, label = case$label)
      expect_match(note, "(column se_type)", fixed = TRUE, label = case$label)
    }
    expect_false(grepl("Summaries come from", note), label = case$label)
  }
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
