# Individual records: validation, the columns kept per record, and their
# moment rows (made a chunk at a time when needed).

# Largest magnitude of a continuous value: its square, summed over many
# records, must stay finite.
max_value <- 1e100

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
#' is credited to its study, so cluster-robust standard errors are
#' clustered by study. Identical records stay separate rows: each counts
#' once.
#'
#' Fitted from records, the latent correlations come from how variables
#' vary together within records, which is far more informative than the
#' between-study variation of means that summaries offer.
#'
#' The prepared data keep the records as the model's columns of `data`
#' (not copied where they need no conversion) and each study's sums; a fit
#' from them computes its record-level standard errors from the records and
#' keeps only the sums (see [vq_fit()]).
#'
#' @param data A data frame with one row per record, one column per model
#'   variable and a study column; other columns are ignored. Continuous
#'   variables: numbers. Binary: 0/1, logical, or labels read by their
#'   meaning (0/1, FALSE/TRUE, no/yes, n/y, in any case, as factor or
#'   character); any other two-level factor counts its second level as 1.
#'   Ordinal with C categories: whole numbers 1 to C, or an ordered factor
#'   with C levels. `NA` marks a variable the record's study did not
#'   measure. 64-bit integer columns (bit64's `integer64`) are read as
#'   numbers, and as study labels with every digit. Study labels are trimmed of leading and trailing whitespace,
#'   with a message ("cohort01 " is cohort01).
#' @param model A model from [vq_model()].
#' @param study The name of the study column.
#' @return An object of class `"vq_studies"`, like [vq_summaries()] returns;
#'   combine several with [c()][c.vq_studies()].
#' @seealso [vq_summaries()] for published summaries, [vq_fit()] to fit.
#' @examples
#' model <- attr(vq_example_records, "model")
#' records <- vq_records(vq_example_records, model)
#' records
#' @export
vq_records <- function(data, model, study = "study") {
  check_model(model)
  check_record_frame(data, model, study)
  labels <- label_text(data[[study]], study)
  missing_study <- which(is.na(labels) | blank(labels))
  if (length(missing_study)) {
    vq_abort("Column {.var {study}} has no study for {rows_text(missing_study)}.", "data")
  }
  values <- lapply(model$variables, function(v) record_values(data[[v]], v, model))
  names(values) <- model$variables
  codes <- pattern_codes(values)
  measured <- codes$measured
  if (any(!measured)) {
    dropped <- sum(!measured)
    vq_inform("Dropped {dropped} record{?s} without any measured variable.")
  }
  if (!any(measured)) vq_abort("{.arg data} has no record with a measured variable.", "data")
  labels <- as.character(labels)
  labels[measured] <- trim_labels(labels[measured])
  study_labels <- unique(labels[measured])
  cells <- record_cells(values, codes$code, codes$none, match(labels, study_labels), model)
  new_studies(model, study_labels, cells, records = list(values))
}

# Records are kept as the model's columns (continuous values, 0/1 for a
# binary variable, categories 1..C for an ordinal one; NA where not
# measured), which mostly share the data frame's own memory, and each record
# cell lists its records' row numbers in them (`set`, `members`). Moment
# rows are formed from them a chunk at a time, where they are needed: a
# row per record of 1e6 would take several times the data frame.
record_chunk <- 16384L

# A code per record for the set of variables it measures: integers over
# groups of 30 variables (pasted together for larger models), and whether
# it measures any.
pattern_codes <- function(values) {
  groups <- split(seq_along(values), (seq_along(values) - 1L) %/% 30L)
  codes <- lapply(groups, function(group) {
    code <- integer(length(values[[1]]))
    for (j in seq_along(group)) code <- code + (!is.na(values[[group[j]]])) * as.integer(2^(j - 1))
    code
  })
  measured <- Reduce(`|`, lapply(codes, `!=`, 0L))
  if (length(codes) == 1) return(list(code = codes[[1]], none = 0L, measured = measured))
  list(code = do.call(paste, c(unname(codes), sep = ".")), none = paste(rep(0L, length(codes)), collapse = "."),
       measured = measured)
}

# One cell per pattern and study, in order of first appearance of the
# pattern and then of the study, as cells_from_rows() orders them; records
# whose code is `none` measure nothing and belong to no cell. Few vectors
# as long as the data are held at once.
record_cells <- function(values, code, none, study, model) {
  patterns <- unique(code)
  pattern <- match(code, patterns[patterns != none])
  S <- max(study, na.rm = TRUE)
  pair <- if ((length(patterns) + 1) * S < .Machine$integer.max) (pattern - 1L) * S + study else
    (pattern - 1) * as.numeric(S) + study
  rm(pattern)
  pairs <- unique(pair)
  pairs <- pairs[!is.na(pairs)]
  pairs <- pairs[order((pairs - 1) %/% S)]
  group <- match(pair, pairs)
  rm(pair)
  members <- split_by_group(group, length(pairs))
  rm(group)
  layout <- model$moments
  lapply(seq_along(pairs), function(i) {
    first <- members[[i]][1]
    measured <- model$variables[!vapply(values, function(x) is.na(x[first]), logical(1))]
    positions <- layout$position[layout$variable %in% measured & layout$kind != "square"]
    record_cell(as.integer((pairs[i] - 1) %% S + 1), positions, members[[i]], values, model)
  })
}

# The positions of `group` (1..n, or NA for none) split by group, each in
# its original order.
split_by_group <- function(group, n) {
  ordered <- order(group, na.last = NA)
  ends <- cumsum(tabulate(group, n))
  starts <- c(1L, ends[-n] + 1L)
  lapply(seq_len(n), function(i) ordered[seq.int(starts[i], length.out = ends[i] - starts[i] + 1L)])
}

# A record cell: count, weight, mean and scatter of its records' moment rows,
# summed a chunk at a time (the mean first, then the scatter about it).
record_cell <- function(study, positions, members, values, model) {
  J <- length(members)
  chunks <- row_chunks(J)
  rows <- function(r) moment_rows(values, members[r], positions, model)
  total <- numeric(length(positions))
  for (r in chunks) total <- total + colSums(rows(r))
  # One row is its own mean, exactly.
  mean <- if (J == 1) rows(1L)[1, ] else total / J
  scatter <- matrix(0, length(positions), length(positions))
  for (r in chunks) {
    centred <- sweep(rows(r), 2, mean)
    scatter <- scatter + crossprod(centred, centred)
  }
  new_cell(study, "record", positions, sums = list(count = J, weight = as.numeric(J), mean = mean, scatter = scatter),
           set = 1L, members = members)
}

# Positions 1..J in chunks of at most `size`.
row_chunks <- function(J, size = record_chunk) {
  starts <- seq.int(1L, J, by = size)
  lapply(starts, function(s) seq.int(s, min(J, s + size - 1L)))
}

# The moment rows (x of a continuous variable, the indicators) of records
# `members` at `positions`.
moment_rows <- function(values, members, positions, model) {
  layout <- model$moments
  out <- matrix(0, length(members), length(positions))
  for (j in seq_along(positions)) {
    position <- positions[j]
    variable <- layout$variable[position]
    x <- values[[variable]][members]
    out[, j] <- if (model$types[[variable]] == "ordinal") (x == layout$category[position]) * 1 else x
  }
  out
}

# The moment rows of a record cell's records (all, or `members`), in the
# units of `studies`: the user's, or the fitting units of scale_studies().
record_rows <- function(studies, cell, members = cell$members) {
  rows <- moment_rows(studies$records[[cell$set]], members, cell$positions, studies$model)
  map <- studies$moment_map
  if (is.null(map)) return(rows)
  T <- map$T[cell$positions, cell$positions, drop = FALSE]
  sweep(rows %*% t(T), 2, map$c[cell$positions], `+`)
}

# Labels that are empty or only whitespace.
blank <- function(labels) trim_space(labels) == ""

# A column of 64-bit integers (class integer64 from bit64) as ordinary
# numbers. Its values are stored in the bits of doubles, so without bit64's
# own conversion every comparison would read those bits as other numbers;
# converted, integers up to 2^53 are exact and larger ones round.
plain_numbers <- function(x, column) {
  if (!inherits(x, "integer64")) return(x)
  need_bit64(column)
  as.double(x)
}

# Study labels as text with every digit: 64-bit integers (long numeric IDs,
# as data.table's fread() reads them) through bit64's own conversion, since
# as numbers they round beyond 2^53; whole numbers without an exponent
# ("100000", not "1e+05"; 16 digits, not 15).
label_text <- function(x, column) {
  if (inherits(x, "integer64")) {
    need_bit64(column)
    return(bit64::as.character.integer64(x))
  }
  if (is.double(x)) {
    whole <- !is.na(x) & is.finite(x) & x == round(x)
    out <- as.character(x)
    out[whole] <- sprintf("%.0f", x[whole] + 0)
    return(out)
  }
  as.character(x)
}

need_bit64 <- function(column) {
  if (requireNamespace("bit64", quietly = TRUE)) return(invisible(TRUE))
  vq_abort(c("Column {.var {column}} holds 64-bit integers (class {.cls integer64}), which need the bit64 package.",
             i = "Install bit64, or convert the column with {.code as.numeric()} where bit64 is installed."),
           "data")
}

# "row 2", "rows 2, 4, 7, 9, 12 and 3 more".
rows_text <- function(rows) {
  paste(if (length(rows) == 1) "row" else "rows", row_list(rows))
}

row_list <- function(rows) {
  shown <- utils::head(rows, 5)
  paste0(paste(shown, collapse = ", "), if (length(rows) > 5) sprintf(" and %d more", length(rows) - 5) else "")
}

check_record_frame <- function(data, model, study) {
  if (!is.data.frame(data)) {
    vq_abort("{.arg data} must be a data frame with one row per record.", "argument")
  }
  if (!is.character(study) || length(study) != 1 || is.na(study)) {
    vq_abort("{.arg study} must be the name of the study column.", "argument")
  }
  if (!study %in% names(data)) vq_abort("{.arg data} has no study column {.var {study}}.", "data")
  if (study %in% model$variables) {
    vq_abort(c("The study column {.var {study}} is also a variable of the model.",
               i = "Rename the study column and give its name as {.arg study}."), "data")
  }
  missing_columns <- setdiff(model$variables, names(data))
  if (length(missing_columns)) {
    vq_abort("{.arg data} lacks column{?s} for model variable{?s} {.var {missing_columns}}.", "data")
  }
  repeated <- unique(names(data)[duplicated(names(data)) & names(data) %in% c(model$variables, study)])
  if (length(repeated)) vq_abort("{.arg data} has more than one column {.var {repeated}}.", "data")
  invisible(data)
}

# Labels of a binary variable read by their meaning, whatever their order.
binary_labels <- c("0" = 0L, "1" = 1L, "false" = 0L, "true" = 1L, "no" = 0L, "yes" = 1L, "n" = 0L, "y" = 1L)

binary_from_labels <- function(x, variable) {
  labels <- tolower(trimws(as.character(x)))
  known <- labels %in% names(binary_labels) | is.na(x)
  if (all(known)) return(unname(binary_labels[labels]))
  if (is.factor(x)) {
    if (nlevels(x) != 2) {
      vq_abort("Column {.var {variable}}: a binary factor needs exactly two levels, not {nlevels(x)}.", "data")
    }
    one <- levels(x)[2]
    zero <- levels(x)[1]
    vq_inform("Column {.var {variable}}: {.val {one}} counts as 1 and {.val {zero}} as 0 (the second level is 1).")
    return(as.integer(x) - 1L)
  }
  rows <- which(!known)
  holds <- if (length(rows) == 1) "holds" else "hold values like"
  vq_abort(c("Column {.var {variable}}: {rows_text(rows)} {holds} {.val {as.character(x[rows[1]])}}.",
             i = "A binary variable takes 0/1, TRUE/FALSE, yes/no or a factor with two levels."), "data")
}

# The values of one column on the model's scale: numbers for a continuous
# variable, 0/1 for a binary one, categories 1..C for an ordinal one.
record_values <- function(x, variable, model) {
  fail <- function(rows, expected) {
    holds <- if (length(rows) == 1) "holds a value" else "hold values"
    vq_abort("Column {.var {variable}}: {rows_text(rows)} {holds} outside the allowed ones; expected {expected}.",
             "data")
  }
  x <- plain_numbers(x, variable)
  kind <- model$types[[variable]]
  # A column that only marks the variable as not measured, of any type.
  if (all(is.na(x))) return(rep(NA_integer_, length(x)))
  if (kind == "continuous") {
    if (!is.numeric(x)) vq_abort("Column {.var {variable}} must be numeric.", "data")
    # NA marks a variable not measured; NaN, infinities and numbers whose
    # squares overflow are faults.
    bad <- which(is.nan(x) | !is.na(x) & !(abs(x) <= max_value))
    if (length(bad)) fail(bad, sprintf("finite numbers of magnitude up to %g", max_value))
    return(as.numeric(x))
  }
  if (kind == "binary") {
    if (is.factor(x) || is.character(x)) return(binary_from_labels(x, variable))
    if (is.logical(x)) return(as.integer(x))
    if (!is.numeric(x)) {
      vq_abort("Column {.var {variable}} must be 0/1, logical or a two-level factor.", "data")
    }
    bad <- which(!is.na(x) & !x %in% c(0, 1))
    if (length(bad)) fail(bad, "0 or 1")
    return(as.integer(x))
  }
  C <- model$levels[[variable]]
  # An unordered factor whose levels are the numbers 1 to C reads by label.
  if (is.factor(x) && !is.ordered(x) && all(levels(x) %in% as.character(seq_len(C)))) {
    x <- as.integer(as.character(x))
  }
  if (is.factor(x)) {
    if (!is.ordered(x) || nlevels(x) != C) {
      vq_abort("Column {.var {variable}} must be an ordered factor with {C} levels or whole numbers 1 to {C}.",
               "data")
    }
    return(as.integer(x))
  }
  if (!is.numeric(x)) {
    vq_abort("Column {.var {variable}} must hold whole numbers 1 to {C} or an ordered factor.", "data")
  }
  bad <- which(!is.na(x) & !x %in% seq_len(C))
  if (length(bad)) fail(bad, sprintf("whole numbers from 1 to %d", C))
  as.integer(x)
}

# One moment row per record: x (not x^2) of a continuous variable and the
# indicators of the listed categories; NA where the variable is not measured.
record_moments <- function(values, model, n_records) {
  layout <- model$moments
  moments <- matrix(NA_real_, n_records, nrow(layout), dimnames = list(NULL, layout$name))
  for (position in layout$position) {
    x <- values[[layout$variable[position]]]
    moments[, position] <- switch(layout$kind[position],
      value = x,
      square = NA_real_,
      category = if (model$types[[layout$variable[position]]] == "binary") x else
        (x == layout$category[position]) * 1
    )
  }
  moments
}
