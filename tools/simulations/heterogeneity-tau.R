# The between-study standard deviation tau of vq_heterogeneity(), against
# known study SDs, and the size of the tests in fits that combine records
# and summaries, or come from shared aggregates.
#
# The five-variable model of common.R; 20 studies of 300 records, each
# measuring each variable with probability 0.8, whose latent means shift
# by normal draws of SD h (vq_simulate(heterogeneity = h)): the true tau of
# a continuous variable's mean is h times its SD, that of a threshold or
# cut point h, that of a standard deviation or correlation 0. Mixed: the
# same records beside the summaries of 40 other studies of 300 people,
# studies sharing one model (h = 0). Shares: the same records as shared
# aggregates (vq_share()), h = 0.
#
#   Rscript tools/simulations/heterogeneity-tau.R [replications] [cores] [output.csv]
#
# Prints, per setting and kind of parameter, the share of tests that reject
# at 5%, the mean and median tau and the true tau.
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 100L
cores <- if (length(args) >= 2) as.integer(args[2]) else 1L
output <- if (length(args) >= 3) args[3] else file.path("inst", "extdata", "simulations", "heterogeneity-tau.csv")

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

true_tau <- function(kind, variable, h) {
  ifelse(kind == "mean", h * truth$sd[variable], ifelse(kind %in% c("threshold", "cut"), h, 0))
}

one_replication <- function(data, h, seed) {
  records <- vq_simulate(model, truth, n_studies = 20, n = 300, coverage = 0.8, seed = seed,
                         records = TRUE, heterogeneity = h)
  studies <- switch(data,
    records = vq_records(records, model),
    shares = do.call(c, lapply(unique(records$study), function(s) {
      vq_share(records[records$study == s, ], model, min_records = 1)
    })),
    mixed = {
      summaries <- vq_simulate(model, truth, n_studies = 40, n = 300, coverage = 0.8, seed = seed + 1e5)
      summaries$study <- paste0("summary-", summaries$study)
      c(vq_records(records, model), vq_summaries(summaries, model))
    })
  fit <- tryCatch(suppressWarnings(vq_fit(studies)), error = function(e) NULL)
  if (is.null(fit) || fit$convergence$code != 0 || is.null(fit$heterogeneity)) return(NULL)
  table <- vq_heterogeneity(fit)
  layout <- model$natural[match(table$parameter, model$natural$name), ]
  data.frame(data = data, h = h, seed = seed, parameter = table$parameter, kind = layout$kind,
             statistic = table$statistic, df = table$df, p_value = table$p_value, tau = table$tau,
             true_tau = true_tau(layout$kind, layout$variable, h), studies = table$studies,
             boundary = fit$boundary$at_boundary, stringsAsFactors = FALSE)
}

settings <- rbind(data.frame(data = "records", h = c(0, 0.05, 0.1, 0.15)),
                  data.frame(data = c("mixed", "shares"), h = 0))
settings <- merge(settings, data.frame(replication = seq_len(replications)))
results <- parallel::mclapply(seq_len(nrow(settings)), function(i) {
  with(settings[i, ], one_replication(data, h, seed = 9000 + 1000 * round(100 * h) + replication))
}, mc.cores = cores)
failed <- vapply(results, is.null, logical(1))
results <- do.call(rbind, results[!failed])
results$kind[results$kind %in% c("threshold", "cut")] <- "threshold/cut"
tested <- results[!is.na(results$p_value), ]
tested$reject <- tested$p_value < 0.05
summary_table <- do.call(rbind, lapply(split(tested, list(tested$data, tested$h, tested$kind), drop = TRUE), function(x) {
  data.frame(data = x$data[1], h = x$h[1], kind = x$kind[1], tests = nrow(x), reject = mean(x$reject),
             mean_tau = mean(x$tau), median_tau = stats::median(x$tau), true_tau = mean(x$true_tau),
             mean_studies = mean(x$studies))
}))
summary_table <- summary_table[order(summary_table$data, summary_table$h, summary_table$kind), ]
cat(sprintf("%d replications per setting; %d fits failed\n", replications, sum(failed)))
print(format(summary_table, digits = 3), row.names = FALSE)
dir.create(dirname(output), showWarnings = FALSE, recursive = TRUE)
utils::write.csv(cbind(summary_table, replications = replications), output, row.names = FALSE)
