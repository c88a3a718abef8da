# Model description: the variables, their kinds and the moment and
# parameter layouts the compiled core uses.

kind_codes <- c(continuous = 0L, binary = 1L, ordinal = 2L)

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
#'   names used in study summaries.
#' @param levels A named vector of whole numbers giving the number of
#'   categories (at least 2) of every ordinal variable, and of no other.
#' @return An object of class `"vq_model"`: the variables, their kinds and
#'   category counts, the moment positions each variable occupies and the
#'   names of the model's parameters.
#' @examples
#' model <- vq_model(
#'   c(age = "continuous", smoker = "binary", stage = "ordinal"),
#'   levels = c(stage = 4)
#' )
#' model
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
  model$moment_names <- moment_names(model)
  model$parameter_names <- parameter_names(model)
  structure(model, class = "vq_model")
}

check_types <- function(types) {
  if (!is.character(types) || length(types) == 0) {
    stop("`types` must be a non-empty named character vector.", call. = FALSE)
  }
  variables <- names(types)
  if (is.null(variables) || anyNA(variables) || any(variables == "")) {
    stop("`types` must name every variable.", call. = FALSE)
  }
  duplicated_names <- unique(variables[duplicated(variables)])
  if (length(duplicated_names)) {
    stop(sprintf("`types` names variable %s more than once.",
                 paste0("'", duplicated_names, "'", collapse = ", ")), call. = FALSE)
  }
  unknown <- is.na(types) | !types %in% names(kind_codes)
  if (any(unknown)) {
    stop(sprintf("`types`: variable '%s' has kind '%s'; use \"continuous\", \"binary\" or \"ordinal\".",
                 variables[unknown][1], types[unknown][1]), call. = FALSE)
  }
  invisible(types)
}

check_levels <- function(levels, types) {
  ordinal <- names(types)[types == "ordinal"]
  if (is.null(levels)) levels <- stats::setNames(numeric(), character())
  if (!is.numeric(levels) || (length(levels) && is.null(names(levels)))) {
    stop("`levels` must be a named numeric vector of category counts.", call. = FALSE)
  }
  superfluous <- setdiff(names(levels), ordinal)
  if (length(superfluous)) {
    stop(sprintf("`levels` gives categories for '%s', which is not an ordinal variable of `types`.",
                 superfluous[1]), call. = FALSE)
  }
  missing_levels <- setdiff(ordinal, names(levels))
  if (length(missing_levels)) {
    stop(sprintf("`levels` must give the number of categories of ordinal variable '%s'.",
                 missing_levels[1]), call. = FALSE)
  }
  if (anyDuplicated(names(levels))) {
    stop(sprintf("`levels` names variable '%s' more than once.",
                 names(levels)[duplicated(names(levels))][1]), call. = FALSE)
  }
  bad <- is.na(levels) | levels < 2 | levels != round(levels) | levels > .Machine$integer.max
  if (any(bad)) {
    stop(sprintf("`levels`: ordinal variable '%s' needs a whole number of categories, at least 2, not %s.",
                 names(levels)[bad][1], format(levels[bad][1])), call. = FALSE)
  }
  stats::setNames(as.integer(levels), names(levels))
}

moment_names <- function(model) {
  unlist(lapply(model$variables, function(v) {
    switch(model$types[[v]],
           continuous = c(v, paste0(v, "^2")),
           binary = paste0(v, "=1"),
           ordinal = paste0(v, "=", seq_len(model$levels[[v]] - 1L)))
  }), use.names = FALSE)
}

parameter_names <- function(model) {
  marginal <- unlist(lapply(model$variables, function(v) {
    switch(model$types[[v]],
           continuous = paste0(v, c(": mean", ": log sd")),
           binary = paste0(v, ": threshold"),
           ordinal = paste0(v, c(": cut 1", if (model$levels[[v]] > 2) {
             paste0(": log gap ", seq(2, model$levels[[v]] - 1L))
           })))
  }), use.names = FALSE)
  c(marginal, correlation_parameter_names(model$variables))
}

# Row i of the correlation factor has one free entry per earlier variable.
correlation_parameter_names <- function(variables) {
  K <- length(variables)
  if (K < 2) return(character())
  unlist(lapply(2:K, function(i) paste0("factor ", variables[i], ":", variables[seq_len(i - 1)])))
}

n_parameters <- function(model) length(model$parameter_names)

n_moments <- function(model) sum(model$width)

# Kind codes and category counts as the compiled routines take them.
native_types <- function(model) unname(kind_codes[model$types])

native_levels <- function(model) unname(model$levels)

# 0-based moment positions of the given variables, in model order.
moment_positions <- function(model, variables) {
  variables <- model$variables[model$variables %in% variables]
  unlist(lapply(variables, function(v) model$offset[[v]] + seq_len(model$width[[v]]) - 1L),
         use.names = FALSE)
}

#' @export
print.vq_model <- function(x, ...) {
  positions <- vapply(x$variables, function(v) {
    first <- x$offset[[v]] + 1L
    last <- x$offset[[v]] + x$width[[v]]
    if (first == last) as.character(first) else paste0(first, "-", last)
  }, character(1))
  table <- data.frame(
    variable = x$variables,
    kind = unname(x$types),
    categories = ifelse(x$types == "ordinal", as.character(x$levels), ""),
    moments = unname(positions),
    stringsAsFactors = FALSE
  )
  cat(sprintf("Latent Gaussian model: %d variables, %d moment positions, %d parameters\n",
              length(x$variables), n_moments(x), n_parameters(x)))
  print(table, row.names = FALSE, right = FALSE)
  invisible(x)
}

is_model <- function(x) inherits(x, "vq_model")

check_model <- function(model, arg = "model") {
  if (!is_model(model)) {
    stop(sprintf("`%s` must be a model made by vq_model().", arg), call. = FALSE)
  }
  invisible(model)
}
