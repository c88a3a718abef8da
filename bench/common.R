# Helpers shared by the benchmark runners (run.R, fit.R): locating the
# repository, installing a commit and the working tree into temporary
# libraries.

`%||%` <- function(x, y) if (is.null(x)) y else x

script_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  dirname(normalizePath(file))
}

run_or_stop <- function(command, args, what, log = NULL) {
  status <- system2(command, args, stdout = log %||% "", stderr = log %||% "")
  if (!identical(status, 0L)) {
    if (!is.null(log) && file.exists(log)) writeLines(tail(readLines(log), 30), stderr())
    stop(what, " failed", call. = FALSE)
  }
}

git <- function(root, ...) {
  system2("git", c("-C", shQuote(root), ...), stdout = TRUE)
}

r_command <- function(name) file.path(R.home("bin"), name)

install_package <- function(source_dir, library_dir, log) {
  dir.create(library_dir, showWarnings = FALSE)
  run_or_stop(r_command("R"), c("CMD", "INSTALL", "--no-test-load", "--no-docs",
                                paste0("--library=", shQuote(library_dir)), shQuote(source_dir)),
              paste("installing", source_dir), log)
}

# The committed tree of `commit`.
export_commit <- function(root, commit, dir) {
  dir.create(dir)
  run_or_stop("sh", c("-c", shQuote(sprintf("git -C %s archive --format=tar %s | tar -x -C %s",
                                            shQuote(root), shQuote(commit), shQuote(dir)))),
              paste("exporting commit", commit))
}

# The working tree: tracked and untracked files that git does not ignore.
export_working_tree <- function(root, dir) {
  files <- git(root, "ls-files", "--cached", "--others", "--exclude-standard")
  files <- files[file.exists(file.path(root, files))]
  for (d in unique(dirname(files))) {
    dir.create(file.path(dir, d), recursive = TRUE, showWarnings = FALSE)
  }
  ok <- file.copy(file.path(root, files), file.path(dir, files))
  if (!all(ok)) stop("copying the working tree failed", call. = FALSE)
}

tree_label <- function(root) {
  head <- git(root, "rev-parse", "--short", "HEAD")
  dirty <- length(git(root, "status", "--porcelain", "--untracked-files=normal")) > 0
  paste0(head, if (dirty) "+changes" else "")
}


# Command-line options "--name value" (and the flag "--keep") into `defaults`:
# a value takes the type of its default (a character vector default splits
# the value at commas). --baseline is required.
parse_options <- function(args, defaults, usage) {
  opts <- defaults
  i <- 1
  while (i <= length(args)) {
    key <- args[i]
    name <- gsub("-", "_", sub("^--", "", key))
    if (key == "--keep") {
      opts$keep <- TRUE
      i <- i + 1
      next
    }
    if (!name %in% names(defaults)) stop("unknown option ", key, call. = FALSE)
    if (i == length(args)) stop("missing value for ", key, call. = FALSE)
    value <- args[i + 1]
    opts[[name]] <- if (is.integer(defaults[[name]])) as.integer(value)
                    else if (is.character(defaults[[name]]) && length(defaults[[name]]) > 1) strsplit(value, ",", fixed = TRUE)[[1]]
                    else value
    i <- i + 2
  }
  if (is.null(opts$baseline)) stop("usage: ", usage, call. = FALSE)
  opts
}
