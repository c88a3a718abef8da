# What the study diagnostics cost a fit, a baseline commit against the
# working tree, in one run:
#
#   Rscript bench/diagnostics.R --baseline <commit> [--reps 2] [--designs tiny,shares18,records-30,summaries-30]
#
# Designs (each rebuilt from a fixed seed in every process):
# * tiny: 2,000 studies of 2 records of the bundled records' model (6
#   variables): the fit and its summary;
# * shares18: 18 variables of the fit benchmark's model, 50 cohorts of 2,000
#   records, fitted from their shares (min_records = 1) and from the
#   records themselves;
# * records-30, summaries-30: the fit benchmark's designs (fit-designs.R).
# Installs both builds into temporary libraries like fit.R, fits each design
# in its own R process (diagnostics-worker.R) --reps times, builds
# alternating, and prints the least CPU seconds of the fit and of its
# summary, with the seconds of the fit's heterogeneity tests (the split in
# fit$timing) and their share of the fit.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

main <- function() {
  options(width = 200)
  opts <- parse_options(commandArgs(trailingOnly = TRUE),
                        list(baseline = NULL, reps = 2L, designs = c("tiny", "shares18", "records-30", "summaries-30"),
                             keep = FALSE),
                        "Rscript bench/diagnostics.R --baseline <commit>")
  bench_dir <- script_dir()
  root <- git(bench_dir, "rev-parse", "--show-toplevel")
  tmp <- tempfile("velquist-diagnostics-bench-")
  dir.create(tmp)
  if (opts$keep) message("temporary files kept in ", tmp) else on.exit(unlink(tmp, recursive = TRUE))
  baseline <- git(root, "rev-parse", "--short", paste0(opts$baseline, "^{commit}"))
  export_commit(root, baseline, file.path(tmp, "baseline-src"))
  export_working_tree(root, file.path(tmp, "current-src"))
  libs <- c(baseline = file.path(tmp, "lib-baseline"), current = file.path(tmp, "lib-current"))
  for (impl in names(libs)) install_package(file.path(tmp, paste0(impl, "-src")), libs[[impl]],
                                            file.path(tmp, paste0(impl, ".log")))
  variants <- unlist(lapply(opts$designs, function(d) if (d == "shares18") c("shares18", "shares18-records") else d))
  rows <- list()
  for (variant in variants) {
    for (rep in seq_len(opts$reps)) {
      for (impl in if (rep %% 2) names(libs) else rev(names(libs))) {
        output <- file.path(tmp, "result.rds")
        run_or_stop(r_command("Rscript"), c("--vanilla", shQuote(file.path(bench_dir, "diagnostics-worker.R")),
                                            shQuote(libs[[impl]]), variant, shQuote(output)),
                    sprintf("%s with %s", variant, impl))
        rows[[length(rows) + 1]] <- cbind(build = impl, readRDS(output))
      }
    }
  }
  results <- do.call(rbind, rows)
  least <- aggregate(cbind(fit, summary, tests) ~ build + design, results, min)
  least$tests_share <- sprintf("%.0f%%", 100 * least$tests / least$fit)
  least$fit_and_summary <- least$fit + least$summary
  cat(sprintf("velquist diagnostics benchmark: current = %s, baseline = %s; CPU seconds, least of %d\n",
              tree_label(root), baseline, opts$reps))
  print(least[order(least$design, least$build), ], row.names = FALSE, digits = 3)
}

main()
