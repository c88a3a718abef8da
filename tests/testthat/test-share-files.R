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
