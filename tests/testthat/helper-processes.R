# Runs R code in a fresh R process that loads velquist from the same
# libraries, optionally under an address-space limit (ulimit -v, in MB).
# A process that dies takes only itself down; its exit status and output
# come back for the test to inspect.
run_in_child <- function(code, memory_mb = NULL) {
  testthat::skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  output <- tempfile()
  on.exit(unlink(c(script, output)), add = TRUE)
  writeLines(c("suppressPackageStartupMessages(library(velquist))", code), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  # The sanitizer's shadow memory cannot live under an address-space limit;
  # its own cap on single allocations stands in for it (tools/sanitize.sh).
  limit <- if (is.null(memory_mb) || under_address_sanitizer()) "" else
    sprintf("ulimit -v %d; ", as.integer(memory_mb * 1024))
  command <- sprintf("%sexec %s --vanilla %s > %s 2>&1", limit, rscript, shQuote(script), shQuote(output))
  status <- withr::with_envvar(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
                               system2("sh", c("-c", shQuote(command))))
  list(status = status, output = readLines(output, warn = FALSE))
}

under_address_sanitizer <- function() grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)

# Resident memory of this process in MB (Linux). Freed memory that the
# address sanitizer holds in quarantine would read as a leak.
resident_mb <- function() {
  testthat::skip_if(under_address_sanitizer(), "resident memory is not meaningful under the sanitizer")
  status <- "/proc/self/status"
  testthat::skip_if_not(file.exists(status), "needs /proc/self/status")
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
