# Whether the studies share each parameter: a score test of study-specific
# values of one natural parameter at a time, computed when the fit is made
# (it needs the records' scores, which a fit need not keep).
#
# For a natural parameter psi_p, let c = d phi / d psi_p (the column of the
# inverse Jacobian of the natural parameters in phi): moving phi along c
# moves psi_p alone. Study k's score for its own shift of psi_p, at the
# pooled estimate, is u_k = c' s_k (s_k the gradient of the study's part of
# the objective), and sum_k u_k = 0 there. Under the pooled model
#   s_k(hat) = s_k - I_k I^-1 sum_j s_j   (to first order),
# so the covariance of the u's is
#   Sigma[k, l] = delta_kl c'V_k c - c'V_k a_l - a_k'V_l c + a_k' V a_l,
# a_k = I^-1 I_k c, V_k the variance of s_k and V their sum. The statistic
# Q = u' Sigma^+ u is chi-square with (studies carrying psi_p) - 1 degrees
# of freedom when the studies share psi_p, whatever their designs.
#
# The information I_k is the variance of s_k only for Gaussian moment
# vectors, which records are not (category indicators), so V_k comes from
# the records themselves: in each block, the scatter of the records' scores
# about their cell's mean, pooled over the block's cells (under the pooled
# model the records of one block share their distribution, and centring
# within cells keeps a study's shift out of its variance), times the
# study's records in the block. A study summary takes its expected
# information: its means are close to Gaussian. Shared aggregates hold only
# their records' sums: their records' scores get the variance of the
# scores of records drawn from the fitted model.

#' Do the studies share each parameter?
#'
#' One heterogeneity test per natural parameter (means, standard
#' deviations, thresholds and cut points, latent correlations): whether the
#' studies that carry it agree on it, the other parameters being shared.
#'
#' The test compares the studies' departures from the pooled fit with what
#' sampling alone gives. For each parameter it is the score test of
#' study-specific values of that parameter: each study's score for a shift
#' of the parameter alone at the pooled estimate (the scores sum to zero),
#' with their covariance under the pooled model, which allows for the
#' pooled estimate being fitted to the same studies and for studies that
#' measure different variables. Q = u' Sigma^+ u is then chi-square with one
#' degree of freedom fewer than the studies carrying the parameter when they
#' share it. For one continuous variable, Q of the mean is the one-way
#' analysis of variance: K - 1 times its F statistic. The variance of a
#' study's score comes from its records (the scores' scatter about their
#' study's mean within each block of records, pooled over the block's
#' studies), since the model's information is not the variance of the
#' records' scores (category indicators are not Gaussian). A study summary
#' takes the model's information (its means are nearly Gaussian); shared
#' aggregates, which hold no records, take the variance of the scores of
#' records drawn from the fitted model. `i2` is (Q - df) / Q, bounded below
#' by 0: the share of the variation of the studies' departures beyond
#' sampling error, as I^2 in meta-analysis.
#'
#' A shift of one parameter also shows in the tests of parameters whose
#' scores it moves: a study whose latent means are off spreads more about
#' the pooled means, and its records vary together differently about them.
#' Read the largest statistics first, and the forest plots.
#'
#' In simulations (`tools/simulations/heterogeneity.R`: 20 studies of 300
#' records, each measuring each of five variables with probability 0.8; 200
#' data sets per setting), the tests rejected at 5\% in 5.3\% of cases (by
#' kind of parameter 4.5-5.6\%) when the studies shared one model; 5.1\%
#' from the same records as shared aggregates; 5.0\% for the margins from
#' 100 studies of summaries. With the studies' latent means shifted by
#' normal draws of SD 0.15, the tests of the means rejected in every data
#' set and those of thresholds and cut points in 91\% (SD 0.05: 64\% and
#' 22\%); the shift showed in 12\% of the tests of standard deviations and
#' 15\% of those of correlations.
#'
#' `summary(fit)` notes the parameters whose tests are significant at 5\%
#' after Holm's adjustment over all tested parameters: in the simulations,
#' 8\% of the data sets whose studies shared one model drew the note (the
#' tests' far tails are somewhat heavier than chi-square: 1.25\% rejected
#' at 1\%), and every one with shifts of SD 0.1 or more.
#'
#' @param fit A fit from [vq_fit()].
#' @return A data frame with one row per natural parameter: `parameter`,
#'   `statistic` (Q), `df`, `p_value`, `i2` and `studies` (the number of
#'   studies carrying the parameter). Parameters that fewer than two
#'   studies carry, correlations that are not identified or rest on
#'   summaries alone (a summary's score for a correlation is a product of
#'   its means' deviations, far from Gaussian: the test would reject far
#'   too often) and, at a fit on the boundary of the admissible region, all
#'   correlations have `NA`.
#' @seealso [vq_influence()] for what each study does to the estimates,
#'   [plot.vq_fit()] (`plot(fit, "studies", parameter = )`) for the
#'   studies' own estimates of one parameter.
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' vq_heterogeneity(fit)
#'
#' # Studies whose latent means differ (shifts of SD 0.3):
#' shifted <- vq_simulate(model, attr(vq_example_records, "truth"), n_studies = 10, n = 300,
#'                        seed = 3, records = TRUE, heterogeneity = 0.3)
#' heterogeneous <- vq_fit(vq_records(shifted, model))
#' vq_heterogeneity(heterogeneous)[1:6, ]
#' @export
vq_heterogeneity <- function(fit) {
  if (!inherits(fit, "vq_fit")) vq_abort("{.arg fit} must be a fit from {.fn vq_fit}.", "argument")
  if (is.null(fit$heterogeneity)) {
    vq_abort(c("This fit holds no heterogeneity tests.",
               i = "Refit it with this version of velquist: the tests are computed when the fit is made."),
             "fit")
  }
  fit$heterogeneity$table
}

# Significance of the tests behind the note in summary().
heterogeneity_level <- 0.05

# Names of the parameters whose tests are significant after Holm's
# adjustment over all tested parameters, the clearest first.
heterogeneous_parameters <- function(fit) {
  table <- fit$heterogeneity$table
  if (is.null(table)) return(character())
  table <- table[!is.na(table$p_value), ]
  significant <- stats::p.adjust(table$p_value, "holm") < heterogeneity_level
  table <- table[significant, ]
  table$parameter[order(table$p_value, -table$statistic / table$df)]
}

# The tests and the studies' own one-step estimates of every natural
# parameter, at the fit's estimate theta (fitting units). NULL when the
# pieces cannot be had (not even the margins' information is positive
# definite).
study_heterogeneity <- function(problem, theta, pieces, at_boundary = FALSE) {
  tryCatch(heterogeneity_tests(problem, theta, pieces, at_boundary), error = function(e) NULL)
}

heterogeneity_tests <- function(problem, theta, pieces, at_boundary) {
  model <- problem$model
  K <- problem$study_count
  natural <- model$natural
  P <- n_parameters(model)
  # Summaries' scores have the information as their variance; where all
  # the data are summaries, the variances are the information's parts.
  all_summaries <- all(vapply(problem$cells, function(cell) cell$source == "summary", logical(1)))
  variances <- if (all_summaries) pieces$parts else
    score_variances(model, pieces$derivatives, problem$internal, K, theta)
  # Everything in the user's units, so that the studies' estimates are too:
  # scores divided by the units' factors f, shares and variances by f f'.
  factor <- unit_shift(model, problem$scaling, "phi")$factor
  scores <- pieces$scores / factor
  phi <- to_user_units(phi_of_theta(model, theta), model, problem$scaling, "phi")
  estimate <- natural_of_phi(model, phi)
  information <- pieces$information / outer(factor, factor)
  kept <- which(diag(information) > 0)
  # Where the correlations' information is singular (at the boundary), the
  # margins are tested with the correlations held, as their standard
  # errors are.
  if (!is_positive_definite(information[kept, kept, drop = FALSE])) {
    at_boundary <- TRUE
    kept <- intersect(kept, seq_len(sum(marginal_parameters(model))))
  }
  # Correlations that no study measures, and all of them at the boundary,
  # have no estimate to test. Those that rest on summaries alone have no
  # calibrated test: a summary's score for a correlation is the product of
  # its means' deviations, far from Gaussian, so Q would be far from
  # chi-square (in simulations it rejected 5-20% of the time at 5%). Only
  # the others are computed.
  basis <- correlation_basis(problem$studies)
  unknown <- natural$name %in% names(basis)[basis != "records"] | (at_boundary & natural$kind == "cor")
  tested <- which(!unknown)
  n <- length(tested)
  # Directions in phi that move one natural parameter each.
  directions <- natural_directions(model, phi)[, tested, drop = FALSE]
  inverse <- chol2inv(chol(information[kept, kept, drop = FALSE]))
  total <- split_total(variances, P) / outer(factor, factor)
  score <- crossprod(scores, directions)
  # I_k c and V_k c for every study and direction, block by block; then
  # I^-1 I_k c is one product for all studies and directions, as is
  # V I^-1 I_k c.
  in_fitting_units <- directions / factor
  Ic <- lapply(study_products(pieces$parts, in_fitting_units, K), `/`, factor)
  Vc <- if (all_summaries) Ic else lapply(study_products(variances, in_fitting_units, K), `/`, factor)
  own <- t(vapply(Ic, function(M) colSums(directions * M), numeric(n)))
  spread <- t(vapply(Vc, function(M) colSums(directions * M), numeric(n)))
  # Only the studies that carry a parameter enter its test: one column of
  # I_k c (and of V_k c) per such study and parameter.
  carrying <- lapply(seq_len(n), function(p) which(own[, p] > 1e-12 * max(own[, p])))
  # Columns study by study; `columns[[p]]` finds parameter p's among them,
  # in the order of carrying[[p]].
  carried <- lapply(seq_len(K), function(k) which(vapply(carrying, function(ks) k %in% ks, logical(1))))
  position <- split(seq_along(unlist(carried)), factor(unlist(carried), levels = seq_len(n)))
  columns <- lapply(seq_len(n), function(p) position[[p]])
  pick <- function(products) do.call(cbind, lapply(seq_len(K), function(k) products[[k]][, carried[[k]], drop = FALSE]))
  Ic <- pick(Ic)
  # I^-1 I_k c, zero outside the kept coordinates (all but the
  # correlations at the boundary).
  a <- matrix(0, nrow(Ic), ncol(Ic))
  a[kept, ] <- inverse %*% Ic[kept, , drop = FALSE]
  # With V = I, V I^-1 I_k c is I_k c on the rows that a uses.
  Va <- if (all_summaries) Ic else total[, kept, drop = FALSE] %*% a[kept, , drop = FALSE]
  Vc <- pick(Vc)
  rows <- lapply(seq_len(n), function(p) {
    m <- length(carrying[[p]])
    if (m < 2) return(c(NA_real_, NA_real_, m))
    own_columns <- columns[[p]]
    A <- a[, own_columns, drop = FALSE]
    B <- crossprod(Vc[, own_columns, drop = FALSE], A)
    Sigma <- diag(spread[carrying[[p]], p], m) - B - t(B) + crossprod(A, Va[, own_columns, drop = FALSE])
    u <- score[carrying[[p]], p] - mean(score[carrying[[p]], p])
    # Sigma has the null vector 1 (the scores sum to zero); Sigma + alpha
    # 11' inverts it on the rest.
    completed <- (Sigma + t(Sigma)) / 2 + mean(diag(Sigma)) / m
    if (!is_positive_definite(completed)) return(c(NA_real_, NA_real_, m))
    c(sum(u * solve(completed, u)), m - 1, m)
  })
  rows <- matrix(unlist(rows), ncol = 3, byrow = TRUE)
  statistic <- df <- rep(NA_real_, nrow(natural))
  studies <- natural_study_counts(problem$studies)
  statistic[tested] <- rows[, 1]
  df[tested] <- rows[, 2]
  studies[tested] <- rows[, 3]
  table <- data.frame(parameter = natural$name, statistic = statistic, df = as.integer(df),
                      p_value = stats::pchisq(statistic, df, lower.tail = FALSE),
                      i2 = pmax(0, (statistic - df) / statistic), studies = as.integer(studies),
                      stringsAsFactors = FALSE)
  # Each study's one-step estimate of each parameter, the others at the
  # pooled values, and its standard error.
  carried <- own > 1e-12 * rep(apply(own, 2, max), each = K)
  study_estimate <- study_se <- matrix(NA_real_, K, nrow(natural))
  study_estimate[, tested] <- ifelse(carried, rep(estimate[tested], each = K) - score / own, NA_real_)
  study_se[, tested] <- ifelse(carried, sqrt(pmax(spread, 0)) / own, NA_real_)
  dimnames(study_estimate) <- dimnames(study_se) <- list(problem$studies$labels, natural$name)
  list(table = table, estimate = study_estimate, se = study_se)
}

# The variance of each study's score, in phi and fitting units, split by
# study in the form of information_parts() (see study_products()): from the
# records' scores where the study has records, from the expected
# information for its other cells.
score_variances <- function(model, derivatives, studies, study_count, theta) {
  cells <- studies$cells
  has_records <- vapply(cells, holds_records, logical(1))
  summary <- vapply(cells, function(cell) cell$source == "summary", logical(1))
  out <- if (any(summary)) information_parts(model, derivatives, cells[summary], study_count) else list()
  geometry <- geometry_cache(model, derivatives)
  n_marginal <- sum(marginal_parameters(model))
  block_of <- function(members) {
    keys <- cell_patterns(cells[members])
    split(members, factor(keys, levels = unique(keys)))
  }
  # A block's records share one variance per record; each study carries it
  # times its records in the block.
  part <- function(index, per_record, members) {
    counts <- vapply(cells[members], `[[`, numeric(1), "count")
    study <- vapply(cells[members], function(cell) as.integer(cell$study), integer(1))
    rows <- c(tapply(counts, factor(study, seq_len(study_count)), sum, default = 0))
    list(index = index, per_row = per_record, per_weight = matrix(0, length(index), length(index)),
         rows = rows, weight = numeric(study_count))
  }
  # Records known only by their sums (shared aggregates) take the variance
  # of the scores of records drawn from the fitted model, block by block.
  summed <- which(!has_records & !summary)
  if (length(summed)) {
    restore <- preserve_random_state()
    on.exit(restore(), add = TRUE)
    set.seed(20240)
    draws <- record_moments(as.list(simulate_records(model, vq_natural(model, theta), model_draws, 0)),
                            model, model_draws)
  }
  for (members in block_of(summed)) {
    g <- geometry(cells[[members[1]]]$positions)
    scores <- record_score_block(g, draws[, g$positions, drop = FALSE], n_marginal)
    out[[length(out) + 1]] <- part(scores$index, tcrossprod(scores$values) / model_draws, members)
  }
  # Records: their scores a chunk at a time, summed per cell.
  for (members in block_of(which(has_records))) {
    g <- geometry(cells[[members[1]]]$positions)
    raw <- 0
    about_means <- 0
    for (i in members) {
      cell <- cells[[i]]
      total <- 0
      for (r in row_chunks(cell$count)) {
        scores <- record_score_block(g, record_rows(studies, cell, cell$members[r]), n_marginal)
        raw <- raw + tcrossprod(scores$values)
        total <- total + rowSums(scores$values)
      }
      index <- scores$index
      about_means <- about_means + tcrossprod(total) / cell$count
    }
    counts <- vapply(cells[members], `[[`, numeric(1), "count")
    freedom <- sum(counts) - length(members)
    # Per record, about each cell's mean; a block of single records (one per
    # study) has no such scatter, and its scores about zero are used
    # instead.
    per_record <- if (freedom > 0) (raw - about_means) / freedom else raw / sum(counts)
    out[[length(out) + 1]] <- part(index, per_record, members)
  }
  out
}

# Records drawn from the fitted model for each block of shared aggregates:
# their scores' variance comes with a relative error of about 1-3%.
model_draws <- 20000
