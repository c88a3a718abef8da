# Study summaries: validation, conversion to reported moments and the
# grouping of studies into blocks for the compiled engine.

summary_columns <- c("study", "n", "variable", "statistic", "value")

#' Prepare study summaries for fitting
#'
#' Study summaries come in one long format: a data frame with one row per
#' reported number and the columns
#' \describe{
#'   \item{`study`}{the study's label;}
#'   \item{`n`}{its number of observations (one value per study);}
#'   \item{`variable`}{a variable of the model;}
#'   \item{`statistic`}{`"mean"` and `"sd"` (the usual n - 1 standard
#'     deviation) for a continuous variable, `"p"` (the proportion of 1) for
#'     a binary variable, `"p1"`, ..., `"pC"` (category proportions, at
#'     least the first C - 1) for an ordinal variable with C categories;}
#'   \item{`value`}{the reported number.}
#' }
#' A study may report any subset of the model's variables, but all the
#' statistics of each variable it reports.
#'
#' Each study's summaries become its reported moments: E\[X\] = mean and
#' E\[X^2\] = sd^2 (n - 1) / n + mean^2 for a continuous variable, the
#' proportion for a binary one and the first C - 1 category proportions for
#' an ordinal one. Studies that report the same variables share one block.
#'
#' @param summaries A data frame in the long format above, or `NULL`.
#' @param model A model from [vq_model()].
#' @param records Optional individual records, as [vq_records()] takes
#'   them; they are combined with the summaries (see [c.vq_studies()]).
#' @param study The name of the study column of `records`.
#' @return An object of class `"vq_studies"` holding the study labels,
#'   sample sizes, reported moments and the blocks the engine scores.
#' @examples
#' model <- vq_model(c(x = "continuous", b = "binary"))
#' summaries <- data.frame(
#'   study = c("A", "A", "A", "B", "B"),
#'   n = c(120, 120, 120, 80, 80),
#'   variable = c("x", "x", "b", "x", "x"),
#'   statistic = c("mean", "sd", "p", "mean", "sd"),
#'   value = c(10.2, 2.1, 0.35, 9.7, 1.9)
#' )
#' vq_studies(summaries, model)
#' @export
vq_studies <- function(summaries, model, records = NULL, study = "study") {
  check_model(model)
  if (is.null(summaries) && is.null(records)) {
    stop("Give `summaries`, `records` or both.", call. = FALSE)
  }
  prepared <- list()
  if (!is.null(summaries)) {
    summaries <- check_summary_frame(summaries)
    problems <- summary_problems(summaries, model)
    if (length(problems)) stop_problems("summaries", problems)
    prepared <- list(new_studies(model, summary_rows(summaries, model)))
  }
  if (!is.null(records)) prepared <- c(prepared, list(vq_records(records, model, study)))
  if (length(prepared) == 1) prepared[[1]] else do.call(c, prepared)
}

check_summary_frame <- function(summaries) {
  if (!is.data.frame(summaries)) {
    stop("`summaries` must be a data frame with columns study, n, variable, statistic and value.",
         call. = FALSE)
  }
  missing_columns <- setdiff(summary_columns, names(summaries))
  if (length(missing_columns)) {
    stop(sprintf("`summaries` lacks column%s %s.", if (length(missing_columns) > 1) "s" else "",
                 paste0("`", missing_columns, "`", collapse = ", ")), call. = FALSE)
  }
  if (nrow(summaries) == 0) stop("`summaries` has no rows.", call. = FALSE)
  if (!is.numeric(summaries$n)) stop("`summaries$n` must be numeric.", call. = FALSE)
  if (!is.numeric(summaries$value)) stop("`summaries$value` must be numeric.", call. = FALSE)
  if (anyNA(summaries$study)) {
    stop(sprintf("`summaries$study` is missing in row %s.",
                 paste(utils::head(which(is.na(summaries$study)), 5), collapse = ", ")), call. = FALSE)
  }
  data.frame(
    study = as.character(summaries$study),
    n = as.numeric(summaries$n),
    variable = as.character(summaries$variable),
    statistic = as.character(summaries$statistic),
    value = as.numeric(summaries$value),
    stringsAsFactors = FALSE
  )
}

stop_problems <- function(what, problems) {
  shown <- utils::head(problems, 10)
  more <- length(problems) - length(shown)
  stop(sprintf("`%s` has %d problem%s:\n%s%s", what, length(problems),
               if (length(problems) > 1) "s" else "",
               paste0("* ", shown, collapse = "\n"),
               if (more > 0) sprintf("\n* ... and %d more", more) else ""),
       call. = FALSE)
}

where <- function(study, variable) sprintf("study '%s', variable '%s'", study, variable)

# Statistics a variable reports: required ones and the optional last
# category of an ordinal variable.
expected_statistics <- function(model, variable) {
  switch(model$types[[variable]],
         continuous = c("mean", "sd"),
         binary = "p",
         ordinal = paste0("p", seq_len(model$levels[[variable]] - 1L)))
}

allowed_statistics <- function(model, variable) {
  if (model$types[[variable]] == "ordinal") paste0("p", seq_len(model$levels[[variable]]))
  else expected_statistics(model, variable)
}

summary_problems <- function(s, model) {
  problems <- character()
  add <- function(text) problems <<- c(problems, text)

  known <- !is.na(s$variable) & s$variable %in% model$variables
  for (i in which(!known)) add(sprintf("%s: not a variable of the model", where(s$study[i], s$variable[i])))

  bad_n <- !is.finite(s$n) | s$n <= 0
  for (study in unique(s$study[bad_n])) {
    add(sprintf("study '%s': n must be a positive number", study))
  }
  for (study in unique(s$study)) {
    n <- unique(s$n[s$study == study & !bad_n])
    if (length(n) > 1) add(sprintf("study '%s': inconsistent n (%s)", study, paste(n, collapse = ", ")))
  }

  for (i in which(known)) {
    allowed <- allowed_statistics(model, s$variable[i])
    if (is.na(s$statistic[i]) || !s$statistic[i] %in% allowed) {
      add(sprintf("%s: unknown statistic '%s'; a %s variable reports %s", where(s$study[i], s$variable[i]),
                  s$statistic[i], model$types[[s$variable[i]]],
                  paste0("\"", allowed, "\"", collapse = ", ")))
    } else if (!is.finite(s$value[i])) {
      add(sprintf("%s: %s is not a finite number", where(s$study[i], s$variable[i]), s$statistic[i]))
    }
  }

  key <- paste(s$study, s$variable, s$statistic, sep = "\r")
  for (i in which(duplicated(key) & known)) {
    add(sprintf("%s: %s is given more than once", where(s$study[i], s$variable[i]), s$statistic[i]))
  }
  if (length(problems)) return(problems)

  for (group in split(s, list(s$study, s$variable), drop = TRUE)) {
    problems <- c(problems, variable_problems(group, model))
  }
  problems
}

# Checks of one study's statistics of one variable.
variable_problems <- function(group, model) {
  study <- group$study[1]
  variable <- group$variable[1]
  values <- stats::setNames(group$value, group$statistic)
  missing_statistics <- setdiff(expected_statistics(model, variable), names(values))
  if (length(missing_statistics)) {
    return(sprintf("%s: missing statistic %s", where(study, variable),
                   paste0("\"", missing_statistics, "\"", collapse = ", ")))
  }
  if (model$types[[variable]] == "continuous") {
    if (values[["sd"]] <= 0) return(sprintf("%s: sd must be positive (found %s)", where(study, variable), format(values[["sd"]])))
    if (group$n[1] <= 1) return(sprintf("%s: a standard deviation needs n above 1", where(study, variable)))
    return(character())
  }
  outside <- values < 0 | values > 1
  if (any(outside)) {
    return(sprintf("%s: proportion %s = %s is outside [0, 1]", where(study, variable),
                   names(values)[outside][1], format(values[outside][1])))
  }
  if (sum(values) > 1 + 1e-8) {
    return(sprintf("%s: proportions sum to %s, past 1", where(study, variable), format(sum(values))))
  }
  character()
}

# One row per study: its label, n and reported moments (NA where it
# reports nothing).
summary_rows <- function(s, model) {
  labels <- unique(s$study)
  moments <- matrix(NA_real_, length(labels), n_moments(model),
                    dimnames = list(labels, model$moment_names))
  n <- stats::setNames(numeric(length(labels)), labels)
  for (group in split(s, factor(s$study, levels = labels))) {
    study <- group$study[1]
    n[[study]] <- group$n[1]
    for (variable in unique(group$variable)) {
      values <- stats::setNames(group$value, group$statistic)[group$variable == variable]
      moments[study, moment_positions(model, variable) + 1L] <-
        reported_moments(model, variable, values, group$n[1])
    }
  }
  list(study = labels, n = unname(n), source = rep("summary", length(labels)), moments = moments)
}

reported_moments <- function(model, variable, values, n) {
  switch(model$types[[variable]],
         continuous = c(values[["mean"]], values[["sd"]]^2 * (n - 1) / n + values[["mean"]]^2),
         binary = values[["p"]],
         ordinal = unname(values[paste0("p", seq_len(model$levels[[variable]] - 1L))]))
}

# The prepared object: rows of reported moments (one per study summary or
# per record), their studies, and the blocks built from them.
new_studies <- function(model, rows) {
  labels <- unique(rows$study)
  structure(list(
    model = model,
    labels = labels,
    rows = rows,
    blocks = row_blocks(model, rows, labels)
  ), class = "vq_studies")
}

# Rows that report the same moment positions form one block, in order of
# first appearance; ids are 0-based study positions, rows the 0-based
# positions of the block's rows among all rows (the engine ignores them).
row_blocks <- function(model, rows, labels) {
  reported <- !is.na(rows$moments)
  pattern <- apply(reported, 1, function(r) paste(which(r), collapse = ","))
  patterns <- unique(pattern)
  study_position <- match(rows$study, labels) - 1L
  lapply(patterns, function(p) {
    members <- which(pattern == p)
    columns <- which(reported[members[1], ])
    list(
      index = unname(columns) - 1L,
      ids = study_position[members],
      A = unname(rows$moments[members, columns, drop = FALSE]),
      n = rows$n[members],
      rows = members - 1L
    )
  })
}

# Which variables each row measures (rows x variables): a variable's
# positions are all reported or none, so its first one tells.
measured_by_row <- function(x) {
  model <- x$model
  measured <- !is.na(x$rows$moments[, model$offset + 1L, drop = FALSE])
  colnames(measured) <- model$variables
  measured
}

# Which variables each study reports (studies x variables), from data of
# the given sources.
reported_variables <- function(x, source = c("record", "summary")) {
  measured <- measured_by_row(x) & x$rows$source %in% source
  by_study <- rowsum(measured * 1, factor(x$rows$study, levels = x$labels)) > 0
  rownames(by_study) <- x$labels
  by_study
}

#' @export
print.vq_studies <- function(x, ...) {
  reported <- reported_variables(x)
  source <- x$rows$source
  by_source <- function(kind) length(unique(x$rows$study[source == kind]))
  cat(sprintf("Study data for a model of %d variables: %d studies in %d blocks\n",
              length(x$model$variables), length(x$labels), length(x$blocks)))
  if (any(source == "record")) {
    cat(sprintf("  %d records from %d studies\n", sum(source == "record"), by_source("record")))
  }
  if (any(source == "summary")) {
    cat(sprintf("  summaries of %d studies\n", by_source("summary")))
  }
  cat("Studies measuring each variable:\n")
  print(colSums(reported))
  invisible(x)
}

check_studies <- function(studies, model) {
  if (!inherits(studies, "vq_studies")) {
    stop("`studies` must be prepared study data from vq_studies().", call. = FALSE)
  }
  if (!identical(studies$model$parameter_names, model$parameter_names) ||
      !identical(studies$model$types, model$types)) {
    stop("`studies` was prepared for a different model.", call. = FALSE)
  }
  invisible(studies)
}
