# Standard errors: Hessian of the objective, per-study scores, model-based
# and cluster-robust covariance matrices, and the delta method for the
# natural parameters.

# Central differences of the compiled gradient, symmetrised. Coordinate i
# is stepped by step * max(|theta_i|, 1).
numeric_hessian <- function(handle, theta, control) {
  n <- length(theta)
  hessian <- matrix(0, n, n)
  for (i in seq_len(n)) {
    s <- control$hessian_step * max(abs(theta[i]), 1)
    up <- replace(theta, i, theta[i] + s)
    down <- replace(theta, i, theta[i] - s)
    hessian[, i] <- (sc_gradient(handle, up, control$h) - sc_gradient(handle, down, control$h)) / (2 * s)
  }
  (hessian + t(hessian)) / 2
}

# The objective is (1/K) times the sum of the studies' negative
# log-likelihoods, so K times its Hessian is the observed information.
# Three covariance matrices of the estimate:
# * model: the inverse information;
# * studies: cluster-robust, information^-1 (K / (K - 1)) S'S
#   information^-1 with S the per-study score matrix: studies are the
#   clusters, K / (K - 1) the usual small-sample factor; it needs two or
#   more studies;
# * records: the same sandwich over independent units, each record and
#   each study summary one unit (a summary is one row of its study), with
#   the factor N / (N - 1).
#
# When the full information is not positive definite (typically a fit at
# the boundary, where the correlations are not identified), the marginal
# parameters still get standard errors from their own block, conditional
# on the correlation estimates; the rest stays NA.
standard_errors <- function(handle, theta, fit, control) {
  names <- names(theta)
  K <- length(fit$studies$labels)
  hessian <- numeric_hessian(handle, theta, control)
  scores <- sc_study_scores(handle, theta, control$h)
  unit_scores <- sc_study_scores(new_unit_engine(fit$studies, control), theta, control$h)
  dimnames(hessian) <- list(names, names)
  dimnames(scores) <- list(fit$studies$labels, names)
  information <- K * hessian
  scope <- "all"
  kept <- seq_along(theta)
  if (!is_positive_definite(information)) {
    scope <- "marginal"
    kept <- seq_len(n_moments(fit$model))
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

# An engine over the same blocks in which every row is its own study
# position: its per-study scores are the scores of the rows.
new_unit_engine <- function(studies, control) {
  model <- studies$model
  blocks <- lapply(studies$blocks, function(block) {
    block$ids <- block$rows
    block
  })
  sc_engine_create(blocks, native_types(model), native_levels(model), nrow(studies$rows$moments),
                   control$min_prob, control$min_eigen)
}

is_positive_definite <- function(x) {
  all(is.finite(x)) && !inherits(try(chol(x), silent = TRUE), "try-error")
}

# Natural parameters as one named vector: means, standard deviations,
# thresholds and cut points, latent correlations (upper triangle).
natural_vector <- function(model, theta) {
  natural <- vq_natural(model, theta)
  thresholds <- unlist(lapply(names(natural$thresholds), function(v) {
    values <- natural$thresholds[[v]]
    label <- if (model$types[[v]] == "binary") paste0(v, ": threshold") else paste0(v, ": cut ", seq_along(values))
    stats::setNames(values, label)
  }))
  correlations <- pair_values(natural$cor, model$variables)
  # sprintf, unlike paste0, keeps a model without continuous variables empty here.
  c(stats::setNames(natural$mean, sprintf("%s: mean", names(natural$mean))),
    stats::setNames(natural$sd, sprintf("%s: sd", names(natural$sd))),
    thresholds, correlations)
}

# Central-difference Jacobian of a smooth map of theta.
numeric_jacobian <- function(f, theta, step = 1e-6) {
  base <- f(theta)
  jacobian <- matrix(0, length(base), length(theta), dimnames = list(names(base), names(theta)))
  for (i in seq_along(theta)) {
    s <- step * max(abs(theta[i]), 1)
    jacobian[, i] <- (f(replace(theta, i, theta[i] + s)) - f(replace(theta, i, theta[i] - s))) / (2 * s)
  }
  jacobian
}

se_types <- c("robust", "records", "studies", "model")

# Estimates of the natural parameters with delta-method standard errors.
# type "robust" takes each parameter's standard error from the cluster-
# robust covariance when at least `few_studies` studies carry it and from
# the record-level one otherwise (column se_type says which).
natural_table <- function(fit, type = "robust") {
  type <- match.arg(type, se_types)
  model <- fit$model
  theta <- fit$coefficients
  estimate <- natural_vector(model, theta)
  jacobian <- numeric_jacobian(function(t) natural_vector(model, t), theta)
  kinds <- if (type == "robust") robust_se_kinds(fit) else rep(type, length(estimate))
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

# Cluster-robust standard errors from few clusters run small, and from one
# cluster they are meaningless: a parameter carried by fewer than this many
# studies takes its record-level standard error.
few_studies <- 10

robust_se_kinds <- function(fit) {
  counts <- natural_study_counts(fit$studies)
  if (!any(fit$studies$rows$source == "record")) return(rep("studies", length(counts)))
  ifelse(counts >= few_studies, "studies", "records")
}

# Default covariance of vcov(): cluster-robust when the data hold enough
# studies, record-level otherwise.
robust_type <- function(fit) {
  records <- any(fit$studies$rows$source == "record")
  if (records && length(fit$studies$labels) < few_studies) "records" else "studies"
}

# For each natural parameter, in the order of natural_vector(), the number
# of studies that carry it: for a marginal parameter the studies measuring
# its variable; for a correlation the studies whose records measure both
# variables, or, for one resting on summaries, the studies reporting both.
natural_study_counts <- function(studies) {
  model <- studies$model
  per_variable <- colSums(reported_variables(studies))
  continuous <- variables_of_kind(model, "continuous")
  discrete <- model$variables[model$types != "continuous"]
  marginal <- c(per_variable[continuous], per_variable[continuous],
                rep(per_variable[discrete], model$width[discrete]))
  basis <- correlation_basis(studies)
  pairs <- ifelse(basis == "records", pair_study_counts(studies, "record"),
                  pair_study_counts(studies, "summary"))
  unname(c(marginal, pairs))
}

# The information behind each latent correlation: "records" when some
# record measures both variables, "summaries" when only study summaries
# report both, "not observed" when no study measures both.
correlation_basis <- function(studies) {
  measured <- measured_by_row(studies) * 1
  together <- function(rows) crossprod(measured[rows, , drop = FALSE]) > 0
  from_records <- together(studies$rows$source == "record")
  from_summaries <- together(studies$rows$source == "summary")
  basis <- ifelse(from_records, "records", ifelse(from_summaries, "summaries", "not observed"))
  pair_values(basis, studies$model$variables)
}

# Number of studies that measure both variables of each pair, counting
# the studies with data from the given sources.
pair_study_counts <- function(studies, source = c("record", "summary")) {
  reported <- reported_variables(studies, source)
  counts <- pair_values(crossprod(reported * 1), studies$model$variables)
  stats::setNames(as.integer(counts), names(counts))
}

# The upper-triangle entries of a K x K matrix, pair (i, j) for i < j in
# row order, named "cor(<i>, <j>)": the order and names of the latent
# correlations everywhere in the package.
pair_values <- function(x, variables) {
  K <- length(variables)
  pairs <- which(upper.tri(diag(K)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, "row"], pairs[, "col"]), , drop = FALSE]
  stats::setNames(x[pairs], sprintf("cor(%s, %s)", variables[pairs[, "row"]], variables[pairs[, "col"]]))
}

# Ratio of robust to model-based standard errors of the location
# parameters (means, thresholds, first cut points), their median. Between-
# study shifts of the means inflate it (about 1.4 at shifts of SD 0.05 and
# 2 at SD 0.1 in simulations), while it stays near 1 without them. Only
# meaningful when all data are summaries: for individual records the
# normal approximation does not hold row by row, so the two kinds of
# standard error differ anyway.
heterogeneity_limit <- 1.3

heterogeneity_ratio <- function(fit) {
  if (!all(fit$studies$rows$source == "summary")) return(NA_real_)
  names <- names(fit$coefficients)
  location <- grepl(": (mean|threshold|cut 1)$", names)
  ratio <- sqrt(diag(fit$vcov$studies)[location] / diag(fit$vcov$model)[location])
  if (all(is.na(ratio))) NA_real_ else stats::median(ratio, na.rm = TRUE)
}

heterogeneity_message <- function(ratio) {
  sprintf(paste(
    "Robust standard errors of the means and thresholds are %.1f times the model-based ones:",
    "a sign of between-study heterogeneity. Latent correlations estimated from summaries",
    "are then biased towards zero; the robust standard errors repair the means, not the correlations."),
    ratio)
}
