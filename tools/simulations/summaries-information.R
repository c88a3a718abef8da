# Coverage of 95% intervals (as summary() gives them) from summaries with standard errors from the
# expected and from the observed information, and how often fits converge
# from the default start (scoring and nlminb). 100 studies of 200-500
# publishing summaries of 5 variables (each measured with probability 0.8).
#
#   Rscript tools/simulations/summaries-information.R [replications] [cores] [output.csv]
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 100L
cores <- if (length(args) >= 2) as.integer(args[2]) else 1L

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))
target <- velquist:::natural_vector(model, with(truth, vq_theta(model, mean, sd, thresholds, cor)))

one_replication <- function(seed) {
  data <- vq_simulate(model, truth, n_studies = 100, n = 200 + (seq_len(100) * 37) %% 300, coverage = 0.8,
                      seed = seed)
  studies <- vq_summaries(data, model)
  fits <- list(
    expected = suppressWarnings(vq_fit(studies, information = "expected")),
    observed = suppressWarnings(vq_fit(studies, information = "observed")),
    nlminb = suppressWarnings(vq_fit(studies, optimizer = "nlminb"))
  )
  covered <- unlist(lapply(c("expected", "observed"), function(information) {
    fit <- fits[[information]]
    sapply(c("model", "studies"), function(type) {
      # Wald intervals, Fisher-z intervals for the correlations, as summary() shows them.
      table <- velquist:::natural_intervals(fit, type, 0.95)
      truth <- target[rownames(table)]
      ok <- table$lower <= truth & truth <= table$upper
      c(marginal = mean(ok[!startsWith(rownames(table), "cor(")]),
        correlation = mean(ok[startsWith(rownames(table), "cor(")]))
    })
  }))
  names(covered) <- paste(rep(c("expected", "observed"), each = 4),
                          rep(c("model", "model", "studies", "studies"), 2),
                          rep(c("marginal", "correlation"), 4), sep = ".")
  c(covered,
    converged.scoring = fits$expected$convergence$code == 0 && !fits$expected$boundary$at_boundary,
    converged.nlminb = fits$nlminb$convergence$code == 0 && !fits$nlminb$boundary$at_boundary,
    objective.difference = fits$expected$objective - fits$nlminb$objective,
    se.ratio.model = stats::median(velquist:::natural_table(fits$expected, "model")$se /
                                     velquist:::natural_table(fits$observed, "model")$se, na.rm = TRUE))
}

results <- parallel::mclapply(seq_len(replications), function(r) one_replication(500 + r), mc.cores = cores)
results <- do.call(rbind, results)
cat(sprintf("%d replications\n", replications))
print(round(colMeans(results[, grep("^(expected|observed)", colnames(results))], na.rm = TRUE), 3))
cat(sprintf("converged (interior) from the default start: scoring %d, nlminb %d of %d\n",
            sum(results[, "converged.scoring"]), sum(results[, "converged.nlminb"]), replications))
cat(sprintf("objective, scoring - nlminb: max %.2g, min %.2g\n", max(results[, "objective.difference"]),
            min(results[, "objective.difference"])))
cat(sprintf("median model SE ratio expected / observed: %s\n",
            paste(format(stats::quantile(results[, "se.ratio.model"], c(0, 0.5, 1)), digits = 3), collapse = " / ")))
if (length(args) >= 3) {
  coverage <- colMeans(results[, grep("^(expected|observed)", colnames(results))], na.rm = TRUE)
  parts <- do.call(rbind, strsplit(names(coverage), ".", fixed = TRUE))
  utils::write.csv(data.frame(information = parts[, 1], type = parts[, 2], parameters = parts[, 3],
                              coverage = unname(coverage), replications = replications),
                   args[3], row.names = FALSE)
}
