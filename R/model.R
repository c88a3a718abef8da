# Model description and the layout tables: which moment position and which
# entry of the parameter vector belongs to which variable, and what it is.
# Every other file reads these tables; none works the layout out again.

#' Describe the variables of a latent Gaussian model
#'
#' Every variable stands on a standard normal latent variable; the latent
#' variables are linked by one correlation matrix. A continuous variable is
#' a shifted and scaled latent variable, a binary variable is 1 when its
#' latent variable exceeds a threshold, and an ordinal variable with C
#' categories falls into category k when its latent variable lies between
#' cut points k - 1 and k.
#'
#' @param types A named character vector with one entry per variable:
#'   `"continuous"`, `"binary"` or `"ordinal"`. The names are the variable
#'   names used in study summaries and the column names of records.
#' @param levels A named vector of whole numbers giving the number of
#'   categories (at least 2) of every ordinal variable, and of no other.
#' @return An object of class `"vq_model"`: the variables with their kinds
#'   and category counts, and the layout tables of the moments
#'   (`$moments`), of the parameter vector (`$parameters`) and of the
#'   natural parameters (`$natural`).
#' @seealso [vq_summaries()] and [vq_records()] to bring data for the model,
#'   [vq_theta()] for its parameter vector.
#' @examples
#' model <- vq_model(
#'   c(age = "continuous", smoker = "binary", stage = "ordinal"),
#'   levels = c(stage = 4)
#' )
#' model
#' model$parameters
#' @export
vq_model <- function(types, levels = NULL) {
  check_types(types)
  levels <- check_levels(levels, types)
  variables <- names(types)
  kinds <- unname(types)
  categories <- ifelse(kinds == "ordinal", levels[variables], 0L)
  width <- ifelse(kinds == "continuous", 2L, ifelse(kinds == "binary", 1L, categories - 1L))
  model <- list(
    variables = variables,
    types = stats::setNames(kinds, variables),
    levels = stats::setNames(as.integer(categories), variables),
    width = stats::setNames(as.integer(width), variables),
    offset = stats::setNames(as.integer(cumsum(c(0L, width))[seq_along(width)]), variables)
  )
  model$moments <- moment_layout(model)
  model$parameters <- parameter_layout(model)
  model$natural <- natural_layout(model)
  check_labels(model)
  structure(model, class = "vq_model")
}

# Names of moments, parameters and estimates are built from the variable
# names; names with separators can make two of them alike ("a, b" beside
# "a" and "b" gives two "cor(a, b, ...)" readings).
check_labels <- function(model) {
  tables <- list(model$moments$name, model$parameters$name, model$natural$name)
  repeated <- unique(unlist(lapply(tables, function(labels) labels[duplicated(labels)])))
  if (length(repeated)) {
    vq_abort(c("Variable names make the label {.val {repeated[1]}} stand for two things.",
               i = "Use variable names without {.val {c(',', ':', '=', '(', ')', '^')}}."), "argument")
  }
  invisible(model)
}

check_types <- function(types) {
  if (!is.character(types) || length(types) == 0) {
    vq_abort("{.arg types} must be a non-empty named character vector.", "argument")
  }
  variables <- names(types)
  if (is.null(variables) || anyNA(variables) || any(trimws(variables) == "")) {
    vq_abort("{.arg types} must name every variable.", "argument")
  }
  repeated <- unique(variables[duplicated(variables)])
  if (length(repeated)) {
    vq_abort("{.arg types} names variable{?s} {.val {repeated}} more than once.", "argument")
  }
  unknown <- is.na(types) | !types %in% variable_kinds
  if (any(unknown)) {
    vq_abort(c("{.arg types}: variable {.val {variables[unknown][1]}} has kind {.val {types[unknown][1]}}.",
               i = "Use {.val continuous}, {.val binary} or {.val ordinal}."), "argument")
  }
  invisible(types)
}

# Category counts above this are taken for a typo: an ordinal variable with
# more categories is better treated as continuous.
max_levels <- 100

check_levels <- function(levels, types) {
  ordinal <- names(types)[types == "ordinal"]
  if (is.null(levels)) levels <- stats::setNames(numeric(), character())
  if (!is.numeric(levels) || (length(levels) && is.null(names(levels)))) {
    vq_abort("{.arg levels} must be a named numeric vector of category counts.", "argument")
  }
  superfluous <- setdiff(names(levels), ordinal)
  if (length(superfluous)) {
    vq_abort("{.arg levels} gives categories for {.val {superfluous[1]}}, which is not an ordinal variable of {.arg types}.",
             "argument")
  }
  missing_levels <- setdiff(ordinal, names(levels))
  if (length(missing_levels)) {
    vq_abort("{.arg levels} must give the number of categories of ordinal variable{?s} {.val {missing_levels}}.",
             "argument")
  }
  if (anyDuplicated(names(levels))) {
    vq_abort("{.arg levels} names variable {.val {names(levels)[duplicated(names(levels))][1]}} more than once.",
             "argument")
  }
  bad <- is.na(levels) | levels < 2 | levels != round(levels) | levels > max_levels
  if (any(bad)) {
    vq_abort(c("{.arg levels}: ordinal variable {.val {names(levels)[bad][1]}} has {format(levels[bad][1])} categories.",
               i = "An ordinal variable needs a whole number of categories from 2 to {max_levels}."),
             "argument")
  }
  stats::setNames(as.integer(levels), names(levels))
}

# One row per moment position, in the order of the moment vector: a
# continuous variable's value and square, a binary variable's upper
# category, an ordinal variable's first C - 1 categories.
moment_layout <- function(model) {
  rows <- lapply(model$variables, function(v) {
    kind <- switch(model$types[[v]], continuous = c("value", "square"), binary = "category",
                   ordinal = rep("category", model$width[[v]]))
    category <- switch(model$types[[v]], continuous = c(NA, NA), binary = 1L,
                       ordinal = seq_len(model$width[[v]]))
    name <- switch(model$types[[v]], continuous = c(v, paste0(v, "^2")), binary = paste0(v, "=1"),
                   ordinal = paste0(v, "=", category))
    data.frame(name = name, variable = v, kind = kind, category = as.integer(category),
               stringsAsFactors = FALSE)
  })
  layout <- do.call(rbind, rows)
  layout$position <- seq_len(nrow(layout))
  layout
}

# One row per entry of the parameter vector, in its order: the parameters
# of each variable (mean and log sd; threshold; first cut point and log
# gaps), then the free entries of rows 2..K of the correlation factor.
# `variable` owns the entry: changing it moves only the moments of that
# variable and their covariances with the others. `other` is the column
# variable of a factor entry.
parameter_layout <- function(model) {
  marginal <- lapply(model$variables, function(v) {
    switch(model$types[[v]],
           continuous = data.frame(name = paste0(v, c(": mean", ": log sd")), kind = c("mean", "log_sd"),
                                   variable = v, other = NA_character_, category = NA_integer_),
           binary = data.frame(name = paste0(v, ": threshold"), kind = "threshold", variable = v,
                               other = NA_character_, category = 1L),
           ordinal = {
             gaps <- seq_len(model$width[[v]])[-1]
             data.frame(name = c(paste0(v, ": cut 1"), paste0(v, ": log gap ", gaps)),
                        kind = c("cut", rep("log_gap", length(gaps))), variable = v,
                        other = NA_character_, category = c(1L, gaps))
           })
  })
  K <- length(model$variables)
  factor <- lapply(seq_len(K)[-1], function(i) {
    data.frame(name = paste0("factor ", model$variables[i], ":", model$variables[seq_len(i - 1)]),
               kind = "factor", variable = model$variables[i], other = model$variables[seq_len(i - 1)],
               category = NA_integer_)
  })
  layout <- do.call(rbind, c(marginal, factor))
  layout$position <- seq_len(nrow(layout))
  layout
}

# One row per natural parameter, in the order that estimates are reported:
# means, standard deviations, thresholds and cut points, then the latent
# correlations of the pairs (i, j), i < j, in row order.
natural_layout <- function(model) {
  continuous <- variables_of_kind(model, "continuous")
  discrete <- model$variables[model$types != "continuous"]
  cuts <- lapply(discrete, function(v) {
    if (model$types[[v]] == "binary") {
      return(data.frame(name = paste0(v, ": threshold"), kind = "threshold", variable = v,
                        other = NA_character_, category = 1L))
    }
    k <- seq_len(model$width[[v]])
    data.frame(name = paste0(v, ": cut ", k), kind = "cut", variable = v, other = NA_character_,
               category = k)
  })
  pairs <- variable_pairs(model$variables)
  rows <- c(
    list(data.frame(name = sprintf("%s: mean", continuous), kind = rep("mean", length(continuous)),
                    variable = continuous, other = rep(NA_character_, length(continuous)),
                    category = rep(NA_integer_, length(continuous))),
         data.frame(name = sprintf("%s: sd", continuous), kind = rep("sd", length(continuous)),
                    variable = continuous, other = rep(NA_character_, length(continuous)),
                    category = rep(NA_integer_, length(continuous)))),
    cuts,
    list(data.frame(name = pair_names(pairs), kind = rep("cor", nrow(pairs)), variable = pairs$first,
                    other = pairs$second, category = rep(NA_integer_, nrow(pairs))))
  )
  layout <- do.call(rbind, rows)
  rownames(layout) <- NULL
  layout
}

# The pairs (i, j), i < j, of the variables in row order: the order of the
# latent correlations everywhere in the package.
variable_pairs <- function(variables) {
  index <- pair_positions(length(variables))
  data.frame(first = variables[index[, 1]], second = variables[index[, 2]],
             i = index[, 1], j = index[, 2], stringsAsFactors = FALSE)
}

# The same pairs of K variables as a two-column integer matrix (i, j):
# cheap enough for the optimiser's inner loops, which build correlation
# matrices from pair values many times per step.
pair_positions <- function(K) {
  if (K < 2) return(matrix(integer(), 0, 2))
  cbind(rep.int(seq_len(K - 1L), seq.int(K - 1L, 1L)),
        unlist(lapply(seq_len(K - 1L), function(i) seq.int(i + 1L, K)), use.names = FALSE))
}

pair_names <- function(pairs) sprintf("cor(%s, %s)", pairs$first, pairs$second)

# Parameters named as users type them: any spacing around ":", ",", "("
# and ")", and a correlation's variables in either order, name the row of
# the model's own spelling ("cor(bmi,age)" is "cor(age, bmi)"). Returns
# those names; a name that stands for none is refused with the nearest
# one, so that the error shows how the rows are spelled.
canonical_parameters <- function(given, names, arg = "parm", owner = "fit",
                                 hint = "Name rows of {.code summary(fit)}, such as {.val {first}}, or give their positions (1 to {count}).") {
  found <- names[match(parameter_key(given), parameter_key(names))]
  unknown <- unique(given[is.na(found)])
  if (!length(unknown)) return(found)
  suggestions <- unname(vapply(unknown, nearest_parameter, character(1), names = names))
  # Values reach cli through the environment, never the template.
  values <- new.env(parent = baseenv())
  values$unknown <- unknown
  values$suggestions <- suggestions
  values$first <- names[1]
  values$count <- length(names)
  bullets <- sprintf(ifelse(is.na(suggestions), "{.val {unknown[%1$d]}}",
                           "{.val {unknown[%1$d]}}: did you mean {.val {suggestions[%1$d]}}?"), seq_along(unknown))
  vq_abort(c(sprintf("{.arg %s} names {cli::qty(length(unknown))}{?a parameter/parameters} that the %s does not have:",
                     arg, owner),
             stats::setNames(bullets, rep("x", length(bullets))),
             i = hint),
           "argument", .envir = values)
}

# One key per spelling of a parameter's name: spacing around separators
# dropped, runs of spaces as one, a correlation's variables in one order.
parameter_key <- function(x) {
  x <- gsub("[[:space:]]*([:,()])[[:space:]]*", "\\1", trim_space(as.character(x)))
  x <- gsub("[[:space:]]+", " ", x)
  pair <- regmatches(x, regexec("^cor\\(([^,]*),([^,]*)\\)$", x))
  correlation <- lengths(pair) == 3
  x[correlation] <- vapply(pair[correlation], function(p) {
    sprintf("cor(%s)", paste(sort(p[2:3], method = "radix"), collapse = ","))
  }, character(1))
  x
}

# The name closest to a misspelled one (edit distance on the keys, any
# case), when it is close enough to be what was meant.
nearest_parameter <- function(x, names) {
  distance <- utils::adist(tolower(parameter_key(x)), tolower(parameter_key(names)))[1, ]
  best <- which.min(distance)
  if (length(best) && distance[best] <= max(2, nchar(x) %/% 8)) names[best] else NA_character_
}

# The symmetric K x K matrix (K variables) with `values` in pair order off
# the diagonal and `diagonal` on it: the inverse of pair_values().
pair_matrix <- function(values, K, diagonal = NA) {
  index <- pair_positions(K)
  out <- matrix(diagonal, K, K)
  storage.mode(out) <- storage.mode(values)
  out[index] <- values
  out[index[, 2:1, drop = FALSE]] <- values
  out
}

# The upper-triangle entries of a K x K matrix in pair order, named.
pair_values <- function(x, variables) {
  pairs <- variable_pairs(variables)
  stats::setNames(x[cbind(pairs$i, pairs$j)], pair_names(pairs))
}

n_parameters <- function(model) nrow(model$parameters)

# Which entries of the parameter vector are marginal parameters (means, log
# SDs, thresholds, cut points and log gaps) rather than entries of the
# correlation factor; they come first, in the same order in theta and phi.
marginal_parameters <- function(model) model$parameters$kind != "factor"

n_moments <- function(model) nrow(model$moments)

variables_of_kind <- function(model, kind) model$variables[model$types == kind]

# Moment positions of the given variables, in model order.
moment_positions <- function(model, variables) {
  model$moments$position[model$moments$variable %in% variables]
}

#' @export
print.vq_model <- function(x, ...) {
  positions <- vapply(x$variables, function(v) {
    span <- range(moment_positions(x, v))
    if (span[1] == span[2]) as.character(span[1]) else paste0(span[1], "-", span[2])
  }, character(1))
  table <- data.frame(
    variable = x$variables,
    kind = unname(x$types),
    categories = ifelse(x$types == "ordinal", as.character(x$levels), ""),
    moments = unname(positions),
    stringsAsFactors = FALSE
  )
  cat(sprintf("Latent Gaussian model: %s, %s, %s\n", count_of(length(x$variables), "variable"),
              count_of(n_moments(x), "moment position"), count_of(n_parameters(x), "parameter")))
  print(table, row.names = FALSE, right = FALSE)
  invisible(x)
}

is_model <- function(x) inherits(x, "vq_model")

check_model <- function(model, arg = "model") {
  if (!is_model(model)) {
    vq_abort("{.arg {arg}} must be a model made by {.fn vq_model}.", "argument")
  }
  invisible(model)
}

variable_kinds <- c("continuous", "binary", "ordinal")
