# Individual records: validation, conversion to one moment row per record,
# and combining prepared data from several sources.

#' Prepare individual records for fitting
#'
#' Each record becomes one row with weight 1 and its own moment vector:
#' the value x of a continuous variable, the indicator of a binary variable
#' and the indicators of the first C - 1 categories of an ordinal one. A
#' record's row does not carry x^2: scored by the normal density, the
#' continuous part of a record is then its ordinary normal density, so
#' means, standard deviations and correlations of continuous variables
#' from records are the sample mean, the maximum-likelihood standard
#' deviation and Pearson's correlation (up to the pull of the discrete
#' variables), whatever the skewness or kurtosis of the variables.
#' Records that carry the same variables share a block, and every record
#' is credited to its study, so robust standard errors are clustered by
#' study. Identical records stay separate rows: each counts once.
#'
#' Fitted from records, the latent correlations come from how variables
#' vary together within records, which is far more informative than the
#' between-study variation of means that summaries offer.
#'
#' @param data A data frame with one row per record, one column per model
#'   variable and a study column. Continuous variables: numbers. Binary:
#'   0/1, logical, or a factor with two levels (the second is 1). Ordinal
#'   with C categories: whole numbers 1 to C, or an ordered factor with C
#'   levels. `NA` marks a variable the record's study did not measure.
#' @param model A model from [vq_model()].
#' @param study The name of the study column.
#' @return An object of class `"vq_studies"`, like [vq_studies()] returns;
#'   combine several with [c()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' records <- vq_records(vq_example_records, model)
#' records
#' @export
vq_records <- function(data, model, study = "study") {
  check_model(model)
  check_record_frame(data, model, study)
  labels <- data[[study]]
  if (is.factor(labels)) labels <- as.character(labels)
  missing_study <- which(is.na(labels))
  if (length(missing_study)) {
    stop(sprintf("Column `%s` has no study for row%s %s.", study, plural(missing_study),
                 row_list(missing_study)), call. = FALSE)
  }
  values <- lapply(model$variables, function(v) record_values(data[[v]], v, model))
  names(values) <- model$variables
  moments <- record_moments(values, model, nrow(data))
  measured <- rowSums(!is.na(moments)) > 0
  if (any(!measured)) {
    message(sprintf("Dropped %d record%s without any measured variable.", sum(!measured),
                    if (sum(!measured) > 1) "s" else ""))
  }
  rows <- list(study = as.character(labels[measured]), n = rep(1, sum(measured)),
               source = rep("record", sum(measured)),
               moments = moments[measured, , drop = FALSE])
  if (!length(rows$study)) stop("`data` has no record with a measured variable.", call. = FALSE)
  new_studies(model, rows)
}

plural <- function(x) if (length(x) > 1) "s" else ""

row_list <- function(rows) {
  shown <- utils::head(rows, 5)
  paste0(paste(shown, collapse = ", "), if (length(rows) > 5) sprintf(" and %d more", length(rows) - 5) else "")
}

check_record_frame <- function(data, model, study) {
  if (!is.data.frame(data)) stop("`data` must be a data frame with one row per record.", call. = FALSE)
  if (!is.character(study) || length(study) != 1 || is.na(study)) {
    stop("`study` must be the name of the study column.", call. = FALSE)
  }
  if (!study %in% names(data)) stop(sprintf("`data` has no study column `%s`.", study), call. = FALSE)
  missing_columns <- setdiff(model$variables, names(data))
  if (length(missing_columns)) {
    stop(sprintf("`data` lacks column%s for model variable%s %s.", plural(missing_columns),
                 plural(missing_columns), paste0("`", missing_columns, "`", collapse = ", ")), call. = FALSE)
  }
  unknown <- setdiff(names(data), c(model$variables, study))
  if (length(unknown)) {
    stop(sprintf("`data` has column%s %s, which %s not a model variable; keep only `%s` and the model's variables.",
                 plural(unknown), paste0("`", unknown, "`", collapse = ", "),
                 if (length(unknown) > 1) "are" else "is", study), call. = FALSE)
  }
  invisible(data)
}

# The values of one column on the model's scale: numbers for a continuous
# variable, 0/1 for a binary one, categories 1..C for an ordinal one.
record_values <- function(x, variable, model) {
  fail <- function(rows, expected) {
    stop(sprintf("Column `%s`: row%s %s %s; expected %s.", variable, plural(rows), row_list(rows),
                 if (length(rows) > 1) "hold values outside the allowed ones" else "holds a value outside the allowed ones",
                 expected), call. = FALSE)
  }
  kind <- model$types[[variable]]
  # A column that only marks the variable as not measured.
  if (is.logical(x) && all(is.na(x))) return(rep(NA_integer_, length(x)))
  if (kind == "continuous") {
    if (!is.numeric(x)) stop(sprintf("Column `%s` must be numeric.", variable), call. = FALSE)
    # NA marks a variable not measured; NaN and infinities are faults.
    bad <- which(is.nan(x) | is.infinite(x))
    if (length(bad)) fail(bad, "finite numbers")
    return(as.numeric(x))
  }
  if (kind == "binary") {
    if (is.factor(x)) {
      if (nlevels(x) != 2) {
        stop(sprintf("Column `%s`: a binary factor needs exactly two levels, not %d.", variable, nlevels(x)),
             call. = FALSE)
      }
      return(as.integer(x) - 1L)
    }
    if (is.logical(x)) return(as.integer(x))
    if (!is.numeric(x)) stop(sprintf("Column `%s` must be 0/1, logical or a two-level factor.", variable), call. = FALSE)
    bad <- which(!is.na(x) & !x %in% c(0, 1))
    if (length(bad)) fail(bad, "0 or 1")
    return(as.integer(x))
  }
  C <- model$levels[[variable]]
  if (is.factor(x)) {
    if (!is.ordered(x) || nlevels(x) != C) {
      stop(sprintf("Column `%s` must be an ordered factor with %d levels or whole numbers 1 to %d.",
                   variable, C, C), call. = FALSE)
    }
    return(as.integer(x))
  }
  if (!is.numeric(x)) {
    stop(sprintf("Column `%s` must hold whole numbers 1 to %d or an ordered factor.", variable, C), call. = FALSE)
  }
  bad <- which(!is.na(x) & !x %in% seq_len(C))
  if (length(bad)) fail(bad, sprintf("whole numbers from 1 to %d", C))
  as.integer(x)
}

record_moments <- function(values, model, n_records) {
  moments <- matrix(NA_real_, n_records, n_moments(model), dimnames = list(NULL, model$moment_names))
  for (v in model$variables) {
    x <- values[[v]]
    columns <- moment_positions(model, v) + 1L
    # The mean-square position stays empty: a record's x^2 is not scored.
    moments[, columns] <- switch(model$types[[v]],
      continuous = cbind(x, NA_real_),
      binary = x,
      ordinal = outer(x, seq_len(model$levels[[v]] - 1L), `==`) * 1
    )
  }
  moments
}

#' Combine prepared study data
#'
#' Summaries and records, of different studies or of the same study, fit
#' together: each study label gets one study position, so a study that
#' contributes both is one cluster of the robust standard errors.
#'
#' @param ... Objects from [vq_studies()] or [vq_records()] prepared for the
#'   same model.
#' @return One `"vq_studies"` object.
#' @examples
#' model <- attr(vq_example, "model")
#' both <- c(vq_studies(vq_example, model), vq_records(vq_example_records, model))
#' both
#' @export
c.vq_studies <- function(...) {
  parts <- list(...)
  if (!all(vapply(parts, inherits, logical(1), "vq_studies"))) {
    stop("Only prepared study data from vq_studies() or vq_records() can be combined.", call. = FALSE)
  }
  model <- parts[[1]]$model
  for (part in parts[-1]) check_studies(part, model)
  rows <- list(
    study = unlist(lapply(parts, function(p) p$rows$study)),
    n = unlist(lapply(parts, function(p) p$rows$n)),
    source = unlist(lapply(parts, function(p) p$rows$source)),
    moments = do.call(rbind, lapply(parts, function(p) p$rows$moments))
  )
  new_studies(model, rows)
}
