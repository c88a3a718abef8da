share_model <- function() attr(vq_example_records, "model")

site_shares <- function(min_records) {
  R <- vq_example_records
  lapply(unique(R$study), function(s) vq_share(R[R$study == s, ], share_model(), min_records = min_records))
}

test_that("the fit from every cohort's shared aggregates is the fit from the records", {
  records <- vq_fit(vq_records(vq_example_records, share_model()))
  shared <- vq_fit(do.call(c, site_shares(1)))
  se <- sqrt(diag(vcov(records, "studies")))
  expect_lt(max(abs(coef(shared) - coef(records)) / se), 1e-6)
  for (type in c("model", "studies")) {
    expect_equal(sqrt(diag(vcov(shared, type))), sqrt(diag(vcov(records, type))), tolerance = 1e-6)
  }
  # Record-level standard errors need the records: few-study parameters of
  # shares fall back to model-based ones.
  expect_false("records" %in% summary(shared)$correlations$se_type)
})

test_that("a share written and read back fits the same, and holds what print() says", {
  shares <- site_shares(5)
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  vq_write_share(shares[[1]], file)
  back <- vq_read_share(file, share_model())
  expect_identical(back$labels, shares[[1]]$labels)
  # Means are written to 17 digits and read back as the same doubles; the
  # scatter is rebuilt from the written cross-products.
  expect_identical(lapply(back$cells, `[[`, "mean"), lapply(shares[[1]]$cells, `[[`, "mean"))
  expect_equal(lapply(back$cells, `[[`, "scatter"), lapply(shares[[1]]$cells, `[[`, "scatter"), tolerance = 1e-12)
  # Every site's file reads back: the checksum is computed as the reader
  # computes it, whatever the numbers.
  for (share in shares[-1]) {
    site_file <- tempfile(fileext = ".json")
    vq_write_share(share, site_file)
    expect_s3_class(vq_read_share(site_file, share_model()), "vq_share")
    unlink(site_file)
  }
  expect_identical(back$dropped, shares[[1]]$dropped)
  expect_snapshot(print(back))
  with_back <- c(back, do.call(c, shares[-1]))
  a <- vq_fit(do.call(c, shares))
  b <- vq_fit(with_back)
  expect_equal(coef(b), coef(a), tolerance = 1e-9)
})

test_that("no count below min_records is shared", {
  k <- 5
  for (share in site_shares(k)) {
    model <- share$model
    for (cell in share$cells) {
      expect_gte(cell$count, k)
      cross <- cell$scatter + cell$weight * tcrossprod(cell$mean)
      indicator <- model$moments$kind[cell$positions] == "category"
      variables <- model$moments$variable[cell$positions]
      # Category counts, the unlisted category included, and every cell of
      # every cross-tabulation of two discrete variables.
      for (v in unique(variables[indicator])) {
        own <- which(variables == v)
        counts <- c(cell$count * cell$mean[own], cell$count * (1 - sum(cell$mean[own])))
        expect_false(any(counts > 0.5 & counts < k - 0.5), label = v)
        for (w in setdiff(unique(variables[indicator]), v)) {
          other <- which(variables == w)
          table <- cross[own, other, drop = FALSE]
          full <- rbind(cbind(table, cell$count * cell$mean[own] - rowSums(table)),
                        c(cell$count * cell$mean[other] - colSums(table), NA))
          full[nrow(full), ncol(full)] <- cell$count - sum(full, na.rm = TRUE)
          expect_false(any(full > 0.5 & full < k - 0.5), label = paste(v, w))
        }
      }
    }
  }
  # A pattern of 3 records is merged into a coarser one or withheld.
  R <- vq_example_records[vq_example_records$study == "cohort01", ]
  R$smoker[1:3] <- 0L
  share <- vq_share(R, share_model(), min_records = 5)
  expect_true(all(vapply(share$cells, `[[`, numeric(1), "count") >= 5))
  expect_true(any(grepl("pattern of fewer than 5 records", c(share$dropped$reason, share$withheld$reason))))
})

# A share file with other lines, or edited and given a valid checksum again
# (as another tool might write it): each in a new temporary file.
rewritten <- function(lines) {
  path <- tempfile(fileext = ".json")
  writeLines(lines, path)
  path
}

resealed <- function(file, edit) {
  content <- jsonlite::fromJSON(file, simplifyVector = FALSE)
  content$checksum <- NULL
  rewritten(sealed_share_json(edit(content)))
}

test_that("damaged or tampered files are refused, naming what is wrong", {
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  vq_write_share(site_shares(5)[[2]], file)
  text <- readLines(file)
  truncated <- rewritten(text[seq_len(length(text) %/% 2)])
  edited_count <- rewritten(sub("\"records\": 360", "\"records\": 361", text))
  asymmetric <- resealed(file, function(content) {
    content$cells[[1]]$cross_products[[1]][[2]] <- content$cells[[1]]$cross_products[[1]][[2]] + 1
    content
  })
  count_mismatch <- resealed(file, function(content) {
    content$cells[[1]]$records <- content$cells[[1]]$records + 1
    content
  })
  other_model <- vq_model(c(age = "continuous", bmi = "continuous"))
  expect_snapshot(error = TRUE, {
    vq_read_share(truncated, share_model())
    vq_read_share(edited_count, share_model())
    vq_read_share(asymmetric, share_model())
    vq_read_share(count_mismatch, share_model())
    vq_read_share(file, other_model)
  }, transform = function(lines) gsub("'[^']*\\.json'", "'<file>'", lines))
})

# Two sites: cohorts 1-10 and 11-20 of the example records.
site_records <- function() {
  R <- vq_example_records
  split(R, ifelse(R$study <= "cohort10", "north", "south"))
}

test_that("with the sites' second round a share fit has the records fit's record-level standard errors", {
  model <- share_model()
  sites <- site_records()
  records <- vq_fit(vq_records(vq_example_records, model))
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

test_that("each reader names the other round's file and the reader it needs", {
  model <- share_model()
  R <- site_records()$north
  share <- vq_share(R, model)
  fit <- vq_fit(share)
  files <- c(first = tempfile(fileext = ".json"), second = tempfile(fileext = ".json"))
  on.exit(unlink(files))
  vq_write_share(share, files[["first"]])
  vq_write_share(vq_share_scores(R, model, fit), files[["second"]])
  cases <- list(
    list(read = function() vq_read_share(files[["second"]], model), says = c("second round, not", "vq_read_share_scores(")),
    list(read = function() vq_read_share_scores(files[["first"]], fit), says = c("first-round share, not", "vq_read_share("))
  )
  for (case in cases) {
    condition <- expect_error(case$read(), class = "velquist_error_data")
    for (text in case$says) expect_match(conditionMessage(condition), text, fixed = TRUE)
  }
  expect_snapshot(error = TRUE, vq_read_share(files[["second"]], model),
                  transform = function(lines) gsub("'[^']*\\.json'", "'<file>'", lines))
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

test_that("a second round's file keeps each study's moved coordinates once, and earlier files still read", {
  model <- share_model()
  R <- vq_example_records
  # cohort13 measures three of the six variables: most of its sums are zero.
  site <- R[R$study %in% c("cohort12", "cohort13"), ]
  fit <- vq_fit(vq_share(site, model, min_records = 1))
  second <- vq_share_scores(site, model, fit, min_records = 1)
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  vq_write_share(second, file)
  content <- jsonlite::fromJSON(file, simplifyVector = TRUE, simplifyDataFrame = FALSE)
  moved <- lapply(second$meat, function(meat) unname(which(diag(meat) > 0)))
  expect_lt(length(moved$cohort13), n_parameters(model))
  for (entry in content$studies) {
    m <- length(moved[[entry$study]])
    expect_identical(as.integer(entry$coordinates), moved[[entry$study]], label = entry$study)
    expect_length(entry$sums, m * (m + 1) / 2)
  }
  # Written as version 1 (all P rows of each study's sums) by an earlier
  # velquist: read as well.
  earlier <- tempfile(fileext = ".json")
  on.exit(unlink(earlier), add = TRUE)
  old <- scores_content(second)
  old$version <- 1L
  old$studies <- lapply(old$studies, function(entry) {
    meat <- second$meat[[entry$study]]
    entry$coordinates <- NULL
    entry$sums <- unname(lapply(seq_len(nrow(meat)), function(i) exact_numbers(meat[i, ])))
    entry
  })
  writeLines(sealed_share_json(old), earlier)
  se <- function(x) natural_table(x, "records")$se
  expected <- se(vq_add_scores(fit, second))
  # Line endings changed in transfer change nothing else.
  crlf <- tempfile(fileext = ".json")
  on.exit(unlink(crlf), add = TRUE)
  writeBin(charToRaw(paste0(paste(readLines(file), collapse = "\r\n"), "\r\n")), crlf)
  for (path in c(file, earlier, crlf)) {
    back <- vq_read_share_scores(path, fit)
    for (label in second$labels) {
      expect_lt(max(abs(back$meat[[label]] - second$meat[[label]])) / max(abs(second$meat[[label]])), 1e-11)
    }
    expect_equal(se(vq_add_scores(fit, back)), expected, tolerance = 1e-10)
  }
  # Any changed sum breaks the checksum.
  text <- readLines(file)
  at <- grep("\"sums\"", text)[1]
  text[at] <- sub("([0-9]),", "\\11,", text[at])
  expect_error(vq_read_share_scores(rewritten(text), fit), "checksum", class = "velquist_error_data")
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

# Whole numbers from 1 to k - 1 in text; digits inside names (cohort01) and
# decimals (0.25) are not counts.
small_counts <- function(text, k) {
  found <- regmatches(text, gregexpr("(?<![[:alnum:]_.])[0-9]+(?:\\.[0-9]+)?(?![[:alnum:]_]|\\.[0-9])", text, perl = TRUE))
  values <- as.numeric(unlist(found))
  values[values >= 1 & values < k & values == round(values)]
}

# Counts from 1 to k - 1, computed sums within rounding of them included.
is_small_count <- function(x, k) x > 0.5 & x < k - 0.5 & abs(x - round(x)) < 1e-6

# Every number of a parsed file, and every number inside its text, with
# where it was found.
file_numbers <- function(x, path = "") {
  if (is.list(x)) {
    return(do.call(rbind, c(list(data.frame(path = character(), value = numeric())),
                            Map(function(item, name) file_numbers(item, paste0(path, "/", name)), x,
                                if (is.null(names(x))) seq_along(x) else names(x)))))
  }
  values <- if (is.character(x)) small_counts(x, Inf) else as.numeric(x)
  data.frame(path = rep(path, length(values)), value = values)
}

test_that("no count from 1 to k - 1 appears in a share's object, print or file", {
  k <- 5
  R <- vq_example_records[vq_example_records$study == "cohort01", ]
  # 3 records measure smoker too (merged into the pattern without it), 2
  # measure smoker alone (no coarser pattern: withheld), and the
  # cross-tabulations of health hold small cells (health dropped).
  R$smoker[1:3] <- 0L
  R[4:5, c("age", "bmi", "diabetes", "activity", "health")] <- NA
  R$smoker[4:5] <- 1L
  share <- vq_share(R, share_model(), min_records = k)
  expect_setequal(share$dropped$reason, c("pattern of fewer than 5 records merged into a coarser one",
                                          "categories or cross-tabulations under 5 records"))
  expect_identical(share$withheld$records, "fewer than 5")
  expect_identical(share$dropped$records[share$dropped$variables == "smoker"], "fewer than 5")
  # The object: its tables and its counts.
  tables <- unlist(lapply(rbind(share$withheld, share$dropped), as.character))
  expect_length(small_counts(tables, k), 0)
  # Its cells: counts, and the sums of products that the file writes.
  for (cell in share$cells) {
    sums <- c(cell$count, cell$weight, cell$count * cell$mean, cell$scatter + cell$weight * tcrossprod(cell$mean))
    expect_false(any(is_small_count(sums, k)))
  }
  # The print, but for the number of studies in its first line.
  printed <- capture.output(print(share))
  expect_match(printed[1], "of 1 study")
  expect_length(small_counts(sub("[0-9]+ stud(y|ies)", "", printed), k), 0)
  expect_true(any(grepl("fewer than 5", printed)))
  # The file: every number and every number in its text, but for the
  # version of the format and the model's categories ("activity=2").
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  vq_write_share(share, file)
  numbers <- file_numbers(jsonlite::fromJSON(file, simplifyVector = FALSE))
  numbers <- numbers[!grepl("^/version$|^/model/|/moments/", numbers$path), ]
  expect_gt(nrow(numbers), 30)
  expect_identical(numbers$path[is_small_count(numbers$value, k)], character())
  # Read back, the tables are the same.
  back <- vq_read_share(file, share_model())
  expect_identical(back$withheld, share$withheld)
  expect_identical(back$dropped, share$dropped)
})

test_that("a version or folder that is wrong is named with what is expected", {
  share <- site_shares(5)[[2]]
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  vq_write_share(share, file)
  with_version <- function(version) {
    content <- jsonlite::fromJSON(file, simplifyVector = FALSE)
    content$checksum <- NULL
    content$version <- version
    path <- tempfile(fileext = ".json")
    writeLines(sealed_share_json(content), path)
    path
  }
  # 1.0 is the number 1 as another tool may write it.
  expect_s3_class(vq_read_share(with_version(1.0), share_model()), "vq_share")
  versions <- list("1", 2L, NULL, list(1, 2))
  for (version in versions) {
    expect_error(vq_read_share(with_version(version), share_model()), class = "velquist_error_data",
                 label = format(version))
  }
  missing_folder <- file.path(tempfile("no-such-folder"), "share.json")
  expect_error(vq_write_share(share, missing_folder), class = "velquist_error_argument")
  expect_false(file.exists(missing_folder))
  expect_snapshot(error = TRUE, {
    vq_read_share(with_version("1"), share_model())
    vq_read_share(with_version(2L), share_model())
    vq_read_share(with_version(NULL), share_model())
    vq_write_share(share, missing_folder)
  }, transform = function(lines) {
    lines <- gsub("'[^']*no-such-folder[^'/]*/share\\.json'", "'<missing folder>/share.json'", lines)
    lines <- gsub("'[^']*no-such-folder[^']*'", "'<missing folder>'", lines)
    gsub("'[^'<]*\\.json'", "'<file>'", lines)
  })
})

test_that("study labels with surrounding whitespace are trimmed in shares and their files", {
  R <- vq_example_records[vq_example_records$study %in% c("cohort01", "cohort02"), ]
  R$study[R$study == "cohort01"][1:50] <- "cohort01 "
  expect_message(share <- vq_share(R, share_model(), min_records = 5), "cohort01 ", class = "velquist_message")
  expect_identical(share$labels, c("cohort01", "cohort02"))
  expect_identical(share$cells, vq_share(vq_example_records[vq_example_records$study %in% c("cohort01", "cohort02"), ],
                                         share_model(), min_records = 5)$cells)
  # A file written with such a label (by an earlier velquist) reads trimmed.
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  vq_write_share(share, file)
  content <- jsonlite::fromJSON(file, simplifyVector = FALSE)
  content$checksum <- NULL
  content$cells[[1]]$study <- "cohort01\u00a0"
  writeLines(sealed_share_json(content), file)
  expect_message(back <- vq_read_share(file, share_model()), class = "velquist_message")
  expect_identical(back$labels, c("cohort01", "cohort02"))
  expect_identical(cell_studies(back), cell_studies(share))
})
