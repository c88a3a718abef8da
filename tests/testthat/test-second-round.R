test_that("with the sites' second round a share fit has the records fit's record-level standard errors", {
  model <- share_model()
  sites <- site_records()
  records <- bundled_records_fit()
  se <- function(fit) {
    s <- summary(fit, type = "records")
    c(s$parameters$se, s$correlations$se)
  }
  # All shared; and one site's records beside the other's aggregates (the
  # fit's own record sums then join the second round).
  fits <- list(
    shared = vq_fit(c(vq_share(sites$north, model, min_records = 1), vq_share(sites$south, model, min_records = 1))),
    mixed = vq_fit(c(vq_records(sites$north, model), vq_share(sites$south, model, min_records = 1)))
  )
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  for (case in names(fits)) {
    fit <- fits[[case]]
    south <- vq_share_scores(sites$south, model, fit, min_records = 1)
    if (case == "shared") {
      # One site's sums travel as a file, checked against the fit.
      vq_write_share(vq_share_scores(sites$north, model, fit, min_records = 1), file)
      scored <- vq_add_scores(fit, vq_read_share_scores(file, fit), south)
    } else {
      scored <- vq_add_scores(fit, south)
    }
    expect_lt(max(abs(se(scored) / se(records) - 1)), 1e-6, label = case)
    expect_equal(vcov(scored, "records"), vcov(records, "records"), tolerance = 1e-6, label = case)
    # The other covariances are those of the fit before the second round.
    expect_equal(vcov(scored, "studies"), vcov(fit, "studies"), tolerance = 1e-10, label = case)
  }
})

test_that("record-level standard errors without records are refused, naming the second round", {
  model <- share_model()
  # Two cohorts: every parameter rests on fewer than the rule asks.
  few <- vq_simulate(model, attr(vq_example_records, "truth"), n_studies = 2, n = 600, seed = 3, records = TRUE)
  expect_lt(2, few_studies + 1)
  fit <- vq_fit(vq_share(few, model, min_records = 1))
  summaries <- suppressWarnings(vq_fit(vq_summaries(vq_example, model)))
  expect_error(vcov(fit, "records"), "second round", class = "velquist_error_data")
  expect_error(summary(fit, type = "records"), "vq_share_scores", class = "velquist_error_data")
  expect_error(vcov(summaries, "records"), "no individual records", class = "velquist_error_data")

  # By default the few-cohort parameters are model-based, and the summary
  # says what that means; after the second round they are record-level.
  before <- summary(fit)
  expect_true(all(before$parameters$se_type == "model"))
  expect_snapshot(cat(before$notes, sep = "\n"))
  scored <- vq_add_scores(fit, vq_share_scores(few, model, fit, min_records = 1))
  after <- summary(scored)
  identified <- after$correlations$basis != "not observed"
  expect_true(all(c(after$parameters$se_type, after$correlations$se_type[identified]) == "records"))
  expect_false(any(grepl("second round", after$notes)))
  expect_identical(vcov(scored), vcov(scored, "records"))
})

test_that("a second round in pieces: parameters keep their standard errors until all their studies are in", {
  model <- share_model()
  R <- vq_example_records
  # Ten cohorts each; health is measured by two cohorts of the first site
  # alone, whose round comes first.
  two_sites <- site_records()
  two_sites$north$health[!two_sites$north$study %in% c("cohort05", "cohort09")] <- NA
  two_sites$south$health <- NA
  sites <- list(
    "two sites" = two_sites,
    # One cohort each: cohort14 alone measures diabetes, activity and health.
    "two cohorts" = split(R[R$study %in% c("cohort14", "cohort13"), ], R$study[R$study %in% c("cohort14", "cohort13")])[2:1]
  )
  for (case in names(sites)) {
    site <- sites[[case]]
    shares <- lapply(site, vq_share, model = model, min_records = 1)
    fit <- vq_fit(do.call(c, unname(shares)))
    rounds <- lapply(site, vq_share_scores, model = model, fit = fit, min_records = 1)
    first <- vq_add_scores(fit, rounds[[1]])
    full <- vq_add_scores(first, rounds[[2]])
    table <- function(x, type = "robust") natural_table(x, type)
    before <- table(fit)
    piece <- table(first)
    identified <- correlation_basis(fit$studies)[rownames(piece)] %in% c(NA, "records", "summaries")
    expect_false(anyNA(piece$se[identified]), label = case)
    expect_false(anyNA(confint(first)[identified, ]), label = case)
    expect_false(anyNA(diag(vcov(first))), label = case)
    # Parameters that the missing site carries keep what they had; the
    # others take the kind the rule gives them once their studies are in.
    waiting <- awaits_second_round(first$studies)
    expect_true(any(waiting) && any(!waiting), label = case)
    expect_equal(piece[waiting, c("se", "se_type")], before[waiting, c("se", "se_type")], label = case)
    expect_identical(piece$se_type[!waiting], table(full)$se_type[!waiting], label = case)
    arrived <- !waiting & piece$se_type == "records"
    expect_true(any(arrived), label = case)
    expect_equal(piece$se[arrived], table(full)$se[arrived], tolerance = 0.02, label = case)
    # Record-level ones appear for what has arrived, and the summary names
    # the studies still to come.
    records <- table(first, "records")
    expect_identical(is.na(records$se)[identified], waiting[identified], label = case)
    missing <- site[[2]]$study[1]
    for (type in c("robust", "records")) {
      expect_match(summary(first, type = type)$notes, missing, fixed = TRUE, all = FALSE, label = case)
    }
    expect_false(any(grepl("still to come", summary(full)$notes)), label = case)
  }
  expect_snapshot(cat(summary(first)$notes, sep = "\n"))
})

test_that("both rounds of long integer64 study IDs keep every digit and belong together", {
  skip_if_not_installed("bit64")
  model <- share_model()
  R <- site_records()$north
  R$study <- bit64::as.integer64("90000000000000001") + match(R$study, unique(R$study))
  labels <- unique(bit64::as.character.integer64(R$study))
  fit <- vq_fit(vq_share(R, model, min_records = 1))
  second <- vq_share_scores(R, model, fit, min_records = 1)
  expect_identical(fit$studies$labels, labels)
  expect_identical(second$labels, labels)
  expect_identical(vq_add_scores(fit, second)$second_round$labels, labels)
})

test_that("a second round fits a refit of the same shares in another order, within the optimiser's precision", {
  model <- share_model()
  sites <- site_records()
  shares <- lapply(sites, vq_share, model = model)
  fit <- vq_fit(c(shares$north, shares$south))
  rounds <- lapply(sites, vq_share_scores, model = model, fit = fit)
  scored <- vq_add_scores(fit, rounds$north, rounds$south)
  reordered <- vq_fit(c(shares$south, shares$north))
  expect_false(identical(reordered$scaling, fit$scaling) && identical(coef(reordered), coef(fit)))
  se <- function(x) natural_table(x, "records")$se
  expect_equal(se(vq_add_scores(reordered, rounds$south, rounds$north)), se(scored), tolerance = 1e-8)
  # Off by a fraction of step_tol standard errors: the same estimate; by
  # many: another one.
  theta_se <- sqrt(diag(vcov(fit, "model")))
  for (case in list(list(shift = 0.5, same = TRUE), list(shift = 100, same = FALSE))) {
    moved <- rounds$north
    moved$estimate <- moved$estimate + case$shift * fit$control$step_tol * theta_se
    expect_identical(same_estimate(moved, fit), case$same, label = format(case$shift))
  }
})

test_that("a second round belongs to its fit: model, estimate, studies and records are checked", {
  model <- share_model()
  sites <- site_records()
  fit <- vq_fit(c(vq_share(sites$north, model), vq_share(sites$south, model)))
  north <- vq_share_scores(sites$north, model, fit)
  other_fit <- vq_fit(c(vq_share(sites$north[-1, ], model), vq_share(sites$south, model)))
  stranger <- sites$north
  stranger$study <- paste0(stranger$study, "x")
  expect_snapshot(error = TRUE, {
    vq_add_scores(fit, vq_share_scores(sites$north[-1, ], model, other_fit))
    vq_share_scores(sites$north, vq_model(c(age = "continuous", bmi = "continuous")), fit)
    vq_share_scores(stranger, model, fit)
    vq_share_scores(sites$north, model, fit, min_records = 50)
    vq_add_scores(fit, north, north)
    vq_add_scores(vq_add_scores(fit, north), north)
    vq_add_scores(fit, sites$north)
  })

  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  vq_write_share(north, file)
  text <- readLines(file)
  first_round <- tempfile(fileext = ".json")
  vq_write_share(vq_share(sites$north, model), first_round)
  negative <- resealed(file, function(content) {
    content$studies[[1]]$sums[[1]][[1]] <- -1
    content
  })
  tampered <- rewritten(sub("\"records\": ([0-9]+)", "\"records\": 1\\1", text))
  expect_snapshot(error = TRUE, {
    vq_read_share_scores(tampered, fit)
    vq_read_share_scores(first_round, fit)
    vq_read_share_scores(negative, fit)
    vq_read_share_scores(file, other_fit)
  }, transform = function(lines) gsub("'[^']*\\.json'", "'<file>'", lines))
  expect_snapshot(print(vq_read_share_scores(file, fit)))
})
