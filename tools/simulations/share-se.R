# Coverage of 95% intervals from shared aggregates of few cohorts: the
# default standard errors of a share fit (model-based for parameters that
# fewer than 10 cohorts carry), and the record-level ones after the sites'
# second round (vq_share_scores(), vq_add_scores()). Cohorts of 300 records,
# each measuring each variable with probability 0.8, shared with
# min_records = 5; one model for all cohorts.
#
#   Rscript tools/simulations/share-se.R [replications] [cores] [output.csv]
#
# Prints coverage by number of cohorts and kind of parameter, and the
# median ratio of the model-based to the record-level standard errors.
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 100L
cores <- if (length(args) >= 2) as.integer(args[2]) else 2L

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

one_replication <- function(K, seed) {
  data <- vq_simulate(model, truth, n_studies = K, n = 300, coverage = 0.8, seed = seed, records = TRUE)
  fit <- tryCatch(suppressWarnings(vq_fit(vq_share(data, model))), error = function(e) NULL)
  if (is.null(fit) || fit$convergence$code != 0 || fit$boundary$at_boundary) return(NULL)
  scored <- vq_add_scores(fit, vq_share_scores(data, model, fit))
  target <- velquist:::natural_vector(model, with(truth, vq_theta(model, mean, sd, thresholds, cor)))
  default <- velquist:::natural_table(fit, "robust")
  records <- velquist:::natural_table(scored, "records")
  covers <- function(table) abs(table$estimate - target[rownames(table)]) <= qnorm(0.975) * table$se
  data.frame(K = K, parameter = rownames(default), kind = model$natural$kind, se_type = default$se_type,
             default = covers(default), records = covers(records), ratio = default$se / records$se,
             row.names = NULL)
}

settings <- expand.grid(K = c(3, 5, 9), replication = seq_len(replications))
results <- parallel::mclapply(seq_len(nrow(settings)), function(i) {
  with(settings[i, ], one_replication(K, seed = 5000 * K + replication))
}, mc.cores = cores)
fits <- vapply(results, function(r) !is.null(r), logical(1))
results <- do.call(rbind, results)
results$kind <- ifelse(results$kind == "cor", "correlation",
                       ifelse(results$kind %in% c("threshold", "cut"), "threshold/cut", results$kind))
summary <- aggregate(cbind(default, records, ratio) ~ K + kind, data = results,
                     FUN = function(x) if (all(x %in% c(0, 1))) mean(x) else stats::median(x))
names(summary)[names(summary) == "ratio"] <- "median_se_ratio"
types <- aggregate(se_type ~ K, data = results, FUN = function(x) paste(sort(unique(x)), collapse = "/"))
summary <- merge(summary, types, by = "K")
summary$fits <- as.vector(tapply(fits, settings$K, sum)[as.character(summary$K)])
cat(sprintf("%d replications per setting; fits at the boundary or not converged are left out\n", replications))
print(format(summary, digits = 3), row.names = FALSE)
if (length(args) >= 3) utils::write.csv(cbind(summary, replications = replications), args[3], row.names = FALSE)
