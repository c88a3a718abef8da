# Runs the whole test suite against the installed package and ends with one
# line "N passed, N failed" (test blocks; skipped blocks are listed above it).
# Exits with status 1 when any test fails or errors. The files run in
# parallel (DESCRIPTION: Config/testthat/parallel), on getOption("Ncpus", 2)
# workers or TESTTHAT_CPUS, the slowest started first; TESTTHAT_PARALLEL=false
# runs them in this process.
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
Sys.setenv(NOT_CRAN = "true")
results <- testthat::test_dir(
  file.path(root, "tests", "testthat"),
  package = "velquist",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
summary <- as.data.frame(results)
bad <- summary$failed > 0 | summary$error
skipped <- summary$skipped & !bad
if (any(skipped)) cat(sum(skipped), "skipped\n")
cat(sprintf("%d passed, %d failed\n", sum(!bad & !skipped), sum(bad)))
quit(status = if (any(bad)) 1 else 0)
