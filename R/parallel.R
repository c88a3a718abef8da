# Many independent fits (bootstrap replicates, starts of a fit) through the
# future framework: they run wherever the user's future::plan() says
# (sequentially by default, on local cores, on a cluster or through a
# scheduler), with reproducible random numbers per task (future.seed), and
# report progress through progressr (silent unless the user asks for it,
# e.g. with progressr::handlers(global = TRUE)).
#
# `shared` holds what every task needs (the prepared data, settings) and is
# sent to each worker once; a task itself is small (a resampling draw, a
# start). Engine handles do not survive being sent: each task builds its
# own engine from the prepared data.
#
# Tasks that use no random numbers (refits) pass seed = FALSE.
run_many <- function(tasks, work, shared, seed = TRUE) {
  progress <- progressr::progressor(along = tasks)
  future.apply::future_lapply(tasks, function(task) {
    out <- work(task, shared)
    progress()
    out
  }, future.seed = seed, future.packages = "velquist")
}
