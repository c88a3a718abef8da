# Standard errors: the covariance matrices of the estimate and the
# delta-method standard errors of the natural parameters.

# The objective is (1/K) times the sum of the studies' negative
# log-likelihoods, so K times its Hessian is the information. Three
# covariance matrices of the estimate:
# * model: the inverse information;
# * studies: cluster-robust, information^-1 (K / (K - 1)) S'S
#   information^-1 with S the per-study score matrix: studies are the
#   clusters, K / (K - 1) the usual small-sample factor; it needs two or
#   more studies;
# * records: the same sandwich over independent units, each record and
#   each study summary one unit, with the factor N / (N - 1).
#
# When the full information is not positive definite (typically a fit at
# the boundary, where the correlations are not identified), the marginal
# parameters still get standard errors from their own block, conditional
# on the correlation estimates; the rest stays NA.
standard_errors <- function(handle, unit_handle, theta, studies, control) {
  names <- names(theta)
  K <- length(studies$labels)
  hessian <- observed_hessian(handle, theta, control)
  scores <- sc_study_scores(handle, theta, control$h)
  unit_scores <- sc_study_scores(unit_handle, theta, control$h)
  dimnames(hessian) <- list(names, names)
  dimnames(scores) <- list(studies$labels, names)
  information <- K * hessian
  scope <- "all"
  kept <- seq_along(theta)
  if (!is_positive_definite(information)) {
    scope <- "marginal"
    kept <- which(studies$model$parameters$kind != "factor")
    if (!is_positive_definite(information[kept, kept, drop = FALSE])) {
      scope <- "none"
      kept <- integer()
    }
  }
  bread <- matrix(NA_real_, length(theta), length(theta), dimnames = list(names, names))
  if (length(kept)) bread[kept, kept] <- chol2inv(chol(information[kept, kept, drop = FALSE]))
  vcov <- list(
    model = bread,
    studies = sandwich(bread, scores, kept),
    records = sandwich(bread, unit_scores, kept)
  )
  list(hessian = hessian, scores = scores, vcov = vcov, se_scope = scope)
}

# bread (c U'U) bread over the kept parameters, with c = m / (m - 1) for
# the m rows of U; NA throughout without two units.
sandwich <- function(bread, units, kept) {
  out <- bread
  out[] <- NA_real_
  m <- nrow(units)
  if (m < 2 || !length(kept)) return(out)
  b <- bread[kept, kept, drop = FALSE]
  middle <- b %*% crossprod(units[, kept, drop = FALSE]) %*% b * (m / (m - 1))
  out[kept, kept] <- (middle + t(middle)) / 2
  out
}

is_positive_definite <- function(x) {
  all(is.finite(x)) && !inherits(try(chol(x), silent = TRUE), "try-error")
}

se_types <- c("robust", "records", "studies", "model")

# Cluster-robust standard errors from few clusters run small, and from one
# cluster they are meaningless: a parameter carried by fewer than this many
# studies takes its record-level standard error.
few_studies <- 10

# The kind of standard error behind each natural parameter under
# type = "robust".
robust_se_kinds <- function(studies) {
  counts <- natural_study_counts(studies)
  if (!has_records(studies)) return(rep("studies", length(counts)))
  ifelse(counts >= few_studies, "studies", "records")
}

# Default covariance of vcov(): cluster-robust when the data hold enough
# studies, record-level otherwise.
robust_type <- function(studies) {
  if (has_records(studies) && length(studies$labels) < few_studies) "records" else "studies"
}

# Estimates of the natural parameters with delta-method standard errors.
# type "robust" takes each parameter's standard error from the cluster-
# robust covariance when at least `few_studies` studies carry it and from
# the record-level one otherwise (column se_type says which).
natural_table <- function(fit, type = "robust") {
  type <- match.arg(type, se_types)
  model <- fit$model
  theta <- fit$coefficients
  estimate <- natural_vector(model, theta)
  jacobian <- central_jacobian(function(t) natural_vector(model, t), theta, 1e-6)
  kinds <- if (type == "robust") robust_se_kinds(fit$studies) else rep(type, length(estimate))
  se <- numeric(length(estimate))
  for (kind in unique(kinds)) {
    rows <- kinds == kind
    se[rows] <- delta_se(jacobian[rows, , drop = FALSE], fit$vcov[[kind]])
  }
  z <- estimate / se
  data.frame(
    estimate = estimate,
    se = se,
    z = z,
    p = 2 * stats::pnorm(-abs(z)),
    se_type = kinds,
    row.names = names(estimate),
    stringsAsFactors = FALSE
  )
}

# sqrt(diag(G V G')); parameters without a variance leave NA exactly where
# they are used.
delta_se <- function(jacobian, vcov) {
  known <- !is.na(diag(vcov))
  uses_unknown <- rowSums(abs(jacobian[, !known, drop = FALSE])) > 0
  G <- jacobian[, known, drop = FALSE]
  se <- sqrt(pmax(rowSums((G %*% vcov[known, known, drop = FALSE]) * G), 0))
  se[uses_unknown] <- NA
  se
}

# natural_table() with confidence limits at `level`: Wald limits, Fisher-z
# limits for correlations (which keeps them in (-1, 1)).
natural_intervals <- function(fit, type, level) {
  table <- natural_table(fit, type)
  q <- stats::qnorm(1 - (1 - level) / 2)
  lower <- table$estimate - q * table$se
  upper <- table$estimate + q * table$se
  correlation <- fit$model$natural$kind == "cor"
  z <- atanh(table$estimate[correlation])
  se_z <- table$se[correlation] / (1 - table$estimate[correlation]^2)
  lower[correlation] <- tanh(z - q * se_z)
  upper[correlation] <- tanh(z + q * se_z)
  cbind(table[c("estimate", "se", "z", "p")], lower = lower, upper = upper, table["se_type"])
}
