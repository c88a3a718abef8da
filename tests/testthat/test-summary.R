example_fit <- function() vq_fit(simulated_studies(n_studies = 100, seed = 11))

test_that("the summary tabulates natural parameters with intervals", {
  fit <- example_fit()
  s <- summary(fit)
  expect_s3_class(s, "summary.vq_fit")
  expect_identical(nrow(s$parameters), 10L)
  expect_identical(nrow(s$correlations), 10L)
  expect_named(s$parameters, c("estimate", "se", "z", "df", "p", "lower", "upper", "se_type"))
  expect_true(all(s$correlations$lower > -1 & s$correlations$upper < 1))
  expect_true(all(s$correlations$lower < s$correlations$estimate &
                    s$correlations$estimate < s$correlations$upper))
  # Cluster-robust standard errors from 100 studies: t with (studies
  # carrying the parameter) - 1 degrees of freedom.
  expect_identical(unique(s$parameters$se_type), "studies")
  expect_true(all(s$parameters$df >= 60 & s$parameters$df <= 99))
  wald <- s$parameters$estimate + qt(0.975, s$parameters$df) * s$parameters$se
  expect_equal(s$parameters$upper, wald)
  expect_true(all(summary(fit, "model")$parameters$se != s$parameters$se))
  expect_snapshot(error = TRUE, summary(fit, level = NA))
})

test_that("fits and summaries print what users read", {
  local_edition(3)
  records <- bundled_records_fit()
  # The bundled summaries: an interior minimum, no warning.
  summaries <- vq_summaries(vq_example, attr(vq_example, "model"))
  # bmi in two cohorts: its standard errors are record-level, and the note
  # says so in the words of the se_type column.
  mixed <- mixed_kinds_fit()
  # The same design drawn with seed 3: scoring stops short, quasi-Newton
  # goes on to the boundary, and a restart from inside comes back there.
  boundary <- boundary_summaries_fit()
  # Scaled gradients at convergence are rounding noise: shown, not compared.
  expect_snapshot({
    print(vq_fit(summaries))
    print(summary(records))
    print(summary(mixed))
    print(boundary)
  }, transform = function(lines) sub("gradient [0-9][0-9.e+-]*", "gradient <value>", lines))
})

test_that("delta-method standard errors match a direct transformation", {
  fit <- example_fit()
  table <- natural_table(fit, "model")
  theta <- coef(fit)
  V <- vcov(fit, "model")
  # sd = exp(log sd): its standard error is sd times that of log sd.
  expect_equal(table["x1: sd", "se"], exp(theta[["x1: log sd"]]) * sqrt(V["x1: log sd", "x1: log sd"]),
               tolerance = 1e-6)
  expect_equal(table["x1: mean", "se"], sqrt(V["x1: mean", "x1: mean"]), tolerance = 1e-8)
})

test_that("models without continuous variables or without pairs summarise", {
  models <- list(
    vq_model(c(b = "binary")),
    vq_model(c(x = "continuous")),
    vq_model(c(b = "binary", o = "ordinal"), levels = c(o = 3))
  )
  truth <- list(mean = c(x = 1), sd = c(x = 2), thresholds = list(b = 0.2, o = c(-0.5, 0.5)))
  for (model in models) {
    variables <- model$variables
    model_truth <- list(
      mean = truth$mean[intersect(variables, "x")], sd = truth$sd[intersect(variables, "x")],
      thresholds = truth$thresholds[intersect(variables, c("b", "o"))],
      cor = diag(length(variables))
    )
    s <- vq_simulate(model, model_truth, n_studies = 30, n = 200, seed = 1)
    fit <- suppressWarnings(vq_fit(vq_summaries(s, model)))
    table <- summary(fit)$parameters
    expect_identical(nrow(table), sum(model$natural$kind != "cor"), label = paste(variables, collapse = ","))
    expect_true(all(is.finite(table$se)))
    expect_output(print(summary(fit)), "Marginal parameters")
  }
})

test_that("a pair that no study measures shows as not identified everywhere", {
  model <- attr(vq_example_records, "model")
  R <- vq_example_records
  R$smoker[!is.na(R$diabetes)] <- NA
  expect_warning(fit <- vq_fit(vq_records(R, model)), "cor\\(smoker, diabetes\\): this correlation is")
  s <- summary(fit)
  expect_true(is.na(s$cor["smoker", "diabetes"]) && is.na(s$cor["diabetes", "smoker"]))
  expect_true(is.na(s$correlations["cor(smoker, diabetes)", "se"]))
  # The others keep their standard errors.
  expect_true(all(is.finite(s$correlations$se[rownames(s$correlations) != "cor(smoker, diabetes)"])))
  expect_output(print(fit), "NA: not identified")
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_invisible(plot(fit))
  grDevices::dev.off()
})

test_that("at the boundary the correlations' bootstrap intervals are shown, the Wald ones not", {
  # The bundled summaries' design drawn with seed 3: its minimum is on the
  # boundary.
  fit <- boundary_summaries_fit()
  expect_true(fit$boundary$at_boundary)
  boot <- hand_bootstrap(fit)
  s <- summary(fit, ci = boot)
  expect_true(all(is.na(s$correlations[c("se", "lower", "upper")])))
  limits <- confint(boot)[rownames(s$correlations), ]
  expect_identical(s$correlations$boot_lower, unname(limits[, 1]))
  expect_true(all(limits[, 1] < limits[, 2]))
  printed <- capture.output(print(s))
  # Each correlation's row shows its own percentile limits.
  for (name in rownames(limits)) {
    row <- printed[startsWith(printed, name)]
    expect_identical(as.numeric(utils::tail(strsplit(trimws(row), " +")[[1]], 2)), unname(round(limits[name, ], 3)),
                     label = name)
  }
  # What users read there (the notes, worded elsewhere, left out).
  shown <- printed[seq(grep("^Latent correlations", printed), grep("^Notes:", printed) - 1)]
  expect_snapshot(writeLines(shown))
  # Without a bootstrap, nothing but the verdict.
  expect_false(any(grepl("bootstrap", capture.output(print(summary(fit))))))
})

test_that("print() and summary() fit the console, and long notes name a few of what the fields list", {
  variables <- sprintf("v%02d", 1:12)
  model <- vq_model(stats::setNames(rep("continuous", 12), variables))
  R <- matrix(0.3, 12, 12)
  diag(R) <- 1
  truth <- list(mean = stats::setNames(rep(0, 12), variables), sd = stats::setNames(rep(1, 12), variables), cor = R)
  # Six studies, each measuring each variable with probability 0.4: many
  # pairs on fewer than 3 studies, several on none.
  data <- vq_simulate(model, truth, n_studies = 6, n = 80, coverage = 0.4, seed = 6, records = TRUE)
  fit <- suppressWarnings(vq_fit(vq_records(data, model)))
  s <- summary(fit)
  basis <- correlation_basis(fit$studies)
  expect_identical(s$not_identified, names(basis)[basis == "not observed"])
  expect_gt(length(s$not_identified), few_shown + 1)
  few <- natural_study_counts(fit$studies) < few_studies & identified_parameters(fit$studies)
  expect_identical(s$few_studies$parameter, model$natural$name[few])
  expect_gt(nrow(s$few_studies), few_shown + 1)
  for (width in c(50, 80, 120)) {
    for (shown in list(fit, s)) {
      lines <- withr::with_options(list(width = width), capture.output(print(shown)))
      expect_lte(max(nchar(lines)), width, label = sprintf("%s at width %d", class(shown)[1], width))
      # Parameter names are never broken across lines.
      expect_false(any(grepl("cor\\([^)]*$", lines)), label = sprintf("%s at width %d", class(shown)[1], width))
    }
  }
  # A few named, the rest counted: each note stays a few lines.
  notes <- withr::with_options(list(width = 80), capture.output(print(s)))
  notes <- notes[seq(which(notes == "Notes:"), length(notes))]
  expect_lt(length(notes), 25)
  expect_snapshot(cat(s$notes, sep = "\n"))
})
