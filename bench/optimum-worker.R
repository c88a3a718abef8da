# Fits of the optimum benchmark by one build, in a fresh R process (started
# by optimum.R):
#   Rscript optimum-worker.R <library> <designs.rds> <role> <output.rds> <reps>
# <role> "default": the build's default fit of every design, its CPU
# seconds measured `reps` times (the least kept), after one untimed fit. "reference": the other methods and starts whose
# best objective the default fits are judged against: nlminb from the
# default start, nlminb from the default fit's end point, and four starts
# (the default and three random ones) of the default optimiser and of
# nlminb.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 5)
library_path <- args[1]
designs <- readRDS(args[2])
role <- args[3]
output <- args[4]
reps <- as.integer(args[5])
bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "optimum-designs.R"))
suppressPackageStartupMessages(library(velquist, lib.loc = library_path))

# CPU seconds (user and system) per call of `f`, called until the calls
# have used 0.5 s: on a shared machine the CPU time of a process moves far
# less with the others' load than its elapsed time, and short fits need
# several calls to rise above the clock's resolution.
cpu_seconds <- function(f) {
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  start <- cpu()
  calls <- 0
  repeat {
    value <- f()
    calls <- calls + 1
    used <- cpu() - start
    if (used >= 0.5) break
  }
  list(value = value, seconds = used / calls)
}

# The objective of a fit (NA when it fails) and what it reports.
attempt <- function(expr) {
  fit <- tryCatch(suppressWarnings(expr), error = function(e) NULL)
  if (is.null(fit)) return(list(objective = NA_real_, code = NA_integer_, message = "error", fit = NULL))
  list(objective = fit$objective, code = fit$convergence$code, message = fit$convergence$message, fit = fit)
}

# One untimed fit first: loading the package's code and data on first use
# is no part of a fit's time.
invisible(tryCatch(suppressWarnings(vq_fit(prepare_design(designs[[1]]))), error = function(e) NULL))

results <- lapply(designs, function(design) {
  studies <- prepare_design(design)
  if (role == "default") {
    runs <- lapply(seq_len(reps), function(r) cpu_seconds(function() attempt(vq_fit(studies))))
    first <- runs[[1]]$value
    fit <- first$fit
    return(list(
      objective = first$objective, code = first$code, message = first$message,
      seconds = min(vapply(runs, `[[`, numeric(1), "seconds")),
      optimisation = if (is.null(fit)) NA else fit$timing[["optimisation"]],
      boundary = if (is.null(fit)) NA else fit$boundary$at_boundary,
      min_eigenvalue = if (is.null(fit)) NA else fit$min_eigenvalue,
      coefficients = if (is.null(fit)) NULL else coef(fit),
      parameters = if (is.null(fit)) NA else length(coef(fit)), studies = length(studies$labels)
    ))
  }
  default <- attempt(vq_fit(studies))
  end <- if (!is.null(default$fit)) attempt(vq_fit(studies, start = coef(default$fit), optimizer = "nlminb"))
  set.seed(1)
  starts <- attempt(vq_fit(studies, starts = 4))
  set.seed(1)
  nlminb_starts <- attempt(vq_fit(studies, starts = 4, optimizer = "nlminb"))
  objectives <- c(
    nlminb = attempt(vq_fit(studies, optimizer = "nlminb"))$objective,
    nlminb_from_end = if (is.null(end)) NA else end$objective,
    default_starts = if (is.null(starts$fit)) NA else min(starts$fit$starts$objective, na.rm = TRUE),
    nlminb_starts = if (is.null(nlminb_starts$fit)) NA else min(nlminb_starts$fit$starts$objective, na.rm = TRUE)
  )
  list(objectives = objectives)
})
saveRDS(results, output)
