# Size and power of vq_heterogeneity(): the five-variable model of common.R,
# 20 studies of 300 records, each measuring each variable with probability
# 0.8. Studies share one model (h = 0) or their latent means shift by
# normal draws of SD h, all variables at once (vq_simulate(heterogeneity =
# h)). The same records are also fitted as shared aggregates (vq_share()),
# whose tests rest on records drawn from the fitted model, not on the
# records themselves. And 100 studies of summaries (300 people each) give
# the tests of the marginal parameters from summaries.
#
#   Rscript tools/simulations/heterogeneity.R [replications] [cores] [output.csv] [note.csv]
#
# Prints, per kind of data and h, the share of tests of each kind of
# parameter that reject at 5% and at 1% (reject_all, reject_all_01: over
# all parameters), and the share of data sets in which summary() would
# note heterogeneity (some parameter significant at 5% after Holm's
# adjustment).
suppressPackageStartupMessages(library(velquist))
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1) as.integer(args[1]) else 50L
cores <- if (length(args) >= 2) as.integer(args[2]) else 1L

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                                  value = TRUE)[1]))), "common.R"))

fitted <- function(studies) {
  fit <- tryCatch(suppressWarnings(vq_fit(studies)), error = function(e) NULL)
  if (is.null(fit) || fit$convergence$code != 0 || is.null(fit$heterogeneity)) return(NULL)
  fit
}

tests_of <- function(fit, data, h, seed) {
  if (is.null(fit)) return(NULL)
  table <- vq_heterogeneity(fit)
  table$kind <- model$natural$kind[match(table$parameter, model$natural$name)]
  table$kind[table$kind %in% c("threshold", "cut")] <- "threshold/cut"
  tested <- !is.na(table$p_value)
  note <- any(p.adjust(table$p_value[tested], "holm") < 0.05)
  cbind(data = data, h = h, seed = seed, table[, c("parameter", "kind", "statistic", "df", "p_value", "i2")],
        note = note, boundary = fit$boundary$at_boundary)
}

one_replication <- function(data, h, seed) {
  if (data == "summaries") {
    summaries <- vq_simulate(model, truth, n_studies = 100, n = 300, coverage = 0.8, seed = seed,
                             heterogeneity = h)
    return(tests_of(fitted(vq_summaries(summaries, model)), data, h, seed))
  }
  records <- vq_simulate(model, truth, n_studies = 20, n = 300, coverage = 0.8, seed = seed,
                         records = TRUE, heterogeneity = h)
  if (data == "records") return(tests_of(fitted(vq_records(records, model)), data, h, seed))
  shares <- do.call(c, lapply(unique(records$study), function(s) {
    vq_share(records[records$study == s, ], model, min_records = 1)
  }))
  tests_of(fitted(shares), data, h, seed)
}

settings <- rbind(
  expand.grid(data = "records", h = c(0, 0.05, 0.1, 0.15), stringsAsFactors = FALSE),
  expand.grid(data = c("shares", "summaries"), h = c(0, 0.15), stringsAsFactors = FALSE)
)
settings <- merge(settings, data.frame(replication = seq_len(replications)))
results <- parallel::mclapply(seq_len(nrow(settings)), function(i) {
  with(settings[i, ], one_replication(data, h, seed = 7000 + 1000 * round(100 * h) + replication))
}, mc.cores = cores)
failed <- vapply(results, is.null, logical(1))
results <- do.call(rbind, results[!failed])

results$reject <- results$p_value < 0.05
results$reject_01 <- results$p_value < 0.01
by_kind <- aggregate(cbind(reject, reject_01, statistic, df, i2) ~ data + h + kind, data = results, FUN = mean)
fits <- aggregate(seed ~ data + h, data = unique(results[c("data", "h", "seed")]), FUN = length)
names(fits)[3] <- "fits"
overall <- aggregate(cbind(reject_all = reject, reject_all_01 = reject_01) ~ data + h, data = results, FUN = mean)
notes <- aggregate(cbind(note, boundary) ~ data + h, data = unique(results[c("data", "h", "seed", "note", "boundary")]),
                   FUN = mean)
table <- merge(merge(by_kind, overall), fits)
table <- table[order(table$data, table$h, table$kind), ]
notes <- merge(notes, fits)
cat(sprintf("%d replications per setting; %d fits failed\n", replications, sum(failed)))
print(format(table, digits = 3), row.names = FALSE)
print(format(notes, digits = 3), row.names = FALSE)
if (length(args) >= 3) utils::write.csv(cbind(table, replications = replications), args[3], row.names = FALSE)
if (length(args) >= 4) utils::write.csv(cbind(notes, replications = replications), args[4], row.names = FALSE)
