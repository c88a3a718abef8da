test_that("simulated summaries have the long format and honour coverage", {
  model <- recovery_model()
  s <- vq_simulate(model, recovery_truth(), n_studies = 30, n = 50, coverage = 0.3, seed = 2)
  expect_named(s, c("study", "n", "variable", "statistic", "value"))
  per_study <- tapply(s$variable, s$study, function(v) length(unique(v)))
  expect_true(all(per_study >= 2))
  expect_lt(mean(per_study), 5)
  studies <- vq_summaries(s, model)
  expect_length(studies$labels, 30)
  ordinal <- s[s$variable == "o4", ]
  expect_equal(as.vector(tapply(ordinal$value, ordinal$study, sum)), rep(1, length(unique(ordinal$study))))
})

test_that("simulation is reproducible and leaves the random stream alone", {
  model <- recovery_model()
  set.seed(99)
  before <- .Random.seed
  a <- vq_simulate(model, recovery_truth(), n_studies = 3, n = 20, seed = 5)
  expect_identical(.Random.seed, before)
  b <- vq_simulate(model, with(recovery_truth(), vq_theta(model, mean, sd, thresholds, cor)), n_studies = 3, n = 20, seed = 5)
  expect_equal(a, b)
})

test_that("simulated proportions follow the model", {
  model <- vq_model(c(b = "binary", o = "ordinal"), levels = c(o = 3))
  truth <- list(thresholds = list(b = 1, o = c(-0.5, 0.5)), cor = diag(2))
  s <- vq_simulate(model, truth, n_studies = 1, n = 40000, seed = 1)
  value <- function(statistic) s$value[s$statistic == statistic]
  expect_equal(value("p"), 1 - pnorm(1), tolerance = 0.05)
  expect_equal(value("p2"), pnorm(0.5) - pnorm(-0.5), tolerance = 0.03)
})

test_that("simulation arguments are checked", {
  model <- recovery_model()
  expect_error(vq_simulate(model, recovery_truth(), n_studies = 0, n = 10), "`n_studies`")
  expect_error(vq_simulate(model, recovery_truth(), n_studies = 2, n = c(10, 10, 10)), "`n` must be")
  expect_error(vq_simulate(model, recovery_truth(), n_studies = 2, n = 10, coverage = 0), "`coverage`")
  expect_error(vq_simulate(model, "truth", n_studies = 2, n = 10), "`truth` must be")
})

test_that("simulation settings out of range are refused by name", {
  model <- recovery_model()
  truth <- recovery_truth()
  expect_snapshot(error = TRUE, {
    vq_simulate(model, truth, n_studies = 2, n = 10, coverage = NA)
    vq_simulate(model, truth, n_studies = 2, n = 10, heterogeneity = Inf)
    vq_simulate(model, truth, n_studies = 2, n = 10, records = NA)
    vq_simulate(model, truth, n_studies = 2, n = 1e9)
    vq_simulate(model, truth, n_studies = 2, n = 10, seed = "a")
    vq_simulate(model, utils::modifyList(truth, list(mean = c(x1 = Inf, x2 = 0))), n_studies = 2, n = 10)
  })
})
