# Fit-level benchmark: whole fits (with standard errors and a summary) of a
# baseline commit against the working tree, in one run.
#
#   Rscript bench/fit.R --baseline <commit> [--designs records-6,summaries-6,...]
#                       [--baseline-designs records-6,...] [--nlminb ...] [--observed ...] [--keep]
#                       [--save results.rds] [--load results.rds]
#
# Installs <commit> and the working tree (uncommitted changes included) into
# temporary libraries and fits every design (fit-designs.R) in its own R
# process: the baseline (for the designs given by --baseline-designs),
# the working tree with its defaults, for the designs given by --nlminb with
# optimizer = "nlminb" (not summaries-30 by default: its 507 parameters are
# not estimable from 200 studies' summaries and nlminb takes about 20
# minutes to say so), and for the designs given by --observed (the observed
# information takes 4 P^2 evaluations of the objective) with information =
# "observed". --save keeps the measurements in a file after every fit;
# --load prints the tables from such a file without fitting. Prints the times and their split, iterations
# and evaluations, the agreement of estimates and standard errors, the
# scaling of fit time with the number of parameters and, for the public
# data set, the pairwise peers' times. See README.md.

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

all_designs <- c(paste0("records-", c(6, 12, 20, 30)), paste0("summaries-", c(6, 12, 20, 30)), "bfi", "bfi25")

run_fit_worker <- function(bench_dir, library_dir, design, variant, output) {
  run_or_stop(r_command("Rscript"),
              c("--vanilla", shQuote(file.path(bench_dir, "fit-worker.R")), shQuote(library_dir),
                design, variant, shQuote(output)),
              sprintf("%s of %s", variant, design))
  readRDS(output)
}

fmt <- function(x, digits = 3) ifelse(is.na(x), "-", formatC(x, digits = digits, format = "fg"))

time_table <- function(results) {
  do.call(rbind, lapply(names(results), function(d) {
    r <- results[[d]]
    cur <- r$default
    base <- r$baseline
    split <- cur$timing
    data.frame(
      design = d, parameters = cur$parameters,
      baseline_s = fmt(if (is.null(base)) NA else base$fit + base$summary),
      current_s = fmt(cur$fit + cur$summary),
      speedup = fmt(if (is.null(base)) NA else (base$fit + base$summary) / (cur$fit + cur$summary)),
      optimise_s = fmt(split[["optimisation"]]), check_s = fmt(split[["gradient_check"]]),
      se_s = fmt(split[["standard_errors"]]),
      heterogeneity_s = fmt(if ("heterogeneity" %in% names(split)) split[["heterogeneity"]] else NA),
      summary_s = fmt(cur$summary),
      iterations = cur$iterations,
      evaluations = paste(sprintf("%s %d", names(cur$evaluations), as.integer(cur$evaluations)), collapse = ", "),
      baseline_iterations = if (is.null(base)) "-" else as.character(base$iterations),
      nlminb_s = if (is.null(r$nlminb)) "-" else fmt(r$nlminb$fit + r$nlminb$summary),
      stringsAsFactors = FALSE
    )
  }))
}

ratio_range <- function(a, b) {
  if (is.null(b)) return("-")
  ratio <- a / b
  ratio <- ratio[is.finite(ratio)]
  if (!length(ratio)) return("-")
  sprintf("%.3f-%.3f (median %.3f)", min(ratio), max(ratio), stats::median(ratio))
}

agreement_table <- function(results) {
  do.call(rbind, lapply(names(results), function(d) {
    r <- results[[d]]
    cur <- r$default
    se <- cur$natural_se$studies
    if (all(is.na(se))) se <- cur$natural_se$records
    nl <- r$nlminb
    vs_nlminb <- if (is.null(nl)) "-" else sprintf("%.4f", max(abs(cur$natural - nl$natural) / se, na.rm = TRUE))
    objective <- if (is.null(nl)) "-" else sprintf("%.1e", (cur$objective - nl$objective) / abs(nl$objective))
    vs_baseline <- if (is.null(r$baseline) || startsWith(d, "records") || d == "bfi") "-" else
      sprintf("%.4f", max(abs(cur$natural - r$baseline$natural) / se, na.rm = TRUE))
    data.frame(
      design = d,
      objective_vs_nlminb = objective,
      estimates_vs_nlminb_se = vs_nlminb,
      model_se_expected_vs_observed = ratio_range(cur$natural_se$model, r$observed$natural_se$model),
      studies_se_expected_vs_observed = ratio_range(cur$natural_se$studies, r$observed$natural_se$studies),
      records_se_expected_vs_observed = ratio_range(cur$natural_se$records, r$observed$natural_se$records),
      estimates_vs_baseline_se = vs_baseline,
      stringsAsFactors = FALSE
    )
  }))
}

scaling_table <- function(results) {
  rows <- lapply(c("records", "summaries"), function(kind) {
    designs <- grep(paste0("^", kind, "-"), names(results), value = TRUE)
    if (length(designs) < 2) return(NULL)
    P <- vapply(designs, function(d) results[[d]]$default$parameters, numeric(1))
    seconds <- vapply(designs, function(d) results[[d]]$default$fit + results[[d]]$default$summary,
                      numeric(1))
    slope <- unname(stats::coef(stats::lm(log(seconds) ~ log(P)))[2])
    data.frame(data = kind, parameters = paste(P, collapse = " / "),
               seconds = paste(fmt(seconds), collapse = " / "),
               exponent = sprintf("%.2f", slope), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

main <- function() {
  options(width = 250)
  small <- c("records-6", "records-12", "records-20", "summaries-6", "summaries-12", "bfi")
  opts <- parse_options(commandArgs(trailingOnly = TRUE),
                        list(baseline = NULL, designs = all_designs, keep = FALSE, baseline_designs = small,
                             observed = small, nlminb = setdiff(all_designs, c("summaries-30", "bfi25")),
                             save = NULL, load = NULL),
                        "Rscript bench/fit.R --baseline <commit>")
  bench_dir <- script_dir()
  tmp <- tempfile("velquist-fit-bench-")
  dir.create(tmp)
  if (opts$keep) message("temporary files kept in ", tmp) else on.exit(unlink(tmp, recursive = TRUE))
  results <- if (is.null(opts$load)) run_designs(opts, bench_dir, tmp) else readRDS(opts$load)
  print_tables(results, opts)
  if ("bfi" %in% opts$designs && is.null(opts$load) && requireNamespace("lavaan", quietly = TRUE) &&
      requireNamespace("polycor", quietly = TRUE)) {
    peers <- run_fit_worker(bench_dir, attr(results, "libs")[["current"]], "bfi", "peers",
                            file.path(tmp, "peers.rds"))
    cat("\nbfi (2,483 complete records, 8 variables): seconds\n")
    print(data.frame(velquist = fmt(results$bfi$default$fit + results$bfi$default$summary),
                     lavCor = fmt(peers$lavCor), hetcor_two_step = fmt(peers$hetcor_two_step),
                     hetcor_ml = fmt(peers$hetcor_ml)), row.names = FALSE, right = FALSE)
  }
  if ("bfi25" %in% opts$designs && is.null(opts$load) && requireNamespace("lavaan", quietly = TRUE)) {
    peers <- run_fit_worker(bench_dir, attr(results, "libs")[["current"]], "bfi25", "peers",
                            file.path(tmp, "peers25.rds"))
    cat("\nbfi25 (2,800 people in 8 studies, 25 items of 6 categories): seconds\n")
    print(data.frame(velquist = fmt(results$bfi25$default$fit + results$bfi25$default$summary),
                     lavCor_with_se = fmt(peers$lavCor)), row.names = FALSE, right = FALSE)
  }
}

run_designs <- function(opts, bench_dir, tmp) {
  root <- git(bench_dir, "rev-parse", "--show-toplevel")
  baseline <- git(root, "rev-parse", "--short", paste0(opts$baseline, "^{commit}"))
  current_label <- tree_label(root)
  message("installing baseline ", baseline, " and this tree (", current_label, ")")
  export_commit(root, baseline, file.path(tmp, "baseline-src"))
  export_working_tree(root, file.path(tmp, "current-src"))
  libs <- c(baseline = file.path(tmp, "lib-baseline"), current = file.path(tmp, "lib-current"))
  for (impl in names(libs)) {
    install_package(file.path(tmp, paste0(impl, "-src")), libs[[impl]], file.path(tmp, paste0(impl, ".log")))
  }
  results <- structure(list(), labels = c(current = current_label, baseline = baseline), libs = libs)
  output <- file.path(tmp, "result.rds")
  for (d in opts$designs) {
    variants <- c("default", if (d %in% opts$nlminb) "nlminb")
    if (d %in% opts$observed) variants <- c(variants, "observed")
    if (d %in% opts$baseline_designs) variants <- c("baseline", variants)
    for (v in variants) {
      message(sprintf("%s: %s", d, v))
      lib <- if (v == "baseline") libs[["baseline"]] else libs[["current"]]
      results[[d]][[v]] <- run_fit_worker(bench_dir, lib, d, v, output)
      if (!is.null(opts$save)) saveRDS(results, opts$save)
    }
  }
  results
}

print_tables <- function(results, opts) {
  labels <- attr(results, "labels")
  current_label <- labels[["current"]]
  baseline <- labels[["baseline"]]
  cat(sprintf("velquist fit benchmark: current = %s, baseline = %s; %s; %s\n", current_label, baseline,
              R.version.string, Sys.info()[["machine"]]))
  cat("Elapsed seconds of vq_fit() and summary() (one run each; split of the current default fit)\n")
  print(time_table(results), row.names = FALSE, right = FALSE)
  cat("\nAgreement: objective and natural estimates against optimizer = \"nlminb\" (estimates in",
      "standard errors), standard errors of the natural parameters from the expected against the",
      "observed information, estimates against the baseline (summaries only: records now carry x, not x^2)\n")
  print(agreement_table(results), row.names = FALSE, right = FALSE)
  scaling <- scaling_table(results)
  if (!is.null(scaling)) {
    cat("\nScaling: fit time against the number of parameters P (exponent of a log-log fit)\n")
    print(scaling, row.names = FALSE, right = FALSE)
  }
}

main()
