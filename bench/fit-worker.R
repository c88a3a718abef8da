# One fit of one design by one build, in a fresh R process (started by
# fit.R):
#   Rscript fit-worker.R <library> <design> <variant> <output.rds>
# <variant>: "default", or a vq_control() setting such as "nlminb" or
# "observed" for the working tree; "baseline" for a build whose vq_fit()
# still takes the model first. "peers" times the pairwise peers on bfi.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 4)
library_path <- args[1]
design <- args[2]
variant <- args[3]
output <- args[4]
bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
source(file.path(bench_dir, "fit-designs.R"))
suppressPackageStartupMessages(library(velquist, lib.loc = library_path))

seconds <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

if (variant == "peers" && design == "bfi25") {
  # lavaan's pairwise polychoric correlations with standard errors on the
  # pooled records (the skipped traits missing), as a user of the pooled
  # data would run them.
  loadNamespace("lavaan")
  data <- bfi25_data()$raw[-1]
  items <- names(data)
  out <- list(lavCor = seconds(lavaan::lavCor(data, ordered = items, missing = "pairwise", se = "standard",
                                              output = "fit"))$seconds)
  saveRDS(out, output)
  quit(save = "no")
}

if (variant == "peers") {
  # Loaded before the clock starts, as velquist is.
  loadNamespace("lavaan")
  loadNamespace("polycor")
  data <- bfi_data()$raw
  ordered <- c("education", paste0("A", 1:5))
  d <- data[-1]
  d$gender <- factor(d$gender)
  for (v in ordered) d[[v]] <- ordered(d[[v]])
  out <- list(
    lavCor = seconds(lavaan::lavCor(d, ordered = c("gender", ordered), se = "standard", output = "fit"))$seconds,
    hetcor_two_step = seconds(polycor::hetcor(d, ML = FALSE, std.err = TRUE))$seconds,
    hetcor_ml = seconds(polycor::hetcor(d, ML = TRUE, std.err = TRUE))$seconds
  )
  saveRDS(out, output)
  quit(save = "no")
}

prepared <- seconds(design_data(design))
studies <- prepared$value$studies
model <- prepared$value$model
baseline_api <- names(formals(vq_fit))[1] == "model"
control <- switch(variant,
  default = , baseline = list(),
  nlminb = list(optimizer = "nlminb"),
  observed = list(information = "observed"))
fitted <- seconds(suppressWarnings(
  if (baseline_api) vq_fit(model, studies) else do.call(vq_fit, c(list(studies), control))
))
fit <- fitted$value
summarised <- seconds(summary(fit))
types <- if (baseline_api) c("robust", "model") else c("records", "studies", "model")
# Data without records have no record-level standard errors (refused since
# fits keep no record): NA for them.
available <- function(type) tryCatch({
  vcov(fit, type)
  TRUE
}, error = function(e) FALSE)
types <- types[vapply(types, available, logical(1))]
se <- lapply(stats::setNames(types, types), function(type) sqrt(diag(vcov(fit, type))))
natural <- lapply(stats::setNames(types, types), function(type) {
  table <- velquist:::natural_table(fit, type)
  stats::setNames(table$se, rownames(table))
})
saveRDS(list(
  design = design, variant = variant, prepare = prepared$seconds, fit = fitted$seconds,
  summary = summarised$seconds, timing = fit$timing, iterations = fit$convergence$iterations,
  evaluations = fit$convergence$evaluations, code = fit$convergence$code,
  objective = fit$objective, max_gradient = fit$convergence$max_gradient,
  coefficients = coef(fit), se = se, natural_se = natural,
  natural = velquist:::natural_table(fit, types[1])$estimate,
  parameters = length(coef(fit))
), output)
