# What limits what a fit can support: each condition is detected and worded
# once, in fit_findings(); the fit's warning and the summary's notes both
# render that table.

# Whether an estimate sits at the edge of the admissible region: the one
# verdict for fits, their bootstrap replicates and refits. The default
# optimiser says so when it ended with the smallest eigenvalue of the
# latent correlation matrix held at min_eigen and a restart from inside
# came back (`verdict`, its run's `boundary`). nlminb gives no such
# verdict; its estimates count as at the boundary when that eigenvalue is
# within boundary_margin of min_eigen. Either way, also when a category's
# probability sits at min_prob or (where the gradient is given) a gradient
# difference straddled the penalty (entries of order 1e20 / step): the
# point is then at the edge. theta in any units.
boundary_verdict <- function(model, theta, verdict, control, gradient = NULL) {
  min_eigenvalue <- smallest_eigenvalue(implied_moments(model, theta)$R)
  near_singular <- min_eigenvalue < control$min_eigen + boundary_margin
  straddled <- (!is.null(gradient) && any(abs(gradient) > 1e10)) ||
    smallest_category(model, theta) <= control$min_prob * (1 + 1e-3)
  at_boundary <- if (is.null(verdict)) near_singular else verdict
  list(at_boundary = at_boundary || straddled, near_singular = near_singular, straddled = straddled,
       min_eigenvalue = min_eigenvalue)
}

# The smallest probability of any category (the unlisted ones included)
# under the model at theta; Inf without discrete variables.
smallest_category <- function(model, theta) {
  means <- c(implied_moments(model, theta)$mean)
  layout <- model$moments
  probabilities <- unlist(lapply(model$variables[model$types != "continuous"], function(v) {
    listed <- means[layout$variable == v]
    c(listed, 1 - sum(listed))
  }))
  if (length(probabilities)) min(probabilities) else Inf
}

# How close to min_eigen the smallest eigenvalue of the latent correlation
# matrix of an nlminb fit may come before it counts as at the boundary:
# nlminb stops on the flat ridges that lead there (seen at 1e-4 to 1e-3
# above it), and an eigenvalue of 1e-3 already means a near-exact linear
# dependence. The interior check of the default optimiser starts twice as
# far inside.
boundary_margin <- 1e-3

# The pairs that make the latent correlation matrix nearly singular: those
# whose variables carry the eigenvector of its smallest eigenvalue, or whose
# correlation is within 0.01 of +-1.
boundary_pairs <- function(model, theta) {
  R <- vq_natural(model, theta)$cor
  if (nrow(R) < 2) return(character())
  decomposition <- eigen(R, symmetric = TRUE)
  v <- decomposition$vectors[, nrow(R)]
  carried <- abs(v) > 0.3
  pairs <- variable_pairs(model$variables)
  extreme <- abs(R[cbind(pairs$i, pairs$j)]) > 0.99
  names <- pair_names(pairs)[extreme | (carried[pairs$i] & carried[pairs$j])]
  names[order(-abs(R[cbind(pairs$i, pairs$j)])[match(names, pair_names(pairs))])]
}

# At a fit on the boundary, the natural parameters that have an estimate
# but no standard error (no model-based variance, V in phi): those whose
# estimates lean on the boundary (see estimable_space()), or all the
# correlations where the information gave none within the boundary.
not_estimable <- function(model, studies, boundary, V, theta) {
  if (!boundary$at_boundary) return(character())
  layout <- model$natural
  jacobian <- natural_jacobian(model, phi_of_theta(model, theta))
  lost <- rowSums(abs(jacobian[, is.na(diag(V)), drop = FALSE])) > 0
  basis <- correlation_basis(studies)
  identified <- !(layout$kind == "cor" & layout$name %in% names(basis)[basis == "not observed"])
  layout$name[identified & lost]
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
  if (!all(cell_sources(fit$studies) == "summary")) return(NA_real_)
  layout <- fit$model$parameters
  location <- layout$kind %in% c("mean", "threshold") | (layout$kind == "cut" & layout$category == 1)
  # The marginal entries of phi are those of theta, in the same order.
  ratio <- sqrt(diag(fit$vcov_phi$studies)[location] / diag(fit$vcov_phi$model)[location])
  if (all(is.na(ratio))) NA_real_ else stats::median(ratio, na.rm = TRUE)
}

# One row per finding that applies: an id, the text, and whether the fit
# warns about it (warning) and the summary lists it (note). `type` is the
# kind of standard error the summary shows.
fit_findings <- function(fit, type = "robust") {
  findings <- list()
  add <- function(id, text, warning, note) {
    findings[[length(findings) + 1]] <<- data.frame(id = id, text = text, warning = warning,
                                                    note = note, stringsAsFactors = FALSE)
  }
  sources <- cell_sources(fit$studies)
  basis <- correlation_basis(fit$studies)
  if (fit$convergence$restarted) {
    add("restarted", "The fit from `start` failed; it was restarted from the default start.", TRUE, FALSE)
  }
  others <- distinct_optima(fit$starts, fit$control$rel_tol)
  if (!is.null(others) && nrow(others)) {
    best <- format(fit$starts$objective[fit$starts$best], digits = 8)
    away <- sprintf("%.2f", max(others$max_cor_difference))
    add("distinct_optima", word(paste(
      "The {nrow(fit$starts)} starts ended at distinct optima: the best (objective {best}) is reported;",
      "{nrow(others)} other start{?s} ended at higher objectives with latent correlations up to {away}",
      "away. The likelihood has several optima: compare them (fit$starts) before trusting the correlations.")),
      TRUE, TRUE)
  }
  if (fit$convergence$code != 0) {
    add("not_converged", sprintf(paste(
      "The optimiser did not converge (code %d: %s). Try more iterations (`iter_max`)",
      "or a start near a plausible solution (`start`, see vq_theta())."),
      fit$convergence$code, fit$convergence$message), TRUE, TRUE)
  }
  if (fit$boundary$at_boundary) add("boundary", boundary_text(fit), TRUE, TRUE)
  if (fit$se_scope %in% c("marginal", "none") && !fit$boundary$at_boundary) {
    add("se_scope", switch(fit$se_scope,
      marginal = paste("The information matrix is not positive definite: standard errors are given",
                       "for the marginal parameters only, conditional on the correlation estimates."),
      none = "Standard errors are not available: the information matrix is not positive definite."),
      TRUE, TRUE)
  }
  ratio <- heterogeneity_ratio(fit)
  if (!is.na(ratio) && ratio > heterogeneity_limit) {
    add("heterogeneity", sprintf(paste(
      "Robust standard errors of the means and thresholds are %.1f times the model-based ones:",
      "a sign of between-study heterogeneity. Latent correlations estimated from summaries",
      "are then biased towards zero; the robust standard errors repair the means, not the correlations."),
      ratio), TRUE, TRUE)
  }
  if (!is.null(fit$heterogeneity$pending)) {
    add("tests_pending", word(paste(
      "The heterogeneity tests of this fit's {length(fit$coefficients)} parameters were left for",
      "vq_heterogeneity(fit), which computes them: their cost grows with the cube of the parameters.")),
      FALSE, TRUE)
  }
  disagree <- heterogeneous_parameters(fit)
  if (length(disagree)) {
    table <- fit$heterogeneity$table
    i2 <- range(table$i2[table$parameter %in% disagree])
    listed <- row_list(disagree)
    tested <- sum(!is.na(table$p_value))
    i2 <- if (diff(i2) < 0.005) sprintf("%.2f", i2[1]) else sprintf("%.2f-%.2f", i2[1], i2[2])
    add("disagreement", word(paste(
      "The studies disagree on {listed} (heterogeneity tests significant at 5% after Holm's adjustment",
      "over {tested} parameters; I^2 {i2}): the pooled {cli::qty(length(disagree))}estimate{?s} average{?s/}",
      "over differing studies. See vq_heterogeneity(), vq_influence() and plot(fit, \"studies\", parameter = ).")),
      FALSE, TRUE)
  }
  if (length(basis) && all(sources == "summary")) {
    add("summaries_only", paste(
      "All data are study summaries: the latent correlations rest only on how the studies' means",
      "vary together, so they are imprecise, and between-study heterogeneity biases them towards zero.",
      "Individual records (vq_records()) identify them far better."), FALSE, TRUE)
  } else if (any(basis == "summaries")) {
    add("summaries_basis", paste("Correlations marked 'summaries' rest on summary-level information",
                                 "only (no record measures both variables)."), FALSE, TRUE)
  }
  unobserved <- names(basis)[basis == "not observed"]
  if (length(unobserved)) {
    listed <- some_of(unobserved, few_shown, quote = FALSE)
    all_of <- if (length(unobserved) > few_shown + 1) {
      sprintf(" (summary(fit)$not_identified lists all %d)", length(unobserved))
    } else {
      ""
    }
    add("not_observed", word(paste0(
      "No study measures both variables of {listed}{all_of}: {cli::qty(length(unobserved))}{?this/these} ",
      "correlation{?s} {?is/are} not identified. {?It is/They are} held where the fit started; ",
      "the other estimates and their standard errors do not depend on {?it/them}.")), TRUE, TRUE)
  }
  few <- few_studies_text(fit$studies, type)
  if (length(few)) add("few_studies", few, FALSE, TRUE)
  waiting <- second_round_missing(fit$studies)
  if (length(waiting) && type %in% c("robust", "records")) {
    add("second_round_missing", word(paste(
      "The second round of {cli::qty(length(waiting))}stud{?y/ies} {some_of(waiting)} is still to come:",
      "the parameters {cli::qty(length(waiting))}{?it carries/they carry}",
      if (type == "records") "have no record-level standard errors until then."
      else "keep the standard errors they had before the second round until then.")), FALSE, TRUE)
  }
  if (type == "model" && any(sources == "record")) {
    add("model_se_records", paste(
      "Model-based standard errors treat each record's moment vector as normal, which it is not;",
      "for individual records use the robust ones."), FALSE, TRUE)
  }
  if (type == "model" && length(shared_model_se(fit$studies, type))) {
    add("model_se_shares", shares_model_text, FALSE, TRUE)
  }
  if (!length(findings)) {
    return(data.frame(id = character(), text = character(), warning = logical(), note = logical()))
  }
  do.call(rbind, findings)
}

# The boundary finding: what the boundary leaves without a standard error,
# and what keeps one.
boundary_text <- function(fit) {
  pairs <- utils::head(fit$boundary$pairs, 4)
  where <- sprintf("smallest eigenvalue of the latent correlation matrix %.2g%s", fit$min_eigenvalue,
                   if (length(pairs)) paste0(", carried by ", paste(pairs, collapse = ", ")) else "")
  lost <- fit$boundary$not_estimable
  correlations <- fit$model$natural$name[fit$model$natural$kind == "cor"]
  if (fit$se_scope != "boundary" || length(correlations) && all(correlations %in% lost)) {
    return(sprintf(paste("The solution sits at the boundary of the admissible region (%s): the latent",
                         "correlations are not estimable from these data."), where))
  }
  if (!length(lost)) {
    return(sprintf(paste("The solution sits at the boundary of the admissible region (%s); no estimate",
                         "leans on it: the standard errors are those of the estimate along the boundary."), where))
  }
  word(paste(
    "The solution sits at the boundary of the admissible region ({where}): {row_list(lost)}",
    "{cli::qty(length(lost))}{?is/are} not estimable from these data (set by the boundary, not by the data).",
    "The other standard errors are those of the estimate along the boundary; they do not lean on it."))
}

# Which standard errors rest on few studies, and what they are instead: for
# type "robust" worded from the kinds the rule picks (robust_se_kinds(), the
# summary's column se_type), so that note and column agree.
few_studies_text <- function(studies, type) {
  K <- length(studies$labels)
  if (type %in% c("records", "model")) return(character())
  if (K < 2 && type == "studies") {
    return("One study: cluster-robust standard errors do not exist; use type = \"records\" or \"model\".")
  }
  layout <- studies$model$natural
  counts <- natural_study_counts(studies)
  identified <- identified_parameters(studies)
  few <- identified & counts < few_studies
  if (type == "studies") {
    if (!any(few)) return(character())
    return(sprintf("Resting on fewer than %d studies: %s. %s.", few_studies, few_listed(layout, counts, few),
                   capitalise(below_threshold_coverage)))
  }
  kinds <- robust_se_kinds(studies)
  if (!any(few)) return(character())
  used <- intersect(c("records", "model"), kinds[few])
  what <- if (length(used) > 1) {
    sprintf("%s where records carry them, %s elsewhere", se_labels[["records"]], se_labels[["model"]])
  } else {
    se_labels[[used]]
  }
  # Model-based standard errors of shared aggregates (before the sites'
  # second round) are not valid at all: said with their measured coverage,
  # in place of what model-based ones assume.
  shares <- if (any(few & layout$name %in% shared_model_se(studies, type))) shares_model_text
  assumed <- if (is.null(shares)) used else setdiff(used, "model")
  assumes <- if (length(assumed)) {
    paste(sprintf("%s standard errors %s.", capitalise(se_labels[assumed]), se_assumptions[assumed]), collapse = " ")
  }
  if (all(few[identified])) {
    summaries <- all(cell_sources(studies) == "summary")
    return(paste(c(sprintf("The data come from %s, fewer than %d: standard errors are %s.",
                           count_of(K, "study", "studies"), few_studies, what), assumes,
                   if (summaries) "Latent correlations from the summaries of so few studies are hardly identified.",
                   shares),
                 collapse = " "))
  }
  paste(c(sprintf("Resting on fewer than %d studies: %s. %s %s (column se_type).", few_studies,
                  few_listed(layout, counts, few),
                  if (sum(few) > 1) "Their standard errors are" else "Its standard error is", what),
          assumes, paste0(capitalise(below_threshold_coverage), "."), shares), collapse = " ")
}

capitalise <- function(x) paste0(toupper(substring(x, 1, 1)), substring(x, 2))

# What each fallback kind of standard error assumes.
se_assumptions <- c(
  records = "treat the records as independent draws from one model, without differences between studies",
  model = "(the inverse information) assume that the studies share one model"
)

# For each natural parameter: whether it is identified (every marginal
# parameter; a correlation when some study measures both variables).
identified_parameters <- function(studies) {
  layout <- studies$model$natural
  !(layout$kind == "cor" & correlation_basis(studies)[layout$name] %in% "not observed")
}

# The natural parameters that fewer than few_studies studies carry, with
# their counts and the kind of standard error `type` gives them: what the
# note on few studies names a few of.
few_study_table <- function(studies, type = "robust") {
  layout <- studies$model$natural
  counts <- natural_study_counts(studies)
  few <- identified_parameters(studies) & counts < few_studies
  kinds <- if (type == "robust") robust_se_kinds(studies) else rep(type, nrow(layout))
  data.frame(parameter = layout$name[few], studies = counts[few], se_type = kinds[few], stringsAsFactors = FALSE)
}

# How many items a note names before it counts the rest.
few_shown <- 5

# "the parameters of bmi (2), cor(bmi, age) (2)": the marginal parameters by
# variable, the correlations by name, each with its count of studies; past
# a few, how many more and where all are listed.
few_listed <- function(layout, counts, few) {
  marginal <- few & layout$kind != "cor"
  variables <- unique(layout$variable[marginal])
  c_variables <- counts[match(variables, layout$variable)]
  correlations <- which(few & layout$kind == "cor")
  items <- c(if (length(variables)) sprintf("the parameters of %s (%d)", variables, c_variables),
             sprintf("%s (%d)", layout$name[correlations], counts[correlations]))
  if (length(items) <= few_shown + 1) return(paste(items, collapse = ", "))
  sprintf("%s and %d more (summary(fit)$few_studies lists all %d parameters)",
          paste(items[seq_len(few_shown)], collapse = ", "), length(items) - few_shown, sum(few))
}

# The natural parameters whose standard errors under `type` are model-based
# although shared aggregates carry them (before the sites' second round):
# model-based standard errors are not valid for this pseudo-likelihood of
# records, whose category indicators are not normal.
shared_model_se <- function(studies, type) {
  if (!type %in% c("robust", "model") || !any(cell_sources(studies) == "share")) return(character())
  layout <- studies$model$natural
  kinds <- if (type == "robust") robust_se_kinds(studies) else rep("model", nrow(layout))
  layout$name[awaits_second_round(studies) & kinds == "model"]
}

# Coverage of model-based standard errors of shared aggregates, measured by
# tools/simulations/share-se.R (3 to 9 cohorts of 300 records, 200
# replications each; inst/extdata/simulations/share-se.csv).
shares_model_text <- paste(
  "Model-based standard errors are not valid for shared aggregates: in simulations of 3 to 9 cohorts,",
  "those of thresholds and cut points were about 0.75 of the record-level ones and their 95% intervals",
  "covered 0.84-0.85 (record-level: 0.94-0.96). The sites' second round (vq_share_scores(),",
  "vq_add_scores()) gives record-level standard errors."
)

# One warning per fit, listing everything that limits what it can support.
warn_fit <- function(fit) {
  findings <- fit_findings(fit)
  problems <- findings$text[findings$warning]
  if (!length(problems)) return(invisible(fit))
  bullets <- stats::setNames(escape_braces(problems), rep("*", length(problems)))
  vq_warn(if (length(bullets) == 1) unname(bullets) else c("The fit has these limits:", bullets), "fit")
  invisible(fit)
}

# Each study's discrepancy from the fitted model: the sum of
# n (a - mu)' S^-1 (a - mu) over its rows, about chi-square with as many
# degrees of freedom as the study reports moments, as the matching
# standard normal quantile.
study_discrepancy <- function(fit) {
  moments <- implied_moments(fit$model, fit$coefficients)
  K <- length(fit$studies$labels)
  statistic <- dof <- numeric(K)
  for (cell in fit$studies$cells) {
    positions <- cell$positions
    inverse <- chol2inv(chol(moments$covariance[positions, positions, drop = FALSE]))
    offset <- cell$mean - moments$mean[positions]
    q <- sum(inverse * cell$scatter) + cell$weight * sum(offset * (inverse %*% offset))
    statistic[cell$study] <- statistic[cell$study] + q
    dof[cell$study] <- dof[cell$study] + cell$count * length(positions)
  }
  z <- stats::qnorm(stats::pchisq(statistic, dof, lower.tail = FALSE, log.p = TRUE),
                    lower.tail = FALSE, log.p = TRUE)
  stats::setNames(z, fit$studies$labels)
}
