# Coverage of 95% intervals for the latent correlations: Wald (Fisher-z, as
# summary() gives them) against bootstrap percentile intervals (studies
# resampled), on data like the bundled examples: 40 studies of summaries
# (150-600 people, each variable measured with probability 0.8) and 20
# studies of records (200-400 people, probability 0.7).
#
#   Rscript tools/simulations/bootstrap-coverage.R [replications] [bootstrap replicates] [cores] [output.csv]
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 50L
boot_replicates <- if (length(args) >= 2) as.integer(args[2]) else 200L
cores <- if (length(args) >= 3) as.integer(args[3]) else 1L

model <- attr(vq_example, "model")
truth <- attr(vq_example, "truth")
target <- velquist:::natural_vector(model, with(truth, vq_theta(model, mean, sd, thresholds, cor)))
correlations <- model$natural$name[model$natural$kind == "cor"]

one <- function(kind, seed) {
  set.seed(seed)
  studies <- if (kind == "summaries") {
    vq_summaries(vq_simulate(model, truth, n_studies = 40, n = sample(150:600, 40, replace = TRUE),
                           coverage = 0.8), model)
  } else {
    vq_records(vq_simulate(model, truth, n_studies = 20, n = sample(200:400, 20, replace = TRUE),
                           coverage = 0.7, records = TRUE), model)
  }
  fit <- tryCatch(suppressWarnings(vq_fit(studies)), error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  wald <- summary(fit)$correlations[correlations, c("lower", "upper")]
  boot <- confint(vq_bootstrap(fit, replicates = boot_replicates))[correlations, ]
  truth <- target[correlations]
  c(wald = mean(wald$lower <= truth & truth <= wald$upper, na.rm = TRUE),
    wald_available = mean(!is.na(wald$lower)),
    boot = mean(boot[, 1] <= truth & truth <= boot[, 2], na.rm = TRUE),
    boundary = fit$boundary$at_boundary,
    wald_width = mean(wald$upper - wald$lower, na.rm = TRUE),
    boot_width = mean(boot[, 2] - boot[, 1], na.rm = TRUE))
}

rows <- list()
for (kind in c("summaries", "records")) {
  results <- parallel::mclapply(seq_len(replications), function(r) one(kind, 7000 + r), mc.cores = cores)
  results <- do.call(rbind, results)
  rows[[kind]] <- data.frame(data = kind, fits = nrow(results), boundary = sum(results[, "boundary"]),
                             wald = mean(results[, "wald"], na.rm = TRUE),
                             wald_available = mean(results[, "wald_available"]),
                             bootstrap = mean(results[, "boot"], na.rm = TRUE),
                             wald_width = mean(results[, "wald_width"], na.rm = TRUE),
                             bootstrap_width = mean(results[, "boot_width"], na.rm = TRUE),
                             replications = replications, bootstrap_replicates = boot_replicates)
  cat(sprintf("%s: %d fits, %d at the boundary\n", kind, nrow(results), sum(results[, "boundary"])))
  cat(sprintf("  coverage of the latent correlations: Wald %.3f (available in %.0f%% of fits), bootstrap %.3f\n",
              mean(results[, "wald"], na.rm = TRUE), 100 * mean(results[, "wald_available"]),
              mean(results[, "boot"], na.rm = TRUE)))
  cat(sprintf("  mean width: Wald %.3f, bootstrap %.3f\n", mean(results[, "wald_width"], na.rm = TRUE),
              mean(results[, "boot_width"], na.rm = TRUE)))
}
if (length(args) >= 4) utils::write.csv(do.call(rbind, rows), args[4], row.names = FALSE)
