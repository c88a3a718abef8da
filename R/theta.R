# The parameter vector and the natural parameters behind it, both read and
# written through the model's layout tables.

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
#' each row divided by its diagonal entry. `model$parameters` lists the
#' entries.
#'
#' @param model A model from [vq_model()].
#' @param mean,sd Named numeric vectors over the continuous variables.
#' @param thresholds A named list over the binary and ordinal variables:
#'   one threshold for a binary variable, the C - 1 increasing cut points of
#'   an ordinal variable with C categories (a named vector will do when
#'   every discrete variable is binary).
#' @param cor The K x K latent correlation matrix, in model order (row and
#'   column names, if any, must be the variable names). Defaults to the
#'   identity.
#' @param theta A parameter vector of the model's length, in the order of
#'   `model$parameters` or named by its names.
#' @return `vq_theta()`: the named parameter vector. `vq_natural()`: a list
#'   with `mean`, `sd`, `thresholds` and `cor`, as `vq_theta()` takes them.
#' @seealso [vq_model()] for the layout tables, [vq_fit()] whose `start`
#'   takes such a vector.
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
  mean <- named_values(mean, continuous, "mean")
  sd <- named_values(sd, continuous, "sd")
  if (any(sd <= 0)) vq_abort("{.arg sd} of {.val {names(sd)[sd <= 0][1]}} must be positive.", "argument")
  thresholds <- check_thresholds(thresholds, model)
  cor <- check_correlation(cor, model$variables)
  layout <- model$parameters
  theta <- numeric(nrow(layout))
  by_kind <- split(seq_len(nrow(layout)), layout$kind)
  for (kind in names(by_kind)) {
    rows <- by_kind[[kind]]
    v <- layout$variable[rows]
    k <- layout$category[rows]
    theta[rows] <- switch(kind,
      mean = mean[v],
      log_sd = log(sd[v]),
      threshold = ,
      cut = mapply(function(v, k) thresholds[[v]][k], v, k),
      log_gap = mapply(function(v, k) log(thresholds[[v]][k] - thresholds[[v]][k - 1]), v, k),
      factor = correlation_to_factor(cor)
    )
  }
  stats::setNames(theta, layout$name)
}

#' @rdname vq_theta
#' @export
vq_natural <- function(model, theta) {
  check_model(model)
  theta <- unname(check_theta(theta, model))
  layout <- model$parameters
  continuous <- variables_of_kind(model, "continuous")
  discrete <- model$variables[model$types != "continuous"]
  of_kind <- function(kind) theta[layout$kind == kind]
  thresholds <- lapply(stats::setNames(discrete, discrete), function(v) {
    values <- theta[layout$variable == v & marginal_parameters(model)]
    cumsum(c(values[1], exp(values[-1])))
  })
  list(mean = stats::setNames(of_kind("mean"), continuous),
       sd = stats::setNames(exp(of_kind("log_sd")), continuous),
       thresholds = thresholds,
       cor = factor_to_correlation(of_kind("factor"), model$variables))
}

# The natural parameters as one named vector in the order of the model's
# natural layout, from theta or from phi (marginal entries of theta and the
# latent correlations).
natural_vector <- function(model, theta) {
  natural_of_phi(model, phi_of_theta(model, theta))
}

natural_of_phi <- function(model, phi) {
  layout <- model$natural
  n_marginal <- sum(marginal_parameters(model))
  marginal <- model$parameters[marginal_parameters(model), ]
  values <- unname(phi[seq_len(n_marginal)])
  entry <- function(variables, kind) values[match(paste(variables, kind), paste(marginal$variable, marginal$kind))]
  cut_entries <- marginal$kind %in% c("threshold", "cut", "log_gap")
  thresholds <- lapply(stats::setNames(nm = unique(marginal$variable[cut_entries])), function(v) {
    entries <- values[cut_entries & marginal$variable == v]
    cumsum(c(entries[1], exp(entries[-1])))
  })
  out <- numeric(nrow(layout))
  for (kind in unique(layout$kind)) {
    rows <- which(layout$kind == kind)
    out[rows] <- switch(kind,
      mean = entry(layout$variable[rows], "mean"),
      sd = exp(entry(layout$variable[rows], "log_sd")),
      threshold = ,
      cut = mapply(function(v, k) thresholds[[v]][k], layout$variable[rows], layout$category[rows]),
      cor = unname(phi[n_marginal + seq_along(rows)])
    )
  }
  stats::setNames(out, layout$name)
}

# A parameter vector of the model: P finite numbers, in the model's order,
# or named by the model's parameter names (then put in order).
check_theta <- function(theta, model, arg = "theta") {
  P <- n_parameters(model)
  if (!is.numeric(theta) || length(theta) != P || any(!is.finite(theta))) {
    vq_abort("{.arg {arg}} must be a numeric vector of the model's {P} parameters, all finite.",
             "argument")
  }
  names <- names(theta)
  if (!is.null(names) && !identical(names, model$parameters$name)) {
    if (!setequal(names, model$parameters$name) || anyDuplicated(names)) {
      vq_abort(c("The names of {.arg {arg}} are not the model's parameter names.",
                 i = "Give the names of {.code model$parameters$name}, or none."), "argument")
    }
    theta <- theta[model$parameters$name]
  }
  invisible(stats::setNames(as.numeric(theta), model$parameters$name))
}

named_values <- function(values, variables, arg) {
  if (!length(variables)) return(stats::setNames(numeric(), character()))
  if (!is.numeric(values) || is.null(names(values))) {
    vq_abort("{.arg {arg}} must be a named numeric vector over {.val {variables}}.", "argument")
  }
  missing_names <- setdiff(variables, names(values))
  if (length(missing_names)) {
    vq_abort("{.arg {arg}} has no value for {.val {missing_names[1]}}.", "argument")
  }
  extra <- setdiff(names(values), variables)
  if (length(extra)) {
    vq_abort("{.arg {arg}} has a value for {.val {extra[1]}}, which is not one of {.val {variables}}.", "argument")
  }
  values <- values[variables]
  if (any(!is.finite(values))) {
    vq_abort("{.arg {arg}} of {.val {names(values)[!is.finite(values)][1]}} must be finite.", "argument")
  }
  values
}

check_thresholds <- function(thresholds, model) {
  discrete <- model$variables[model$types != "continuous"]
  if (!length(discrete)) return(list())
  if (is.null(thresholds) || is.null(names(thresholds))) {
    vq_abort("{.arg thresholds} must be a named list over {.val {discrete}}.", "argument")
  }
  thresholds <- as.list(thresholds)
  extra <- setdiff(names(thresholds), discrete)
  if (length(extra)) {
    vq_abort("{.arg thresholds} has a value for {.val {extra[1]}}, which is not one of {.val {discrete}}.",
             "argument")
  }
  for (v in discrete) {
    values <- thresholds[[v]]
    expected <- model$width[[v]]
    if (is.null(values)) vq_abort("{.arg thresholds} has no value for {.val {v}}.", "argument")
    if (!is.numeric(values) || length(values) != expected || any(!is.finite(values))) {
      vq_abort("{.arg thresholds} of {.val {v}} must be {expected} finite number{?s}.", "argument")
    }
    if (expected > 1 && any(diff(values) <= 0)) {
      vq_abort("{.arg thresholds} of {.val {v}} must increase strictly.", "argument")
    }
  }
  thresholds[discrete]
}

check_correlation <- function(cor, variables) {
  K <- length(variables)
  if (is.null(cor)) return(diag(K))
  if (!is.matrix(cor) || !is.numeric(cor) || !identical(dim(cor), c(K, K))) {
    vq_abort("{.arg cor} must be a {K} x {K} correlation matrix.", "argument")
  }
  in_order <- vapply(dimnames(cor), function(n) is.null(n) || identical(n, variables), logical(1))
  if (!is.null(dimnames(cor)) && !all(in_order)) {
    vq_abort("{.arg cor} must have its rows and columns in model order.", "argument")
  }
  if (any(!is.finite(cor)) || any(abs(cor - t(cor)) > 1e-10) || any(abs(diag(cor) - 1) > 1e-10)) {
    vq_abort("{.arg cor} must be symmetric with a unit diagonal and finite entries.", "argument")
  }
  if (smallest_eigenvalue(cor) <= 0) {
    vq_abort("{.arg cor} must be positive definite.", "argument")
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

# The coordinates phi of the fit's derivatives: the marginal entries of
# theta, then the latent correlations of the pairs (i, j), i < j, in pair
# order. A cross block of the covariance depends on its own correlation
# only, which makes the derivatives in phi simple.

# phi from theta and back. theta_of_phi() is NULL when the correlations do
# not form a positive definite matrix.
phi_of_theta <- function(model, theta) {
  marginal <- marginal_parameters(model)
  cor <- factor_to_correlation(theta[!marginal], model$variables)
  stats::setNames(c(unname(theta[marginal]), cor[pair_index(model)]), phi_names(model))
}

# The (i, j) positions of the latent correlations in pair order.
pair_index <- function(model) {
  pairs <- model$natural[model$natural$kind == "cor", ]
  cbind(match(pairs$variable, model$variables), match(pairs$other, model$variables))
}

theta_of_phi <- function(model, phi) {
  marginal <- marginal_parameters(model)
  n_marginal <- sum(marginal)
  cor <- correlation_of_pairs(phi[-seq_len(n_marginal)], model)
  factor <- tryCatch(correlation_to_factor(cor), error = function(e) NULL)
  if (is.null(factor) || any(!is.finite(factor))) return(NULL)
  theta <- numeric(length(marginal))
  theta[marginal] <- phi[seq_len(n_marginal)]
  theta[!marginal] <- factor
  stats::setNames(theta, model$parameters$name)
}

phi_names <- function(model) {
  c(model$parameters$name[marginal_parameters(model)], model$natural$name[model$natural$kind == "cor"])
}

correlation_of_pairs <- function(values, model) pair_matrix(values, length(model$variables), 1)

# The correlation coordinates of phi and d rho / d x there (see
# factor_jacobian()): all that the maps between phi and theta need, since
# the marginal entries are the same in both.
correlation_block <- function(model, phi) {
  index <- seq_along(phi)[-seq_len(sum(marginal_parameters(model)))]
  list(index = index,
       jacobian = if (length(index)) factor_jacobian(correlation_of_pairs(phi[index], model)))
}

# d theta / d phi: the identity for the marginal entries, the inverse of
# d rho / d x for the rest.
theta_jacobian <- function(model, phi) {
  out <- diag(length(phi))
  block <- correlation_block(model, phi)
  if (length(block$index)) out[block$index, block$index] <- solve(block$jacobian)
  dimnames(out) <- list(model$parameters$name, names(phi))
  out
}

# A move in phi as the move of theta that makes it to first order (d theta /
# d phi times it, by a solve instead of the inverse), and a gradient in phi
# as the gradient in theta ((d phi / d theta)' times it).
theta_step <- function(model, phi, step) {
  block <- correlation_block(model, phi)
  if (length(block$index)) step[block$index] <- solve(block$jacobian, step[block$index])
  step
}

theta_gradient <- function(model, phi, gradient) {
  block <- correlation_block(model, phi)
  if (length(block$index)) gradient[block$index] <- crossprod(block$jacobian, gradient[block$index])
  gradient
}

# d rho / d x: the latent correlations (pair order) in the factor entries
# (layout order). Row i of the factor is L_i = u_i / |u_i| with u_i = (x_i1,
# ..., x_i,i-1, 1), so rho_ib = L_i . L_b moves with x_ik by
# L_ii (L_bk - rho_ib L_ik), for every other variable b.
factor_jacobian <- function(R) {
  K <- nrow(R)
  L <- t(chol(R))
  n <- K * (K - 1) / 2
  pair_of <- pair_matrix(seq_len(n), K, 0L)
  out <- matrix(0, n, n)
  column <- 0L
  for (i in seq_len(K)[-1]) {
    others <- seq_len(K)[-i]
    for (k in seq_len(i - 1)) {
      column <- column + 1L
      out[pair_of[i, others], column] <- L[i, i] * (L[others, k] - R[i, others] * L[i, k])
    }
  }
  out
}

# d phi / d psi: column p is the direction in phi that moves natural
# parameter p alone (the inverse of the natural parameters' Jacobian).
# Ordinal variables are the one coupling: phi holds the first cut point c_1
# and the log gaps log(c_j - c_(j-1)), so cut k moves gap k by 1 / (c_k -
# c_(k-1)) and gap k + 1 by -1 / (c_(k+1) - c_k).
natural_directions <- function(model, phi) {
  marginal <- model$parameters[marginal_parameters(model), ]
  natural <- model$natural
  out <- matrix(0, length(phi), nrow(natural), dimnames = list(names(phi), natural$name))
  entry <- function(v, kind) which(marginal$variable == v & marginal$kind == kind)
  for (r in which(natural$kind != "cor")) {
    v <- natural$variable[r]
    switch(natural$kind[r],
      mean = out[entry(v, "mean"), r] <- 1,
      sd = out[entry(v, "log_sd"), r] <- exp(-phi[entry(v, "log_sd")]),
      threshold = out[entry(v, "threshold"), r] <- 1,
      cut = {
        entries <- which(marginal$variable == v)
        cuts <- cumsum(c(phi[entries[1]], exp(phi[entries[-1]])))
        k <- natural$category[r]
        if (k == 1) out[entries[1], r] <- 1 else out[entries[k], r] <- 1 / (cuts[k] - cuts[k - 1])
        if (k < length(cuts)) out[entries[k + 1], r] <- -1 / (cuts[k + 1] - cuts[k])
      }
    )
  }
  correlations <- which(natural$kind == "cor")
  out[cbind(nrow(marginal) + seq_along(correlations), correlations)] <- 1
  out
}

# d psi / d phi, the natural parameters' Jacobian (rows: natural
# parameters; columns: phi): the inverse of natural_directions(), which
# moves the margins among themselves and the correlations alone.
natural_jacobian <- function(model, phi) {
  directions <- natural_directions(model, phi)
  m <- sum(marginal_parameters(model))
  out <- diag(length(phi))
  dimnames(out) <- rev(dimnames(directions))
  if (m) out[seq_len(m), seq_len(m)] <- solve(directions[seq_len(m), seq_len(m), drop = FALSE])
  out
}
