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
  limit <- if (is.null(memory_mb)) "" else sprintf("ulimit -v %d; ", as.integer(memory_mb * 1024))
  command <- sprintf("%sexec %s --vanilla %s > %s 2>&1", limit, rscript, shQuote(script), shQuote(output))
  status <- withr::with_envvar(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
                               system2("sh", c("-c", shQuote(command))))
  list(status = status, output = readLines(output, warn = FALSE))
}

# Resident memory of this process in MB (Linux).
resident_mb <- function() {
  status <- "/proc/self/status"
  testthat::skip_if_not(file.exists(status), "needs /proc/self/status")
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
