# Times this source tree against an earlier commit and the pure-R peer.
#
#   Rscript bench/run.R --baseline <commit> [--reps 5] [--workloads S,M,L] [--keep]
#
# Installs <commit> and the working tree (uncommitted changes included) into
# temporary libraries, then runs every implementation on every workload in its
# own R process, rotating the order from one repetition to the next. Prints
# one table of CPU time per call (min / median / max over the repetitions) with
# the median ratios, then how far the results of the three implementations lie
# apart. See README.md.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

run_worker <- function(bench_dir, impl, library_dir, workload, output) {
  run_or_stop(r_command("Rscript"),
              c("--vanilla", shQuote(file.path(bench_dir, "worker.R")), impl,
                shQuote(library_dir), workload, shQuote(output)),
              sprintf("%s on workload %s", impl, workload))
  readRDS(output)
}

rotate <- function(x, k) x[(seq_along(x) + k - 1) %% length(x) + 1]

# max |a - b| / max |b| over all entries.
relative_difference <- function(a, b) {
  a <- unlist(a)
  b <- unlist(b)
  if (length(a) != length(b)) return(Inf)
  scale <- max(abs(b))
  if (scale == 0) return(max(abs(a - b)))
  max(abs(a - b)) / scale
}

routines <- c("moments", "objective", "study_objective", "gradient", "study_scores")
routine_labels <- c(moments = "moments", objective = "objective",
                    study_objective = "per-study objective", gradient = "gradient",
                    study_scores = "study scores")

milliseconds <- function(seconds) formatC(seconds * 1000, digits = 3, format = "fg")

spread <- function(seconds) {
  sprintf("%s / %s / %s", milliseconds(min(seconds)), milliseconds(median(seconds)),
          milliseconds(max(seconds)))
}

timing_table <- function(times, impls) {
  rows <- list()
  for (w in unique(times$workload)) {
    for (r in routines) {
      sel <- times[times$workload == w & times$routine == r, ]
      med <- vapply(impls, function(i) median(sel$seconds[sel$impl == i]), numeric(1))
      row <- data.frame(workload = w, routine = routine_labels[[r]])
      for (i in impls) row[[i]] <- spread(sel$seconds[sel$impl == i])
      for (i in impls[-1]) {
        row[[paste0(i, "/", impls[1])]] <- sprintf("%.2f", med[[i]] / med[[impls[1]]])
      }
      rows[[length(rows) + 1]] <- row
    }
  }
  do.call(rbind, rows)
}

# Tolerances of the agreement checks. This tree must reproduce the baseline;
# the peer agrees to pbivnorm's accuracy in values, and derivatives with
# step h = 1e-6 magnify those differences by about 1 / h.
baseline_tolerance <- 1e-13
peer_tolerance <- c(moments = 1e-12, objective = 1e-12, study_objective = 1e-12,
                    gradient = 1e-7, study_scores = 1e-7)

agreement_table <- function(values, impls) {
  rows <- list()
  for (w in names(values)) {
    v <- values[[w]]
    for (r in routines) {
      current <- v[[impls[1]]][[r]]
      to_baseline <- relative_difference(current, v[[impls[2]]][[r]])
      to_peer <- relative_difference(current, v[[impls[3]]][[r]])
      rows[[length(rows) + 1]] <- data.frame(
        workload = w, routine = routine_labels[[r]],
        bit_identical = identical(unlist(v[[impls[2]]][[r]]), unlist(current)),
        vs_baseline = sprintf("%.1e", to_baseline),
        vs_peer = sprintf("%.1e", to_peer),
        check = if (to_baseline <= baseline_tolerance && to_peer <= peer_tolerance[[r]]) {
          "ok"
        } else {
          "FAILED"
        }
      )
    }
  }
  do.call(rbind, rows)
}

# Installs the baseline commit and the working tree; returns the libraries
# by implementation (the peer needs none).
install_builds <- function(root, baseline, tmp) {
  export_commit(root, baseline, file.path(tmp, "baseline-src"))
  export_working_tree(root, file.path(tmp, "current-src"))
  libs <- c(current = file.path(tmp, "lib-current"), baseline = file.path(tmp, "lib-baseline"),
            peer = "-")
  for (impl in c("baseline", "current")) {
    install_package(file.path(tmp, paste0(impl, "-src")), libs[[impl]],
                    file.path(tmp, paste0(impl, ".log")))
  }
  libs
}

# Every implementation on every workload, `reps` times in rotating order.
# Returns the times and the results of the first repetition.
measure_all <- function(bench_dir, libs, workloads, reps, tmp) {
  impls <- names(libs)
  times <- list()
  values <- list()
  for (w in workloads) {
    for (repetition in seq_len(reps)) {
      for (impl in rotate(impls, repetition)) {
        message(sprintf("workload %s, repetition %d/%d: %s", w, repetition, reps, impl))
        out <- run_worker(bench_dir, impl, libs[[impl]], w, file.path(tmp, "result.rds"))
        times[[length(times) + 1]] <- data.frame(workload = w, routine = routines, impl = impl,
                                                 repetition, seconds = out$seconds[routines])
        if (repetition == 1) values[[w]][[impl]] <- out$values
      }
    }
  }
  list(times = do.call(rbind, times), values = values)
}

main <- function() {
  options(width = 200)
  opts <- parse_options(commandArgs(trailingOnly = TRUE),
                        list(baseline = NULL, reps = 5L, workloads = c("S", "M", "L"), keep = FALSE),
                        "Rscript bench/run.R --baseline <commit>")
  stopifnot(!is.na(opts$reps), opts$reps >= 1)
  bench_dir <- script_dir()
  root <- git(bench_dir, "rev-parse", "--show-toplevel")
  baseline <- git(root, "rev-parse", "--short", paste0(opts$baseline, "^{commit}"))
  tmp <- tempfile("velquist-bench-")
  dir.create(tmp)
  if (opts$keep) {
    message("temporary files kept in ", tmp)
  } else {
    on.exit(unlink(tmp, recursive = TRUE))
  }

  current_label <- tree_label(root)
  message("installing baseline ", baseline, " and this tree (", current_label, ")")
  libs <- install_builds(root, baseline, tmp)
  measured <- measure_all(bench_dir, libs, opts$workloads, opts$reps, tmp)

  cat(sprintf("velquist benchmark: current = %s, baseline = %s, peer = pure R (pbivnorm %s)\n",
              current_label, baseline, as.character(packageVersion("pbivnorm"))))
  cat(sprintf("%s, %d repetitions per cell, each in its own R process; %s\n\n",
              R.version.string, opts$reps, Sys.info()[["machine"]]))
  cat("CPU milliseconds per call, min / median / max;",
      "ratios of medians (> 1: current is faster)\n")
  print(timing_table(measured$times, names(libs)), row.names = FALSE, right = FALSE)
  cat("\nAgreement of the results: max |difference| / max |value| (h = 1e-6 for derivatives);\n")
  cat(sprintf("check: within %g of the baseline, within %g (values) or %g (derivatives) %s\n",
              baseline_tolerance, peer_tolerance[["objective"]], peer_tolerance[["gradient"]],
              "of the peer"))
  agreement <- agreement_table(measured$values, names(libs))
  print(agreement, row.names = FALSE, right = FALSE)
  if (any(agreement$check != "ok")) quit(status = 1)
}

main()
