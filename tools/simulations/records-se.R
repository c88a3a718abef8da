# Coverage of 95% intervals from records, by number of studies and kind of
# standard error: record-level sandwich, cluster-robust by study, model-based,
# and the default that picks per parameter by how many studies carry it.
# Studies of 300 records, each measuring each variable with probability
# 0.8 (all variables when there is one study); without and with
# between-study heterogeneity: shifts of the latent means (SD 0.1), or
# study correlation matrices that scatter around the pooled one (SD 0.05
# per correlation).
#
#   Rscript tools/simulations/records-se.R [replications] [cores] [heterogeneity: 0,0.1,cor] [output.csv]
#
# Prints one table of coverage per setting and kind, for the marginal
# parameters and the latent correlations separately.
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 100L
cores <- if (length(args) >= 2) as.integer(args[2]) else 2L

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

# The pooled population behind heterogeneous studies: latent variances
# 1 + h^2, covariances unchanged.
pooled_truth <- function(h) {
  inflate <- sqrt(1 + h^2)
  out <- truth
  out$sd <- truth$sd * inflate
  out$thresholds <- lapply(truth$thresholds, function(t) t / inflate)
  out$cor <- truth$cor / (1 + h^2)
  diag(out$cor) <- 1
  out
}

# Each study's correlations scatter around the pooled ones.
scattered_records <- function(K, coverage, seed, spread) {
  set.seed(seed)
  studies <- lapply(seq_len(K), function(k) {
    repeat {
      noise <- matrix(0, 5, 5)
      noise[upper.tri(noise)] <- rnorm(10, sd = spread)
      cor <- truth$cor + noise + t(noise)
      if (min(eigen(cor, symmetric = TRUE, only.values = TRUE)$values) > 0.05) break
    }
    data <- vq_simulate(model, utils::modifyList(truth, list(cor = cor)), n_studies = 1, n = 300,
                        coverage = coverage, seed = seed + k, records = TRUE)
    data$study <- sprintf("study%02d", k)
    data
  })
  do.call(rbind, studies)
}

one_replication <- function(K, h, seed) {
  coverage <- if (K == 1) 1 else 0.8
  data <- if (h == "cor") scattered_records(K, coverage, seed, 0.05) else
    vq_simulate(model, truth, n_studies = K, n = 300, coverage = coverage, seed = seed,
                records = TRUE, heterogeneity = as.numeric(h))
  h <- if (h == "cor") 0 else as.numeric(h)
  fit <- tryCatch(suppressWarnings(vq_fit(vq_records(data, model))), error = function(e) NULL)
  if (is.null(fit) || fit$convergence$code != 0) return(NULL)
  target <- velquist:::natural_vector(model, with(pooled_truth(h), vq_theta(model, mean, sd, thresholds, cor)))
  kinds <- c("records", "studies", "model", "robust")
  covered <- sapply(kinds, function(kind) {
    table <- velquist:::natural_table(fit, kind)
    abs(table$estimate - target[rownames(table)]) <= qnorm(0.975) * table$se
  })
  data.frame(K = K, h = h, parameter = rownames(covered),
             correlation = startsWith(rownames(covered), "cor("), covered, row.names = NULL)
}

heterogeneity <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("0", "0.1", "cor")
settings <- expand.grid(K = c(1, 3, 10, 30), h = heterogeneity, replication = seq_len(replications),
                        stringsAsFactors = FALSE)
results <- parallel::mclapply(seq_len(nrow(settings)), function(i) {
  with(settings[i, ], {
    result <- one_replication(K, h, seed = 1000 * K + 100000 * match(h, heterogeneity) + replication)
    if (!is.null(result)) result$h <- h
    result
  })
}, mc.cores = cores)
results <- do.call(rbind, results)
summary <- aggregate(cbind(records, studies, model, robust) ~ K + h + correlation, data = results,
                     FUN = function(x) mean(x, na.rm = TRUE), na.action = na.pass)
fits <- aggregate(parameter ~ K + h, data = results, FUN = function(x) length(x))
cat(sprintf("%d replications per setting\n", replications))
print(format(summary, digits = 3), row.names = FALSE)
if (length(args) >= 4) utils::write.csv(cbind(summary, replications = replications), args[4], row.names = FALSE)
