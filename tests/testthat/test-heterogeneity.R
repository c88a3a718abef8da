# Records of one continuous variable (mean 10, SD 2) in studies of the
# given sizes whose means are shifted by normal draws of SD `shift`.
shifted_means <- function(sizes, shift, seed) {
  set.seed(seed)
  data.frame(study = rep(sprintf("s%d", seq_along(sizes)), sizes),
             x = rnorm(sum(sizes), 10 + rep(rnorm(length(sizes), sd = shift), sizes), 2))
}

test_that("for one continuous variable the test of the mean is the one-way analysis of variance", {
  # Records of studies of different sizes whose means differ: Q is the
  # between-study sum of squares over the pooled within-study variance,
  # (K - 1) times the F statistic, and each study's own estimate of the
  # mean is its sample mean with standard error sqrt(within / n_k).
  model <- vq_model(c(x = "continuous"))
  sizes <- c(40, 60, 80, 100, 120, 150)
  records <- shifted_means(sizes, shift = 0.2, seed = 3)
  fit <- vq_fit(vq_records(records, model))
  table <- vq_heterogeneity(fit)
  anova <- stats::anova(stats::lm(x ~ study, data = records))
  mean_row <- table[table$parameter == "x: mean", ]
  expect_equal(mean_row$statistic, 5 * anova[["F value"]][1], tolerance = 1e-6)
  expect_identical(mean_row$df, 5L)
  expect_identical(mean_row$studies, 6L)
  expect_equal(mean_row$p_value, pchisq(mean_row$statistic, 5, lower.tail = FALSE))
  expect_equal(mean_row$i2, max(0, (mean_row$statistic - 5) / mean_row$statistic))
  within <- anova[["Mean Sq"]][2]
  expect_equal(unname(fit$heterogeneity$estimate[, "x: mean"]),
               unname(c(tapply(records$x, records$study, mean))), tolerance = 1e-6)
  expect_equal(unname(fit$heterogeneity$se[, "x: mean"]), sqrt(within / sizes), tolerance = 1e-6)
})

test_that("tau is DerSimonian and Laird's for one continuous variable", {
  # Study means that differ by SD 0.8: the moment estimator from Q, the
  # study means and their variances within / n.
  model <- vq_model(c(x = "continuous"))
  sizes <- c(40, 60, 80, 100, 120, 150)
  records <- shifted_means(sizes, shift = 0.8, seed = 4)
  row <- vq_heterogeneity(vq_fit(vq_records(records, model)))
  row <- row[row$parameter == "x: mean", ]
  within <- stats::anova(stats::lm(x ~ study, data = records))[["Mean Sq"]][2]
  w <- sizes / within
  dl <- (row$statistic - 5) / (sum(w) - sum(w^2) / sum(w))
  expect_gt(dl, 0)
  expect_equal(row$tau, sqrt(dl), tolerance = 1e-6)
})

test_that("the centred covariance of the scores is inverted alike with and without forming it", {
  # 40 studies, 3 kept coordinates: the low-rank form is the one a fit
  # takes; both must give the same quadratic form, products and diagonal.
  set.seed(11)
  m <- 40
  q <- 3
  d <- rexp(m) + 0.5
  A <- matrix(rnorm(q * m, sd = 0.1), q)
  Vc <- matrix(rnorm(q * m, sd = 0.1), q)
  L <- matrix(rnorm(q * q), q)
  V <- crossprod(L) + diag(q)
  dense <- centred_dense(d, Vc, A, V %*% A)
  low_rank <- centred_low_rank(d, Vc, A, V)
  u <- rnorm(m)
  X <- matrix(rnorm(m * 2), m)
  expect_equal(low_rank$quadratic(u), dense$quadratic(u), tolerance = 1e-10)
  expect_equal(low_rank$solve(X), dense$solve(X), tolerance = 1e-10)
  expect_equal(low_rank$centred_diagonal(), dense$centred_diagonal(), tolerance = 1e-10)
  # And the tests built on them, taken both ways.
  g <- rexp(m) + 0.5
  Ic <- matrix(rnorm(q * m), q)
  both <- lapply(c(FALSE, TRUE), function(low) departure_test(u, d, g, Ic, A, Vc, V %*% A, V, low_rank = low))
  expect_equal(both[[1]], both[[2]], tolerance = 1e-10)
})

test_that("in fits of records and summaries, a correlation is tested over the studies whose records identify it", {
  model <- attr(vq_example, "model")
  both <- c(vq_summaries(vq_example, model), vq_records(vq_example_records, model))
  fit <- vq_fit(both)
  table <- vq_heterogeneity(fit)
  correlation <- model$natural$kind == "cor"
  # The same studies as the standard error counts, records only.
  expect_identical(table$studies, natural_study_counts(both))
  expect_identical(table$df[correlation], table$studies[correlation] - 1L)
  summaries <- both$labels %in% unique(vq_example$study)
  expect_true(all(is.na(fit$heterogeneity$estimate[summaries, correlation])))
  expect_equal(colSums(!is.na(fit$heterogeneity$estimate[, correlation])), table$studies[correlation],
               ignore_attr = TRUE)
  # Summaries still carry the margins.
  expect_gt(sum(!is.na(fit$heterogeneity$estimate[summaries, "age: mean"])), 20)
})

test_that("the tests hold their size on shared models and find shifted means", {
  model <- attr(vq_example_records, "model")
  fit <- bundled_records_fit()
  table <- vq_heterogeneity(fit)
  expect_identical(table$parameter, model$natural$name)
  expect_false(anyNA(table$statistic))
  # The model's information in place of the records' score variance would
  # inflate the tests of the thresholds and cut points (Q / df about 2 on
  # average here).
  discrete <- model$natural$kind %in% c("threshold", "cut")
  expect_gt(mean(table$statistic[discrete] / table$df[discrete]), 0.6)
  expect_lt(mean(table$statistic[discrete] / table$df[discrete]), 1.4)
  expect_lt(mean(table$statistic / table$df), 1.2)
  expect_length(heterogeneous_parameters(fit), 0)
  expect_false("disagreement" %in% fit_findings(fit)$id)

  shifted <- vq_simulate(model, attr(vq_example_records, "truth"), n_studies = 10, n = 300, seed = 3,
                         records = TRUE, heterogeneity = 0.3)
  heterogeneous <- vq_fit(vq_records(shifted, model))
  table <- vq_heterogeneity(heterogeneous)
  location <- model$natural$kind %in% c("mean", "threshold", "cut")
  expect_true(all(table$p_value[location] < 1e-4))
  expect_true(all(table$i2[location] > 0.5))
  expect_true(all(c("age: mean", "bmi: mean") %in% heterogeneous_parameters(heterogeneous)))
})

test_that("shared aggregates test as their records do", {
  # Shares have no records: their scores' variance comes from records drawn
  # from the fitted model (the model's information would make the test of
  # the rare diabetes four times too large).
  model <- attr(vq_example, "model")
  records <- vq_simulate(model, attr(vq_example, "truth"), n_studies = 20, n = 300, coverage = 0.8,
                         seed = 1, records = TRUE)
  shares <- do.call(c, lapply(unique(records$study), function(s) {
    vq_share(records[records$study == s, ], model, min_records = 1)
  }))
  from_records <- vq_heterogeneity(vq_fit(vq_records(records, model)))
  from_shares <- vq_heterogeneity(vq_fit(shares))
  ratio <- from_shares$statistic / from_records$statistic
  expect_true(all(ratio > 0.8 & ratio < 1.25))
  expect_identical(from_shares$df, from_records$df)
})

test_that("correlations without a calibrated test are left untested", {
  # Summaries at the boundary: no correlation is estimable; the margins are
  # tested over the studies that report them.
  model <- attr(vq_example, "model")
  summaries <- example_design_studies(3)
  fit <- suppressWarnings(vq_fit(summaries))
  expect_true(fit$boundary$at_boundary)
  table <- vq_heterogeneity(fit)
  correlation <- model$natural$kind == "cor"
  expect_true(all(is.na(table$statistic[correlation])))
  expect_false(anyNA(table$statistic[!correlation]))
  expect_identical(table$studies[!correlation],
                   unname(as.integer(colSums(reported_variables(summaries))[model$natural$variable[!correlation]])))
  expect_true(all(is.na(fit$heterogeneity$estimate[, correlation])))

  # A pair nobody measures, and pairs that rest on summaries alone.
  fit <- suppressWarnings(vq_fit(unobserved_pair_studies()))
  table <- vq_heterogeneity(fit)
  rownames(table) <- table$parameter
  expect_true(all(is.na(table[c("cor(y, z)", "cor(x, z)"), "statistic"])))
  expect_false(is.na(table["cor(x, y)", "statistic"]))
  expect_identical(table["cor(x, y)", "studies"], 6L)
})

test_that("heterogeneity refuses what it cannot use", {
  fit <- bundled_records_fit()
  fit$heterogeneity <- NULL
  expect_snapshot(error = TRUE, {
    vq_heterogeneity(list())
    vq_heterogeneity(fit)
  })
})

test_that("tests left to vq_heterogeneity() are those a fit would have made", {
  # A fit of many parameters keeps its records' score variances and the
  # inverse information instead of the tests; vq_heterogeneity() makes
  # them from those and the fit's sums.
  model <- attr(vq_example_records, "model")
  problem <- fitting_problem(vq_records(vq_example_records, model), vq_control())
  fit <- vq_fit(problem$studies)
  theta <- to_fitting_units(coef(fit), model, fit$scaling)
  pieces <- study_pieces(problem, point_geometry(problem, theta))
  sums <- record_score_sums(problem, pieces$geometry)
  errors <- standard_errors(problem, theta, "expected", fit$control, FALSE, pieces, sums)
  variances <- score_variances(problem, pieces$geometry, theta, sums)
  untestable <- untestable_parameters(model, problem$studies, coef(fit), errors$bread)
  now <- heterogeneity_tests(problem, theta, pieces, variances, errors$bread, untestable)
  later <- heterogeneity_tests(problem, theta, pieces, variances, errors$bread, untestable, budget = 0)
  expect_null(now$pending)
  expect_true(all(is.na(later$table$statistic)))
  expect_identical(later$estimate, now$estimate)
  deferred <- fit
  deferred$heterogeneity <- later
  expect_equal(vq_heterogeneity(deferred), now$table, tolerance = 1e-10)
  expect_equal(now$table, vq_heterogeneity(fit), tolerance = 1e-10)
  expect_true("tests_pending" %in% fit_findings(deferred)$id)
  expect_length(heterogeneous_parameters(deferred), 0)
})
