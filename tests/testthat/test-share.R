test_that("the fit from every cohort's shared aggregates is the fit from the records", {
  records <- bundled_records_fit()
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
