# Errors and warnings that users see. Each carries a class that says what
# kind of problem it is, below "velquist_error" or "velquist_warning":
#   argument  an argument of the wrong kind or out of range
#   data      summaries or records that cannot be used as given
#   model     data prepared for another model, or a model that cannot be fitted
#   fit       a fit that ended without a usable result
#   package   a suggested package that a function needs is not installed
# Messages use cli's inline markup ({.arg x}, {.val y}) and its plurals
# ({?s}); values are interpolated, never pasted into the format.

vq_abort <- function(message, class, ..., .envir = parent.frame(), call = user_call()) {
  cli::cli_abort(message, class = c(paste0("velquist_error_", class), "velquist_error"), ...,
                 call = call, .envir = .envir)
}

# The frame of the package's function that the user called (the outermost
# exported function or S3 method of velquist on the stack), so that errors
# raised deep inside name the verb the user wrote: "Error in `vq_fit()`".
# NULL when none is on the stack.
user_call <- function() {
  namespace <- topenv(environment(user_call))
  public <- public_functions(namespace)
  for (i in seq_len(sys.nframe())) {
    fn <- sys.function(i)
    if (identical(environment(fn), namespace) && any(vapply(public, identical, logical(1), fn))) {
      return(sys.frame(i))
    }
  }
  NULL
}

public_functions <- function(namespace) {
  methods <- getNamespaceInfo(namespace, "S3methods")[, 3]
  mget(c(getNamespaceExports(namespace), methods), envir = namespace)
}

vq_warn <- function(message, class, ..., .envir = parent.frame()) {
  cli::cli_warn(message, class = c(paste0("velquist_warning_", class), "velquist_warning"), ...,
                .envir = .envir)
}

vq_inform <- function(message, ..., .envir = parent.frame()) {
  cli::cli_inform(message, class = "velquist_message", ..., .envir = .envir)
}

# A problem list, all at once: the first ten as bullets, then how many more.
vq_abort_problems <- function(what, problems, class = "data") {
  shown <- utils::head(problems, 10)
  more <- length(problems) - length(shown)
  bullets <- stats::setNames(shown, rep("*", length(shown)))
  if (more > 0) bullets <- c(bullets, "*" = sprintf("... and %d more", more))
  count <- length(problems)
  # The problems are text already: cli prints them as they are.
  bullets[] <- escape_braces(bullets)
  vq_abort(c("{.arg {what}} has {count} problem{?s}:", bullets), class)
}

# Text made elsewhere, escaped so that cli prints it as it is.
escape_braces <- function(text) gsub("\\}", "}}", gsub("\\{", "{{", text))

# A sentence from a cli template: values interpolated as they are (no
# quotes or colours), plurals from {?}; for texts that are kept, compared
# and shown in several places, such as a fit's findings.
word <- function(template, .envir = parent.frame()) cli::format_inline(template, .envir = .envir)

# "1 study", "3 studies".
count_of <- function(count, one, many = paste0(one, "s")) {
  sprintf("%d %s", count, if (count == 1) one else many)
}

# The first few of a list, quoted, and how many more: "\"a\", \"b\", \"c\"
# and 5 more", so that a note stays a few lines however long the list.
some_of <- function(items, shown = 4, quote = TRUE) {
  text <- if (quote) sprintf("\"%s\"", items) else items
  if (length(items) <= shown + 1) return(paste_and(text))
  sprintf("%s and %d more", paste(text[seq_len(shown)], collapse = ", "), length(items) - shown)
}

paste_and <- function(text) {
  if (length(text) < 2) return(paste(text, collapse = ""))
  paste(paste(text[-length(text)], collapse = ", "), "and", text[length(text)])
}

# Text such as a study label shown exactly in a message: quoted, control
# characters and whitespace other than spaces escaped ("\\t", "\\u00a0"),
# spaces kept as they are and never a place to break the line (cli turns
# the no-break spaces back into spaces when it prints).
exact_text <- function(x) {
  x <- encodeString(x, quote = "\"")
  other <- unique(unlist(regmatches(x, gregexpr("(?! )[\\h\\v]", x, perl = TRUE))))
  for (character in other) {
    x <- gsub(character, sprintf("\\u%04x", utf8ToInt(character)), x, fixed = TRUE)
  }
  gsub(" ", "\u00a0", x, fixed = TRUE)
}
