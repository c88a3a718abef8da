# The first stage of the bundled records, fitted once for the file.
example_first_stage <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) fit <<- bundled_records_fit()
    fit
  }
})

# The reference's names of a model's free parameters (lavaan2RAM's
# notation), in the order of coef().
reference_names <- function(s) {
  table <- s$structure$table
  rows <- table[table$kind == "free", ]
  rows <- rows[!duplicated(rows$parameter), ]
  rows <- rows[order(rows$parameter), ]
  ifelse(rows$op == "=~", paste0(rows$rhs, "ON", rows$lhs),
         ifelse(rows$op == "~", paste0(rows$lhs, "ON", rows$rhs), paste0(rows$lhs, "WITH", rows$rhs)))
}

test_that("vq_sem() gives metaSEM's wls() estimates, standard errors and fit on the same correlations", {
  skip_if_not_installed("lavaan")
  skip_if_not_installed("metaSEM")
  fit <- example_first_stage()
  cases <- list(
    list(model = "F =~ bmi + diabetes + activity + health", type = "robust"),
    # In the reference's correlation analysis exogenous variances must be
    # fixed at 1 and their covariance written out; vq_sem() does both itself.
    list(model = "bmi ~ age + activity
                  diabetes ~ bmi + age
                  age ~~ 1*age
                  activity ~~ 1*activity
                  age ~~ activity", type = "records")
  )
  for (case in cases) {
    s <- vq_sem(fit, case$model, type = case$type)
    vars <- s$structure$observed
    pairs <- pair_names(variable_pairs(vars))
    aCov <- vcov(fit, type = case$type, scale = "natural")[pairs, pairs]
    Cov <- vq_natural(fit$model, coef(fit))$cor[vars, vars]
    reference <- suppressMessages(metaSEM::wls(Cov, aCov, n = nobs(s),
                                                RAM = metaSEM::lavaan2RAM(case$model, obs.variables = vars),
                                                cor.analysis = TRUE))
    summary <- summary(reference)
    table <- summary$coefficients[reference_names(s), ]
    # A factor's orientation is arbitrary: vq_sem() turns it to a positive
    # first loading, the reference wherever its optimiser ends.
    turn <- ifelse(grepl("ONF$", rownames(table)), sign(table$Estimate[1]) * sign(coef(s)[[1]]), 1)
    expect_lt(max(abs(coef(s) - turn * table$Estimate)), 1e-4)
    expect_lt(max(abs(sqrt(diag(vcov(s))) / table$`Std.Error` - 1)), 0.01)
    stat <- summary$stat[, 1]
    expect_equal(s$fit_measures[["chisq"]], stat[["Chi-square of target model"]], tolerance = 1e-4)
    expect_equal(s$fit_measures[["df"]], stat[["DF of target model"]])
    expect_equal(unname(s$fit_measures[c("rmsea", "cfi", "tli", "srmr")]),
                 unname(stat[c("RMSEA", "CFI", "TLI", "SRMR")]), tolerance = 1e-4)
  }
})

# Six variables x1..x6; the correlations a model implies at `theta`, and a
# covariance for them with correlated entries.
exact_target <- function(structure, theta) {
  pairs <- variable_pairs(structure$observed)
  rho <- sem_implied(structure, theta, pairs)$rho
  k <- length(rho)
  V <- (diag(k) + 0.3 * outer(seq_len(k), seq_len(k), function(i, j) 0.5^abs(i - j))) / 400
  list(r = stats::setNames(rho, pair_names(pairs)), V = V, type = "model", weights = V, weight_source = "model",
       diagonal = FALSE, sandwich = FALSE,
       pairs = pairs, all_pairs = pairs, kept = rep(TRUE, k), dropped = character())
}

test_that("the fit function's derivatives are right and exact correlations give back the model", {
  skip_if_not_installed("lavaan")
  variables <- paste0("x", 1:6)
  models <- list(
    # A latent regression (a dependent factor) and a residual covariance.
    list(syntax = "F =~ x1 + x2 + x3
                   G =~ x4 + x5 + x6
                   G ~ F
                   x1 ~~ x4", theta = c(0.7, 0.6, 0.5, 0.8, 0.4, 0.6, 0.5, 0.1)),
    # A chain with a shared label, a fixed path and an exogenous covariance.
    list(syntax = "x3 ~ b*x1 + x2
                   x4 ~ b*x3 + 0.2*x1
                   x5 ~ x4", theta = c(0.3, -0.2, 0.4, 0.25))
  )
  for (m in models) {
    structure <- sem_structure(sem_table(m$syntax), variables)
    theta <- m$theta
    target <- exact_target(structure, theta)
    implied <- sem_implied(structure, theta, target$pairs, jacobian = TRUE)
    numeric <- sapply(seq_along(theta), function(k) {
      h <- 1e-6
      up <- down <- theta
      up[k] <- up[k] + h
      down[k] <- down[k] - h
      (sem_implied(structure, up, target$pairs)$rho - sem_implied(structure, down, target$pairs)$rho) / (2 * h)
    })
    expect_equal(implied$jacobian, numeric, tolerance = 1e-7)
    # Every variance is 1 at any parameter value.
    expect_equal(diag(implied$matrices$sigma), rep(1, length(structure$nodes)))
    estimate <- sem_estimate(structure, target)
    expect_equal(estimate$convergence$code, 0L)
    expect_equal(unname(estimate$theta), theta, tolerance = 1e-8)
    expect_lt(estimate$objective, 1e-12)
  }
})

test_that("weights other than the inverse covariance give the sandwich of the estimator's derivative", {
  skip_if_not_installed("lavaan")
  # 4 cohorts: a cluster-robust covariance of rank 3 at most, 10 correlations.
  # (smoker, which the model leaves out, lacks some partners there.)
  records <- vq_example_records[vq_example_records$study %in% sprintf("cohort%02d", 1:4), ]
  fit <- suppressWarnings(vq_fit(vq_records(records, attr(vq_example_records, "model"))))
  model <- "F =~ age + bmi + diabetes + activity + health"
  expect_message(too_low <- vq_sem(fit, model, type = "studies"), "does not have full rank", class = "velquist_message")
  weighted <- vq_sem(fit, model, type = "records")
  expect_equal(coef(too_low), coef(weighted), tolerance = 1e-10)
  expect_match(summary(too_low)$notes, "full rank", all = FALSE)
  diagonal <- vq_sem(fit, model, type = "records", weights = "diagonal")
  expect_gt(max(abs(coef(diagonal) - coef(weighted))), 1e-3)
  for (s in list(too_low, diagonal)) {
    # The estimate as a function of the pooled correlations, differentiated
    # numerically: its covariance by the delta method is the sandwich.
    target <- s$target
    derivative <- sapply(seq_along(target$r), function(k) {
      h <- 1e-4
      moved <- function(step) {
        shifted <- target
        shifted$r[k] <- shifted$r[k] + step
        sem_estimate(s$structure, shifted)$theta
      }
      (moved(h) - moved(-h)) / (2 * h)
    })
    expect_equal(vcov(s), derivative %*% target$V %*% t(derivative), tolerance = 1e-4, ignore_attr = TRUE)
    expect_match(summary(s)$notes, "sandwich", all = FALSE)
  }
  # Weighted by V itself the chi-square is the minimum; scaled and shifted,
  # it keeps the mean and variance of a chi-square on the model's df.
  expect_equal(weighted$fit_measures[["chisq"]], weighted$fit_measures[["minimum"]])
  projection <- diag(4) - tcrossprod(qr.Q(qr(matrix(rnorm(8), 4))))
  expect_equal(scaled_shifted(3.7, projection, 2), 3.7)
})

test_that("the factor's scale does not change the fit: a marker loading gives the same standardised model", {
  skip_if_not_installed("lavaan")
  fit <- example_first_stage()
  standard <- vq_sem(fit, "F =~ bmi + diabetes + activity + health")
  marker <- vq_sem(fit, "F =~ 1*bmi + diabetes + activity + health
                         F ~~ NA*F")
  expect_equal(marker$fit_measures[["chisq"]], standard$fit_measures[["chisq"]], tolerance = 1e-8)
  loadings <- function(s) s$parameters[s$parameters$op == "=~", ]
  expect_equal(loadings(marker)$std, loadings(standard)$estimate, tolerance = 1e-6)
  expect_equal(loadings(standard)$std, loadings(standard)$estimate)
  expect_equal(fitted(marker), fitted(standard), tolerance = 1e-7)
  # Residual variances are 1 less the loading squared, with delta-method
  # standard errors 2 |loading| se.
  table <- summary(standard)$parameters
  residual <- table[table$kind == "computed", ]
  expect_equal(residual$estimate, 1 - coef(standard)^2, ignore_attr = TRUE)
  expect_equal(residual$se, 2 * abs(coef(standard)) * sqrt(diag(vcov(standard))), ignore_attr = TRUE)
})

test_that("unused variables are left out; nobs() counts the people behind the model's correlations", {
  skip_if_not_installed("lavaan")
  fit <- example_first_stage()
  s <- vq_sem(fit, "bmi ~ age + activity
                    diabetes ~ bmi + age")
  expect_identical(s$structure$observed, c("age", "bmi", "diabetes", "activity"))
  expect_identical(s$unused, c("smoker", "health"))
  expect_identical(dimnames(fitted(s)), rep(list(c("age", "bmi", "diabetes", "activity")), 2))
  # The exogenous pair correlates freely, as the syntax leaves it out.
  expect_true("age ~~ activity" %in% names(coef(s)))
  measured <- rowSums(!is.na(vq_example_records[c("age", "bmi", "diabetes", "activity")]))
  expect_equal(nobs(s), sum(measured >= 2))
  expect_equal(s$fit_measures[["df"]], 6 - 5)
  # Parameters are named by label where the syntax gives one; labels shared
  # make one parameter.
  labelled <- vq_sem(fit, "F =~ l*bmi + l*diabetes + activity + health")
  expect_identical(names(coef(labelled)), c("l", "F =~ activity", "F =~ health"))
  expect_identical(rownames(confint(labelled, "l")), "l")
  expect_equal(labelled$fit_measures[["df"]], 6 - 3)
})

test_that("a correlation no study identifies drops out of the fit function, with a message", {
  skip_if_not_installed("lavaan")
  fit <- suppressWarnings(vq_fit(unobserved_pair_studies()))
  expect_message(s <- vq_sem(fit, "F =~ l*x + l*y + l*z"), "cor\\(y, z\\)", class = "velquist_message")
  expect_identical(s$target$dropped, "cor(y, z)")
  expect_equal(s$fit_measures[["df"]], 2 - 1)
  expect_true(is.na(residuals(s)["y", "z"]))
  expect_equal(fitted(s)["y", "z"], coef(s)[["l"]]^2)
  expect_match(summary(s)$notes, "left out of the fit function", all = FALSE)
})

test_that("vq_sem() refuses what it cannot fit, by class", {
  skip_if_not_installed("lavaan")
  fit <- example_first_stage()
  cases <- list(
    list(quote(vq_sem(coef(fit), "F =~ bmi + diabetes + activity")), "velquist_error_argument"),
    list(quote(vq_sem(fit, c(NA_character_))), "velquist_error_argument"),
    list(quote(vq_sem(fit, "F =~ bmi + diabetes + activity", type = "cluster")), "velquist_error_argument"),
    list(quote(vq_sem(fit, "F =~ bmi + diabetes + activity", weights = "unit")), "velquist_error_argument"),
    list(quote(vq_sem(fit, "F =~ bmi + + diabetes +")), "velquist_error_argument"),
    list(quote(vq_sem(fit, "F =~ bmi + weight + activity")), "velquist_error_model"),
    list(quote(vq_sem(fit, "F =~ bmi + diabetes + activity\n bmi ~ 1")), "velquist_error_model"),
    list(quote(vq_sem(fit, "F =~ bmi + diabetes + activity\n bmi ~~ 0.5*bmi")), "velquist_error_model"),
    list(quote(vq_sem(fit, "bmi ~ age\n age ~~ 2*age")), "velquist_error_model"),
    list(quote(vq_sem(fit, "F =~ bmi + diabetes")), "velquist_error_model"),
    list(quote(check_installed("velquist.no.such.package", "{.fn vq_sem} reads {.arg model} with it")),
         "velquist_error_package")
  )
  for (case in cases) expect_error(eval(case[[1]]), class = case[[2]])
  expect_snapshot(error = TRUE, {
    vq_sem(fit, "F =~ bmi + weight + activity")
    vq_sem(fit, "F =~ bmi + diabetes + activity\n bmi ~ 1")
    vq_sem(fit, "F =~ bmi + diabetes")
  })
})

test_that("a first stage without a usable covariance is refused or flagged", {
  skip_if_not_installed("lavaan")
  boundary <- suppressWarnings(vq_fit(simulated_studies(n_studies = 15, seed = 4, coverage = 1, n = 300)))
  expect_true(boundary$boundary$at_boundary)
  expect_error(vq_sem(boundary, "F =~ x1 + x2 + b + o3"), "boundary", class = "velquist_error_fit")
  unconverged <- example_first_stage()
  unconverged$convergence$code <- 1L
  expect_warning(vq_sem(unconverged, "F =~ bmi + diabetes + activity + health"), "did not converge",
                 class = "velquist_warning_fit")
})

test_that("print() and summary() show the fit, the estimates and the notes", {
  skip_if_not_installed("lavaan")
  s <- vq_sem(example_first_stage(), "F =~ bmi + diabetes + activity + health")
  expect_snapshot({
    print(s)
    print(summary(s))
  })
  expect_named(summary(s)$fit, c("chisq", "df", "pvalue", "rmsea", "cfi", "tli", "srmr", "baseline_chisq",
                                 "baseline_df", "minimum", "npar", "nobs"))
})
