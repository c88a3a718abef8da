# Standard errors: record-level, cluster-robust (bias-reduced, t reference)
# and the default that picks between them by how many studies carry a
# parameter; the covariance of that rule, and confint().

test_that("one study of records gives record-level standard errors, never cluster-robust ones", {
  model <- recovery_model()
  data <- vq_simulate(model, recovery_truth(), n_studies = 1, n = 800, seed = 3, records = TRUE)
  fit <- expect_silent(vq_fit(vq_records(data, model)))
  expect_true(all(is.na(vcov(fit, "studies"))))
  expect_identical(vcov(fit), vcov(fit, "records"))

  s <- summary(fit)
  table <- rbind(s$parameters[c("se", "se_type")], s$correlations[c("se", "se_type")])
  expect_true(all(table$se_type == "records"))
  # Sensible sizes: about what 800 independent records give, not the
  # near-zero of a sandwich over one cluster.
  expect_true(all(table$se > 0.01 & table$se < 0.2))
  expect_true(any(grepl("The data come from 1 study, fewer than [0-9]+: standard errors are record-level", s$notes)))
  expect_output(print(s), "Standard errors: record-level")
  expect_true(any(grepl("cluster-robust standard errors do not exist", summary(fit, "studies")$notes)))
})

test_that("a pair carried by the records of two studies gets its record-level standard error", {
  model <- vq_model(c(x = "continuous", y = "continuous", b = "binary"))
  truth <- list(mean = c(x = 0, y = 0), sd = c(x = 1, y = 1), thresholds = list(b = 0),
                cor = matrix(c(1, .4, .3, .4, 1, .2, .3, .2, 1), 3))
  data <- vq_simulate(model, truth, n_studies = 20, n = 200, seed = 8, records = TRUE)
  # Eleven studies measure y, eleven b; only the first two measure both.
  data$y[data$study %in% sprintf("study%02d", 3:11)] <- NA
  data$b[data$study %in% sprintf("study%02d", 12:20)] <- NA
  fit <- vq_fit(vq_records(data, model))
  s <- summary(fit)
  expect_identical(s$correlations[, "se_type"], c("studies", "studies", "records"))
  records_se <- natural_table(fit, "records")["cor(y, b)", "se"]
  expect_identical(s$correlations["cor(y, b)", "se"], records_se)
  expect_true(any(grepl(sprintf("Resting on fewer than %d studies: cor(y, b) (2). Its standard error is record-level",
                                few_studies), s$notes, fixed = TRUE)))
  expect_output(print(s), "se_type")
})

test_that("the three covariances are the sandwiches of their own units", {
  model <- attr(vq_example_records, "model")
  studies <- vq_records(vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:12), ],
                        model)
  fit <- vq_fit(studies)
  problem <- fitting_problem(studies, fit$control)
  theta <- to_fitting_units(coef(fit), model, problem$scaling)
  geometry <- with_information(problem, point_geometry(problem, theta))
  information <- expected_information(problem, geometry$parts)
  scores <- t(rowsum(t(cell_scores(problem, geometry)), cell_studies(studies)))
  units <- unit_scores(problem, geometry)
  K <- 12
  N <- ncol(units)
  expect_identical(N, sum(vq_example_records$study %in% sprintf("cohort%02d", 1:12)))
  bread <- solve(information)
  expected <- list(model = bread, studies = bread %*% tcrossprod(scores) %*% bread * K / (K - 1),
                   records = bread %*% tcrossprod(units) %*% bread * N / (N - 1))
  # The plain cluster-robust sandwich, before its small-sample correction.
  plain <- covariances(problem, theta, "expected", fit$control, FALSE, correction = "none")
  found <- list(model = fit$vcov_phi$model, studies = plain$vcov_phi$studies, records = fit$vcov_phi$records)
  for (type in names(expected)) {
    V <- covariance_to_user_units(expected[[type]], model, problem$scaling, "phi")
    expect_equal(unname(found[[type]]), unname(V), tolerance = 1e-8, label = type)
  }
  # In theta: through d theta / d phi.
  J <- theta_jacobian(model, phi_of_theta(model, coef(fit)))
  expect_equal(unname(vcov(fit, "records")), unname(J %*% fit$vcov_phi$records %*% t(J)), tolerance = 1e-10)
  expect_error(vcov(fit, "sandwich"), "should be one of")
})

# One continuous variable: the estimate is the pooled mean and variance, a
# study's leverage on both is its share n_k / N of the records (mean and
# log sd are orthogonal), so the corrected sandwich has a closed form.
test_that("the bias-reduced cluster sandwich equals its closed form for one variable", {
  model <- vq_model(c(x = "continuous"))
  truth <- list(mean = c(x = 3), sd = c(x = 2), cor = diag(1))
  cases <- list(
    list(label = "unequal studies, study shifts", n = c(40, 60, 90, 150, 300), heterogeneity = 0.3),
    list(label = "equal studies", n = rep(80, 6), heterogeneity = 0)
  )
  for (case in cases) {
    data <- vq_simulate(model, truth, n_studies = length(case$n), n = case$n, seed = 4, records = TRUE,
                        heterogeneity = case$heterogeneity)
    studies <- vq_records(data, model)
    fit <- vq_fit(studies)
    x <- data$x
    N <- length(x)
    K <- length(case$n)
    mu <- mean(x)
    variance <- mean((x - mu)^2)
    n <- as.vector(table(data$study))
    leverage <- n / N
    # Each study's pull on the estimate: I^-1 times its score.
    pull <- cbind(n * (tapply(x, data$study, mean) - mu) / N,
                  n / (2 * N) * (tapply((x - mu)^2, data$study, mean) / variance - 1))
    corrected <- crossprod(pull / sqrt(1 - leverage))
    over_corrected <- crossprod(pull / (1 - leverage))
    expect_equal(unname(vcov(fit, "studies")), unname(corrected), tolerance = 1e-6, label = case$label)
    problem <- fitting_problem(studies, fit$control)
    theta <- to_fitting_units(coef(fit), model, problem$scaling)
    variants <- lapply(c(MD = "MD", none = "none"), function(correction) {
      covariances(problem, theta, "expected", fit$control, FALSE, NULL, correction = correction)$vcov_phi$studies
    })
    expect_equal(unname(variants$MD), unname(over_corrected), tolerance = 1e-6, label = case$label)
    expect_equal(unname(variants$none), unname(crossprod(pull) * K / (K - 1)), tolerance = 1e-6,
                 label = case$label)
    # Equal studies: leverage 1 / K for everyone, so the correction is the
    # usual K / (K - 1) and changes nothing; unequal ones enlarge the
    # variance by the leverage-weighted amount.
    ratio <- diag(vcov(fit, "studies")) / diag(variants$none)
    expected_ratio <- colSums(pull^2 / (1 - leverage)) / (colSums(pull^2) * K / (K - 1))
    expect_equal(unname(ratio), unname(expected_ratio), tolerance = 1e-6, label = case$label)
    if (case$label == "equal studies") expect_equal(unname(ratio), c(1, 1), tolerance = 1e-8)
    # Cluster-robust rows refer to t with (studies carrying it) - 1 df.
    table <- natural_table(fit, "studies")
    expect_identical(table$df, rep(K - 1, 2))
    expect_equal(table$p, 2 * pt(-abs(table$estimate / table$se), K - 1))
  }
})

test_that("the default covariance gives the standard errors the summary shows", {
  fits <- list(mixed = mixed_kinds_fit(),
               summaries = vq_fit(simulated_studies(n_studies = 60, seed = 3)))
  for (name in names(fits)) {
    fit <- fits[[name]]
    s <- summary(fit)
    shown <- rbind(s$parameters[c("se", "se_type")], s$correlations[c("se", "se_type")])
    natural <- vcov(fit, scale = "natural")
    expect_identical(rownames(natural), rownames(shown))
    expect_identical(sqrt(diag(natural)), stats::setNames(shown$se, rownames(shown)), label = name)
    # On coef()'s scale, by the delta method.
    G <- central_jacobian(function(theta) natural_vector(fit$model, theta), coef(fit), 1e-6)
    expect_equal(unname(sqrt(diag(G %*% vcov(fit) %*% t(G)))), shown$se, tolerance = 1e-6, label = name)
    expect_false(anyNA(shown$se), label = name)
    # Every kind's own block, exactly; positive semi-definite.
    for (kind in unique(shown$se_type)) {
      rows <- shown$se_type == kind
      expect_identical(natural[rows, rows], vcov(fit, kind, scale = "natural")[rows, rows],
                       label = paste(name, kind))
    }
    expect_gt(min(eigen(vcov(fit), only.values = TRUE)$values), -1e-12)
  }
  mixed <- summary(fits$mixed)
  expect_true(all(mixed$parameters[c("bmi: mean", "bmi: sd"), "se_type"] == "records"))
  expect_true(all(mixed$parameters[c("age: mean", "age: sd"), "se_type"] == "studies"))
  expect_true(all(is.infinite(mixed$parameters[c("bmi: mean", "bmi: sd"), "df"])))
  # One kind throughout: the default is that kind's covariance.
  expect_identical(unique(summary(fits$summaries)$parameters$se_type), "studies")
  expect_equal(vcov(fits$summaries), vcov(fits$summaries, "studies"), tolerance = 1e-12)
})

test_that("confint() gives the summary's intervals, by name or position", {
  fit <- mixed_kinds_fit()
  for (case in list(list(type = "robust", level = 0.95), list(type = "records", level = 0.9),
                    list(type = "studies", level = 0.99), list(type = "model", level = 0.5))) {
    s <- summary(fit, type = case$type, level = case$level)
    shown <- rbind(s$parameters, s$correlations[names(s$parameters)])
    limits <- confint(fit, type = case$type, level = case$level)
    expect_identical(rownames(limits), rownames(shown))
    expect_identical(unname(limits), unname(as.matrix(shown[c("lower", "upper")])), label = case$type)
  }
  expect_identical(colnames(confint(fit, level = 0.9)), c("5 %", "95 %"))
  limits <- confint(fit)
  table <- natural_table(fit)
  # Wald with the t quantile of each row; Fisher-z for correlations.
  row <- "age: mean"
  expect_equal(limits[row, 2] - table[row, "estimate"], qt(0.975, table[row, "df"]) * table[row, "se"])
  row <- "cor(age, smoker)"
  expect_equal(atanh(limits[row, 2]) - atanh(table[row, "estimate"]),
               qt(0.975, table[row, "df"]) * table[row, "se"] / (1 - table[row, "estimate"]^2))
  expect_identical(confint(fit, c("cor(age, bmi)", "bmi: sd")), limits[c("cor(age, bmi)", "bmi: sd"), ])
  # As users type them: either order, any spacing.
  expect_identical(confint(fit, c("cor(bmi,age)", "bmi :sd")), limits[c("cor(age, bmi)", "bmi: sd"), ])
  expect_identical(confint(fit, 3:4), limits[3:4, ])
  expect_error(confint(fit, c("age: mean", "age: variance")), "age: variance",
               class = "velquist_error_argument")
  expect_error(confint(fit, 99), "outside 1 to 26", class = "velquist_error_argument")
  expect_error(confint(fit, TRUE), class = "velquist_error_argument")
})

test_that("the leverage series equals the eigen decomposition, including a direction one study alone informs", {
  set.seed(8)
  P <- 6
  A <- crossprod(matrix(rnorm(P * P), P))
  B <- crossprod(matrix(rnorm(P * P), P))
  # Study k's share: a third of A, plus the whole of one direction that no
  # other study informs (leverage 1 there, and its score is zero).
  alone <- c(1, rep(0, P - 1))
  share_k <- A / 3 + 5 * tcrossprod(alone)
  total <- share_k + B
  total[1, ] <- share_k[1, ]
  total[, 1] <- share_k[, 1]
  root <- chol(total)
  u <- c(0, rnorm(P - 1))
  for (power in c(-1 / 2, -1)) {
    series <- leverage_scaled(u, share_k, chol2inv(root), root, power, terms = 1000)
    exact <- leverage_scaled(u, share_k, chol2inv(root), root, power, terms = 0)
    expect_equal(series, exact, tolerance = 1e-9)
  }
})

test_that("at the boundary, the parameters it leaves alone keep their standard errors", {
  # smoker is a cut of age in the bundled records: their latent
  # correlation is 1 and the fit ends on the floor. Only what leans on that
  # direction loses its standard error; cor(age, bmi) keeps the one it has
  # without smoker in the model at all.
  model <- attr(vq_example_records, "model")
  R <- vq_example_records
  R$smoker <- ifelse(is.na(R$smoker) | is.na(R$age), R$smoker, as.integer(R$age > 45))
  fit <- suppressWarnings(vq_fit(vq_records(R, model)))
  expect_true(fit$boundary$at_boundary)
  expect_identical(fit$se_scope, "boundary")
  expect_identical(fit$boundary$not_estimable, "cor(age, smoker)")
  table <- summary(fit)
  shown <- rbind(table$parameters, table$correlations[names(table$parameters)])
  expect_true(is.na(shown["cor(age, smoker)", "se"]))
  expect_false(anyNA(shown[rownames(shown) != "cor(age, smoker)", "se"]))
  others <- setdiff(model$variables, "smoker")
  without <- vq_model(model$types[others], levels = model$levels[others][model$types[others] == "ordinal"])
  reference <- summary(vq_fit(vq_records(R[c("study", others)], without)))
  expect_equal(table$correlations["cor(age, bmi)", "se"], reference$correlations["cor(age, bmi)", "se"],
               tolerance = 0.05)
  findings <- fit_findings(fit)
  expect_match(findings$text[findings$id == "boundary"], "cor(age, smoker) is not estimable", fixed = TRUE)
})
