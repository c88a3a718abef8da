# Memory of one build on the records of memory.R, in a fresh R process:
#   Rscript memory-worker.R <library> <data.rds> <output.rds>
# Measures vq_records() and then vq_fit() on them: the R heap in use before
# (R, the package and the data frame), the largest heap in use during each
# step and over both (gc()'s "max used", which includes garbage not yet
# collected, as a process holds it), the process's resident peak
# (VmHWM, reset before vq_records() through /proc/self/clear_refs; it also
# counts the compiled engine's own copy of its rows), the sizes of the data
# frame, the prepared records and the fit, and the fit's record-level
# standard errors (to compare the builds).
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 3)
suppressPackageStartupMessages(library(velquist, lib.loc = args[1]))
data <- readRDS(args[2])
model <- attr(vq_example_records, "model")

status <- function(key) {
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) / 1024
}
resettable <- file.access("/proc/self/clear_refs", 2) == 0
heap <- function(column) sum(gc()[, column])
# in use now, MB (Ncells and Vcells)
in_use <- function() heap(2)
largest <- function() heap(6)

step <- function(expr) {
  invisible(gc(reset = TRUE))
  before <- in_use()
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start, heap_before = before,
       heap_peak = largest() - before, hwm = status("VmHWM"))
}

invisible(gc())
start_heap <- in_use()
# The resident peak of the whole path, from here.
if (resettable) writeLines("5", "/proc/self/clear_refs")
start_rss <- status("VmRSS")
records <- step(vq_records(data, model))
fit <- step(vq_fit(records$value))
out <- list(
  data_mb = as.numeric(object.size(data)) / 2^20,
  start_heap = start_heap,
  records = records[-1],
  fit = fit[-1],
  # Over both steps, from the heap in use before vq_records(): the records
  # object stays in use during the fit.
  path_heap_peak = max(records$heap_peak, fit$heap_before - start_heap + fit$heap_peak),
  path_hwm = fit$hwm - start_rss,
  records_hwm = records$hwm - start_rss,
  hwm_resettable = resettable,
  records_serialized_mb = length(serialize(records$value, NULL)) / 2^20,
  fit_object_mb = as.numeric(object.size(fit$value)) / 2^20,
  fit_serialized_mb = length(serialize(fit$value, NULL)) / 2^20,
  fit_rds_mb = {
    path <- tempfile(fileext = ".rds")
    saveRDS(fit$value, path)
    on.exit(unlink(path))
    file.size(path) / 2^20
  },
  se_records = sqrt(diag(vcov(fit$value, "records")))
)
saveRDS(out, args[3])
