# One measurement of one implementation on one workload, in a fresh R
# process (started by run.R):
#   Rscript worker.R <impl> <library or "-"> <workload> <output.rds>
# <impl> is "peer" (the pure-R peer of peer.R) or a label for the package
# installed in <library>. Saves the CPU seconds per call of every routine and
# the routines' results at the workload's parameter vector.

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 4)
impl <- args[1]
library_path <- args[2]
workload_name <- args[3]
output <- args[4]

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                            value = TRUE)[1])))
source(file.path(bench_dir, "peer.R"))
source(file.path(bench_dir, "workloads.R"))

step <- 1e-6
# A routine is called repeatedly until its calls have used this much CPU time.
min_cpu_seconds <- 0.3

cpu_seconds <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}

package_routines <- function(w) {
  loadNamespace("velquist", lib.loc = library_path)
  native <- asNamespace("velquist")
  handle <- native$sc_engine_create(w$study_list, w$types, w$levels, w$study_count,
                                    w$min_prob, w$min_eigen)
  list(
    moments = function() native$sc_moments(w$theta, w$types, w$levels),
    objective = function() native$sc_objective(handle, w$theta),
    study_objective = function() native$sc_study_objective(handle, w$theta),
    gradient = function() native$sc_gradient(handle, w$theta, step),
    study_scores = function() native$sc_study_scores(handle, w$theta, step)
  )
}

peer_routines <- function(w) {
  engine <- peer_engine(w$study_list, w$types, w$levels, w$study_count, w$min_prob, w$min_eigen)
  list(
    moments = function() peer_moments(engine$model, w$theta)[c("mean", "covariance", "R")],
    objective = function() peer_objective(engine, w$theta),
    study_objective = function() peer_study_objective(engine, w$theta),
    gradient = function() peer_gradient(engine, w$theta, step),
    study_scores = function() peer_study_scores(engine, w$theta, step)
  )
}

# CPU seconds per call. The first call yields the result; it is the
# measurement when it alone takes long enough, and a discarded warm-up
# (byte-compilation, first-touch allocations) otherwise.
measure <- function(routine) {
  gc()
  start <- cpu_seconds()
  value <- routine()
  seconds <- cpu_seconds() - start
  calls <- 1
  if (seconds < min_cpu_seconds) {
    start <- cpu_seconds()
    calls <- 0
    batch <- 1
    while (calls == 0 || cpu_seconds() - start < min_cpu_seconds) {
      for (i in seq_len(batch)) routine()
      calls <- calls + batch
      batch <- calls
    }
    seconds <- cpu_seconds() - start
  }
  list(seconds = seconds / calls, calls = calls, value = value)
}

w <- make_workload(workload_name)
routines <- if (impl == "peer") peer_routines(w) else package_routines(w)
measured <- lapply(routines, measure)
saveRDS(list(impl = impl, workload = workload_name,
             seconds = vapply(measured, `[[`, numeric(1), "seconds"),
             calls = vapply(measured, `[[`, numeric(1), "calls"),
             values = lapply(measured, `[[`, "value")),
        output)
