# Installs what velquist needs to build and test (only what is missing:
# Debian's prebuilt r-cran-* packages where apt is available, CRAN otherwise)
# and then installs velquist itself from this source tree.
# Usage: Rscript tools/setup.R [extra packages...]

needed <- c("Rcpp", "RcppArmadillo", "cli", "rlang", "testthat", "withr", "mvtnorm", commandArgs(TRUE))

is_missing <- function(pkgs) {
  pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
}

apt_install <- function(pkgs) {
  if (!nzchar(Sys.which("apt-get"))) return(invisible(FALSE))
  sudo <- if (identical(Sys.info()[["effective_user"]], "root")) "" else "sudo -n "
  if (nzchar(sudo) && !nzchar(Sys.which("sudo"))) return(invisible(FALSE))
  debs <- paste0("r-cran-", tolower(pkgs))
  run <- function(cmd) system(paste0(sudo, cmd), ignore.stdout = TRUE) == 0
  env <- "DEBIAN_FRONTEND=noninteractive"
  install <- paste(env, "apt-get install -y -q --no-install-recommends", paste(debs, collapse = " "))
  if (!run(install)) {
    run(paste(env, "apt-get update -q"))
    run(install)
  }
}

library_path <- function() {
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  if (length(writable)) return(writable[[1]])
  user <- Sys.getenv("R_LIBS_USER")
  dir.create(user, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(user, .libPaths()))
  user
}

missing <- is_missing(needed)
if (length(missing)) {
  message("Installing: ", paste(missing, collapse = ", "))
  apt_install(missing)
  missing <- is_missing(missing)
}
if (length(missing)) {
  utils::install.packages(missing, lib = library_path(), repos = "https://cloud.r-project.org")
  missing <- is_missing(missing)
}
if (length(missing)) stop("could not install: ", paste(missing, collapse = ", "))

root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--preclean", "--clean", "--no-multiarch",
                    paste0("--library=", shQuote(library_path())), shQuote(root)),
                  stdout = FALSE)
if (status != 0) stop("R CMD INSTALL of velquist failed")
message("velquist installed into ", library_path())
