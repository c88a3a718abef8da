# Standard errors: the covariance matrices of the estimate and the
# delta-method standard errors of the natural parameters.

# Covariance matrices of the estimate, all from the information I (K
# times the expected, or observed, Hessian of the objective) and scores:
# * model: I^-1;
# * studies: cluster-robust, I^-1 (K / (K - 1)) S'S I^-1 with S the
#   per-study scores: studies are the clusters, K / (K - 1) the usual
#   small-sample factor; it needs two or more studies;
# * records: the same sandwich over independent units, each record and
#   each study summary one unit, with N / (N - 1) for the N units. Its meat
#   comes as sums (unit_meat()): the records' own, or for shared
#   aggregates the sites' second round (vq_add_scores()); without them,
#   and for data without records, it is NA.
# They are formed in phi (marginal parameters and latent correlations) in
# fitting units, then turned into user units, in phi (for the natural
# parameters) and in theta (for vcov()).
#
# A correlation that no study measures has no information: it is left out,
# and the rest are conditional on it. At a fit on the boundary, or when the
# remaining information is not positive definite, the marginal parameters
# still get standard errors from their own block, conditional on the
# correlation estimates; the rest stays NA.
standard_errors <- function(problem, theta, information, control, at_boundary, derivatives = NULL) {
  out <- tryCatch(covariances(problem, theta, information, control, at_boundary, derivatives),
                  error = function(e) NULL)
  if (!is.null(out)) return(out)
  # Blocks whose covariance cannot be factorised: no standard errors.
  P <- n_parameters(problem$model)
  none <- matrix(NA_real_, P, P, dimnames = list(problem$model$parameters$name, problem$model$parameters$name))
  none_phi <- none
  dimnames(none_phi) <- list(phi_names(problem$model), phi_names(problem$model))
  list(vcov = list(model = none, studies = none, records = none),
       vcov_phi = list(model = none_phi, studies = none_phi, records = none_phi),
       se_scope = "none", identified = rep(TRUE, P), information_matrix = none_phi, unit_sums = NULL)
}

covariances <- function(problem, theta, information, control, at_boundary, derivatives) {
  model <- problem$model
  if (is.null(derivatives)) derivatives <- moment_derivatives(model, theta)
  phi <- phi_of_theta(model, theta)
  jacobian <- theta_jacobian(model, phi)
  information <- if (information == "expected") {
    expected_information(model, derivatives, problem$cells)
  } else {
    problem$study_count * crossprod(jacobian, observed_hessian(problem$handle, theta, control) %*% jacobian)
  }
  cells <- cell_scores(model, derivatives, problem$cells)
  scores <- t(rowsum(t(cells), cell_studies(problem$internal), reorder = TRUE))
  units <- unit_meat(model, derivatives, problem$internal, problem$known)
  kept <- which(diag(information) > 0)
  scope <- "all"
  # At the boundary the correlations are not estimable: the marginal
  # parameters get standard errors conditional on them.
  if (at_boundary || !is_positive_definite(information[kept, kept, drop = FALSE])) {
    scope <- "marginal"
    kept <- intersect(kept, which(model$parameters$kind != "factor"))
    if (!is_positive_definite(information[kept, kept, drop = FALSE])) {
      scope <- "none"
      kept <- integer()
    }
  }
  P <- length(phi)
  bread <- matrix(NA_real_, P, P)
  if (length(kept)) {
    bread[] <- 0
    bread[kept, kept] <- chol2inv(chol(information[kept, kept, drop = FALSE]))
    bread[setdiff(seq_len(P), kept), ] <- NA
    bread[, setdiff(seq_len(P), kept)] <- NA
  }
  in_phi <- list(model = bread, studies = sandwich(bread, t(scores), kept),
                 records = sandwich(bread, kept = kept, meat = units$meat,
                                    m = if (units$available) units$units else 0))
  in_phi <- lapply(in_phi, function(V) {
    covariance_to_user_units(V, model, problem$scaling, "phi")
  })
  user_jacobian <- theta_jacobian(model, to_user_units(phi, model, problem$scaling, "phi"))
  marginal <- model$parameters$kind != "factor"
  in_theta <- lapply(in_phi, function(V) {
    out <- user_jacobian %*% zero_na(V) %*% t(user_jacobian)
    # Factor entries are known when some correlation is; unknown pairs are
    # then held fixed.
    unknown <- c(is.na(diag(V))[seq_len(sum(marginal))],
                 rep(all(is.na(diag(V)[-seq_len(sum(marginal))])), sum(!marginal)))
    out[unknown, ] <- NA
    out[, unknown] <- NA
    dimnames(out) <- list(model$parameters$name, model$parameters$name)
    out
  })
  names <- phi_names(model)
  in_phi <- lapply(in_phi, function(V) {
    dimnames(V) <- list(names, names)
    V
  })
  list(vcov = in_theta, vcov_phi = in_phi, se_scope = scope, identified = diag(information) > 0,
       information_matrix = information,
       unit_sums = units[c("records", "missing", "available")])
}

zero_na <- function(V) {
  V[is.na(V)] <- 0
  V
}

# bread (c U'U) bread over the kept coordinates, with c = m / (m - 1) for
# the m rows of U (or a meat U'U of m units given as such); NA throughout
# without two units.
sandwich <- function(bread, units, kept, meat = crossprod(units), m = nrow(units)) {
  out <- bread
  out[] <- NA_real_
  if (m < 2 || !length(kept)) return(out)
  b <- bread[kept, kept, drop = FALSE]
  middle <- b %*% meat[kept, kept, drop = FALSE] %*% b * (m / (m - 1))
  out[kept, kept] <- (middle + t(middle)) / 2
  out
}

is_positive_definite <- function(x) {
  length(x) > 0 && all(is.finite(x)) && !inherits(try(chol(x), silent = TRUE), "try-error")
}

se_types <- c("robust", "records", "studies", "model")

# Cluster-robust standard errors from few clusters run small, and from one
# cluster they are meaningless: a parameter carried by fewer than this many
# studies takes its record-level standard error, or, when only summaries
# carry it, its model-based one.
few_studies <- 10

# The kind of standard error behind each natural parameter under
# type = "robust".
robust_se_kinds <- function(studies) {
  counts <- natural_study_counts(studies)
  ifelse(counts >= few_studies, "studies", ifelse(rests_on_records(studies), "records", "model"))
}

# For each natural parameter: whether records carry it (some record
# measures its variable, or both variables of a correlation), counting
# shared aggregates whose sites sent their second round.
rests_on_records <- function(studies) {
  layout <- studies$model$natural
  by_study <- reported_variables(studies, "record") |
    reported_variables(studies, "share") & studies$labels %in% studies$second_round
  out <- unname((colSums(by_study) > 0)[layout$variable])
  out[layout$kind == "cor"] <- pair_values(crossprod(by_study * 1), studies$model$variables) > 0
  out
}

# Default covariance of vcov(): cluster-robust when the data hold enough
# studies, record-level otherwise.
robust_type <- function(studies) {
  if (length(studies$labels) >= few_studies) return("studies")
  if (has_records(studies)) "records" else "model"
}

# Record-level standard errors need units that are records: shared
# aggregates count once their sites' second round is in; data without
# records have none.
check_records_type <- function(fit) {
  sums <- fit$unit_sums
  if (is.null(sums) || isTRUE(sums$available)) return(invisible(fit))
  studies <- sums$missing
  if (length(studies)) {
    vq_abort(c(paste("Record-level standard errors of shared aggregates need the sites' second round,",
                     "which {cli::qty(studies)}stud{?y/ies} {.val {studies}} {?has/have} not sent."),
               i = paste("Each site computes it from its records and this fit with {.fn vq_share_scores};",
                         "add the sites' files to the fit with {.fn vq_read_share_scores} and {.fn vq_add_scores}.")),
             "data")
  }
  vq_abort(c("These data hold no individual records: there are no record-level standard errors.",
             i = "Use {.code type = \"studies\"} or {.code type = \"model\"}."), "data")
}

# Estimates of the natural parameters with delta-method standard errors.
# type "robust" takes each parameter's standard error from the cluster-
# robust covariance when at least `few_studies` studies carry it and from
# the record-level one otherwise (column se_type says which).
natural_table <- function(fit, type = "robust") {
  type <- match.arg(type, se_types)
  model <- fit$model
  phi <- phi_of_theta(model, fit$coefficients)
  estimate <- natural_of_phi(model, phi)
  jacobian <- central_jacobian(function(p) natural_of_phi(model, p), phi, 1e-6)
  if (type == "records") check_records_type(fit)
  kinds <- if (type == "robust") robust_se_kinds(fit$studies) else rep(type, length(estimate))
  se <- numeric(length(estimate))
  for (kind in unique(kinds)) {
    rows <- kinds == kind
    se[rows] <- delta_se(jacobian[rows, , drop = FALSE], fit$vcov_phi[[kind]])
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
