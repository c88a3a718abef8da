# Calls the seven compiled routines with hostile arguments and reports every
# call that takes R down or does not return.
#
# Usage: Rscript tools/fuzz.R [--seed N] [--count N] [--lib PATH] [--batch N]
#                             [--timeout SECONDS] [--memory MB] [--long N] [--quiet]
# (--memory 0: no address-space limit, for sanitizer builds that need their
# shadow memory)
#
# Every call is one line of R code, generated from the seed alone, so a run
# is repeatable and any call can be replayed by itself. Calls run in batches
# in child R processes under an address-space limit (ulimit -v) and a
# per-call time limit; a child that dies or overruns is attributed to the
# call it had started, the rest of its batch runs in a fresh child, and the
# call is then reduced to a one-line reproducer (alone if it fails alone,
# otherwise with the fewest earlier calls of its batch that it needs).
# Prints a summary by routine and ends with "N passed, N failed", where a
# call passes when it returns a value or raises an R error, and fails when
# its process crashes, times out or is left unusable.
# velquist is loaded from --lib (or R's library path); nothing is installed.

options(warn = 1)

parse_args <- function(args) {
  opts <- list(seed = 1L, count = 2000L, lib = "", batch = 200L, timeout = 10,
               memory = 2048, long = 20000, quiet = FALSE)
  i <- 1L
  while (i <= length(args)) {
    key <- sub("^--", "", args[i])
    if (key == "quiet") {
      opts$quiet <- TRUE
      i <- i + 1L
      next
    }
    if (!key %in% names(opts) || i == length(args)) stop("unknown or incomplete option: ", args[i])
    value <- args[i + 1L]
    opts[[key]] <- if (is.character(opts[[key]])) value else as.numeric(value)
    i <- i + 2L
  }
  opts
}

# ---- generation ----------------------------------------------------------
# Arguments are R source text. `lit()` writes a value so that parsing it
# gives the same value back (17 significant digits, NA kinds kept).

lit <- function(x) {
  text <- function(control) {
    paste(deparse(x, width.cutoff = 500L,
                  control = c("keepNA", "keepInteger", "niceNames", "showAttributes", control)),
          collapse = " ")
  }
  short <- text(NULL)
  if (identical(eval(parse(text = short), baseenv()), x)) short else text("digits17")
}

pick <- function(x) x[[sample.int(length(x), 1L)]]
chance <- function(p) stats::runif(1) < p

# Values that no argument expects, or that sit on a boundary of the ones it
# does. Long vectors stay small in memory: LONG (--long) elements, and ALTREP
# sequences that cost nothing until a routine reads them. (The derivatives
# copy theta for every entry, so their time grows with LONG squared.)
hostile_values <- c(
  "NULL", "NA", "NA_integer_", "NA_real_", "NA_character_", "NA_complex_", "NaN",
  "Inf", "-Inf", "-0", "0", "1", "-1", "0.5", "-0.5", "TRUE", "FALSE",
  "2147483647L", "-2147483647L", "2^31", "-2^31", "2^31 - 1", "2^32", "2^32 - 1", "2^32 + 1",
  "2^53", "-2^53", "1e308", "-1e308", "5e-324", "1e5", "46341", "65536", "1e10",
  "1i", "c(1, 2i)", "as.raw(255)", "as.raw(0:3)", "raw()", "integer()", "numeric()",
  "logical()", "complex()", "character()", "\"a\"", "letters", "c(\"1\", \"2\")",
  "list()", "list(1)", "list(a = 1, b = \"x\")", "list(NULL)", "list(list())",
  "new.env()", "emptyenv()", "globalenv()", "function(x) x", "sum", "quote(x)",
  "quote(f(x, y))", "expression(1, 2)", "as.pairlist(list(a = 1))", "factor(c(\"b\", \"a\", \"b\"))",
  "data.frame(a = 1:2, b = c(\"x\", \"y\"))", "data.frame()", "matrix(1:6, 2)",
  "matrix(numeric(), 0, 3)", "matrix(NA, 3, 0)", "array(1, c(2, 2, 2))", "diag(3)",
  "matrix(list(1, 2), 1)", "c(a = 1, b = 2)", "structure(1:3, class = \"fzPlain\")",
  "new(\"externalptr\")", "getNativeSymbolInfo(\"_velquist_sc_bvn\", \"velquist\")$address",
  "numeric(LONG)", "rep(c(NaN, Inf, -Inf, NA), LONG / 4)", "seq_len(LONG)", "-seq_len(LONG)",
  "seq_len(2^31 - 1)", "seq(1, 2^32 + 1)", "rep(2147483647L, LONG)", "c(1:10, NA)",
  "rep(-1, 3)", "c(0, 1e300, -1e300)", "structure(list(), class = \"fzStop\")",
  "structure(1, class = \"fzNotList\")", "structure(1, class = \"fzDeep\")",
  "structure(1, class = \"fzWarn\")", "structure(1, class = \"fzGc\")",
  "structure(1:2, class = \"fzSelf\")", "structure(0, class = \"fzJump\")",
  "fz_crafted(1:4, 65536, 65536)", "fz_crafted(1:4, 3, 3)", "fz_crafted(1:4, NA, 2)",
  "fz_crafted(1:4, -2, -2)"
)

# Definitions that a call's code may use; a reproducer carries the ones it
# names. The as.list methods misbehave in the ways R code can.
preludes <- c(
  fzStop = "as.list.fzStop <- function(x, ...) stop(\"as.list refused\")",
  fzNotList = "as.list.fzNotList <- function(x, ...) 42",
  fzDeep = "as.list.fzDeep <- function(x, ...) as.list(x)",
  fzWarn = "as.list.fzWarn <- function(x, ...) { warning(\"as.list warns\"); list(index = 0, ids = 0, A = matrix(1), n = 1) }",
  fzGc = "as.list.fzGc <- function(x, ...) { gc(); list(index = 0, ids = 0, A = matrix(1), n = 1) }",
  fzSelf = "as.list.fzSelf <- function(x, ...) list(index = x, ids = x, A = x, n = x)",
  fzJump = paste0("as.list.fzJump <- function(x, ...) { r <- Filter(function(k) identical(k$name, \"fzOut\"), computeRestarts()); ",
                  "if (length(r)) invokeRestart(r[[1]]) else stop(\"no restart\") }"),
  fz_crafted = paste0(
    "fz_crafted <- function(values, rows, cols) { text <- rawToChar(serialize(matrix(as.numeric(values), 2), NULL, ascii = TRUE)); ",
    "old <- sprintf(\"dim\\n13\\n2\\n2\\n%d\\n\", length(values) / 2); ",
    "unserialize(charToRaw(sub(old, sprintf(\"dim\\n13\\n2\\n%s\\n%s\\n\", rows, cols), text, fixed = TRUE))) }")
)

# A small valid model: types, levels, a parameter vector of the right
# length, a study list that matches it and a study count.
valid_model <- function() {
  K <- sample(1:3, 1)
  types <- sample(c(0L, 1L, 2L), K, replace = TRUE)
  levels <- ifelse(types == 2L, sample(2:4, K, replace = TRUE), sample(c(0L, 5L), K, replace = TRUE))
  widths <- ifelse(types == 0L, 2L, ifelse(types == 1L, 1L, levels - 1L))
  P <- sum(widths)
  theta <- round(stats::rnorm(P + K * (K - 1) / 2, sd = 0.4), 3)
  study_count <- sample(1:4, 1)
  blocks <- lapply(seq_len(sample(0:3, 1)), function(b) {
    p <- sample(0:min(P, 3), 1)
    J <- sample(0:3, 1)
    list(index = sort(sample(0:(P - 1), p)), ids = sample(0:(study_count - 1), J, replace = TRUE),
         A = matrix(round(stats::runif(J * p), 3), J, p), n = sample(1:100, J) + 0)
  })
  list(types = types, levels = levels, theta = theta, P = P, K = K,
       study_count = study_count, blocks = blocks)
}

block_code <- function(b) {
  parts <- vapply(b, lit, "")
  nms <- names(b)
  if (any(is.na(nms) | !nzchar(nms))) {
    return(paste0("setNames(list(", paste(parts, collapse = ", "), "), ", lit(nms), ")"))
  }
  paste0("list(", paste(sprintf("`%s`", nms), parts, sep = " = ", collapse = ", "), ")")
}

# One block with one field broken, or a block that is not a block at all.
broken_block <- function(model, b) {
  P <- model$P
  field <- pick(c("index", "ids", "A", "n"))
  bad_position <- pick(c(P, P + 1, 2^32 - 1, 2^32, -1, -0.5, 0.99, NA, NaN, Inf, -Inf, 1e10))
  switch(sample.int(12, 1),
         block_code(b[setdiff(names(b), field)]),                                  # missing
         paste0("c(list(", field, " = ", pick(hostile_values), "), ", block_code(b), ")"), # duplicated
         { names(b)[names(b) == field] <- pick(c(toupper(field), paste0(field, " "), "", NA)); block_code(b) },
         { b$A <- NULL; sub("^list\\(", paste0("list(A = ", pick(c("fz_crafted(1:4, 3, 3)", "fz_crafted(1:4, NA, 2)", "fz_crafted(1:4, 1, 4)", "fz_crafted(1:4, 65536, 65536)", "fz_crafted(1:4, 4294967295, 1)")), ", "), block_code(b)) },
         { b$index <- c(b$index, bad_position); block_code(b) },
         { b$ids <- c(b$ids, bad_position); block_code(b) },
         { b[[field]] <- NULL; sub("^list\\(", paste0("list(", field, " = ", pick(hostile_values), ", "), block_code(b)) },
         { b$n <- -b$n; block_code(b) },
         { b$n <- c(b$n, 1); block_code(b) },
         pick(c("NULL", "1", "\"block\"", "new.env()", "function() 1", "data.frame(index = 0, ids = 0, A = 1, n = 1)",
                "as.pairlist(list(index = 0, ids = 0, A = matrix(1), n = 1))", "structure(list(), class = \"fzStop\")",
                "structure(1, class = \"fzNotList\")", "structure(1, class = \"fzDeep\")",
                "structure(1, class = \"fzWarn\")", "structure(1, class = \"fzGc\")", "structure(0, class = \"fzSelf\")",
                "structure(0, class = \"fzJump\")", "list()", "list(1, 2, 3, 4)")),
         { b$A <- b$A + 0i; b$n <- b$n + 1i; block_code(b) },
         paste0("list(index = ", lit(b$index), ", ids = ", lit(b$ids), ", A = t(", lit(b$A), "), n = ", lit(b$n), ")"))
}

study_list_code <- function(model, broken) {
  codes <- vapply(model$blocks, block_code, "")
  if (broken) {
    if (chance(0.25)) return(pick(c(hostile_values, "list(NULL)", "list(list(), list())")))
    if (length(codes) == 0L || chance(0.3)) {
      codes <- c(codes, broken_block(model, list(index = 0, ids = 0, A = matrix(1), n = 1)))
    } else {
      k <- sample.int(length(codes), 1)
      codes[k] <- broken_block(model, model$blocks[[k]])
    }
  }
  paste0("list(", paste(codes, collapse = ", "), ")")
}

# theta for a model: right, or broken in one place.
theta_code <- function(model) {
  theta <- model$theta
  if (chance(0.4)) return(lit(theta))
  switch(sample.int(6, 1),
         { if (length(theta)) theta[sample.int(length(theta), 1)] <- pick(c(NaN, NA, Inf, -Inf, 1e308, -1e308, 700, -700)); lit(theta) },
         lit(theta[seq_len(max(0, length(theta) - sample(1:3, 1)))]),
         lit(c(theta, round(stats::rnorm(sample(1:5, 1)), 3))),
         paste0("c(", lit(theta), ", ", pick(c("numeric(LONG)", "rep(NaN, LONG)")), ")"),
         lit(integer()),
         pick(hostile_values))
}

maybe_hostile <- function(valid, p = 0.25) if (chance(p)) pick(hostile_values) else valid

handle_code <- function(model) {
  # Construction accepts any levels and types; evaluation meets them. The
  # large counts here can never get a theta long enough: a valid model with
  # thousands of categories costs a second per evaluation, and the
  # derivatives of a long theta evaluate it twice per entry.
  levels <- if (chance(0.1)) lit(pick(list(0L, -1L, 1L, 2147483647L, 46341L, NA_integer_))) else lit(model$levels)
  types <- if (chance(0.05)) pick(hostile_values) else lit(model$types)
  engine <- paste0("velquist:::sc_engine_create(", study_list_code(model, chance(0.2)), ", ",
                   types, ", ", levels, ", ",
                   lit(pick(list(model$study_count, model$study_count, 0L, -3L, 100000L))), ", ",
                   lit(pick(list(0, 0, 1e-3, 0.6))), ", ", lit(pick(list(0, 0, 1e-3, 2))), ")")
  switch(sample.int(10, 1),
         pick(hostile_values),
         paste0("unserialize(serialize(", engine, ", NULL))"),
         engine, engine, engine, engine, engine, engine, engine, engine)
}

step_code <- function() {
  if (chance(0.7)) return(lit(pick(list(1e-4, 1e-6, 1e-3, 0, -1e-4, 1, 1e300, NaN, Inf, 5e-324))))
  pick(hostile_values)
}

routines <- c("sc_engine_create", "sc_objective", "sc_gradient", "sc_study_scores",
              "sc_study_objective", "sc_moments", "sc_bvn")

bvn_number <- function() {
  if (chance(0.6)) {
    return(lit(pick(list(0, -0, 1, -1, 0.5, -0.5, 0.9999999999999999, -0.9999999999999999, 1 + 2^-52,
                         2, -2, 38, -38, 1e-300, Inf, -Inf, NaN, NA_real_, 1e308, -1e308,
                         round(stats::rnorm(1, sd = 3), 4), round(stats::runif(1, -1, 1), 6)))))
  }
  pick(hostile_values)
}

call_code <- function(routine) {
  model <- valid_model()
  args <- switch(routine,
    sc_engine_create = c(study_list_code(model, chance(0.7)),
                         maybe_hostile(lit(model$types)), maybe_hostile(lit(model$levels)),
                         maybe_hostile(lit(model$study_count)), maybe_hostile("0"), maybe_hostile("0")),
    sc_objective = , sc_study_objective = c(handle_code(model), theta_code(model)),
    sc_gradient = , sc_study_scores = c(handle_code(model), theta_code(model), step_code()),
    sc_moments = c(theta_code(model),
                   maybe_hostile(lit(model$types), 0.35),
                   if (chance(0.3)) lit(pick(list(0L, -1L, 1L, 2147483647L, 1000000L, 46341L, 6000L, 20000L, NA_integer_)))
                   else maybe_hostile(lit(model$levels), 0.3)),
    sc_bvn = c(bvn_number(), bvn_number(), bvn_number()))
  code <- sprintf("velquist:::%s(%s)", routine, paste(args, collapse = ", "))
  # The calling context is part of the input too: warnings promoted to
  # errors or caught by an exiting handler, R's expression limit close by,
  # and a restart that an as.list method may jump to.
  switch(sample.int(11, 1),
         sprintf("local({ op <- options(warn = 2); on.exit(options(op)); %s })", code),
         sprintf("tryCatch(%s, warning = function(w) w)", code),
         sprintf("local({ op <- options(expressions = 100); on.exit(options(op)); f <- function(n) if (n <= 0) %s else f(n - 1); f(%d) })",
                 code, sample(20:45, 1)),
         sprintf("withRestarts(%s, fzOut = function() \"jumped\")", code),
         code, code, code, code, code, code, code)
}

generate_calls <- function(seed, count, long = 20000) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  which <- rep_len(sample(routines), count)
  which <- which[sample.int(count)]
  code <- gsub("LONG", format(long, scientific = FALSE), vapply(which, call_code, ""), fixed = TRUE)
  data.frame(routine = which, code = code, stringsAsFactors = FALSE)
}

# ---- running ---------------------------------------------------------------

child_script <- '
args <- commandArgs(TRUE)
lib <- args[4]
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(velquist))
options(warn = -1)
preludes <- readRDS(args[3])
for (p in preludes) eval(parse(text = p), globalenv())
lines <- readLines(args[1])
progress <- file(args[2], open = "a")
for (i in seq_along(lines)) {
  writeLines(sprintf("start %d", i), progress)
  flush(progress)
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch({
    eval(parse(text = lines[i]), new.env(parent = globalenv()))
    "value"
  }, error = function(e) paste("error", class(e)[1]))
  gc(full = FALSE)
  # The process must still work normally after the call.
  healthy <- tryCatch(identical(velquist:::sc_bvn(0, 0, 0), 0.25) && identical(sum(1:10), 55L),
                      error = function(e) FALSE)
  if (!healthy) outcome <- "broken"
  writeLines(sprintf("end %d %s %.3f", i, gsub(" ", "_", outcome), proc.time()[["elapsed"]] - started), progress)
  flush(progress)
}
gc()
writeLines("done", progress)
close(progress)
'

rscript <- file.path(R.home("bin"), "Rscript")

# A child that has exited may linger as a zombie where nothing reaps it.
alive <- function(pid) {
  status <- file.path("/proc", pid, "status")
  if (file.exists(status)) {
    state <- grep("^State:", tryCatch(readLines(status, warn = FALSE), error = function(e) ""), value = TRUE)
    return(length(state) == 1L && !grepl("^State:\\s+[ZX]", state))
  }
  if (dir.exists("/proc/self")) return(FALSE)
  isTRUE(suppressWarnings(tools::pskill(pid, 0L)))
}

# Runs `lines` in one child, restarting after a crash or a timeout, and
# returns one outcome per line plus the text the failing processes printed.
run_lines <- function(lines, opts, work) {
  n <- length(lines)
  outcome <- rep(NA_character_, n)
  detail <- rep("", n)
  seconds <- rep(NA_real_, n)
  record <- function(events) {
    ends <- regmatches(events, regexec("^end ([0-9]+) ([^ ]+) ([0-9.]+)$", events))
    for (e in ends[lengths(ends) == 4L]) {
      outcome[first - 1L + as.integer(e[2])] <<- e[3]
      seconds[first - 1L + as.integer(e[2])] <<- as.numeric(e[4])
    }
  }
  first <- 1L
  while (first <= n) {
    tag <- basename(tempfile("child", work))
    code_file <- file.path(work, paste0(tag, ".R"))
    progress_file <- file.path(work, paste0(tag, ".progress"))
    pid_file <- file.path(work, paste0(tag, ".pid"))
    err_file <- file.path(work, paste0(tag, ".err"))
    writeLines(lines[first:n], code_file)
    file.create(progress_file)
    limit <- if (opts$memory > 0) sprintf("ulimit -v %d; ", as.integer(opts$memory * 1024)) else ""
    cmd <- sprintf("echo $$ > %s; %sexec %s --vanilla %s %s %s %s %s",
                   shQuote(pid_file), limit, shQuote(rscript),
                   shQuote(file.path(work, "child.R")), shQuote(code_file),
                   shQuote(progress_file), shQuote(file.path(work, "preludes.rds")), shQuote(opts$lib))
    system2("sh", c("-c", shQuote(cmd)), wait = FALSE, stdout = FALSE, stderr = err_file)
    pid <- NA_integer_
    started <- Sys.time()
    while (is.na(pid) && Sys.time() - started < 30) {
      if (file.exists(pid_file)) pid <- suppressWarnings(as.integer(readLines(pid_file, warn = FALSE)))[1]
      if (is.na(pid)) Sys.sleep(0.02)
    }
    current <- 0L
    current_since <- Sys.time()
    finished <- FALSE
    repeat {
      Sys.sleep(0.05)
      events <- readLines(progress_file, warn = FALSE)
      if ("done" %in% events) finished <- TRUE
      record(events)
      starts <- as.integer(sub("^start ", "", grep("^start ", events, value = TRUE)))
      latest <- if (length(starts)) max(starts) else 0L
      if (latest != current) {
        current <- latest
        current_since <- Sys.time()
      }
      if (finished) break
      running <- !is.na(pid) && alive(pid)
      if (!running) {
        Sys.sleep(0.1)  # the last lines may still be on their way
        events <- readLines(progress_file, warn = FALSE)
        if ("done" %in% events) finished <- TRUE
        record(events)
        break
      }
      # Start-up gets its own, longer allowance.
      limit <- if (current > 0L) opts$timeout else max(60, opts$timeout)
      if (as.numeric(Sys.time() - current_since, units = "secs") > limit) {
        if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
        Sys.sleep(0.1)
        break
      }
    }
    if (finished) break
    # The child stopped early: the call it had started is the culprit (also
    # when it had returned: the collection of its objects may have failed).
    culprit <- first - 1L + max(current, 1L)
    timed_out <- as.numeric(Sys.time() - current_since, units = "secs") > opts$timeout
    outcome[culprit] <- if (timed_out) "timeout" else "crash"
    err <- if (file.exists(err_file)) readLines(err_file, warn = FALSE) else character()
    err <- err[nzchar(trimws(err))]
    # The first line that names the failure, then the last lines.
    cause <- grep("runtime error|ERROR: |terminate called|caught|Killed|Aborted|Error", err, value = TRUE)
    detail[culprit] <- paste(unique(c(utils::head(cause, 1), utils::tail(err, 2))), collapse = " | ")
    first <- culprit + 1L
  }
  list(outcome = outcome, detail = detail, seconds = seconds)
}

needed_preludes <- function(code) {
  names(preludes)[vapply(names(preludes), function(p) grepl(p, code, fixed = TRUE), logical(1))]
}

reproducer <- function(lines, lib) {
  code <- paste(lines, collapse = "; ")
  defs <- preludes[needed_preludes(code)]
  paste0(if (nzchar(lib)) paste0("R_LIBS=", shQuote(lib), " "), "Rscript -e ",
         shQuote(paste(c(unname(defs), code), collapse = "; ")))
}

is_failure <- function(x) x %in% c("crash", "timeout", "broken")

# The smallest set of earlier calls of the batch (with the failing call last)
# that still fails, by dropping halves and then single calls.
reduce_failure <- function(batch_lines, position, opts, work) {
  fails <- function(lines) is_failure(utils::tail(run_lines(lines, opts, work)$outcome, 1))
  target <- batch_lines[position]
  if (fails(target)) return(target)
  context <- batch_lines[seq_len(position - 1L)]
  if (!fails(c(context, target))) return(NULL)
  chunk <- max(1L, length(context) %/% 2L)
  while (chunk >= 1L && length(context)) {
    i <- 1L
    while (i <= length(context)) {
      trial <- context[-(i:min(length(context), i + chunk - 1L))]
      if (fails(c(trial, target))) context <- trial else i <- i + chunk
    }
    chunk <- chunk %/% 2L
  }
  c(context, target)
}

main <- function() {
  opts <- parse_args(commandArgs(TRUE))
  if (!nzchar(opts$lib)) opts$lib <- ""
  work <- tempfile("velquist-fuzz")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  writeLines(child_script, file.path(work, "child.R"))
  saveRDS(preludes, file.path(work, "preludes.rds"))

  calls <- generate_calls(opts$seed, opts$count, opts$long)
  batches <- split(seq_len(nrow(calls)), ceiling(seq_len(nrow(calls)) / opts$batch))
  outcome <- rep(NA_character_, nrow(calls))
  detail <- rep("", nrow(calls))
  seconds <- rep(NA_real_, nrow(calls))
  started <- Sys.time()
  for (b in seq_along(batches)) {
    idx <- batches[[b]]
    res <- run_lines(calls$code[idx], opts, work)
    outcome[idx] <- res$outcome
    detail[idx] <- res$detail
    seconds[idx] <- res$seconds
    if (!opts$quiet) {
      cat(sprintf("batch %d/%d: %d calls, %d failed (%.0f s)\n", b, length(batches), length(idx),
                  sum(is_failure(res$outcome) | is.na(res$outcome)), as.numeric(Sys.time() - started, units = "secs")))
    }
  }
  outcome[is.na(outcome)] <- "crash"
  kind <- ifelse(outcome == "value", "values", ifelse(startsWith(outcome, "error"), "errors",
                 ifelse(outcome == "timeout", "timeouts", "crashes")))

  cat(sprintf("\nvelquist fuzz: seed %s, %d calls, batches of %d, %d MB, %g s per call, long vectors of %d, %.0f s in all\n",
              format(opts$seed), nrow(calls), opts$batch, as.integer(opts$memory), opts$timeout, as.integer(opts$long),
              as.numeric(Sys.time() - started, units = "secs")))
  table <- as.data.frame.matrix(table(factor(calls$routine, routines),
                                      factor(kind, c("values", "errors", "crashes", "timeouts"))))
  table <- cbind(calls = rowSums(table), table)
  print(table)
  if (!opts$quiet) {
    classes <- sort(table(sub("^error_", "", outcome[startsWith(outcome, "error")])), decreasing = TRUE)
    cat("\nerror classes:", paste(sprintf("%s (%d)", names(classes), classes), collapse = ", "), "\n")
    slowest <- utils::head(order(seconds, decreasing = TRUE, na.last = NA), 3)
    cat("slowest calls:\n")
    for (i in slowest) cat(sprintf("  %6.2f s  call %d: %s\n", seconds[i], i, substr(calls$code[i], 1, 160)))
  }

  failed <- which(is_failure(outcome))
  for (i in failed) {
    b <- which(vapply(batches, function(x) i %in% x, logical(1)))
    position <- match(i, batches[[b]])
    lines <- reduce_failure(calls$code[batches[[b]]], position, opts, work)
    cat(sprintf("\nFAILED call %d (%s, %s)%s\n", i, calls$routine[i], outcome[i],
                if (nzchar(detail[i])) paste0(": ", detail[i]) else ""))
    if (is.null(lines)) {
      cat("  not reproducible in a fresh process; the call was:\n  ", calls$code[i], "\n", sep = "")
    } else {
      cat("  reproducer (", length(lines), " call", if (length(lines) > 1) "s", "):\n  ",
          reproducer(lines, opts$lib), "\n", sep = "")
    }
  }
  cat(sprintf("%d passed, %d failed\n", sum(!is_failure(outcome)), length(failed)))
  invisible(length(failed) == 0L)
}

if (!main()) quit(status = 1)
