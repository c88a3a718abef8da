# The sites' second round against their first: one site of 50 studies at
# 18 variables (6 continuous, 6 binary, 6 ordinal with 4 categories; each
# study measures each variable with probability 0.8), 400 records each.
#
#   Rscript bench/second-round.R [--studies 50] [--records 400] [--reps 5] [--lib <library>]
#
# Times writing and reading the first round's file (vq_write_share() of the
# site's vq_share(), vq_read_share()) and the second round's
# (vq_write_share() of vq_share_scores(), vq_read_share_scores()), the least
# of --reps rounds of the four in turn (CPU seconds of this process: the
# machine may be shared), with the files' sizes and the ratio of the two
# rounds' write plus read. Run it with --lib on two installed builds to
# compare them; the fit and the sums themselves are not timed.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(name, args)
  if (is.na(at)) default else args[at + 1]
}
n_studies <- as.integer(option("--studies", "50"))
per_study <- as.integer(option("--records", "400"))
reps <- as.integer(option("--reps", "5"))
suppressPackageStartupMessages(library(velquist, lib.loc = option("--lib", NULL)))

kinds <- rep(c("continuous", "binary", "ordinal"), each = 6)
variables <- sprintf("v%02d", seq_along(kinds))
model <- vq_model(stats::setNames(kinds, variables), levels = stats::setNames(rep(4, 6), variables[kinds == "ordinal"]))
set.seed(18)
loadings <- runif(length(kinds), 0.3, 0.7) * sample(c(-1, 1), length(kinds), replace = TRUE)
R <- tcrossprod(loadings)
diag(R) <- 1
continuous <- variables[kinds == "continuous"]
truth <- list(mean = stats::setNames(rep(0, 6), continuous), sd = stats::setNames(rep(1, 6), continuous),
              thresholds = c(stats::setNames(as.list(rep(0.3, 6)), variables[kinds == "binary"]),
                             stats::setNames(rep(list(c(-0.8, 0, 0.8)), 6), variables[kinds == "ordinal"])),
              cor = R)
data <- vq_simulate(model, truth, n_studies = n_studies, n = per_study, coverage = 0.8, seed = 18, records = TRUE)

share <- vq_share(data, model)
fit <- suppressWarnings(vq_fit(share))
scores <- vq_share_scores(data, model, fit)

dir <- tempfile("rounds")
dir.create(dir)
first <- file.path(dir, "first.json")
second <- file.path(dir, "second.json")
steps <- list(
  first_write = function() vq_write_share(share, first),
  first_read = function() vq_read_share(first, model),
  second_write = function() vq_write_share(scores, second),
  second_read = function() vq_read_share_scores(second, fit)
)
# The four steps in turn, --reps rounds, the least of each: the load of a
# shared machine drifts from minute to minute.
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
times <- replicate(reps, vapply(steps, function(step) {
  start <- cpu()
  step()
  cpu() - start
}, numeric(1)))
timings <- apply(matrix(times, nrow = length(steps), dimnames = list(names(steps), NULL)), 1, min)
sizes <- file.size(c(first, second)) / 2^20
back <- vq_read_share_scores(second, fit)
difference <- max(vapply(scores$labels, function(label) {
  max(abs(back$meat[[label]] - scores$meat[[label]])) / max(abs(scores$meat[[label]]))
}, numeric(1)))
unlink(dir, recursive = TRUE)

cat(sprintf("%d studies x %d records, %d variables, %d parameters (velquist %s)\n", n_studies, per_study,
            length(variables), length(coef(fit)), utils::packageVersion("velquist")))
cat(sprintf("first round:  %6.2f MB, write %6.2f s, read %6.2f s (CPU)\n", sizes[1], timings[["first_write"]],
            timings[["first_read"]]))
cat(sprintf("second round: %6.2f MB, write %6.2f s, read %6.2f s (CPU)\n", sizes[2], timings[["second_write"]],
            timings[["second_read"]]))
cat(sprintf("second / first (write + read): %.2f; sums read back within %.1g (relative to each study's largest)\n",
            (timings[["second_write"]] + timings[["second_read"]]) / (timings[["first_write"]] + timings[["first_read"]]),
            difference))
