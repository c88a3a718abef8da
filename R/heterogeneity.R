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
#' records drawn from the fitted model (as many as the study's records, at
#' least 1,000). `i2` is (Q - df) / Q, bounded below by 0: the share of the
#' variation of the studies' departures beyond sampling error, as I^2 in
#' meta-analysis.
#'
#' `tau` is the between-study standard deviation of the parameter, on its
#' natural scale (the SD of the studies' own values of a mean, a cut point
#' or a correlation), by the moment estimator that goes with Q: studies
#' whose values scatter with variance tau^2 raise the expected Q above its
#' degrees of freedom by tau^2 times a known factor (their information
#' about the parameter, less what the pooled estimate absorbs), and tau^2
#' is the excess of Q over df divided by that factor, bounded below by 0.
#' For one continuous variable's mean it is DerSimonian and Laird's
#' estimator.
#'
#' A study carries a marginal parameter when it measures its variable, and
#' a latent correlation when its records (or shared aggregates) measure
#' both variables: these are the studies that the standard errors count
#' (see [vq_standard_errors]). A study summary does not identify a
#' correlation by itself, so in fits that combine summaries and records a
#' correlation is tested over the studies of records; the test is taken on
#' the studies' departures from their own mean, whatever else informs the
#' pooled value.
#'
#' Where the studies far outnumber the parameters, the covariance of their
#' scores is inverted as a diagonal matrix plus one of low rank, never
#' formed: the cost of the tests grows linearly with the number of studies.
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
#' 15\% of those of correlations. In `tools/simulations/heterogeneity-tau.R`
#' (the same design, 100 data sets per setting; results in
#' `inst/extdata/simulations/heterogeneity-tau.csv`), tau of the means
#' averaged 0.061, 0.135 and 0.189 against true study SDs of 0.0625, 0.125
#' and 0.1875; tau of thresholds and cut points 0.034, 0.069 and 0.101
#' against 0.05, 0.1 and 0.15 (a shift of a variable's latent mean moves
#' all its cut points at once, and each test sees the part of it that the
#' others do not take); with no shifts, tau was 0 in most data sets (median
#' 0, mean 0.011-0.016). Beside the summaries of 40 other studies the tests
#' of the records' correlations rejected at 5\% in 4.1\% of cases, and all
#' tests together in 5.1\%.
#'
#' `summary(fit)` notes the parameters whose tests are significant at 5\%
#' after Holm's adjustment over all tested parameters: in the simulations,
#' 8\% of the data sets whose studies shared one model drew the note (the
#' tests' far tails are somewhat heavier than chi-square: 1.25\% rejected
#' at 1\%), and every one with shifts of SD 0.1 or more.
#'
#' @param fit A fit from [vq_fit()].
#' @return A data frame with one row per natural parameter: `parameter`,
#'   `statistic` (Q), `df`, `p_value`, `i2`, `tau` and `studies` (the number
#'   of studies carrying the parameter). Parameters that fewer than two
#'   studies carry, correlations that are not identified or rest on
#'   summaries alone (a summary's score for a correlation is a product of
#'   its means' deviations, far from Gaussian: the test would reject far
#'   too often) and, at a fit on the boundary of the admissible region, the
#'   parameters that are not estimable there have `NA`.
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
  if (!is.null(fit$heterogeneity$pending)) return(completed_tests(fit)$table)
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

# The tests, the between-study standard deviations and the studies' own
# one-step estimates of every natural parameter, at the fit's estimate
# theta (fitting units). `bread` is the model-based covariance of phi in
# fitting units (zero outside its kept coordinates `kept`; at the boundary,
# within the tangent space of the floor); `untestable` marks the natural
# parameters that have no estimate to test. NULL when the pieces cannot be
# had.
study_heterogeneity <- function(problem, theta, pieces, variances, bread, untestable) {
  tryCatch(heterogeneity_tests(problem, theta, pieces, variances, bread, untestable, tests_budget),
           error = function(e) NULL)
}

heterogeneity_tests <- function(problem, theta, pieces, variances, bread, untestable, budget = Inf) {
  model <- problem$model
  K <- problem$study_count
  natural <- model$natural
  P <- n_parameters(model)
  all_summaries <- all(cell_sources(problem$studies) == "summary")
  # Everything in the user's units, so that the studies' estimates are too:
  # scores divided by the units' factors f, shares and variances by f f',
  # the bread times f f'.
  factor <- unit_shift(model, problem$scaling, "phi")$factor
  scores <- pieces$scores / factor
  phi <- to_user_units(phi_of_theta(model, theta), model, problem$scaling, "phi")
  estimate <- natural_of_phi(model, phi)
  carrying <- carrying_studies(problem$studies)
  tested <- which(!untestable & colSums(carrying) >= 2)
  n <- length(tested)
  # Directions in phi that move one natural parameter each, and every
  # study's share of the information and score variance along them.
  directions <- natural_directions(model, phi)[, tested, drop = FALSE]
  in_fitting_units <- directions / factor
  own <- study_quadratics(pieces$parts, in_fitting_units, K)
  spread <- if (all_summaries) own else study_quadratics(variances, in_fitting_units, K)
  carrying <- carrying[, tested, drop = FALSE] & own > 1e-12 * rep(apply(abs(own), 2, max), each = K)
  score <- crossprod(scores, directions)
  # Each study's one-step estimate of each parameter, the others at the
  # pooled values, and its standard error: for the studies whose own data
  # identify it.
  study_estimate <- study_se <- matrix(NA_real_, K, nrow(natural))
  study_estimate[, tested] <- ifelse(carrying, rep(estimate[tested], each = K) - score / own, NA_real_)
  study_se[, tested] <- ifelse(carrying, sqrt(pmax(spread, 0)) / own, NA_real_)
  dimnames(study_estimate) <- dimnames(study_se) <- list(problem$studies$labels, natural$name)
  statistic <- df <- tau2 <- rep(NA_real_, nrow(natural))
  kept <- bread$kept
  # The tests take products of the inverse information with every study's
  # share along every parameter's direction: about 4 q^2 flops per study
  # and parameter it carries (q the kept coordinates). Beyond `budget`, a
  # fit leaves them to vq_heterogeneity(), keeping what they need that it
  # could not make again without the records.
  pending <- NULL
  if (4 * length(kept)^2 * sum(carrying) > budget) {
    pending <- list(bread = bread, untestable = untestable,
                    variances = if (!all_summaries) by_study_parts(variances, K))
  } else if (n) {
    B <- (bread$matrix * outer(factor, factor))[kept, , drop = FALSE]
    V <- (split_total(variances, P) / outer(factor, factor))[kept, kept, drop = FALSE]
    Ic <- lapply(study_products(pieces$parts, in_fitting_units, K), `/`, factor)
    Vc <- if (all_summaries) Ic else lapply(study_products(variances, in_fitting_units, K), `/`, factor)
    # One column of I_k c (and V_k c) per study and parameter it carries,
    # parameter by parameter; then I^-1 I_k c and V I^-1 I_k c are one
    # product each for all of them.
    study <- unlist(lapply(seq_len(n), function(p) which(carrying[, p])))
    parameter <- rep(seq_len(n), colSums(carrying))
    columns <- function(products) {
      out <- matrix(0, length(kept), length(study))
      for (k in unique(study)) {
        here <- which(study == k)
        out[, here] <- products[[k]][kept, parameter[here], drop = FALSE]
      }
      out
    }
    Ic_kept <- columns(Ic)
    A <- B[, kept, drop = FALSE] %*% Ic_kept
    VA <- V %*% A
    Vc_kept <- columns(Vc)
    for (p in seq_len(n)) {
      here <- which(parameter == p)
      ks <- study[here]
      if (length(ks) < 2) next
      test <- departure_test(u = score[ks, p], d = spread[ks, p], g = own[ks, p],
                             Ic = Ic_kept[, here, drop = FALSE], A = A[, here, drop = FALSE],
                             Vc = Vc_kept[, here, drop = FALSE], VA = VA[, here, drop = FALSE], V = V)
      statistic[tested[p]] <- test$statistic
      df[tested[p]] <- length(ks) - 1
      tau2[tested[p]] <- test$tau2
    }
  }
  counts <- natural_study_counts(problem$studies)
  table <- data.frame(parameter = natural$name, statistic = statistic, df = as.integer(df),
                      p_value = stats::pchisq(statistic, df, lower.tail = FALSE),
                      i2 = pmax(0, (statistic - df) / statistic), tau = sqrt(tau2),
                      studies = as.integer(counts), stringsAsFactors = FALSE)
  list(table = table, estimate = study_estimate, se = study_se, pending = pending)
}

# Flops of tests a fit computes when it is made; beyond them the tests wait
# for vq_heterogeneity() (about half a second of work on a plain BLAS).
tests_budget <- 1e9

# The tests of a fit that left them to vq_heterogeneity(): the pieces at the
# estimate made again from the fit's sums, with what the fit kept.
completed_tests <- function(fit) {
  pending <- fit$heterogeneity$pending
  problem <- fitting_problem(fit$studies, fit$control, fit$scaling, engine = FALSE)
  theta <- to_fitting_units(coef(fit), fit$model, fit$scaling)
  pieces <- study_pieces(problem, point_geometry(problem, theta))
  variances <- if (is.null(pending$variances)) pieces$parts else pending$variances
  heterogeneity_tests(problem, theta, pieces, variances, pending$bread, pending$untestable)
}

# x_p' M_k x_p for every study k and column x_p of X (K x columns), with M_k
# the study's share of split parts (information_parts() form), from the
# entries of each part at the nonzero pairs of each column: directions that
# move one natural parameter touch one to three coordinates, so no part is
# multiplied through.
study_quadratics <- function(parts, X, study_count) {
  X <- as.matrix(X)
  out <- matrix(0, study_count, ncol(X))
  nonzero <- which(X != 0, arr.ind = TRUE)
  if (!nrow(nonzero)) return(out)
  # Every ordered pair of nonzero entries within a column.
  pairs <- do.call(rbind, lapply(split(seq_len(nrow(nonzero)), nonzero[, 2]), function(e) {
    cbind(rep(e, length(e)), rep(e, each = length(e)))
  }))
  row1 <- nonzero[pairs[, 1], 1]
  row2 <- nonzero[pairs[, 2], 1]
  column <- nonzero[pairs[, 1], 2]
  weight <- X[nonzero[pairs[, 1], , drop = FALSE]] * X[nonzero[pairs[, 2], , drop = FALSE]]
  for (part in parts) {
    local1 <- match(row1, part$index)
    local2 <- match(row2, part$index)
    inside <- which(!is.na(local1) & !is.na(local2))
    if (!length(inside)) next
    where <- cbind(local1[inside], local2[inside])
    by_row <- rowsum(weight[inside] * part$per_row[where], column[inside], reorder = FALSE)
    columns <- as.integer(rownames(by_row))
    has_weight <- length(part$per_weight) > 1 && any(part$weight != 0)
    by_weight <- if (has_weight) rowsum(weight[inside] * part$per_weight[where], column[inside], reorder = FALSE)
    for (k in which(part$rows != 0 | part$weight != 0)) {
      out[k, columns] <- out[k, columns] + part$rows[k] * by_row[, 1] +
        if (has_weight) part$weight[k] * by_weight[, 1] else 0
    }
  }
  out
}

# Split parts (information_parts() form, blocks shared by studies) as one
# part per study, over the coordinates its blocks move: what a fit keeps of
# its records' score variances for tests it leaves to vq_heterogeneity().
by_study_parts <- function(parts, study_count) {
  lapply(seq_len(study_count), function(k) {
    own <- Filter(function(part) part$rows[k] != 0 || part$weight[k] != 0, parts)
    index <- sort(unique(unlist(lapply(own, `[[`, "index"))))
    M <- matrix(0, length(index), length(index))
    for (part in own) {
      local <- match(part$index, index)
      M[local, local] <- M[local, local] + part$rows[k] * part$per_row +
        if (length(part$per_weight) > 1) part$weight[k] * part$per_weight else 0
    }
    rows <- numeric(study_count)
    rows[k] <- 1
    list(index = index, per_row = M, per_weight = 0, rows = rows, weight = numeric(study_count))
  })
}

# Which studies carry each natural parameter with their own data (studies
# x natural parameters): a marginal parameter, the studies that measure its
# variable; a latent correlation, the studies whose records (or shared
# aggregates) measure both variables. A summary does not identify a
# correlation by itself (its score for one is a product of its means'
# deviations), so it has no row of its own there; these are the studies
# that natural_study_counts() counts for the standard errors.
carrying_studies <- function(studies) {
  model <- studies$model
  layout <- model$natural
  any_source <- reported_variables(studies)
  within <- reported_variables(studies, c("record", "share"))
  out <- any_source[, layout$variable, drop = FALSE]
  correlations <- which(layout$kind == "cor")
  if (length(correlations)) {
    pairs <- variable_pairs(model$variables)
    out[, correlations] <- within[, pairs$i, drop = FALSE] & within[, pairs$j, drop = FALSE]
  }
  dimnames(out) <- list(studies$labels, layout$name)
  out
}

# The score test of study-specific values of one parameter, over the m
# studies that carry it, and the between-study variance consistent with
# it. u: the studies' scores along the parameter's direction c; d = c'V_k c
# and g = c'I_k c their score variances and information shares; Ic = I_k c,
# A = I^-1 I_k c and Vc = V_k c (columns by study, over the kept
# coordinates); V the total score variance there. Under the pooled model
#   Sigma = diag(d) - Vc'A - A'Vc + A'VA
# is the covariance of u. The test is taken on u centred (P u, P = 1 - 11'/m:
# the agreement of the studies among themselves, whatever else informs
# the pooled value), Q = (P u)' (P Sigma P + alpha 11')^-1 (P u) with m - 1
# degrees of freedom. Study shifts of the parameter with variance tau^2 add
# tau^2 P T T' P to the covariance of P u, T = diag(g) - Ic'A (a study's
# shift moves its own score and, through the pooled estimate, the
# others'), so E Q = m - 1 + tau^2 tr(W P T T' P): the moment estimator
# tau^2 = max(0, (Q - (m - 1)) / tr(...)) is DerSimonian and Laird's when
# the studies share nothing but the parameter.
departure_test <- function(u, d, g, Ic, A, Vc, VA, V, low_rank = length(u) > 2 * nrow(A) + 4) {
  m <- length(u)
  # Sigma is diagonal plus a part of rank at most twice the kept
  # coordinates: with many more studies than that it is never formed.
  W <- if (low_rank) centred_low_rank(d, Vc, A, V) else centred_dense(d, Vc, A, VA)
  if (is.null(W)) return(list(statistic = NA_real_, tau2 = NA_real_))
  statistic <- W$quadratic(u - mean(u))
  # tr(W P T T' P) with P T = P diag(g) - E A, E = P Ic' (studies x kept),
  # through whichever of E A (studies x studies) and E (studies x kept) is
  # the smaller.
  E <- sweep(t(Ic), 2, colMeans(t(Ic)))
  centred <- function(X) sweep(X, 2, colMeans(X))
  crossed <- if (m <= nrow(A)) {
    EA <- E %*% A
    WEA <- W$solve(EA)
    sum(g * diag(centred(WEA))) * 2 - sum(EA * WEA)
  } else {
    WE <- centred(W$solve(E))
    2 * sum(g * rowSums(WE * t(A))) - sum(crossprod(E, WE) * tcrossprod(A))
  }
  trace <- sum(W$centred_diagonal() * g^2) - crossed
  tau2 <- if (trace > 0) max(0, (statistic - (m - 1)) / trace) else NA_real_
  list(statistic = statistic, tau2 = tau2)
}

# The inverse of the centred covariance P Sigma P + alpha 11'/m (alpha the
# mean variance: 1 is its null vector before completion), formed: its
# quadratic form, its product with a matrix and the diagonal of P W P.
centred_dense <- function(d, Vc, A, VA) {
  m <- length(d)
  B <- crossprod(Vc, A)
  Sigma <- diag(d, m) - B - t(B) + crossprod(A, VA)
  Sigma <- (Sigma + t(Sigma)) / 2
  centred <- Sigma - outer(rowMeans(Sigma), rep(1, m)) - outer(rep(1, m), colMeans(Sigma)) + mean(Sigma)
  root <- tryCatch(chol(centred + mean(diag(centred)) / m), error = function(e) NULL)
  if (is.null(root)) return(NULL)
  inverse <- chol2inv(root)
  list(quadratic = function(x) sum(backsolve(root, x, transpose = TRUE)^2),
       solve = function(X) inverse %*% X,
       centred_diagonal = function() {
         w1 <- rowSums(inverse)
         diag(inverse) - 2 * w1 / m + sum(w1) / m^2
       })
}

# The same without forming it: P Sigma P + alpha 11'/m = D + U C U' with
# D = diag(d), U = [P Vc', P A', 1, d] and C the small symmetric matrix that
# joins them (P D P = D - (1 d' + d 1') / m + sum(d) 11' / m^2). With
# D^-1/2 U = Q R, the inverse is D^-1/2 (1 - Q X diag(l / (1 + l)) X' Q')
# D^-1/2 for the eigen decomposition X diag(l) X' of R C R'; positive
# definite when every 1 + l is.
centred_low_rank <- function(d, Vc, A, V) {
  m <- length(d)
  if (any(!(d > 0))) return(NULL)
  q <- nrow(A)
  centre <- function(M) sweep(M, 2, colMeans(M))
  U <- cbind(centre(t(Vc)), centre(t(A)), 1, d)
  C <- matrix(0, 2 * q + 2, 2 * q + 2)
  first <- seq_len(q)
  second <- q + seq_len(q)
  C[first, second] <- C[second, first] <- -diag(q)
  C[second, second] <- V
  C[2 * q + 1, 2 * q + 1] <- sum(d) / m^2
  C[2 * q + 1, 2 * q + 2] <- C[2 * q + 2, 2 * q + 1] <- -1 / m
  scale <- 1 / sqrt(d)
  decomposition <- qr(U * scale)
  rank <- decomposition$rank
  Q <- qr.Q(decomposition)[, seq_len(rank), drop = FALSE]
  R <- qr.R(decomposition)[seq_len(rank), , drop = FALSE]
  pivot <- decomposition$pivot
  # alpha: the mean diagonal of P Sigma P, the completion's eigenvalue.
  diagonal <- d + rowSums((U %*% C) * U)
  C[2 * q + 1, 2 * q + 1] <- C[2 * q + 1, 2 * q + 1] + mean(diagonal) / m
  middle <- R %*% C[pivot, pivot] %*% t(R)
  eigen_middle <- eigen((middle + t(middle)) / 2, symmetric = TRUE)
  l <- eigen_middle$values
  if (any(1 + l <= 1e-10 * max(1, abs(l)))) return(NULL)
  QX <- Q %*% eigen_middle$vectors
  shrink <- l / (1 + l)
  solve <- function(X) {
    X <- as.matrix(X) * scale
    (X - QX %*% (shrink * crossprod(QX, X))) * scale
  }
  list(quadratic = function(x) {
         x <- x * scale
         sum(x^2) - sum(shrink * crossprod(QX, x)^2)
       },
       solve = solve,
       centred_diagonal = function() {
         diagonal_inverse <- scale^2 * (1 - rowSums(QX^2 * rep(shrink, each = m)))
         w1 <- c(solve(rep(1, m)))
         diagonal_inverse - 2 * w1 / m + sum(w1) / m^2
       })
}

# The variance of each study's score, in phi and fitting units, split by
# study in the form of information_parts() (see study_products()): from the
# records' scores where the study has records (`sums`, from
# record_score_sums()), from the expected information for its summaries
# (the geometry's parts), and from records drawn from the fitted model for
# shared aggregates.
score_variances <- function(problem, geometry, theta, sums) {
  cells <- problem$cells
  K <- problem$study_count
  source <- vapply(cells, `[[`, character(1), "source")
  records <- vapply(cells, holds_records, logical(1))
  # A block's cells of one kind in the form of information_parts(): each
  # study carries the block's per-row (and per-weight) terms times its rows
  # (and weight) there.
  part <- function(index, per_row, members, per_weight = NULL) {
    study <- factor(vapply(cells[members], `[[`, integer(1), "study"), seq_len(K))
    sum_by <- function(field) c(tapply(vapply(cells[members], `[[`, numeric(1), field), study, sum, default = 0))
    list(index = index, per_row = per_row,
         per_weight = if (is.null(per_weight)) matrix(0, length(index), length(index)) else per_weight,
         rows = sum_by("count"), weight = if (is.null(per_weight)) numeric(K) else sum_by("weight"))
  }
  out <- list()
  drawn <- list()
  for (b in seq_along(problem$blocks)) {
    members <- problem$blocks[[b]]$cells
    summaries <- members[source[members] == "summary"]
    if (length(summaries)) {
      information <- geometry$parts[[b]]
      out[[length(out) + 1]] <- part(information$index, information$per_row, summaries, information$per_weight)
    }
    summed <- members[source[members] != "summary" & !records[members]]
    if (length(summed)) drawn[[length(drawn) + 1]] <- list(block = b, cells = summed)
  }
  if (length(drawn)) out <- c(out, drawn_score_variances(problem, geometry, theta, drawn, part))
  # Records: the scatter of their scores about their cell's mean, pooled
  # over the block's cells; a block of single records (one per study) has
  # no such scatter, and its scores about zero are used instead.
  for (block in sums) {
    about_means <- tcrossprod(sweep(block$totals, 2, sqrt(block$counts), `/`))
    freedom <- sum(block$counts) - length(block$cells)
    per_record <- if (freedom > 0) (block$raw - about_means) / freedom else block$raw / sum(block$counts)
    out[[length(out) + 1]] <- part(block$index, per_record, block$cells)
  }
  out
}

# Records known only by their sums (shared aggregates) take the variance
# of the scores of records drawn from the fitted model, block by block: as
# many draws as the block has records (at least draws_range[1], at most
# draws_range[2]), so that the variance is about as precise as the
# records' own would be, at about the cost of a pass over them. The draws
# come from a fixed seed and leave the session's random numbers as they
# were. `drawn`: the blocks (`block`) and their cells (`cells`) to draw for.
drawn_score_variances <- function(problem, geometry, theta, drawn, part) {
  model <- problem$model
  sizes <- vapply(drawn, function(d) {
    records <- sum(vapply(problem$cells[d$cells], `[[`, numeric(1), "count"))
    min(max(records, draws_range[1]), draws_range[2])
  }, numeric(1))
  restore <- preserve_random_state()
  on.exit(restore(), add = TRUE)
  set.seed(20240)
  draws <- record_moments(as.list(simulate_records(model, vq_natural(model, theta), max(sizes), 0)),
                          model, max(sizes))
  n_marginal <- sum(marginal_parameters(model))
  Map(function(d, size) {
    g <- geometry$blocks[[d$block]]
    scores <- record_score_block(g, draws[seq_len(size), g$positions, drop = FALSE], n_marginal)
    part(scores$index, tcrossprod(scores$values) / size, d$cells)
  }, drawn, sizes)
}

# Records drawn from the fitted model for a block of shared aggregates:
# the variance of their scores comes with a relative error of about
# sqrt(2 / draws), 1-4.5% over this range.
draws_range <- c(1000, 20000)

# Natural parameters with no estimate to test: correlations that no record
# measures (not identified, or resting on summaries: a summary's score for
# a correlation is a product of its means' deviations, far from Gaussian,
# and the test would reject far too often), and parameters that use a
# coordinate without a standard error (at the boundary, those that lean on
# it).
untestable_parameters <- function(model, studies, theta, bread) {
  layout <- model$natural
  basis <- correlation_basis(studies)
  jacobian <- natural_jacobian(model, phi_of_theta(model, theta))
  hidden <- rowSums(abs(jacobian[, !bread$shown, drop = FALSE])) > 0
  hidden | layout$name %in% names(basis)[basis != "records"]
}
