# Optimum benchmark: does the default fit reach the lowest objective that
# several methods and starts find, and at what cost against a baseline
# commit's default?
#
#   Rscript bench/optimum.R --baseline <commit> [--reps 3] [--bundled 20] [--bundled-first 1] [--summaries 20]
#                           [--records 12] [--keep] [--save results.rds] [--load results.rds]
#                           [--baseline-lib <library> --current-lib <library>]
#
# Installs <commit> and the working tree (uncommitted changes included)
# into temporary libraries, like fit.R (or takes builds already installed
# in --baseline-lib and --current-lib), and fits the designs of
# optimum-designs.R (the bundled summaries' design on --bundled seeds,
# --summaries random summaries designs of 20-60 studies, --records small
# records designs, a rare binary) in separate R processes (optimum-worker.R):
# each build's default fit, its CPU seconds measured in --reps rounds (the
# builds alternating within each design family, the least kept), and the
# reference methods
# with the working tree (nlminb from the default start and from the default
# fit's end point; four starts of the default optimiser and of nlminb). A
# default fit reaches the best when its objective is within 1e-8 (relative)
# of the lowest objective of all of them, its own and the baseline's
# included. Prints one row per design and the share reaching the best with
# the time ratios by family; the time ratio that matters is over the designs
# where the baseline's scoring converged by itself.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

relative_tolerance <- 1e-8

run_worker <- function(bench_dir, library_dir, designs_file, role, output, reps) {
  run_or_stop(r_command("Rscript"),
              c("--vanilla", shQuote(file.path(bench_dir, "optimum-worker.R")), shQuote(library_dir),
                shQuote(designs_file), role, shQuote(output), reps),
              sprintf("%s fits", role))
  readRDS(output)
}

main <- function() {
  options(width = 250)
  opts <- parse_options(commandArgs(trailingOnly = TRUE),
                        list(baseline = NULL, reps = 3L, bundled = 20L, bundled_first = 1L, summaries = 20L, records = 12L,
                             keep = FALSE, save = NULL, load = NULL, baseline_lib = NULL, current_lib = NULL),
                        "Rscript bench/optimum.R --baseline <commit>")
  bench_dir <- script_dir()
  tmp <- tempfile("velquist-optimum-bench-")
  dir.create(tmp)
  if (opts$keep) message("temporary files kept in ", tmp) else on.exit(unlink(tmp, recursive = TRUE))
  results <- if (is.null(opts$load)) run_designs(opts, bench_dir, tmp) else readRDS(opts$load)
  print_tables(results)
}

run_designs <- function(opts, bench_dir, tmp) {
  root <- git(bench_dir, "rev-parse", "--show-toplevel")
  baseline <- git(root, "rev-parse", "--short", paste0(opts$baseline, "^{commit}"))
  current_label <- tree_label(root)
  if (!is.null(opts$baseline_lib) && !is.null(opts$current_lib)) {
    libs <- c(baseline = normalizePath(opts$baseline_lib), current = normalizePath(opts$current_lib))
    current_label <- paste(current_label, "(as installed in", libs[["current"]], ")")
  } else {
    message("installing baseline ", baseline, " and this tree (", current_label, ")")
    export_commit(root, baseline, file.path(tmp, "baseline-src"))
    export_working_tree(root, file.path(tmp, "current-src"))
    libs <- c(baseline = file.path(tmp, "lib-baseline"), current = file.path(tmp, "lib-current"))
    for (impl in names(libs)) {
      install_package(file.path(tmp, paste0(impl, "-src")), libs[[impl]], file.path(tmp, paste0(impl, ".log")))
    }
  }
  # The designs are drawn once, with the working tree, and sent to every worker.
  source(file.path(bench_dir, "optimum-designs.R"))
  suppressPackageStartupMessages(library(velquist, lib.loc = libs[["current"]]))
  designs <- optimum_designs(opts$bundled, opts$summaries, opts$records, opts$bundled_first)
  families <- split(names(designs), sub("-[0-9]+$", "", names(designs)))
  results <- list()
  for (family in names(families)) {
    file <- file.path(tmp, paste0(family, ".rds"))
    saveRDS(designs[families[[family]]], file)
    # The default fits in --reps rounds, the builds' order alternating, so
    # that both meet the same drift of a shared machine's speed; each
    # design keeps its least time.
    for (round in seq_len(opts$reps)) {
      for (role in if (round %% 2 == 1) c("baseline", "current") else c("current", "baseline")) {
        message(sprintf("%s: %s, round %d", family, role, round))
        out <- run_worker(bench_dir, libs[[role]], file, "default", file.path(tmp, "out.rds"), 1L)
        for (d in names(out)) {
          previous <- results[[d]][[role]]
          if (!is.null(previous)) out[[d]]$seconds <- min(out[[d]]$seconds, previous$seconds)
          results[[d]][[role]] <- out[[d]]
        }
      }
    }
    message(sprintf("%s: reference", family))
    out <- run_worker(bench_dir, libs[["current"]], file, "reference", file.path(tmp, "out.rds"), 1L)
    for (d in names(out)) results[[d]][["reference"]] <- out[[d]]
    if (!is.null(opts$save)) saveRDS(structure(results, labels = c(current = current_label, baseline = baseline)),
                                     opts$save)
  }
  structure(results, labels = c(current = current_label, baseline = baseline))
}

design_rows <- function(results) {
  do.call(rbind, lapply(names(results), function(d) {
    r <- results[[d]]
    all <- c(r$baseline$objective, r$current$objective, r$reference$objectives)
    if (all(is.na(all))) {
      message(d, ": no fit succeeded; left out")
      return(NULL)
    }
    best <- min(all, na.rm = TRUE)
    gap <- function(x) (x - best) / max(abs(best), 1e-300)
    data.frame(
      design = d, family = sub("-[0-9]+$", "", d), studies = r$current$studies, parameters = r$current$parameters,
      best = best, best_by = names(which.min(c(baseline = r$baseline$objective, default = r$current$objective,
                                                r$reference$objectives))),
      baseline_gap = gap(r$baseline$objective), current_gap = gap(r$current$objective),
      baseline_reaches = !is.na(r$baseline$objective) && gap(r$baseline$objective) <= relative_tolerance,
      current_reaches = !is.na(r$current$objective) && gap(r$current$objective) <= relative_tolerance,
      baseline_s = r$baseline$seconds, current_s = r$current$seconds,
      ratio = r$current$seconds / r$baseline$seconds,
      scoring_converged = identical(r$baseline$message, "scoring: converged"),
      baseline_code = r$baseline$code, current_code = r$current$code,
      current_boundary = r$current$boundary, current_min_eigenvalue = r$current$min_eigenvalue,
      stringsAsFactors = FALSE
    )
  }))
}

fmt <- function(x, digits = 3) ifelse(is.na(x), "-", formatC(x, digits = digits, format = "fg"))
gap_fmt <- function(x) ifelse(is.na(x), "-", ifelse(x <= relative_tolerance, "ok", sprintf("%.1e", x)))

ratio_summary <- function(ratio) {
  if (!length(ratio)) return("-")
  sprintf("%.2f (%.2f-%.2f)", stats::median(ratio), min(ratio), max(ratio))
}

print_tables <- function(results) {
  labels <- attr(results, "labels")
  cat(sprintf("velquist optimum benchmark: current = %s, baseline = %s; %s; %s\n", labels[["current"]],
              labels[["baseline"]], R.version.string, Sys.info()[["machine"]]))
  rows <- design_rows(results)
  cat("\nPer design: relative gap of each default fit above the best objective ('ok': within 1e-8),",
      "CPU seconds of one vq_fit() (least over the rounds)\n")
  shown <- data.frame(design = rows$design, studies = rows$studies, P = rows$parameters,
                      best = formatC(rows$best, digits = 12, format = "fg"), best_by = rows$best_by,
                      baseline = gap_fmt(rows$baseline_gap), current = gap_fmt(rows$current_gap),
                      baseline_s = fmt(rows$baseline_s), current_s = fmt(rows$current_s), ratio = fmt(rows$ratio),
                      scoring_converged = ifelse(rows$scoring_converged, "yes", "no"),
                      codes = sprintf("%s/%s", rows$baseline_code, rows$current_code),
                      boundary = ifelse(rows$current_boundary, "yes", "no"),
                      min_eigenvalue = fmt(rows$current_min_eigenvalue, 2))
  print(shown, row.names = FALSE, right = FALSE)
  cat("\nBy family: share of designs whose default fit reaches the best; time ratio current / baseline",
      "(median, range), over all designs and over those where the baseline's scoring converged by itself\n")
  summary <- do.call(rbind, lapply(c(split(rows, rows$family), list(all = rows)), function(x) {
    converged <- x$scoring_converged
    data.frame(family = x$family[1], designs = nrow(x),
               baseline_reaches = sprintf("%d/%d", sum(x$baseline_reaches), nrow(x)),
               current_reaches = sprintf("%d/%d", sum(x$current_reaches), nrow(x)),
               ratio_all = ratio_summary(x$ratio),
               scoring_converged = sum(converged),
               ratio_scoring_converged = ratio_summary(x$ratio[converged]),
               baseline_total_s = fmt(sum(x$baseline_s)), current_total_s = fmt(sum(x$current_s)),
               stringsAsFactors = FALSE)
  }))
  summary$family[nrow(summary)] <- "all"
  print(summary, row.names = FALSE, right = FALSE)
}

main()
