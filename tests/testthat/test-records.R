records_fixture <- function() {
  data.frame(
    site = c("A", "A", "A", "B", "B", "B"),
    x = c(1.5, NA, 2, 0.5, 0.5, NA),
    b = factor(c("no", "yes", NA, "yes", "yes", NA), levels = c("no", "yes")),
    o = factor(c(1, 3, 2, NA, NA, NA), levels = 1:3, ordered = TRUE),
    stringsAsFactors = FALSE
  )
}

test_that("each record becomes a weight-1 row of its own moments", {
  expect_message(prepared <- vq_records(records_fixture(), fixture_model(), study = "site"),
                 "Dropped 1 record without any measured variable")
  expect_identical(prepared$labels, c("A", "B"))
  cells <- prepared$cells
  expect_length(cells, 4)
  # x, not x^2 (position 2), then the indicators.
  expect_identical(lapply(cells, `[[`, "positions"), list(c(1L, 3L, 4L, 5L), 3:5, c(1L, 4L, 5L), c(1L, 3L)))
  rows <- lapply(cells, function(cell) record_rows(prepared, cell))
  expect_identical(rows[1:3], list(matrix(c(1.5, 0, 1, 0), 1), matrix(c(1, 0, 0), 1), matrix(c(2, 0, 1), 1)))
  # Identical records stay two rows, each with weight 1, both of study B.
  expect_identical(rows[[4]], matrix(c(0.5, 0.5, 1, 1), 2))
  expect_identical(lapply(cells, `[[`, "members"), list(1L, 2L, 3L, 4:5))
  expect_identical(cells[[4]]$weight, 2)
  expect_identical(cells[[4]]$study, 2L)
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
  natural <- vq_natural(alone, coef(vq_fit(vq_records(data[1:3], alone), rel_tol = 1e-12)))
  expect_equal(unname(natural$mean), c(mean(data$a), mean(data$b)), tolerance = 1e-6)
  expect_equal(unname(natural$sd), c(ml_sd(data$a), ml_sd(data$b)), tolerance = 1e-6)
  expect_equal(natural$cor[1, 2], cor(data$a, data$b), tolerance = 1e-6)

  # Beside ordinal variables the joint fit pulls them only slightly: the
  # discrete variables' covariance blocks share the continuous variables'
  # scale (measured: 1e-4 SD and 2e-4 in the correlation).
  model <- vq_model(c(a = "continuous", b = "continuous", o1 = "ordinal", o2 = "ordinal"),
                    levels = c(o1 = 4, o2 = 3))
  natural <- vq_natural(model, coef(vq_fit(vq_records(data, model))))
  sds <- c(ml_sd(data$a), ml_sd(data$b))
  expect_lt(max(abs(natural$mean - c(mean(data$a), mean(data$b))) / sds), 0.01)
  expect_lt(max(abs(natural$sd / sds - 1)), 0.01)
  expect_lt(abs(natural$cor[1, 2] - cor(data$a, data$b)), 1e-3)
})

test_that("binary and ordinal columns accept their documented encodings", {
  model <- fixture_model()
  base <- data.frame(study = "S", x = c(1, 2, 3), b = c(0, 1, 1), o = c(1L, 2L, 3L))
  reference <- vq_records(base, model)$cells
  variants <- list(
    transform(base, b = c(FALSE, TRUE, TRUE)),

    transform(base, o = factor(c("low", "mid", "high"), levels = c("low", "mid", "high"), ordered = TRUE)),
    transform(base, o = c(1, 2, 3), study = factor("S"))
  )
  for (v in variants) expect_identical(vq_records(v, model)$cells, reference)
})

test_that("bad records are refused with the column and rows named", {
  model <- fixture_model()
  base <- data.frame(study = c("S", "S", "T", "T"), x = c(1, 2, 3, 4), b = c(0, 1, 1, 0), o = c(1, 2, 3, 1))
  cases <- list(
    list(data = transform(base, o = c(1, 2.5, 3, 1)), message = "row 2 holds a value outside"),
    list(data = transform(base, x = c(1, Inf, NaN, 4)), message = "rows 2, 3 hold values outside"),
    list(data = transform(base, study = c("S", NA, "T", NA)), message = "no study for rows 2, 4"),
    list(data = transform(base, o = factor(c("a", "b", "c", "a"))), message = "must be an ordered factor with 3 levels"),
    list(data = transform(base, b = factor(c("a", "b", "c", "a"))), message = "needs exactly two levels, not 3")
  )
  for (case in cases) {
    condition <- expect_error(vq_records(case$data, model), class = "velquist_error_data")
    expect_match(gsub("\\s+", " ", conditionMessage(condition)), case$message, fixed = TRUE)
  }
  expect_snapshot(error = TRUE, {
    vq_records(transform(base, b = c(0, 2, 1, 3)), model)
    vq_records(transform(base, o = c(1, 0, 4, 2)), model)
    vq_records(transform(base, x = as.character(x)), model)
    vq_records(base[, -4], model)
    vq_records(as.list(base), model)
    vq_records(base, model, study = "site")
  })
})

test_that("records recover the truth with precise correlations", {
  # In 60 replications of this design the default standard errors gave 95%
  # intervals that covered the truth 94.4% of the time; 2 replications had a
  # |z| above 4 (a marginal parameter whose cluster-robust standard error
  # rests on 10 to 16 studies). The seed is a typical replication.
  model <- recovery_model()
  records <- vq_simulate(model, recovery_truth(), n_studies = 20, n = 200 + (1:20 * 41) %% 200,
                         coverage = 0.7, seed = 22, records = TRUE)
  fit <- expect_silent(vq_fit(vq_records(records, model)))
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
  both <- c(vq_summaries(summaries, model), vq_records(records, model))
  expect_length(both$labels, 20)
  expect_output(print(both), "3000 records from 10 studies")
  expect_output(print(both), "summaries of 10 studies")
  fit <- vq_fit(both)
  expect_identical(fit$convergence$code, 0L)
  table <- natural_table(fit, "robust")
  z <- (table$estimate - true_natural(model, truth)[rownames(table)]) / table$se
  expect_true(all(abs(z) < 4), label = paste(rownames(table)[abs(z) >= 4], collapse = ", "))
})

test_that("binary labels are read by their meaning, whatever their order", {
  model <- fixture_model()
  base <- data.frame(study = "S", x = c(1, 2, 3), b = c(0, 1, 1), o = c(1L, 2L, 3L))
  reference <- vq_records(base, model)$cells
  variants <- list(
    factor(c(0, 1, 1), levels = c(1, 0)),
    factor(c("no", "yes", "yes"), levels = c("yes", "no")),
    c("No", "Yes", "YES"),
    c("FALSE", "TRUE", "TRUE"),
    factor(c("n", "y", "y"))
  )
  for (b in variants) expect_identical(vq_records(transform(base, b = b), model)$cells, reference)
  # Any other two-level factor counts its second level as 1, and says so.
  expect_message(other <- vq_records(transform(base, b = factor(c("low", "high", "high"),
                                                               levels = c("low", "high"))), model),
                 "\"high\" counts as 1 and \"low\" as 0")
  expect_identical(other$cells, reference)
  expect_snapshot(error = TRUE, vq_records(transform(base, b = c("no", "yes", "maybe")), model))
})

test_that("columns beyond the model's variables are ignored, doubtful ones refused", {
  model <- fixture_model()
  base <- data.frame(study = c("S", "S", "T"), x = c(1, 2, 3), b = c(0, 1, 1), o = c(1, 2, 3))
  expect_identical(vq_records(transform(base, age_group = "old", id = 1:3), model)$cells,
                   vq_records(base, model)$cells)
  expect_snapshot(error = TRUE, {
    vq_records(cbind(base[1], x = c(1, 2, 3), base[-1]), model)
    vq_records(transform(base, study = c("S", "", "T")), model)
    vq_records(transform(base, x = c(1, 1e200, 3)), model)
  })
  expect_error(vq_records(base, vq_model(c(study = "binary", x = "continuous"))), class = "velquist_error_data")
})

test_that("long numeric study IDs keep every digit", {
  skip_if_not_installed("bit64")
  model <- attr(vq_example_records, "model")
  R <- vq_example_records
  cohort <- match(R$study, unique(R$study)) - 1
  cases <- list(
    list(name = "16 digits, integer64", ids = bit64::as.integer64("9000000000000001") + cohort,
         labels = function(ids) bit64::as.character.integer64(ids)),
    list(name = "17 digits, integer64", ids = bit64::as.integer64("90000000000000001") + cohort,
         labels = function(ids) bit64::as.character.integer64(ids)),
    list(name = "16 digits, double", ids = 9000000000000001 + cohort,
         labels = function(ids) sprintf("%.0f", ids)),
    list(name = "6 digits, double", ids = 100000 * (cohort + 1), labels = function(ids) sprintf("%.0f", ids))
  )
  for (case in cases) {
    R$study <- case$ids
    expected <- unique(case$labels(case$ids))
    expect_length(expected, 20)
    for (verb in list(vq_records, vq_share)) {
      expect_identical(verb(R, model)$labels, expected, label = case$name)
    }
  }
})

test_that("64-bit integer columns read as the numbers they hold, with every check", {
  skip_if_not_installed("bit64")
  model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 3))
  plain <- data.frame(study = rep(1:2, each = 4), x = c(1, 5, NA, 2^40, 3, 4, 7, -2^40),
                      b = c(0, 1, 1, NA, 0, 0, 1, 1), o = c(1, 2, 3, 3, NA, 2, 1, 1))
  wide <- plain
  for (column in names(wide)) wide[[column]] <- bit64::as.integer64(plain[[column]])
  expect_no_warning(records <- vq_records(wide, model))
  expect_identical(records, vq_records(plain, model))
  # The checks of each kind still apply.
  for (case in list(list(column = "b", value = 2, message = "expected 0 or 1"),
                    list(column = "o", value = 4, message = "expected whole numbers from 1 to 3"))) {
    bad <- wide
    bad[[case$column]][2] <- bit64::as.integer64(case$value)
    condition <- expect_error(vq_records(bad, model), class = "velquist_error_data")
    expect_match(conditionMessage(condition), case$message, fixed = TRUE)
  }
})
