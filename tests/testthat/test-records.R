records_fixture <- function() {
  data.frame(
    site = c("A", "A", "A", "B", "B", "B"),
    x = c(1.5, NA, 2, 0.5, 0.5, NA),
    b = factor(c("no", "yes", NA, "yes", "yes", NA), levels = c("no", "yes")),
    o = factor(c(1, 3, 2, NA, NA, NA), levels = 1:3, ordered = TRUE),
    stringsAsFactors = FALSE
  )
}

fixture_model <- function() {
  vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 3))
}

test_that("each record becomes a weight-1 row of its own moments", {
  expect_message(prepared <- vq_records(records_fixture(), fixture_model(), study = "site"),
                 "Dropped 1 record without any measured variable")
  expect_identical(prepared$labels, c("A", "B"))
  blocks <- prepared$blocks
  expect_length(blocks, 4)
  # x, not x^2 (position 1), then the indicators.
  expect_identical(blocks[[1]]$index, c(0L, 2L, 3L, 4L))
  expect_identical(blocks[[1]]$A, matrix(c(1.5, 0, 1, 0), 1))
  expect_identical(blocks[[2]]$index, 2:4)
  expect_identical(blocks[[2]]$A, matrix(c(1, 0, 0), 1))
  expect_identical(blocks[[3]]$index, c(0L, 3L, 4L))
  expect_identical(blocks[[3]]$A, matrix(c(2, 0, 1), 1))
  # Identical records stay two rows, each with weight 1, both credited to B.
  expect_identical(blocks[[4]]$index, c(0L, 2L))
  expect_identical(blocks[[4]]$A, matrix(c(0.5, 0.5, 1, 1), 2))
  expect_identical(blocks[[4]]$n, c(1, 1))
  expect_identical(blocks[[4]]$ids, c(1L, 1L))
})

test_that("skewed continuous variables give the sample mean, SD and Pearson's correlation", {
  # Log-normal and shifted exponential variables: a record's x^2 would tie
  # the estimates to normal third and fourth moments and bias them.
  set.seed(5)
  z <- matrix(rnorm(4 * 2000), ncol = 4) %*% chol(matrix(c(1, .4, .3, .2, .4, 1, .25, .3,
                                                          .3, .25, 1, .35, .2, .3, .35, 1), 4))
  data <- data.frame(study = rep(c("A", "B", "C"), length.out = 2000),
                     a = exp(z[, 1]), b = 5 + 10 * qexp(pnorm(z[, 2])),
                     o1 = findInterval(z[, 3], c(-0.5, 0.4, 1.2)) + 1L,
                     o2 = findInterval(z[, 4], c(-1, 0.3)) + 1L)
  ml_sd <- function(x) sqrt(mean((x - mean(x))^2))

  alone <- vq_model(c(a = "continuous", b = "continuous"))
  natural <- vq_natural(alone, coef(vq_fit(alone, vq_records(data[1:3], alone), rel_tol = 1e-12)))
  expect_equal(unname(natural$mean), c(mean(data$a), mean(data$b)), tolerance = 1e-6)
  expect_equal(unname(natural$sd), c(ml_sd(data$a), ml_sd(data$b)), tolerance = 1e-6)
  expect_equal(natural$cor[1, 2], cor(data$a, data$b), tolerance = 1e-6)

  # Beside ordinal variables the joint fit pulls them only slightly: the
  # discrete variables' covariance blocks share the continuous variables'
  # scale (measured: 1e-4 SD and 2e-4 in the correlation).
  model <- vq_model(c(a = "continuous", b = "continuous", o1 = "ordinal", o2 = "ordinal"),
                    levels = c(o1 = 4, o2 = 3))
  natural <- vq_natural(model, coef(vq_fit(model, vq_records(data, model))))
  sds <- c(ml_sd(data$a), ml_sd(data$b))
  expect_lt(max(abs(natural$mean - c(mean(data$a), mean(data$b))) / sds), 0.01)
  expect_lt(max(abs(natural$sd / sds - 1)), 0.01)
  expect_lt(abs(natural$cor[1, 2] - cor(data$a, data$b)), 1e-3)
})

test_that("binary and ordinal columns accept their documented encodings", {
  model <- fixture_model()
  base <- data.frame(study = "S", x = c(1, 2, 3), b = c(0, 1, 1), o = c(1L, 2L, 3L))
  reference <- vq_records(base, model)$blocks
  variants <- list(
    transform(base, b = c(FALSE, TRUE, TRUE)),
    transform(base, b = factor(c("a", "b", "b"))),
    transform(base, o = factor(c("low", "mid", "high"), levels = c("low", "mid", "high"), ordered = TRUE)),
    transform(base, o = c(1, 2, 3), study = factor("S"))
  )
  for (v in variants) expect_identical(vq_records(v, model)$blocks, reference)
})

test_that("bad records are refused with the column and rows named", {
  model <- fixture_model()
  base <- data.frame(study = c("S", "S", "T", "T"), x = c(1, 2, 3, 4), b = c(0, 1, 1, 0), o = c(1, 2, 3, 1))
  cases <- list(
    list(data = transform(base, b = c(0, 2, 1, 3)), message = "Column `b`: rows 2, 4 hold values outside the allowed ones; expected 0 or 1."),
    list(data = transform(base, o = c(1, 0, 4, 2)), message = "Column `o`: rows 2, 3 hold values outside the allowed ones; expected whole numbers from 1 to 3."),
    list(data = transform(base, o = c(1, 2.5, 3, 1)), message = "Column `o`: row 2 holds a value outside"),
    list(data = transform(base, x = c(1, Inf, NaN, 4)), message = "Column `x`: rows 2, 3 hold values outside the allowed ones; expected finite numbers."),
    list(data = transform(base, x = as.character(x)), message = "Column `x` must be numeric."),
    list(data = transform(base, study = c("S", NA, "T", NA)), message = "Column `study` has no study for rows 2, 4."),
    list(data = base[, -4], message = "`data` lacks column for model variable `o`."),
    list(data = transform(base, extra = 1), message = "`data` has column `extra`, which is not a model variable"),
    list(data = transform(base, o = factor(o)), message = "Column `o` must be an ordered factor with 3 levels"),
    list(data = transform(base, b = factor(c("a", "b", "c", "a"))), message = "a binary factor needs exactly two levels, not 3"),
    list(data = as.list(base), message = "`data` must be a data frame")
  )
  for (case in cases) {
    expect_error(vq_records(case$data, model), case$message, fixed = TRUE)
  }
  expect_error(vq_records(base, model, study = "site"), "no study column `site`")
})

test_that("records recover the truth with precise correlations", {
  # In 60 replications of this design the default standard errors gave 95%
  # intervals that covered the truth 94.4% of the time; 2 replications had a
  # |z| above 4 (a marginal parameter whose cluster-robust standard error
  # rests on 10 to 16 studies). The seed is a typical replication.
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 20, n = 200 + (1:20 * 41) %% 200,
                         coverage = 0.7, seed = 22, records = TRUE)
  fit <- expect_silent(vq_fit(model, vq_records(records, model)))
  expect_identical(fit$convergence$code, 0L)
  table <- natural_table(fit, "robust")
  z <- (table$estimate - true_natural(model, recovery_truth())[rownames(table)]) / table$se
  expect_true(all(abs(z) < 4), label = paste(rownames(table)[abs(z) >= 4], collapse = ", "))
  correlation <- startsWith(rownames(table), "cor(")
  expect_true(all(table$se[correlation] < 0.05))
  expect_true(all(summary(fit)$correlations$basis == "records"))
})

test_that("records and summaries fit together", {
  model <- recovery_model()
  truth <- recovery_truth()
  records <- vq_simulate(model, truth, n_studies = 10, n = 300, coverage = 0.7, seed = 31, records = TRUE)
  records$study <- paste0("cohort-", records$study)
  summaries <- vq_simulate(model, truth, n_studies = 10, n = 300, coverage = 0.7, seed = 32)
  both <- vq_studies(summaries, model, records = records)
  expect_identical(both, c(vq_studies(summaries, model), vq_records(records, model)))
  expect_length(both$labels, 20)
  expect_output(print(both), "3000 records from 10 studies")
  expect_output(print(both), "summaries of 10 studies")
  fit <- vq_fit(model, both)
  expect_identical(fit$convergence$code, 0L)
  table <- natural_table(fit, "robust")
  z <- (table$estimate - true_natural(model, truth)[rownames(table)]) / table$se
  expect_true(all(abs(z) < 4), label = paste(rownames(table)[abs(z) >= 4], collapse = ", "))
})

test_that("a study contributing records and summaries is one study", {
  model <- fixture_model()
  records <- data.frame(study = c("A", "A", "B"), x = c(1, 2, 3), b = c(0, 1, 1), o = c(1, 2, 3))
  summaries <- data.frame(study = "A", n = 50, variable = "b", statistic = "p", value = 0.4)
  both <- c(vq_records(records, model), vq_studies(summaries, model))
  expect_identical(both$labels, c("A", "B"))
  expect_identical(both$blocks[[2]]$ids, 0L)
  expect_error(c(both, vq_records(records[, -4], vq_model(c(x = "continuous", b = "binary")))),
               "different model")
  expect_error(c(both, list()), "Only prepared study data")
})

test_that("correlations are marked by the information behind them", {
  model <- vq_model(c(x = "continuous", y = "continuous", z = "continuous"))
  truth <- list(mean = c(x = 0, y = 0, z = 0), sd = c(x = 1, y = 1, z = 1),
                cor = matrix(c(1, .5, .3, .5, 1, .4, .3, .4, 1), 3))
  records <- vq_simulate(model, truth, n_studies = 6, n = 200, seed = 41, records = TRUE)
  records$z <- NA
  summaries <- vq_simulate(model, truth, n_studies = 30, n = 200, seed = 42)
  # Records measure x and y, summaries x and z: nothing measures y and z together.
  prepared <- c(vq_records(records, model), vq_studies(summaries[summaries$variable != "y", ], model))
  expect_identical(unname(correlation_basis(prepared)), c("records", "summaries", "not observed"))
  expect_warning(fit <- vq_fit(model, prepared), "No study measures both variables of cor\\(y, z\\)")
  s <- summary(fit)
  expect_true(is.na(s$correlations["cor(y, z)", "estimate"]))
  expect_true(any(grepl("rest on summary-level information only", s$notes)))
  expect_true(any(grepl("not identified", s$notes)))
})

test_that("heterogeneous summaries are flagged, homogeneous ones are not", {
  model <- recovery_model()
  shifted <- vq_simulate(model, recovery_truth(), n_studies = 100, n = 300, coverage = 0.8,
                         seed = 51, heterogeneity = 0.1)
  expect_warning(fit <- vq_fit(model, vq_studies(shifted, model)), "between-study heterogeneity")
  expect_gt(heterogeneity_ratio(fit), 1.3)
  expect_true(any(grepl("biased towards zero", summary(fit)$notes)))

  homogeneous <- vq_simulate(model, recovery_truth(), n_studies = 100, n = 300, coverage = 0.8, seed = 51)
  fit <- expect_silent(vq_fit(model, vq_studies(homogeneous, model)))
  expect_lt(heterogeneity_ratio(fit), 1.3)
  expect_true(any(grepl("All data are study summaries", summary(fit)$notes)))
})

test_that("model-based standard errors of records carry a caution", {
  model <- attr(vq_example_records, "model")
  fit <- vq_fit(model, vq_records(vq_example_records, model))
  expect_false(any(grepl("treat each record", summary(fit)$notes)))
  expect_true(any(grepl("treat each record", summary(fit, "model")$notes)))
  expect_true(is.na(heterogeneity_ratio(fit)))
})
