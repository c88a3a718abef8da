# How close the estimates without each study of vq_influence() (one step,
# or a refit where one step cannot be trusted: its `method`) come to refits
# without it (vq_influence(exact = TRUE)): in standard errors of the
# parameters (as summary() gives them), over every study and natural
# parameter. On vq_example_records (20 cohorts), on vq_example (40 studies
# of summaries), on the bundled summaries' design drawn with seed 3 (its
# minimum on the boundary: the parameters that keep a standard error),
# and on simulated data
# sets of the five-variable model of common.R: 20 studies of 300 records
# (each variable measured with probability 0.8), studies sharing one model
# (h = 0) or with latent means shifted by SD 0.15, and 100 studies of
# summaries (marginal parameters; their correlations are weakly
# identified).
#
#   Rscript tools/simulations/influence-agreement.R [data sets per setting] [cores] [output.csv]
#
# With 0 data sets per setting, the bundled data alone.
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
data_sets <- if (length(args) >= 1) as.integer(args[1]) else 5L
cores <- if (length(args) >= 2) as.integer(args[2]) else 1L

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

agreement <- function(fit, setting, seed) {
  one_step <- vq_influence(fit)
  exact <- vq_influence(fit, exact = TRUE)
  se <- one_step$change / one_step$change_se
  data.frame(setting = setting, seed = seed, study = one_step$study, parameter = one_step$parameter,
             method = one_step$method, one_step = one_step$without, exact = exact$without,
             change_se = exact$change_se, difference_se = (one_step$without - exact$without) / se,
             stringsAsFactors = FALSE)
}

example_model <- attr(vq_example_records, "model")
boundary_design <- function() {
  set.seed(3)
  sizes <- sample(150:600, 40, replace = TRUE)
  vq_summaries(vq_simulate(example_model, attr(vq_example, "truth"), n_studies = 40, n = sizes, coverage = 0.8),
               example_model)
}
pairs <- list(agreement(vq_fit(vq_records(vq_example_records, example_model)), "vq_example_records", NA),
              agreement(vq_fit(vq_summaries(vq_example, example_model)), "vq_example", NA),
              agreement(suppressWarnings(vq_fit(boundary_design())), "boundary (seed 3)", NA))

simulated <- function(setting, seed) {
  studies <- switch(setting,
    "records, h = 0" = vq_records(vq_simulate(model, truth, 20, 300, coverage = 0.8, seed = seed,
                                              records = TRUE), model),
    "records, h = 0.15" = vq_records(vq_simulate(model, truth, 20, 300, coverage = 0.8, seed = seed,
                                                 records = TRUE, heterogeneity = 0.15), model),
    "summaries, h = 0" = vq_summaries(vq_simulate(model, truth, 100, 300, coverage = 0.8, seed = seed), model))
  fit <- suppressWarnings(vq_fit(studies))
  out <- agreement(fit, setting, seed)
  if (startsWith(setting, "summaries")) out <- out[!startsWith(out$parameter, "cor("), ]
  out
}
settings <- expand.grid(setting = c("records, h = 0", "records, h = 0.15", "summaries, h = 0"),
                        seed = 9000 + seq_len(data_sets), stringsAsFactors = FALSE)
if (data_sets > 0) {
  pairs <- c(pairs, parallel::mclapply(seq_len(nrow(settings)), function(i) {
    simulated(settings$setting[i], settings$seed[i])
  }, mc.cores = cores))
}
pairs <- do.call(rbind, pairs)
pairs <- pairs[!is.na(pairs$difference_se), ]

table <- do.call(rbind, lapply(split(pairs, factor(pairs$setting, levels = unique(pairs$setting))), function(p) {
  d <- abs(p$difference_se)
  data.frame(setting = p$setting[1], data_sets = length(unique(p$seed)), pairs = nrow(p),
             refitted = mean(p$method == "refit"),
             within_0.2 = mean(d <= 0.2), median = stats::median(d), q95 = unname(stats::quantile(d, 0.95)),
             max = max(d), largest_change_se = max(abs(p$change_se)))
}))
cat("|one-step - exact| in standard errors, over studies x natural parameters\n")
print(format(table, digits = 3), row.names = FALSE)
cat("\nWorst pairs:\n")
worst <- pairs[order(-abs(pairs$difference_se)), ][1:8, ]
print(format(worst, digits = 3), row.names = FALSE)
if (length(args) >= 3) utils::write.csv(table, args[3], row.names = FALSE)
