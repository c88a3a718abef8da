# Memory of a fit from many records: a baseline commit against the working
# tree, each measurement in its own R process (memory-worker.R).
#
#   Rscript bench/memory.R --baseline <commit> [--records 1000000] [--studies 20] [--reps 1]
#                          [--baseline-library <dir>] [--current-library <dir>] [--keep]
#
# The records: the model of vq_example_records (2 continuous, 2 binary,
# ordinal with 3 and 4 categories), every variable measured, `--studies`
# studies sharing `--records` records, drawn once (by the working tree) and
# saved, so both builds read the same data frame. Installs <commit> and the
# working tree into temporary libraries (or uses the libraries given), then
# prints, per build: the data frame's size, the peak R heap during
# vq_records() and vq_fit() beyond what was in use before (R, the package
# and the data frame), the process's resident peak over the same path, the
# sizes of the prepared records and of the fit, the seconds, and how far the
# two builds' record-level standard errors lie apart. See README.md.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

main <- function() {
  options(width = 200)
  opts <- parse_options(commandArgs(trailingOnly = TRUE),
                        list(baseline = NULL, records = "1000000", studies = "20", reps = "1",
                             baseline_library = "", current_library = "", keep = FALSE),
                        "Rscript bench/memory.R --baseline <commit>")
  bench_dir <- script_dir()
  root <- git(bench_dir, "rev-parse", "--show-toplevel")
  # Outside the session's temporary directory, which R removes on exit.
  tmp <- file.path(dirname(tempdir()), basename(tempfile("velquist-memory-bench-")))
  dir.create(tmp)
  if (opts$keep) message("temporary files kept in ", tmp) else on.exit(unlink(tmp, recursive = TRUE))
  baseline <- git(root, "rev-parse", "--short", paste0(opts$baseline, "^{commit}"))
  labels <- c(baseline = baseline, current = tree_label(root))
  libs <- c(baseline = opts$baseline_library, current = opts$current_library)
  for (impl in names(libs)) {
    if (nzchar(libs[[impl]])) next
    message("installing ", impl, " (", labels[[impl]], ")")
    source_dir <- file.path(tmp, paste0(impl, "-src"))
    if (impl == "baseline") export_commit(root, baseline, source_dir) else export_working_tree(root, source_dir)
    libs[[impl]] <- file.path(tmp, paste0("lib-", impl))
    install_package(source_dir, libs[[impl]], file.path(tmp, paste0(impl, ".log")))
  }
  data_file <- file.path(tmp, "records.rds")
  make_data(libs[["current"]], as.numeric(opts$records), as.integer(opts$studies), data_file)
  results <- list()
  for (rep in seq_len(as.integer(opts$reps))) {
    for (impl in names(libs)) {
      message(sprintf("%s, repetition %d", impl, rep))
      output <- file.path(tmp, sprintf("%s-%d.rds", impl, rep))
      run_or_stop(r_command("Rscript"), c("--vanilla", shQuote(file.path(bench_dir, "memory-worker.R")),
                                          shQuote(libs[[impl]]), shQuote(data_file), shQuote(output)),
                  paste("measuring", impl))
      results[[impl]][[rep]] <- readRDS(output)
    }
  }
  print_tables(results, labels, as.numeric(opts$records))
}

make_data <- function(library_dir, records, studies, file) {
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(velquist, lib.loc = %s));",
    "model <- attr(vq_example_records, 'model');",
    "data <- vq_simulate(model, attr(vq_example_records, 'truth'), n_studies = %d, n = %d, seed = 1, records = TRUE);",
    "saveRDS(data, %s)"), deparse(library_dir), studies, as.integer(records / studies), deparse(file))
  run_or_stop(r_command("Rscript"), c("--vanilla", "-e", shQuote(code)), "simulating the records")
}

fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "fg")

print_tables <- function(results, labels, records) {
  rows <- lapply(names(results), function(impl) {
    runs <- results[[impl]]
    pick <- function(f) stats::median(vapply(runs, f, numeric(1)))
    data_mb <- runs[[1]]$data_mb
    peak <- pick(function(r) r$path_heap_peak)
    data.frame(
      build = sprintf("%s (%s)", impl, labels[[impl]]),
      data_frame_MB = fmt(data_mb),
      heap_peak_MB = fmt(peak), heap_peak_x = fmt(peak / data_mb, 2),
      vq_records_heap_MB = fmt(pick(function(r) r$records$heap_peak)),
      vq_fit_heap_MB = fmt(pick(function(r) r$fit$heap_peak)),
      rss_peak_MB = fmt(pick(function(r) r$path_hwm)),
      rss_peak_x = fmt(pick(function(r) r$path_hwm) / data_mb, 2),
      records_MB = fmt(pick(function(r) r$records_serialized_mb)),
      fit_object_MB = fmt(pick(function(r) r$fit_object_mb)),
      fit_serialized_MB = fmt(pick(function(r) r$fit_serialized_mb)),
      fit_rds_MB = fmt(pick(function(r) r$fit_rds_mb)),
      seconds = fmt(pick(function(r) r$records$seconds + r$fit$seconds)),
      stringsAsFactors = FALSE)
  })
  cat(sprintf("%s records of 6 variables; peaks beyond the memory in use before vq_records() (R, the package, the data frame); x: times the data frame\n",
              format(records, big.mark = ",", scientific = FALSE)))
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
  if (!results$current[[1]]$hwm_resettable) cat("(VmHWM could not be reset: resident peaks include what came before)\n")
  if (all(c("baseline", "current") %in% names(results))) {
    a <- results$baseline[[1]]$se_records
    b <- results$current[[1]]$se_records
    cat(sprintf("\nrecord-level standard errors, current / baseline: max |ratio - 1| = %.2g over %d parameters\n",
                max(abs(b / a - 1), na.rm = TRUE), length(a)))
  }
}

main()
