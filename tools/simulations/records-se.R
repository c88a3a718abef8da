# Coverage of 95% intervals from records, by number of studies, kind of
# parameter and kind of standard error: the record-level sandwich, the
# model-based one, and the cluster-robust one by study before and after the
# small-sample correction:
#   before: the plain sandwich with K / (K - 1), normal reference;
#   after:  Kauermann-Carroll's bias-reduced sandwich, t reference with
#           m - 1 degrees of freedom (m the studies carrying the parameter);
# with, for comparison, each change alone, t with K - 1 degrees of freedom
# and Mancl-DeRouen's correction.
# The default rule takes the cluster-robust standard error of a parameter
# carried by at least T studies and the record-level one otherwise; its
# coverage is tabulated for T = 2..10 (the old rule: T = 10, before).
#
# Studies of 300 records, each measuring each variable with probability
# 0.8; without and with between-study heterogeneity: shifts of the latent
# means (SD 0.1), or study correlation matrices that scatter around the
# pooled one (SD 0.05 per correlation). Intervals are those summary()
# shows: Wald, Fisher-z for correlations.
#
#   Rscript tools/simulations/records-se.R [replications] [cores] [output folder]
#
# Writes records-se.csv (coverage by K, scenario, parameter kind and
# method, with the Monte Carlo standard error over replications),
# records-se-threshold.csv (the default rule for each T) and
# records-se-counts.csv (coverage by the number of studies carrying a
# parameter) into the output folder.
suppressPackageStartupMessages(library(velquist))
options(width = 200)
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 100L
cores <- if (length(args) >= 2) as.integer(args[2]) else 2L
output <- if (length(args) >= 3) args[3] else NULL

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

# Each study's correlations scatter around the pooled ones. Study k of the
# replication with seed s draws from seed 100 s + k, so that no two
# replications share a study.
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
                        coverage = coverage, seed = 100 * seed + k, records = TRUE)
    data$study <- sprintf("study%02d", k)
    data
  })
  do.call(rbind, studies)
}

# Covered or not, for intervals estimate +- q se (Fisher-z for correlations).
covers <- function(estimate, se, q, target, correlation) {
  lower <- estimate - q * se
  upper <- estimate + q * se
  z <- atanh(estimate[correlation])
  se_z <- se[correlation] / (1 - estimate[correlation]^2)
  lower[correlation] <- tanh(z - q[correlation] * se_z)
  upper[correlation] <- tanh(z + q[correlation] * se_z)
  lower <= target & target <= upper
}

one_replication <- function(K, scenario, seed) {
  data <- if (scenario == "cor") scattered_records(K, 0.8, seed, 0.05) else
    vq_simulate(model, truth, n_studies = K, n = 300, coverage = 0.8, seed = seed,
                records = TRUE, heterogeneity = as.numeric(scenario))
  h <- if (scenario == "cor") 0 else as.numeric(scenario)
  studies <- vq_records(data, model)
  # A fit that fails is counted out (column fits); any other error stops the run.
  fit <- tryCatch(suppressWarnings(vq_fit(studies)), velquist_error = function(e) NULL)
  if (is.null(fit) || fit$convergence$code != 0 || fit$boundary$at_boundary) return(NULL)
  target <- velquist:::natural_vector(model, with(pooled_truth(h), vq_theta(model, mean, sd, thresholds, cor)))
  # The cluster-robust covariance under each correction, from the fit's
  # problem and estimate.
  problem <- velquist:::fitting_problem(studies, fit$control)
  theta <- velquist:::to_fitting_units(coef(fit), model, problem$scaling)
  cluster <- lapply(c(none = "none", MD = "MD"), function(correction) {
    velquist:::covariances(problem, theta, fit$information, fit$control, FALSE, NULL,
                           correction = correction)$vcov_phi$studies
  })
  cluster$KC <- fit$vcov_phi$studies
  se_of <- function(V) {
    fit$vcov_phi$studies <- V
    velquist:::natural_table(fit, "studies")$se
  }
  table <- velquist:::natural_table(fit, "records")
  estimate <- table$estimate
  counts <- velquist:::natural_study_counts(studies)
  correlation <- model$natural$kind == "cor"
  z <- rep(qnorm(0.975), length(estimate))
  t_ref <- qt(0.975, pmax(counts - 1, 1))
  t_K <- rep(qt(0.975, K - 1), length(estimate))
  se <- list(records = table$se, model = velquist:::natural_table(fit, "model")$se,
             none = se_of(cluster$none), KC = se_of(cluster$KC), MD = se_of(cluster$MD))
  check <- function(s, q) covers(estimate, s, q, target, correlation)
  # What summary(fit, "studies") shows is the corrected interval.
  shown <- velquist:::natural_intervals(fit, "studies", 0.95)
  stopifnot(isTRUE(all.equal(shown$lower <= target & target <= shown$upper, check(se$KC, t_ref))))
  data.frame(K = K, scenario = scenario, seed = seed, parameter = model$natural$name,
             kind = model$natural$kind, count = counts,
             records = check(se$records, z), model = check(se$model, z),
             before = check(se$none, z), plain_t = check(se$none, t_ref),
             KC_z = check(se$KC, z), after = check(se$KC, t_ref), KC_tK = check(se$KC, t_K),
             MD_t = check(se$MD, t_ref), se_ratio = se$KC / se$none, row.names = NULL)
}

scenarios <- c("0", "0.1", "cor")
settings <- expand.grid(K = c(5, 10, 20, 30), scenario = scenarios, replication = seq_len(replications),
                        stringsAsFactors = FALSE)
clock <- proc.time()[["elapsed"]]
results <- parallel::mclapply(seq_len(nrow(settings)), function(i) {
  if (i %% 200 == 0) cat(sprintf("%d of %d, %.0f s\n", i, nrow(settings), proc.time()[["elapsed"]] - clock))
  with(settings[i, ], one_replication(K, scenario, seed = 1000 * K + 100000 * match(scenario, scenarios) +
                                        replication))
}, mc.cores = cores)
results <- do.call(rbind, results)
cat(sprintf("%d replications per setting, %.0f s\n", replications, proc.time()[["elapsed"]] - clock))

# Coverage of a 0/1 column by group, with the Monte Carlo standard error
# from the spread of the per-replication coverage.
# A correlation that no study of a replication measures has no interval and
# is left out.
coverage_by <- function(data, column, by) {
  data <- data[!is.na(data[[column]]), ]
  per_fit <- stats::aggregate(data[column], data[c(by, "seed")], mean)
  mean <- stats::aggregate(per_fit[column], per_fit[by], mean)
  mc <- stats::aggregate(per_fit[column], per_fit[by], function(x) stats::sd(x) / sqrt(length(x)))
  fits <- stats::aggregate(per_fit[column], per_fit[by], length)
  out <- mean
  names(out)[names(out) == column] <- "coverage"
  out$mc_se <- mc[[column]]
  out$fits <- fits[[column]]
  out
}

methods <- c("records", "model", "before", "plain_t", "KC_z", "after", "KC_tK", "MD_t")
results$kind <- factor(results$kind, c("mean", "sd", "threshold", "cut", "cor"))
results$default_before <- ifelse(results$count >= 10, results$before, results$records)
by_kind <- do.call(rbind, lapply(c(methods, "default_before"), function(m) {
  cbind(method = m, coverage_by(results, m, c("K", "scenario", "kind")))
}))
thresholds <- do.call(rbind, lapply(2:10, function(T) {
  results$default <- ifelse(results$count >= T, results$after, results$records)
  cbind(threshold = T, coverage_by(results, "default", c("K", "scenario", "kind")))
}))
by_count <- do.call(rbind, lapply(c("records", "before", "after", "KC_tK", "MD_t"), function(m) {
  cbind(method = m, coverage_by(results, m, c("scenario", "count")))
}))
ratio <- stats::aggregate(se_ratio ~ K + kind, data = results, FUN = stats::median)

wide <- stats::reshape(by_kind[c("method", "K", "scenario", "kind", "coverage")], idvar = c("K", "scenario", "kind"),
                       timevar = "method", direction = "wide")
names(wide) <- sub("coverage.", "", names(wide), fixed = TRUE)
print(format(wide[order(wide$scenario, wide$K, wide$kind), ], digits = 3), row.names = FALSE)
cat(sprintf("Largest Monte Carlo SE: %.4f\n", max(by_kind$mc_se, na.rm = TRUE)))
cat("\nMedian KC / plain cluster-robust SE:\n")
print(format(stats::reshape(ratio, idvar = "K", timevar = "kind", direction = "wide"), digits = 3), row.names = FALSE)
cat("\nDefault rule after the correction, worst kind per threshold and K (all scenarios):\n")
worst <- stats::aggregate(coverage ~ threshold + K, data = thresholds, FUN = min)
print(stats::reshape(worst, idvar = "threshold", timevar = "K", direction = "wide"), digits = 3, row.names = FALSE)

if (!is.null(output)) {
  add <- function(x) cbind(x, replications = replications)
  utils::write.csv(add(by_kind), file.path(output, "records-se.csv"), row.names = FALSE)
  utils::write.csv(add(thresholds), file.path(output, "records-se-threshold.csv"), row.names = FALSE)
  utils::write.csv(add(by_count), file.path(output, "records-se-counts.csv"), row.names = FALSE)
}
