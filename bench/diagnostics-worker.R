# One fit of one design of diagnostics.R by one build, in a fresh process:
#   Rscript diagnostics-worker.R <library> <design> <output.rds>
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 3)
bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "fit-designs.R"))
suppressPackageStartupMessages(library(velquist, lib.loc = args[1]))
design <- args[2]

studies <- switch(design,
  tiny = {
    model <- attr(vq_example_records, "model")
    data <- vq_simulate(model, attr(vq_example_records, "truth"), n_studies = 2000, n = 2, seed = 5, records = TRUE)
    vq_records(data, model)
  },
  shares18 = , "shares18-records" = {
    model <- design_model(18)
    data <- vq_simulate(model, design_truth(model), n_studies = 50, n = 2000, coverage = 0.8, seed = 18,
                        records = TRUE)
    if (design == "shares18") vq_share(data, model, min_records = 1) else vq_records(data, model)
  },
  design_data(design)$studies)

cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
before <- proc.time()
fit <- suppressWarnings(vq_fit(studies))
fitted <- proc.time()
invisible(summary(fit))
done <- proc.time()
tests <- if ("heterogeneity" %in% names(fit$timing)) fit$timing[["heterogeneity"]] else 0
saveRDS(data.frame(design = design, fit = cpu(fitted - before), summary = cpu(done - fitted), tests = tests),
        args[3])
