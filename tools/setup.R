# Installs what velquist needs to build, test and document (only what is
# missing: Debian's prebuilt r-cran-* packages where apt is available, CRAN
# otherwise) and then installs velquist itself from this source tree.
# Usage: Rscript tools/setup.R [extra packages...]

# lavaan and metaSEM serve the structural models' tests (metaSEM, from
# CRAN, after Debian's OpenMx, so that OpenMx is not compiled).
needed <- c("Rcpp", "RcppArmadillo", "cli", "rlang", "future.apply", "progressr", "jsonlite",
            "future", "testthat", "withr", "mvtnorm", "knitr", "rmarkdown", "bit64", "future.batchtools",
            "lavaan", "OpenMx", "metaSEM", commandArgs(TRUE))

is_missing <- function(pkgs) {
  pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
}

# Debian's packages, quietly: the package lists are fetched first (a fresh
# machine has none), and apt's own messages are kept out of the way.
apt_install <- function(pkgs) {
  if (!nzchar(Sys.which("apt-get"))) return(invisible(FALSE))
  sudo <- if (identical(Sys.info()[["effective_user"]], "root")) "" else "sudo -n "
  if (nzchar(sudo) && !nzchar(Sys.which("sudo"))) return(invisible(FALSE))
  run <- function(cmd) {
    system(paste0(sudo, "env DEBIAN_FRONTEND=noninteractive ", cmd), ignore.stdout = TRUE,
           ignore.stderr = TRUE) == 0
  }
  message("Fetching Debian's package lists ...")
  run("apt-get update -q")
  debs <- paste0("r-cran-", tolower(pkgs))
  # One at a time, so that a package Debian lacks does not stop the others.
  for (deb in debs) {
    message("Installing ", deb, " ...")
    run(paste("apt-get install -y -q --no-install-recommends", deb))
  }
  invisible(TRUE)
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
  message("Missing: ", paste(missing, collapse = ", "))
  apt_install(missing)
  missing <- is_missing(missing)
}
if (length(missing)) {
  message("Installing from CRAN: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = library_path(), repos = "https://cloud.r-project.org", quiet = TRUE)
  missing <- is_missing(missing)
}
if (length(missing)) stop("could not install: ", paste(missing, collapse = ", "))

root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
# Reinstalling compiles the library (about a minute), so it is skipped when
# the installed copy was built from exactly these sources.
source_files <- c(file.path(root, c("DESCRIPTION", "NAMESPACE")),
                  list.files(file.path(root, c("R", "src", "inst", "data", "man")), recursive = TRUE,
                             full.names = TRUE))
source_files <- source_files[!grepl("[.](o|so|dll)$", source_files)]
fingerprint <- paste(c(substring(source_files, nchar(root) + 2), unname(tools::md5sum(source_files))),
                     collapse = "\n")
stamp <- file.path(library_path(), "velquist", "source-fingerprint")
if (file.exists(stamp) && identical(paste(readLines(stamp), collapse = "\n"), fingerprint)) {
  message("velquist is installed from these sources in ", library_path())
} else {
  message("Installing velquist ...")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--clean", "--no-multiarch",
                      paste0("--library=", shQuote(library_path())), shQuote(root)),
                    stdout = FALSE)
  if (status != 0) stop("R CMD INSTALL of velquist failed")
  writeLines(fingerprint, stamp)
  message("velquist installed into ", library_path())
}
