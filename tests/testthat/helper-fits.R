# The three kinds, one variable each: the fixture model of the data
# preparation tests (summaries, records, combined studies).
fixture_model <- function() {
  vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 3))
}

# A five-variable model with all three kinds and its true parameters.
recovery_model <- function() {
  vq_model(c(x1 = "continuous", x2 = "continuous", b = "binary", o3 = "ordinal", o4 = "ordinal"),
           levels = c(o3 = 3, o4 = 4))
}

recovery_truth <- function() {
  R <- matrix(c(
    1, .30, .20, .40, .10,
    .30, 1, .25, .10, .35,
    .20, .25, 1, .30, .20,
    .40, .10, .30, 1, .45,
    .10, .35, .20, .45, 1
  ), 5)
  list(mean = c(x1 = 1, x2 = -2), sd = c(x1 = 2, x2 = 0.5),
       thresholds = list(b = 0.3, o3 = c(-0.6, 0.5), o4 = c(-1, 0, 0.9)), cor = R)
}

true_natural <- function(model, truth) {
  natural_vector(model, vq_theta(model, truth$mean, truth$sd, truth$thresholds, truth$cor))
}

# Summaries of `n_studies` simulated studies, prepared for fitting.
simulated_studies <- function(n_studies = 100, seed = 1, coverage = 0.8, n = NULL, ...) {
  model <- recovery_model()
  if (is.null(n)) n <- 200 + (seq_len(n_studies) * 37) %% 300
  summaries <- vq_simulate(model, recovery_truth(), n_studies = n_studies, n = n,
                           coverage = coverage, seed = seed, ...)
  vq_summaries(summaries, model)
}

# Three continuous variables: 6 studies of records measure x and y, 30 of
# summaries x and z, so nothing measures y and z together.
unobserved_pair_studies <- function() {
  model <- vq_model(c(x = "continuous", y = "continuous", z = "continuous"))
  truth <- list(mean = c(x = 0, y = 0, z = 0), sd = c(x = 1, y = 1, z = 1),
                cor = matrix(c(1, .5, .3, .5, 1, .4, .3, .4, 1), 3))
  records <- vq_simulate(model, truth, n_studies = 6, n = 200, seed = 41, records = TRUE)
  records$z <- NA
  summaries <- vq_simulate(model, truth, n_studies = 30, n = 200, seed = 42)
  c(vq_records(records, model), vq_summaries(summaries[summaries$variable != "y", ], model))
}

# The bundled records with bmi kept in two cohorts that measure every
# variable, fewer than the standard-error rule asks: bmi's parameters and
# correlations fall back to record-level standard errors, the rest stay
# cluster-robust.
complete_cohorts <- c("cohort12", "cohort14")

mixed_kinds_fit <- function() {
  testthat::expect_lt(length(complete_cohorts), few_studies)
  model <- attr(vq_example_records, "model")
  R <- vq_example_records
  R$bmi[!R$study %in% complete_cohorts] <- NA
  vq_fit(vq_records(R, model))
}

# The design of the bundled summaries (data-raw/vq_example.R: 40 studies of
# 150-600, each variable measured with probability 0.8) drawn with `seed`.
example_design_studies <- function(seed) {
  model <- attr(vq_example, "model")
  set.seed(seed)
  sizes <- sample(150:600, 40, replace = TRUE)
  vq_summaries(vq_simulate(model, attr(vq_example, "truth"), n_studies = 40, n = sizes, coverage = 0.8), model)
}

# 4,000 records in 10 studies of the five-variable model, with all but 3
# records of the binary set to 0.
rare_binary_studies <- function(seed) {
  data <- vq_simulate(recovery_model(), recovery_truth(), n_studies = 10, n = 400, seed = seed,
                      records = TRUE, coverage = 1)
  data$b[which(data$b == 1)[-(1:3)]] <- 0L
  vq_records(data, recovery_model())
}

# A fitting problem of cells built by hand (no engine), study labels by
# number.
cells_problem <- function(model, cells) {
  K <- max(vapply(cells, `[[`, integer(1), "study"))
  studies <- new_studies(model, as.character(seq_len(K)), cells)
  list(model = model, cells = cells, internal = studies, studies = studies, study_count = K,
       blocks = problem_blocks(model, cells, K))
}

# Parameters away from any optimum, with correlations, for the derivative
# checks.
test_point <- function(problem) {
  theta <- default_start(problem$internal, vq_control())
  factor <- !marginal_parameters(problem$model)
  theta[factor] <- seq(-0.3, 0.3, length.out = sum(factor))
  theta
}

# Records of six cohorts beside summaries of ten studies.
mixed_studies <- function() {
  model <- attr(vq_example, "model")
  records <- vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:6), ]
  summaries <- vq_example[vq_example$study %in% sprintf("study%02d", 1:10), ]
  c(vq_records(records, model), vq_summaries(summaries, model))
}

# Records of four studies that share one pattern beside summaries of six:
# blocks of several cells.
shared_pattern_studies <- function() {
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 4, n = 100, coverage = 1, seed = 12, records = TRUE)
  records$study <- paste0("r", records$study)
  c(vq_records(records, model), simulated_studies(6, seed = 12, coverage = 1))
}

# Fits that many tests read, made once per test run (objects are copied on
# change, so a test cannot alter another's).
fixture_fits <- new.env(parent = emptyenv())

memoised_fit <- function(name, make) {
  if (is.null(fixture_fits[[name]])) assign(name, make(), envir = fixture_fits)
  fixture_fits[[name]]
}

# The bundled records, fitted.
bundled_records_fit <- function() {
  memoised_fit("bundled_records", function() vq_fit(vq_records(vq_example_records, attr(vq_example_records, "model"))))
}

# The bundled summaries' design drawn with seed 3: its minimum lies on the
# boundary.
boundary_summaries_fit <- function() {
  memoised_fit("boundary_summaries", function() suppressWarnings(vq_fit(example_design_studies(3))))
}

# A bootstrap of `fit` made by hand: replicates drawn around the estimate
# (correlations kept inside (-1, 1)), for tests of how a bootstrap is shown
# rather than of its refits.
hand_bootstrap <- function(fit, replicates = 10, seed = 2) {
  model <- fit$model
  estimate <- natural_vector(model, coef(fit))
  set.seed(seed)
  draws <- t(replicate(replicates, estimate + stats::rnorm(length(estimate), sd = 0.05)))
  correlation <- model$natural$kind == "cor"
  draws[, correlation] <- pmin(pmax(draws[, correlation], -0.99), 0.99)
  colnames(draws) <- model$natural$name
  structure(list(estimate = estimate, fingerprint = studies_fingerprint(without_rows(fit$studies)),
                 replicates = draws, status = rep("converged", replicates), type = "studies",
                 level = 0.95, not_identified = character(), seconds = 0),
            class = "vq_bootstrap")
}

# Summaries of 15 studies of the five-variable model, every variable
# reported: the minimum lies on the boundary.
small_boundary_fit <- function() {
  memoised_fit("small_boundary", function() {
    suppressWarnings(vq_fit(simulated_studies(n_studies = 15, seed = 4, coverage = 1, n = 300)))
  })
}
