# Bootstrap on the future framework: 200 replicates of the bundled records
# sequentially and on a local multisession backend with 2 workers.
#
#   Rscript bench/bootstrap.R [--replicates 200] [--rounds 3] [--lib <library>]
#
# Times vq_bootstrap() with plan(sequential) and plan(multisession, workers
# = 2) (the workers started before the clock), prints the speed-up, the
# overhead per replicate (parallel time times workers, less the sequential
# time, per replicate), what is sent to the workers and whether both runs
# gave identical replicates for the same seed, and what two forked processes
# running the same fits at once give on this machine (the hardware's bound).
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
replicates <- as.integer(option("--replicates", "200"))
rounds <- as.integer(option("--rounds", "3"))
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

# This machine's speed drifts from minute to minute, so the two backends
# take turns, --rounds times, and the fastest round of each is compared.
sequential <- parallel <- list()
for (round in seq_len(rounds)) {
  future::plan(future::sequential)
  sequential[[round]] <- time_bootstrap()
  future::plan(future::multisession, workers = 2)
  invisible(future::value(future::future(NULL)))  # the workers are up
  parallel[[round]] <- time_bootstrap()
  future::plan(future::sequential)
}
seconds <- function(runs) vapply(runs, `[[`, numeric(1), "seconds")
best_sequential <- min(seconds(sequential))
best_parallel <- min(seconds(parallel))
cat(sprintf("%d replicates, %d rounds: sequential %s s, multisession(2) %s s\n", replicates, rounds,
            paste(sprintf("%.1f", seconds(sequential)), collapse = " / "),
            paste(sprintf("%.1f", seconds(parallel)), collapse = " / ")))
cat(sprintf("speed-up of the fastest rounds %.2fx (of the medians %.2fx)\n", best_sequential / best_parallel,
            stats::median(seconds(sequential)) / stats::median(seconds(parallel))))
cat(sprintf("per replicate: %.3f s of fitting; overhead of the two workers %.4f s per replicate\n",
            best_sequential / replicates, (2 * best_parallel - best_sequential) / replicates))
cat(sprintf("identical replicates on both backends and in every round: %s\n",
            all(vapply(c(sequential, parallel), function(run) identical(run$boot$replicates,
                                                                        sequential[[1]]$boot$replicates),
                       logical(1)))))

# What two cores of this machine give, without the future framework: half
# the replicates alone, then the same half in two forked processes at once.
# The slower of the two bounds any two-worker run that splits the work in
# halves.
if (.Platform$OS.type == "unix") {
  half <- function() {
    set.seed(2026)
    start <- proc.time()[["elapsed"]]
    vq_bootstrap(fit, replicates = replicates %/% 2)
    proc.time()[["elapsed"]] - start
  }
  alone <- half()
  together <- unlist(parallel::mclapply(1:2, function(i) half(), mc.cores = 2))
  cat(sprintf(paste0("two cores without futures: %d replicates alone %.1f s, in two processes at once %.1f s and %.1f s:",
                     " at most %.2fx from two equal halves\n"),
              replicates %/% 2, alone, together[1], together[2], 2 * alone / max(together)))
}
