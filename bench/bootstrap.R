# Bootstrap on the future framework: 200 replicates of the bundled records
# sequentially and on a local multisession backend with 2 workers.
#
#   Rscript bench/bootstrap.R [--replicates 200] [--lib <library>]
#
# Times vq_bootstrap() with plan(sequential) and plan(multisession, workers
# = 2) (the workers started before the clock), prints the speed-up, the
# overhead per replicate (parallel time times workers, less the sequential
# time, per replicate), what is sent to the workers and whether both runs
# gave identical replicates for the same seed.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
replicates <- as.integer(option("--replicates", "200"))
lib <- option("--lib", NULL)
suppressPackageStartupMessages(library(velquist, lib.loc = lib))

model <- attr(vq_example_records, "model")
fit <- vq_fit(vq_records(vq_example_records, model))
shared <- velquist:::without_rows(fit$studies)
cat(sprintf("data sent to each worker: about %.0f kB (prepared cells without records)\n",
            length(serialize(shared, NULL)) / 1024))

time_bootstrap <- function() {
  set.seed(2026)
  start <- proc.time()[["elapsed"]]
  boot <- vq_bootstrap(fit, replicates = replicates)
  list(boot = boot, seconds = proc.time()[["elapsed"]] - start)
}

future::plan(future::sequential)
sequential <- time_bootstrap()
future::plan(future::multisession, workers = 2)
invisible(future::value(future::future(NULL)))  # the workers are up
parallel <- time_bootstrap()
future::plan(future::sequential)

cat(sprintf("%d replicates: sequential %.1f s, multisession(2) %.1f s, speed-up %.2fx\n", replicates,
            sequential$seconds, parallel$seconds, sequential$seconds / parallel$seconds))
cat(sprintf("per replicate: %.3f s of fitting; overhead of the two workers %.4f s per replicate\n",
            sequential$seconds / replicates, (2 * parallel$seconds - sequential$seconds) / replicates))
cat(sprintf("identical replicates on both backends: %s\n",
            identical(sequential$boot$replicates, parallel$boot$replicates)))
