# Standard errors of fits that end on the boundary of the admissible
# region: the parameters that the boundary leaves alone keep standard
# errors (those of the estimate along the boundary); those that lean on it
# are reported as not estimable. How do the kept ones cover?
#
# Two designs that often end on the boundary, with the five-variable model
# of common.R (its true correlation matrix is well inside the region):
# * summaries: 10 or 15 studies of 300 people, each reporting every
#   variable;
# * rare: records of 10 studies of 400, every variable measured, with the
#   binary's threshold at 3.1 (about 4 events in 4,000 records).
#
#   Rscript tools/simulations/boundary-se.R [replications] [cores] [output.csv]
#
# Writes one row per boundary fit and natural parameter (estimate, its
# standard error and 95% interval under the default rule, whether it was
# reported as not estimable, the weight of its pair on the eigenvector of
# the smallest eigenvalue of the latent correlation matrix) and prints the
# coverage of the intervals that were reported, by design and kind of
# parameter.
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 200L
cores <- if (length(args) >= 2) as.integer(args[2]) else 1L
output <- if (length(args) >= 3) args[3] else file.path("inst", "extdata", "simulations", "boundary-se.csv")

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

rare_truth <- truth
rare_truth$thresholds$b <- 3.1

one_replication <- function(design, studies, seed) {
  data <- if (design == "summaries") {
    vq_summaries(vq_simulate(model, truth, n_studies = studies, n = 300, coverage = 1, seed = seed), model)
  } else {
    vq_records(vq_simulate(model, rare_truth, n_studies = studies, n = 400, coverage = 1, seed = seed,
                           records = TRUE), model)
  }
  fit <- tryCatch(suppressWarnings(vq_fit(data)), error = function(e) NULL)
  if (is.null(fit) || fit$convergence$code != 0 || !fit$boundary$at_boundary) return(NULL)
  table <- summary(fit)
  rows <- rbind(table$parameters[c("estimate", "se", "lower", "upper")],
                table$correlations[c("estimate", "se", "lower", "upper")])
  natural <- model$natural
  true_value <- velquist:::natural_vector(model, vq_theta(model, truth$mean, truth$sd,
    if (design == "rare") rare_truth$thresholds else truth$thresholds, truth$cor))
  v <- eigen(vq_natural(model, coef(fit))$cor, symmetric = TRUE)$vectors[, length(model$variables)]
  names(v) <- model$variables
  pairs <- strsplit(gsub("^cor\\(|\\)$", "", natural$name), ", ")
  weight <- ifelse(natural$kind == "cor", vapply(pairs, function(p) abs(prod(v[p])), numeric(1)), NA)
  data.frame(design = design, studies = studies, seed = seed, parameter = natural$name, kind = natural$kind,
             truth = unname(true_value[natural$name]), rows[natural$name, ], row.names = NULL,
             not_estimable = natural$name %in% fit$boundary$not_estimable, weight = weight,
             stringsAsFactors = FALSE)
}

settings <- expand.grid(seed = seq_len(replications), design = c("summaries", "rare"), stringsAsFactors = FALSE)
settings$studies <- ifelse(settings$design == "summaries", ifelse(settings$seed %% 2 == 0, 10L, 15L), 10L)
settings$seed <- settings$seed + 7000L
rows <- parallel::mclapply(seq_len(nrow(settings)), function(i) {
  with(settings[i, ], one_replication(design, studies, seed))
}, mc.cores = cores)
results <- do.call(rbind, rows)
results$covered <- results$lower <= results$truth & results$truth <= results$upper
dir.create(dirname(output), showWarnings = FALSE, recursive = TRUE)
write.csv(results, output, row.names = FALSE)

results$kind <- ifelse(results$kind %in% c("threshold", "cut"), "threshold/cut", results$kind)
fits <- aggregate(seed ~ design + studies, unique(results[c("design", "studies", "seed")]), length)
names(fits)[3] <- "boundary_fits"
print(merge(fits, aggregate(seed ~ design + studies, unique(settings), length), all = TRUE))
shown <- results[!results$not_estimable & !is.na(results$se), ]
coverage <- aggregate(covered ~ design + studies + kind, shown, function(x) c(coverage = mean(x), n = length(x)))
print(do.call(data.frame, coverage))
cat("not estimable, by kind:\n")
print(aggregate(not_estimable ~ design + studies + kind, results, mean))
