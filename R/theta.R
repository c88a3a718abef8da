# The native parameter vector and the natural parameters behind it.

#' Map natural parameters to the model's parameter vector and back
#'
#' `vq_theta()` builds the parameter vector that the compiled core scores
#' from means and standard deviations of the continuous variables,
#' thresholds of the binary variables, cut points of the ordinal variables
#' and a latent correlation matrix. `vq_natural()` is its inverse.
#'
#' Layout of the parameter vector, variable by variable in model order: a
#' continuous variable contributes its mean and log standard deviation; a
#' binary variable its threshold (P(X = 1) = 1 - pnorm(threshold)); an
#' ordinal variable with C categories its first cut point and the logs of
#' the C - 2 gaps between consecutive cut points (so P(X <= k) =
#' pnorm(cut k)). Then come the free entries of rows 2 to K of the
#' correlation factor: the Cholesky factor of the correlation matrix with
#' each row divided by its diagonal entry.
#'
#' @param model A model from [vq_model()].
#' @param mean,sd Named numeric vectors over the continuous variables.
#' @param thresholds A named list (or vector) over the binary and ordinal
#'   variables: one threshold for a binary variable, the C - 1 increasing
#'   cut points of an ordinal variable with C categories.
#' @param cor The K x K latent correlation matrix, in model order (row and
#'   column names, if any, must be the variable names). Defaults to the
#'   identity.
#' @param theta A parameter vector of the model's length.
#' @return `vq_theta()`: the named parameter vector. `vq_natural()`: a list
#'   with `mean`, `sd`, `thresholds` and `cor`, as `vq_theta()` takes them.
#' @examples
#' model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"),
#'                   levels = c(o = 3))
#' theta <- vq_theta(model, mean = c(x = 10), sd = c(x = 2),
#'                   thresholds = list(b = 0.5, o = c(-1, 0.8)),
#'                   cor = matrix(c(1, 0.3, 0.2, 0.3, 1, 0.4, 0.2, 0.4, 1), 3))
#' theta
#' vq_natural(model, theta)
#' @export
vq_theta <- function(model, mean = NULL, sd = NULL, thresholds = NULL, cor = NULL) {
  check_model(model)
  continuous <- variables_of_kind(model, "continuous")
  discrete <- model$variables[model$types != "continuous"]
  mean <- named_values(mean, continuous, "mean")
  sd <- named_values(sd, continuous, "sd")
  if (any(sd <= 0)) {
    stop(sprintf("`sd` of '%s' must be positive.", names(sd)[sd <= 0][1]), call. = FALSE)
  }
  thresholds <- check_thresholds(thresholds, model, discrete)
  cor <- check_correlation(cor, model$variables)
  marginal <- unlist(lapply(model$variables, function(v) {
    switch(model$types[[v]],
           continuous = c(mean[[v]], log(sd[[v]])),
           binary = thresholds[[v]],
           ordinal = c(thresholds[[v]][1], log(diff(thresholds[[v]]))))
  }), use.names = FALSE)
  stats::setNames(c(marginal, correlation_to_factor(cor)), model$parameter_names)
}

#' @rdname vq_theta
#' @export
vq_natural <- function(model, theta) {
  check_model(model)
  check_theta(theta, model)
  cursor <- 0L
  take <- function(count) {
    values <- theta[cursor + seq_len(count)]
    cursor <<- cursor + count
    unname(values)
  }
  mean <- sd <- stats::setNames(numeric(), character())
  thresholds <- list()
  for (v in model$variables) {
    switch(model$types[[v]],
           continuous = {
             values <- take(2L)
             mean[[v]] <- values[1]
             sd[[v]] <- exp(values[2])
           },
           binary = thresholds[[v]] <- take(1L),
           ordinal = {
             values <- take(model$width[[v]])
             thresholds[[v]] <- cumsum(c(values[1], exp(values[-1])))
           })
  }
  factor_values <- take(length(theta) - cursor)
  list(mean = mean, sd = sd, thresholds = thresholds,
       cor = factor_to_correlation(factor_values, model$variables))
}

variables_of_kind <- function(model, kind) model$variables[model$types == kind]

check_theta <- function(theta, model, arg = "theta") {
  if (!is.numeric(theta) || length(theta) != n_parameters(model) || anyNA(theta)) {
    stop(sprintf("`%s` must be a numeric vector of the model's %d parameters without NA.",
                 arg, n_parameters(model)), call. = FALSE)
  }
  invisible(theta)
}

named_values <- function(values, variables, arg) {
  if (!length(variables)) return(stats::setNames(numeric(), character()))
  if (!is.numeric(values) || is.null(names(values))) {
    stop(sprintf("`%s` must be a named numeric vector over %s.", arg,
                 paste0("'", variables, "'", collapse = ", ")), call. = FALSE)
  }
  missing_names <- setdiff(variables, names(values))
  if (length(missing_names)) {
    stop(sprintf("`%s` has no value for '%s'.", arg, missing_names[1]), call. = FALSE)
  }
  values <- values[variables]
  if (any(!is.finite(values))) {
    stop(sprintf("`%s` of '%s' must be finite.", arg, names(values)[!is.finite(values)][1]),
         call. = FALSE)
  }
  values
}

check_thresholds <- function(thresholds, model, discrete) {
  if (!length(discrete)) return(list())
  if (is.null(thresholds) || is.null(names(thresholds))) {
    stop(sprintf("`thresholds` must be a named list over %s.",
                 paste0("'", discrete, "'", collapse = ", ")), call. = FALSE)
  }
  thresholds <- as.list(thresholds)
  for (v in discrete) {
    values <- thresholds[[v]]
    expected <- model$width[[v]]
    if (is.null(values)) {
      stop(sprintf("`thresholds` has no value for '%s'.", v), call. = FALSE)
    }
    if (!is.numeric(values) || length(values) != expected || any(!is.finite(values))) {
      stop(sprintf("`thresholds` of '%s' must be %d finite number%s.", v, expected,
                   if (expected > 1) "s" else ""), call. = FALSE)
    }
    if (expected > 1 && any(diff(values) <= 0)) {
      stop(sprintf("`thresholds` of '%s' must increase strictly.", v), call. = FALSE)
    }
  }
  thresholds[discrete]
}

check_correlation <- function(cor, variables) {
  K <- length(variables)
  if (is.null(cor)) return(diag(K))
  if (!is.matrix(cor) || !is.numeric(cor) || !identical(dim(cor), c(K, K))) {
    stop(sprintf("`cor` must be a %d x %d correlation matrix.", K, K), call. = FALSE)
  }
  if (!is.null(dimnames(cor)) && !all(vapply(dimnames(cor), function(n) is.null(n) || identical(n, variables), logical(1)))) {
    stop("`cor` must have its rows and columns in model order.", call. = FALSE)
  }
  if (anyNA(cor) || any(abs(cor - t(cor)) > 1e-10) || any(abs(diag(cor) - 1) > 1e-10)) {
    stop("`cor` must be symmetric with a unit diagonal.", call. = FALSE)
  }
  if (min(eigen(cor, symmetric = TRUE, only.values = TRUE)$values) <= 0) {
    stop("`cor` must be positive definite.", call. = FALSE)
  }
  unname(cor)
}

# Free entries of the row-normalised Cholesky factor, row by row.
correlation_to_factor <- function(cor) {
  K <- nrow(cor)
  if (K < 2) return(numeric())
  L <- t(chol(cor))
  unlist(lapply(2:K, function(i) L[i, seq_len(i - 1)] / L[i, i]))
}

factor_to_correlation <- function(values, variables) {
  K <- length(variables)
  L <- diag(K)
  cursor <- 0L
  for (i in seq_len(K)[-1]) {
    x <- values[cursor + seq_len(i - 1)]
    cursor <- cursor + i - 1L
    L[i, seq_len(i)] <- c(x, 1) / sqrt(sum(x^2) + 1)
  }
  R <- tcrossprod(L)
  diag(R) <- 1
  dimnames(R) <- list(variables, variables)
  R
}
