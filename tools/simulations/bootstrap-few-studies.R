# How the bootstrap that resamples studies fares with few studies: coverage
# of 95% percentile intervals (and of the Wald intervals summary() gives) by
# the number of studies, on records like the bundled ones (200-400 people
# per study, each variable measured with probability 0.7), the design of the
# records in bootstrap-coverage.R. From K studies a resample can only
# repeat those K, so its spread understates the spread between studies;
# this measures from how many studies that stops mattering, which sets the
# count below which vq_bootstrap() warns.
#
#   Rscript tools/simulations/bootstrap-few-studies.R [replications] [bootstrap replicates] [cores] [output.csv] [study counts]
#
# Study counts are given as "3,5,10"; each count's data sets have seeds of
# their own, so counts run apart give the rows of one run.
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 50L
boot_replicates <- if (length(args) >= 2) as.integer(args[2]) else 100L
cores <- if (length(args) >= 3) as.integer(args[3]) else 1L
study_counts <- as.integer(strsplit(if (length(args) >= 5) args[5] else "3,5,10,15,20", ",")[[1]])

model <- attr(vq_example, "model")
truth <- attr(vq_example, "truth")
target <- velquist:::natural_vector(model, with(truth, vq_theta(model, mean, sd, thresholds, cor)))
correlation <- model$natural$kind == "cor"

covers <- function(limits, truth) limits[, 1] <= truth & truth <= limits[, 2]

one <- function(K, seed) {
  set.seed(seed)
  data <- vq_simulate(model, truth, n_studies = K, n = sample(200:400, K, replace = TRUE), coverage = 0.7,
                      records = TRUE)
  fit <- tryCatch(suppressWarnings(vq_fit(vq_records(data, model))), error = function(e) NULL)
  # Few studies may leave a variable or a pair unmeasured: no fit.
  if (is.null(fit) || fit$convergence$code != 0) return(NULL)
  s <- summary(fit)
  wald <- as.matrix(rbind(s$parameters, s$correlations[names(s$parameters)])[model$natural$name, c("lower", "upper")])
  boot <- suppressWarnings(vq_bootstrap(fit, replicates = boot_replicates))
  limits <- confint(boot)[model$natural$name, ]
  c(wald_marginal = mean(covers(wald, target)[!correlation], na.rm = TRUE),
    wald_cor = mean(covers(wald, target)[correlation], na.rm = TRUE),
    boot_marginal = mean(covers(limits, target)[!correlation], na.rm = TRUE),
    boot_cor = mean(covers(limits, target)[correlation], na.rm = TRUE),
    failed = mean(boot$status == "failed"),
    boot_width_cor = mean((limits[, 2] - limits[, 1])[correlation], na.rm = TRUE),
    wald_width_cor = mean((wald[, 2] - wald[, 1])[correlation], na.rm = TRUE))
}

rows <- list()
for (K in study_counts) {
  results <- parallel::mclapply(seq_len(replications), function(r) one(K, 9000 + 100 * K + r), mc.cores = cores)
  results <- do.call(rbind, results)
  m <- function(column) mean(results[, column], na.rm = TRUE)
  rows[[length(rows) + 1]] <- data.frame(
    studies = K, fits = nrow(results), wald_marginal = m("wald_marginal"), bootstrap_marginal = m("boot_marginal"),
    wald_cor = m("wald_cor"), bootstrap_cor = m("boot_cor"), failed_replicates = m("failed"),
    wald_width_cor = m("wald_width_cor"), bootstrap_width_cor = m("boot_width_cor"),
    replications = replications, bootstrap_replicates = boot_replicates)
  cat(sprintf("%2d studies: %d of %d data sets fitted; coverage marginal Wald %.3f, bootstrap %.3f; correlations Wald %.3f, bootstrap %.3f; %.1f%% replicates failed\n",
              K, nrow(results), replications, m("wald_marginal"), m("boot_marginal"), m("wald_cor"),
              m("boot_cor"), 100 * m("failed")))
}
if (length(args) >= 4) utils::write.csv(do.call(rbind, rows), args[4], row.names = FALSE)
