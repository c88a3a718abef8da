# Study summaries: validation and conversion to reported moments.

summary_columns <- c("study", "n", "variable", "statistic", "value")

#' Prepare study summaries for fitting
#'
#' Study summaries come in one long format: a data frame with one row per
#' reported number and the columns
#' \describe{
#'   \item{`study`}{the study's label (leading and trailing whitespace is
#'     trimmed, with a message: "cohort01 " is cohort01; long numeric IDs,
#'     also as bit64's `integer64`, keep every digit);}
#'   \item{`n`}{its number of observations. The statistics of one variable
#'     share one n; when a study's variables give different n, the study is
#'     weighted by the smallest (an approximation that errs on the side of
#'     less information), and each standard deviation converts with its own
#'     n;}
#'   \item{`variable`}{a variable of the model;}
#'   \item{`statistic`}{`"mean"` and `"sd"` (the usual n - 1 standard
#'     deviation) for a continuous variable, `"p"` (the proportion of 1) for
#'     a binary variable, `"p1"`, ..., `"pC"` (category proportions, at
#'     least the first C - 1) for an ordinal variable with C categories;}
#'   \item{`value`}{the reported number.}
#' }
#' A study may report any subset of the model's variables, but all the
#' statistics of each variable it reports. Published proportions are often
#' rounded: proportions of all C categories that sum to within 0.02 of 1,
#' and proportions of the first C - 1 that sum to at most 1.02, are scaled
#' to sum to 1; larger departures are refused. A proportion within 1e-8
#' outside \[0, 1\] (floating-point rounding, such as 1 + 1e-10) counts as 0
#' or 1. Columns other than the five
#' are ignored, and so are rows whose value is `NA` (not reported).
#'
#' Each study's summaries become its reported moments: E\[X\] = mean and
#' E\[X^2\] = sd^2 (n - 1) / n + mean^2 for a continuous variable, the
#' proportion for a binary one and the first C - 1 category proportions for
#' an ordinal one. Studies that report the same variables share one block
#' of the objective.
#'
#' `vq_studies()` is another name for `vq_summaries()`, kept so that code
#' written with it runs unchanged.
#'
#' @param summaries A data frame in the long format above.
#' @param model A model from [vq_model()].
#' @return An object of class `"vq_studies"`: the model, the study labels
#'   and each study's reported moments. Combine it with records or other
#'   summaries with [c()][c.vq_studies()].
#' @seealso [vq_records()] for individual records, [vq_fit()] to fit.
#' @examples
#' model <- vq_model(c(x = "continuous", b = "binary"))
#' summaries <- data.frame(
#'   study = c("A", "A", "A", "B", "B"),
#'   n = c(120, 120, 120, 80, 80),
#'   variable = c("x", "x", "b", "x", "x"),
#'   statistic = c("mean", "sd", "p", "mean", "sd"),
#'   value = c(10.2, 2.1, 0.35, 9.7, 1.9)
#' )
#' vq_summaries(summaries, model)
#' @export
vq_summaries <- function(summaries, model) {
  check_model(model)
  summaries <- check_summary_frame(summaries)
  problems <- summary_problems(summaries, model)
  if (length(problems)) vq_abort_problems("summaries", problems)
  rows <- summary_rows(summaries, model)
  labels <- rownames(rows$moments)
  cells <- cells_from_rows(rows$moments, rows$n, seq_along(labels), "summary")
  # Each continuous variable's variance as reported, beside its E[X^2]: far
  # from zero, E[X^2] - mean^2 loses the digits that the fitting units need.
  cells <- lapply(cells, function(cell) {
    cell$variance <- unname(rows$variance[cell$study, cell$positions])
    cell
  })
  new_studies(model, labels, cells)
}

#' @rdname vq_summaries
#' @export
vq_studies <- vq_summaries

check_summary_frame <- function(summaries) {
  if (!is.data.frame(summaries)) {
    vq_abort("{.arg summaries} must be a data frame with columns {.var {summary_columns}}.",
             "argument")
  }
  missing_columns <- setdiff(summary_columns, names(summaries))
  if (length(missing_columns)) {
    vq_abort("{.arg summaries} lacks column{?s} {.var {missing_columns}}.", "data")
  }
  if (nrow(summaries) == 0) vq_abort("{.arg summaries} has no rows.", "data")
  for (column in c("n", "value")) summaries[[column]] <- plain_numbers(summaries[[column]], column)
  if (!is.numeric(summaries$n)) vq_abort("{.var summaries$n} must be numeric.", "data")
  if (!is.numeric(summaries$value)) vq_abort("{.var summaries$value} must be numeric.", "data")
  study <- label_text(summaries$study, "study")
  if (anyNA(study) || any(blank(study))) {
    rows <- which(is.na(study) | blank(study))
    vq_abort("{.var summaries$study} has no study label in {rows_text(rows)}.", "data")
  }
  out <- data.frame(
    study = trim_labels(study),
    n = as.numeric(summaries$n),
    variable = as.character(summaries$variable),
    statistic = as.character(summaries$statistic),
    value = as.numeric(summaries$value),
    stringsAsFactors = FALSE
  )
  # A statistic given as NA is not reported.
  out <- out[!(is.na(out$value) & !is.nan(out$value)), , drop = FALSE]
  if (nrow(out) == 0) vq_abort("{.arg summaries} reports no value.", "data")
  out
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

  bad_n <- !is.finite(s$n) | s$n <= 0 | s$n > max_n
  for (study in unique(s$study[bad_n])) {
    add(sprintf("study '%s': n must be a positive number up to %g", study, max_n))
  }
  for (group in split(s[!bad_n, ], study_variable(s[!bad_n, ]))) {
    n <- unique(group$n)
    if (length(n) > 1) {
      add(sprintf("%s: the statistics of one variable give different n (%s)",
                  where(group$study[1], group$variable[1]), paste(n, collapse = ", ")))
    }
  }

  for (i in which(known)) {
    allowed <- allowed_statistics(model, s$variable[i])
    if (is.na(s$statistic[i]) || !s$statistic[i] %in% allowed) {
      add(sprintf("%s: unknown statistic '%s'; a %s variable reports %s", where(s$study[i], s$variable[i]),
                  s$statistic[i], model$types[[s$variable[i]]],
                  paste0("\"", allowed, "\"", collapse = ", ")))
    } else if (!is.finite(s$value[i]) || abs(s$value[i]) > max_value) {
      add(sprintf("%s: %s is not a finite number of magnitude up to %g", where(s$study[i], s$variable[i]),
                  s$statistic[i], max_value))
    }
  }

  key <- paste(s$study, s$variable, s$statistic, sep = "\r")
  for (i in which(duplicated(key) & known)) {
    add(sprintf("%s: %s is given more than once", where(s$study[i], s$variable[i]), s$statistic[i]))
  }
  if (length(problems)) return(problems)

  for (group in split(s, study_variable(s))) {
    problems <- c(problems, variable_problems(group, model))
  }
  problems
}

# One group per study and variable (a separator no label contains).
study_variable <- function(s) factor(paste(s$study, s$variable, sep = "\r"))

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
  outside <- values < -proportion_tolerance | values > 1 + proportion_tolerance
  if (any(outside)) {
    return(sprintf("%s: proportion %s = %s is outside [0, 1]", where(study, variable),
                   names(values)[outside][1], digits_text(values[outside][1])))
  }
  complete <- length(values) == length(allowed_statistics(model, variable)) && model$types[[variable]] == "ordinal"
  total <- sum(values)
  if (complete && abs(total - 1) > rounding_slack) {
    return(sprintf("%s: the proportions of all %d categories sum to %s, not 1", where(study, variable),
                   length(values), digits_text(total)))
  }
  if (total > 1 + rounding_slack) {
    return(sprintf("%s: proportions sum to %s, past 1", where(study, variable), digits_text(total)))
  }
  character()
}

# Published proportions are rounded: sums within this of 1 are taken as 1.
rounding_slack <- 0.02

# A proportion computed in floating point (1 - 0.3 - 0.7, a share of a
# total) can land just outside [0, 1]; within this of it, it is rounding
# and counts as 0 or 1.
proportion_tolerance <- 1e-8

# A number in a message with the digits that show why it was refused:
# 1.00000001, not 1.
digits_text <- function(x) format(x, digits = 15)

# Largest n of a study: more is a typo.
max_n <- 1e9

# One row per study: its reported moments (NA where it reports nothing),
# rows named by study, its n, and at the positions of E[X^2] the variance
# sd^2 (n - 1) / n. A study whose variables give different n is weighted by
# the smallest (its statistics are scored as if all came from that many
# people); each variable's sd converts with its own n.
summary_rows <- function(s, model) {
  labels <- unique(s$study)
  moments <- matrix(NA_real_, length(labels), n_moments(model),
                    dimnames = list(labels, model$moments$name))
  variance <- moments
  n <- stats::setNames(numeric(length(labels)), labels)
  for (group in split(s, factor(s$study, levels = labels))) {
    study <- group$study[1]
    n[[study]] <- min(group$n)
    for (variable in unique(group$variable)) {
      rows <- group$variable == variable
      values <- stats::setNames(group$value[rows], group$statistic[rows])
      variable_n <- group$n[rows][1]
      moments[study, moment_positions(model, variable)] <- reported_moments(model, variable, values, variable_n)
      if (model$types[[variable]] == "continuous") {
        variance[study, moment_positions(model, variable)[2]] <- values[["sd"]]^2 * (variable_n - 1) / variable_n
      }
    }
  }
  list(moments = moments, variance = variance, n = unname(n))
}

# The reported moments of one variable. Rounded proportions that sum to a
# little more than 1 (or, with all categories given, to a little less) are
# scaled to sum to 1.
reported_moments <- function(model, variable, values, n) {
  if (model$types[[variable]] != "continuous") values[] <- pmin(pmax(values, 0), 1)
  if (model$types[[variable]] == "ordinal") {
    C <- model$levels[[variable]]
    listed <- unname(values[paste0("p", seq_len(C - 1L))])
    total <- if (length(values) == C) sum(values) else max(sum(listed), 1)
    return(listed / total)
  }
  switch(model$types[[variable]],
         continuous = c(values[["mean"]], values[["sd"]]^2 * (n - 1) / n + values[["mean"]]^2),
         binary = values[["p"]])
}
