# Fitting across sites: 20 cohorts of 10,000 records of the bundled model,
# fitted from the records and from each cohort's shared aggregates.
#
#   Rscript bench/share.R [--records 10000] [--min-records 5] [--lib <library>]
#
# Times, from the records: vq_records() and vq_fit(); from the aggregates:
# vq_share() per cohort (on the cohort's site), writing and reading the files
# (vq_write_share(), vq_read_share()), combining them and vq_fit(). Prints
# both and their ratio, and how far the two fits lie apart.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
per_cohort <- as.integer(option("--records", "10000"))
k <- as.integer(option("--min-records", "5"))
suppressPackageStartupMessages(library(velquist, lib.loc = option("--lib", NULL)))

model <- attr(vq_example_records, "model")
truth <- attr(vq_example_records, "truth")
data <- vq_simulate(model, truth, n_studies = 20, n = per_cohort, coverage = 0.8, seed = 16, records = TRUE)

seconds <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

prepared <- seconds(vq_records(data, model))
records_fit <- seconds(vq_fit(prepared$value))

dir <- tempfile("shares")
dir.create(dir)
cohorts <- unique(data$study)
shared <- seconds(lapply(cohorts, function(s) vq_share(data[data$study == s, ], model, min_records = k)))
files <- file.path(dir, paste0(cohorts, ".json"))
written <- seconds(for (i in seq_along(cohorts)) vq_write_share(shared$value[[i]], files[i]))
read <- seconds(do.call(c, lapply(files, vq_read_share, model = model)))
shares_fit <- seconds(vq_fit(read$value))
unlink(dir, recursive = TRUE)

from_records <- prepared$seconds + records_fit$seconds
from_shares <- shared$seconds + written$seconds + read$seconds + shares_fit$seconds
cat(sprintf("20 cohorts x %d records, min_records = %d\n", per_cohort, k))
cat(sprintf("records: prepare %.2f s + fit %.2f s = %.2f s\n", prepared$seconds, records_fit$seconds, from_records))
cat(sprintf("shares:  share %.2f s + write %.2f s + read %.2f s + fit %.2f s = %.2f s (fit alone: %.2fx the records fit)\n",
            shared$seconds, written$seconds, read$seconds, shares_fit$seconds, from_shares,
            shares_fit$seconds / records_fit$seconds))
a <- records_fit$value
b <- shares_fit$value
se <- sqrt(diag(vcov(a, "studies")))
cat(sprintf("estimates: max |shares - records| / SE = %.2g (variables dropped by disclosure control: %d)\n",
            max(abs(coef(b) - coef(a)) / se),
            sum(vapply(shared$value, function(s) nrow(s$dropped) + nrow(s$withheld), numeric(1)))))
