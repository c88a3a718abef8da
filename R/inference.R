# Standard errors: the covariance matrices of the estimate and the
# delta-method standard errors of the natural parameters.

#' Standard errors of a fit: their kinds and the default rule
#'
#' Every standard error, interval and p value of a fit comes from one of
#' three covariance matrices of the estimate, and by default from a rule
#' that picks one of them for each parameter. [summary()][summary.vq_fit()],
#' [confint()][confint.vq_fit()], [vcov()][vcov.vq_fit()] and
#' [plot()][plot.vq_fit()] all follow it; their `type` argument reaches the
#' three kinds directly.
#'
#' @section The three kinds:
#' \describe{
#'   \item{`"studies"`: cluster-robust by study}{The sandwich with the
#'     studies as clusters: it allows any dependence within a study, such as
#'     differences between studies in their means or correlations, but it
#'     rests on the number of studies, and one study gives none. It is
#'     bias-reduced for few studies (Kauermann and Carroll's correction):
#'     each study's score is scaled by (1 - H_k)^-1/2, with H_k = I_k I^-1
#'     the study's leverage, I_k its share of the expected information and
#'     I the total. With equal shares of a parameter this is the usual
#'     factor K / (K - 1) on its variance; a study that carries much of a
#'     parameter's information enlarges it more. Intervals and p values
#'     refer to a t distribution with m - 1 degrees of freedom, m the number
#'     of studies that carry the parameter.}
#'   \item{`"records"`: record-level}{The sandwich over independent units:
#'     each record, and each study summary or shared aggregate. Valid
#'     whatever the distribution of the variables, at any number of
#'     studies, but it assumes that all studies share one model. Normal
#'     reference.}
#'   \item{`"model"`: model-based}{The inverse information. Valid for
#'     summaries of studies that share one model; for records, whose
#'     category indicators are not normal, it is not. Normal reference.}
#' }
#'
#' @section The default rule (`type = "robust"`):
#' A parameter carried by at least 3 studies takes its
#' cluster-robust standard error; one carried by fewer takes its
#' record-level one when records carry it, and its model-based one when only
#' summaries or shared aggregates do. The studies that carry a marginal
#' parameter are those that measure its variable; those that carry a
#' correlation are those whose records (or shared aggregates) measure both
#' variables or, for a correlation that rests on summaries, whose summaries
#' report both. The summary's column `se_type` says which kind each
#' parameter got and column `df` its reference distribution (`Inf`: normal);
#' its notes list the parameters on few studies.
#'
#' @section How the intervals covered:
#' In simulations (`tools/simulations/records-se.R`; results in
#' `inst/extdata/simulations/records-se.csv`, `records-se-counts.csv` and
#' `records-se-threshold.csv`) of studies of 300 records, each measuring
#' each of five variables with probability 0.8, 300 replications per
#' setting, in three settings (studies that share one model; study means
#' that differ, SD 0.1 on the latent scale; study correlations that scatter,
#' SD 0.05), 95\% intervals of every kind of parameter (means, standard
#' deviations, thresholds, cut points, correlations) covered the pooled
#' truth:
#' \tabular{rccc}{
#'   studies \tab plain cluster-robust, normal \tab corrected, t \tab the default rule \cr
#'   5  \tab 0.771-0.867 \tab 0.943-0.975 \tab 0.926-0.975 \cr
#'   10 \tab 0.878-0.912 \tab 0.943-0.973 \tab 0.943-0.973 \cr
#'   20 \tab 0.913-0.943 \tab 0.943-0.960 \tab 0.943-0.960 \cr
#'   30 \tab 0.917-0.947 \tab 0.930-0.970 \tab 0.930-0.970
#' }
#' (ranges over the settings and kinds of parameter; Monte Carlo standard
#' errors 0.003-0.015). By the number m of studies that carry a parameter,
#' corrected intervals covered 0.93-0.97 from m = 3 on (where 200 or more
#' replications had a parameter on m studies), but 0.99-1.00 at
#' m = 2, where t with 1 degree of freedom makes them 6.5 times as wide as
#' normal ones: hence the threshold of 3. Below it the default is the
#' record-level interval, which for parameters carried by one or two
#' studies covered 0.96 when the studies shared one model and 0.81-0.93
#' when they differed: from one or two studies no standard error allows
#' for differences between studies. Model-based
#' intervals of records covered 0.81-0.84 for cut points even when the
#' studies shared one model.
#'
#' @section At the boundary:
#' A fit whose minimum lies on the boundary of the admissible region (the
#' latent correlation matrix at its floor of smallest eigenvalue
#' `min_eigen`) reports as not estimable the parameters that lean on the
#' boundary: a latent correlation whose pair the floor's eigenvectors carry
#' (both variables with weight, the product of their entries above 0.05),
#' one that rests on summaries alone, and any parameter whose variance the
#' floor would cut by more than a tenth (its standard error by more than
#' about 5\%). Their values are set by the boundary, not by the data:
#' `summary()` shows them without standard errors and `fit$boundary$
#' not_estimable` lists them. The other parameters keep standard errors:
#' those of the estimate along the boundary (the covariances of every kind
#' formed in the boundary's tangent space), within about 5\% of what they
#' would be without the floor. With smoker a cut of age in the bundled
#' records, only cor(age, smoker) is lost, and the standard error of
#' cor(age, bmi) is within 1.2\% of that of a fit without smoker. In
#' simulations (`tools/simulations/boundary-se.R`, results in
#' `inst/extdata/simulations/boundary-se.csv`) of the fits that ended on the
#' boundary (10 of 150 fits of records with a rare binary, about 4 events
#' in 4,000 records; 62 of 150 fits of the summaries of 10 or 15 studies),
#' the 95\% intervals of the correlations that kept a standard error (a
#' third of the records' correlations) covered 34 of 34, and those of the
#' marginal parameters 0.90-0.98 by kind; every correlation resting on
#' summaries was reported as not estimable. Where the floor's eigenvectors
#' carry a pair, its interval covered only 0.71-0.75 in an earlier run that
#' kept them: the reason for the rule.
#'
#' @section The default covariance:
#' `vcov(fit)` is the covariance of this rule. Parameters that share a kind
#' of standard error get that kind's covariance block exactly; between
#' groups of different kinds the covariance is the model-based one carried
#' over by the map that turns each group's model-based block into its own
#' (which keeps the matrix positive semi-definite). So
#' `sqrt(diag(vcov(fit, scale = "natural")))` are the standard errors that
#' `summary(fit)` shows, and `vcov(fit)`, on the scale of [coef()], gives
#' them by the delta method.
#'
#' @seealso [vq_fit()], [summary.vq_fit()], [confint.vq_fit()],
#'   [vcov.vq_fit()]; [vq_bootstrap()] for intervals that do not rest on
#'   standard errors.
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' s <- summary(fit)
#' # Which kind each correlation got, and its reference distribution:
#' s$correlations[, c("se", "df", "se_type")]
#' # The default covariance gives those standard errors:
#' all.equal(sqrt(diag(vcov(fit, scale = "natural"))),
#'           setNames(c(s$parameters$se, s$correlations$se), rownames(vcov(fit, scale = "natural"))))
#' @md
#' @name vq_standard_errors
NULL

# Covariance matrices of the estimate, all from the information I (K
# times the expected, or observed, Hessian of the objective) and scores:
# * model: I^-1;
# * studies: cluster-robust, studies as clusters, with the bias-reduced
#   correction of Kauermann and Carroll (see cluster_sandwich()); it needs
#   two or more studies;
# * records: the sandwich over independent units, each record and each
#   cell without records (a study summary) one unit, with N / (N - 1) for
#   the N units. Its meat comes as sums (unit_meat()): the records' own, or
#   for shared aggregates the sites' second round (vq_add_scores());
#   without them, and for data without records, it is NA;
# * robust: the default, each parameter's block from the kind the rule of
#   robust_se_kinds() picks for it (see per_parameter_covariance()).
# They are formed in phi (marginal parameters and latent correlations) in
# fitting units, then turned into user units, in phi (for the natural
# parameters) and in theta (for vcov()).
#
# A correlation that no study measures has no information: it is left out,
# and the rest are conditional on it. At a fit on the boundary of the
# admissible region the covariances are those of the estimate within the
# boundary's tangent space (estimable_space()), and the parameters that
# lean on the boundary direction get none; where the remaining information
# is not positive definite, the marginal parameters still get standard
# errors from their own block, conditional on the correlation estimates.
standard_errors <- function(problem, theta, information, control, at_boundary, pieces = NULL, sums = NULL,
                            pinned = FALSE) {
  out <- tryCatch(covariances(problem, theta, information, control, at_boundary, pieces, sums = sums,
                              pinned = pinned),
                  error = function(e) NULL)
  if (!is.null(out)) return(out)
  # Blocks whose covariance cannot be factorised: no standard errors.
  P <- n_parameters(problem$model)
  none_phi <- matrix(NA_real_, P, P, dimnames = list(phi_names(problem$model), phi_names(problem$model)))
  list(vcov_phi = list(model = none_phi, studies = none_phi, records = none_phi, robust = none_phi),
       se_scope = "none", identified = rep(TRUE, P), information_matrix = none_phi, unit_sums = NULL,
       bread = NULL)
}

covariances <- function(problem, theta, information, control, at_boundary, pieces = NULL,
                        correction = cluster_correction, sums = NULL, pinned = FALSE) {
  model <- problem$model
  if (is.null(pieces)) pieces <- study_pieces(problem, point_geometry(problem, theta))
  geometry <- pieces$geometry
  if (is.null(sums)) sums <- record_score_sums(problem, geometry)
  phi <- phi_of_theta(model, theta)
  # The information split by study: each study's share gives its leverage
  # in the cluster-robust correction.
  parts <- pieces$parts
  expected <- pieces$information
  information <- if (information == "expected") {
    expected
  } else {
    jacobian <- theta_jacobian(model, phi)
    problem$study_count * crossprod(jacobian, observed_hessian(problem$handle, theta, control) %*% jacobian)
  }
  units <- unit_meat(problem, geometry, sums)
  space <- estimable_space(model, phi, information, expected, at_boundary, control, pinned,
                           weak = correlation_basis(problem$studies) == "summaries")
  P <- length(phi)
  # Every covariance is formed in the coordinates t of the estimable space
  # (phi = Z t) and carried back as Z V_t Z'.
  Z <- space$basis
  project <- if (is.null(Z)) function(M) M[space$kept, space$kept, drop = FALSE] else
    function(M) crossprod(Z, M %*% Z)
  carry_back <- function(V_t) {
    out <- matrix(NA_real_, P, P)
    if (!length(V_t)) return(out)
    full <- if (is.null(Z)) {
      inner <- matrix(0, P, P)
      inner[space$kept, space$kept] <- V_t
      inner
    } else Z %*% V_t %*% t(Z)
    out[space$shown, space$shown] <- full[space$shown, space$shown]
    out
  }
  r <- if (is.null(Z)) length(space$kept) else ncol(Z)
  bread_t <- if (r) chol2inv(chol(project(information))) else matrix(0, 0, 0)
  scores_t <- if (is.null(Z)) pieces$scores[space$kept, , drop = FALSE] else crossprod(Z, pieces$scores)
  share <- function(k) project(study_information(parts, k, P))
  # In the tangent space a study's share enters the leverages only as
  # products, each taken through the basis: projecting every share would
  # cost P^3 per study.
  leverage_share <- if (is.null(Z)) share else function(k) {
    S <- study_information(parts, k, P)
    function(X) crossprod(Z, S %*% (Z %*% X))
  }
  all_t <- seq_len(r)
  in_t <- list(model = bread_t,
               studies = cluster_sandwich(bread_t, scores_t, all_t, correction, leverage_share, project(expected)),
               records = records_sandwich(bread_t, all_t, units, share, project))
  in_phi <- lapply(in_t, function(V) covariance_to_user_units(carry_back(V), model, problem$scaling, "phi"))
  # Studies whose second round has not come leave the coordinates their
  # cells move without a record-level variance.
  in_phi$records[units$waiting, ] <- NA
  in_phi$records[, units$waiting] <- NA
  in_phi$robust <- per_parameter_covariance(in_phi, phi_kinds(model, robust_se_kinds(problem$studies)))
  names <- phi_names(model)
  in_phi <- lapply(in_phi, function(V) {
    dimnames(V) <- list(names, names)
    V
  })
  # The heterogeneity tests take the inverse of the expected information in
  # the same space: the shares they split are the expected one's.
  expected_t <- if (identical(information, expected)) bread_t else
    tryCatch(chol2inv(chol(project(expected))), error = function(e) NULL)
  bread <- if (!is.null(expected_t)) {
    if (is.null(Z)) {
      full <- matrix(0, P, P)
      full[space$kept, space$kept] <- expected_t
      full
    } else Z %*% expected_t %*% t(Z)
  }
  list(vcov_phi = in_phi, se_scope = space$scope, identified = diag(information) > 0,
       information_matrix = information,
       unit_sums = units[c("records", "missing", "available")],
       bread = if (!is.null(bread)) list(matrix = bread, kept = space$kept, shown = space$shown))
}

# The coordinates of phi in which the estimate has a covariance:
# * away from the boundary, those with information (`kept`), all shown;
# * at the boundary, the tangent space of the floor: the directions that
#   keep the small eigenvalues of the latent correlation matrix where they
#   are (the estimate's own freedom there), an orthonormal `basis` of it.
#   A coordinate that leans on the boundary is not shown: its value is set
#   by the boundary, not by the data. It leans when the floor would remove
#   more than `leaning` of its variance (its standard error would shrink by
#   more than about 5%), or, for a correlation, when the floor's
#   eigenvectors carry its pair (carried_weight) or it rests on summaries
#   alone. The rest are what the boundary leaves alone, their standard
#   errors within 5% of those without the floor;
# * where the information is not positive definite, the marginal
#   coordinates alone, conditional on the correlations.
# `basis` NULL means the coordinate axes of `kept`.
estimable_space <- function(model, phi, information, expected, at_boundary, control, pinned = FALSE,
                            weak = logical(length(phi) - sum(marginal_parameters(model)))) {
  P <- length(phi)
  kept <- which(diag(information) > 0)
  marginal <- which(marginal_parameters(model))
  shown <- function(index) seq_len(P) %in% index
  axes <- function(index, scope) list(basis = NULL, kept = index, shown = shown(index), scope = scope)
  positive <- is_positive_definite(information[kept, kept, drop = FALSE])
  if (!at_boundary && positive) return(axes(kept, "all"))
  # A category probability held at its floor (`pinned`) is a boundary of
  # another kind: the correlations go without standard errors.
  if (at_boundary && !pinned) {
    tangent <- boundary_tangent(model, phi, information, expected, kept, control, weak)
    if (!is.null(tangent)) return(tangent)
  }
  marginal_kept <- intersect(kept, marginal)
  if (is_positive_definite(information[marginal_kept, marginal_kept, drop = FALSE])) {
    return(axes(marginal_kept, "marginal"))
  }
  axes(integer(), "none")
}

# Share of a coordinate's variance that the boundary may take before its
# standard error no longer stands on its own.
leaning <- 0.1

boundary_tangent <- function(model, phi, information, expected, kept, control, weak) {
  if (sum(marginal_parameters(model)) == length(phi)) return(NULL)
  # The floor's directions: the eigenvalues of the latent correlation
  # matrix at the floor, or, where the optimiser stopped against the floor
  # short of reaching it (a flat objective that still falls towards it),
  # the smallest one.
  floor <- eigen_constraints(model, phi, control$min_eigen, near = boundary_margin)
  if (!length(floor$b)) floor <- eigen_constraints(model, phi, control$min_eigen, ranks = 1L)
  A <- floor$A[, kept, drop = FALSE]
  # The null space of the floor's constraints within the kept coordinates.
  decomposition <- svd(A, nu = 0, nv = ncol(A))
  rank <- sum(decomposition$d > 1e-10 * max(decomposition$d))
  N <- decomposition$v[, setdiff(seq_len(ncol(A)), seq_len(rank)), drop = FALSE]
  inner <- crossprod(N, information[kept, kept, drop = FALSE] %*% N)
  if (!ncol(N) || !is_positive_definite(inner)) return(NULL)
  # How much of each coordinate's variance the floor takes, against the
  # information without it (the expected one where that is not positive
  # definite); without either, every correlation leans on it.
  reference <- if (is_positive_definite(information[kept, kept, drop = FALSE])) information else expected
  J <- reference[kept, kept, drop = FALSE]
  if (!is_positive_definite(J)) return(NULL)
  J_inverse <- chol2inv(chol(J))
  # The floor's directions: the row space of its constraints.
  normal <- decomposition$v[, seq_len(rank), drop = FALSE]
  JA <- J_inverse %*% normal
  removed <- rowSums((JA %*% solve(crossprod(normal, JA))) * JA)
  leans <- removed > leaning * diag(J_inverse)
  P <- length(phi)
  # A correlation whose pair the floor's eigenvectors carry (both of its
  # variables on them) leans on the boundary too, however its variance
  # splits; and one that rests on summaries alone is set by the boundary.
  n_marginal <- sum(marginal_parameters(model))
  pairs <- which(kept > n_marginal)
  carried <- apply(abs(floor$A[, kept[pairs], drop = FALSE]) / 2, 2, max) > carried_weight
  leans[pairs] <- leans[pairs] | carried | weak[kept[pairs] - n_marginal]
  basis <- matrix(0, P, ncol(N))
  basis[kept, ] <- N
  list(basis = basis, kept = kept, shown = seq_len(P) %in% kept[!leans], scope = "boundary")
}

# The weight |v_i v_j| of a pair on an eigenvector v at the floor above
# which its correlation counts as carried by the boundary. In
# tools/simulations/boundary-se.R the intervals of the correlations below
# it covered as they should, those above it did not (0.71-0.75).
carried_weight <- 0.05

# The record-level sandwich, in the coordinates that `project` takes
# matrices in phi to. Studies whose second round has not come yet put their
# share of the information (what their units' sums would be under the
# model) in the meat in place of the sums to come; the coordinates their
# cells move are then left without a variance by the caller, and the rest
# are reached by those studies only through the bread's off-diagonal
# entries, so their variance is the record-level one up to that part.
records_sandwich <- function(bread, kept, units, share, project) {
  meat <- project(units$meat)
  for (k in units$missing_studies) meat <- meat + share(k)
  sandwich(bread, kept = kept, meat = meat, m = if (units$available) units$units else 0)
}

# A covariance in phi (user units) as the covariance of coef()'s parameter
# vector, through d theta / d phi. Factor entries are known when some
# correlation is; unknown pairs are then held fixed.
coef_covariance <- function(fit, type) {
  model <- fit$model
  V <- fit$vcov_phi[[type]]
  jacobian <- theta_jacobian(model, phi_of_theta(model, fit$coefficients))
  out <- jacobian %*% zero_na(V) %*% t(jacobian)
  marginal <- marginal_parameters(model)
  unknown <- c(is.na(diag(V))[seq_len(sum(marginal))],
               rep(all(is.na(diag(V)[-seq_len(sum(marginal))])), sum(!marginal)))
  out[unknown, ] <- NA
  out[, unknown] <- NA
  dimnames(out) <- list(model$parameters$name, model$parameters$name)
  out
}

zero_na <- function(V) {
  V[is.na(V)] <- 0
  V
}

# The cluster-robust covariance, studies as clusters, from the P x K scores
# (one column per study, named by study number) over the kept coordinates;
# NA throughout without two studies.
#
# A study's score at the estimate is shrunk by its own pull on the
# estimate: to first order E[U_k U_k'] = (1 - H_k) J_k with the leverage
# H_k = I_k I^-1 (I_k the study's share of the information, `share(k)`: a matrix,
# or the function that multiplies by it),
# J_k the variance of its score. Cluster-robust standard errors from few
# studies run small mostly for that reason, and most for the parameters
# that few studies carry (a study that holds a third of a parameter's
# information has leverage 1/3 on it). Kauermann and Carroll's correction
# scales each score by (1 - H_k)^-1/2, which makes the sandwich unbiased
# when the shares of the information are the variances of the scores; with
# equal shares of one parameter it is the usual K / (K - 1). Mancl and
# DeRouen's (1 - H_k)^-1 over-corrects on purpose; "none" is the plain
# sandwich with K / (K - 1). In whitened coordinates (L L' = I^-1 from the
# expected information `total`, M_k = L' I_k L, symmetric with eigenvalues
# in [0, 1]) the scaled score is L'^-1 (1 - M_k)^-1/2 L' U_k. A direction
# that one study alone informs (eigenvalue 1) has a score of zero at the
# estimate, and is left as it is.
cluster_correction <- "KC"

cluster_sandwich <- function(bread, scores, kept, correction = cluster_correction, share = NULL,
                             total = NULL) {
  K <- ncol(scores)
  # Without a positive definite expected information over the kept
  # coordinates there are no leverages: the plain sandwich.
  if (correction == "none" || K < 2 || !length(kept) || !is_positive_definite(total[kept, kept, drop = FALSE])) {
    return(sandwich(bread, t(scores), kept))
  }
  power <- c(KC = -1 / 2, MD = -1)[[correction]]
  U <- scores[kept, , drop = FALSE]
  root <- chol(total[kept, kept, drop = FALSE])
  inverse <- chol2inv(root)
  for (j in seq_len(K)) {
    share_k <- share(as.integer(colnames(scores)[j]))
    if (!is.function(share_k)) share_k <- share_k[kept, kept, drop = FALSE]
    U[, j] <- leverage_scaled(U[, j], share_k, inverse, root, power)
  }
  out <- bread
  out[] <- NA_real_
  b <- bread[kept, kept, drop = FALSE]
  middle <- b %*% tcrossprod(U) %*% b
  out[kept, kept] <- (middle + t(middle)) / 2
  out
}

# (1 - H)^power u for the leverage H = I_k I^-1 (`share_k` = I_k, `inverse` =
# I^-1, `root` its Cholesky factor R, R'R = I). H is similar to the
# symmetric M = L' I_k L (L = R^-1), whose eigenvalues lie in [0, 1], so the
# binomial series sum_n c_n H^n u converges as fast as the largest leverage
# allows; each term costs two matrix-vector products. With many studies the
# leverages are small and a few terms do. Where they come close to 1 (a
# study that alone informs some direction) the series is slow, and the
# eigenvectors of M give it exactly, leaving directions of leverage 1 (their
# score is zero at the estimate) as they are.
leverage_scaled <- function(u, share_k, inverse, root, power, tolerance = 1e-13, terms = 100) {
  # The share as a matrix, or as the function that multiplies by it.
  times <- if (is.function(share_k)) share_k else function(X) share_k %*% X
  term <- u
  out <- u
  for (n in seq_len(terms)) {
    term <- c(times(inverse %*% term)) * ((n - 1 - power) / n)
    out <- out + term
    if (sqrt(sum(term^2)) <= tolerance * sqrt(sum(out^2))) return(out)
  }
  inverse_root <- backsolve(root, diag(nrow(root)))
  M <- crossprod(inverse_root, times(inverse_root))
  decomposition <- eigen((M + t(M)) / 2, symmetric = TRUE)
  leverage <- pmax(decomposition$values, 0)
  scale <- ifelse(leverage < 1 - 1e-8, (1 - leverage)^power, 1)
  vectors <- decomposition$vectors
  whitened <- crossprod(inverse_root, u)
  c(crossprod(root, vectors %*% (scale * crossprod(vectors, whitened))))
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

# How the summary and its notes name each kind of standard error.
se_labels <- c(studies = "cluster-robust by study", records = "record-level", model = "model-based")

# Below this many studies carrying a parameter, its default standard
# error is record-level (or, when only summaries or shared aggregates carry
# it, model-based) instead of cluster-robust. In the records-se simulation
# (studies of 300 records, 300 replications per setting, with and without
# differences between studies), corrected cluster-robust intervals with
# their t reference covered 0.93-0.97 for parameters carried by 3 or more
# studies, but 0.99-1.00 for those carried by 2, where t with 1 degree of
# freedom makes them 6.5 times as wide as normal ones; one study gives no
# cluster-robust standard error at all.
few_studies <- 3

# Why cluster-robust standard errors are not the default below
# `few_studies`, as the records-se simulation measured it.
below_threshold_coverage <- paste(
  "cluster-robust intervals from 2 studies, referred to t with 1 degree of freedom, are 6.5 times as",
  "wide as normal ones (they covered 0.99 in simulations)"
)

# The kind of standard error behind each natural parameter under
# type = "robust". A parameter that a study still to send its second round
# carries keeps what it had before that round.
robust_se_kinds <- function(studies) {
  counts <- natural_study_counts(studies)
  records <- rests_on_records(studies) & !awaits_second_round(studies)
  ifelse(counts >= few_studies, "studies", ifelse(records, "records", "model"))
}

# For each natural parameter: whether a study that shared aggregates
# carries it and has not sent its second round (no record-level sums yet).
awaits_second_round <- function(studies) {
  layout <- studies$model$natural
  waiting <- reported_variables(studies, "share") & !studies$labels %in% studies$second_round
  out <- unname((colSums(waiting) > 0)[layout$variable])
  out[layout$kind == "cor"] <- pair_values(crossprod(waiting * 1), studies$model$variables) > 0
  out
}

# Labels of the studies that shared aggregates and have not sent their
# second round, once some site has (before any, the first round stands as
# it is).
second_round_missing <- function(studies) {
  if (!length(studies$second_round)) return(character())
  shared <- unique(studies$labels[cell_studies(studies)[cell_sources(studies) == "share"]])
  setdiff(shared, studies$second_round)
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

# Degrees of freedom of the t reference of each natural parameter: a
# cluster-robust variance from the m studies that carry a parameter has
# m - 1 of them; the other kinds refer to the normal (Inf).
reference_df <- function(studies, kinds) {
  ifelse(kinds == "studies", pmax(natural_study_counts(studies) - 1, 1), Inf)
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

# The natural parameters' kinds carried over to phi: a marginal coordinate
# takes its variable's kind (all natural parameters of a variable share
# it), a correlation its own.
phi_kinds <- function(model, kinds) {
  natural <- model$natural
  marginal <- model$parameters[marginal_parameters(model), ]
  c(kinds[match(marginal$variable, natural$variable)], kinds[natural$kind == "cor"])
}

# The default covariance: each group of parameters that share a kind of
# standard error gets that kind's covariance block exactly, so that every
# standard error derived from it is the one its kind gives. Between groups
# the covariance is the model-based one carried over by the map that turns
# each group's model-based block into its own (V = T V_model T', T block-
# diagonal with T_g = V_g^1/2 V_model,g^-1/2), which keeps V positive semi-
# definite. With one kind throughout it is that kind's covariance.
per_parameter_covariance <- function(covariances, kinds) {
  reference <- covariances$model
  known <- which(!is.na(diag(reference)))
  out <- reference
  out[] <- NA_real_
  if (!length(known)) return(out)
  if (length(unique(kinds[known])) == 1) {
    out[known, known] <- covariances[[kinds[known][1]]][known, known]
    return(out)
  }
  map <- matrix(0, length(known), length(known))
  for (kind in unique(kinds[known])) {
    group <- which(kinds[known] == kind)
    own <- covariances[[kind]][known[group], known[group], drop = FALSE]
    if (anyNA(own)) return(out)
    map[group, group] <- matrix_power(own, 1 / 2) %*%
      matrix_power(reference[known[group], known[group], drop = FALSE], -1 / 2)
  }
  V <- map %*% reference[known, known, drop = FALSE] %*% t(map)
  out[known, known] <- (V + t(V)) / 2
  # Within a group, the kind's own numbers, not their round trip.
  for (kind in unique(kinds[known])) {
    group <- known[kinds[known] == kind]
    out[group, group] <- covariances[[kind]][group, group]
  }
  out
}

# Power of a symmetric positive semi-definite matrix (negative powers on
# its positive eigenvalues only).
matrix_power <- function(x, power) {
  decomposition <- eigen((x + t(x)) / 2, symmetric = TRUE)
  values <- decomposition$values
  positive <- values > max(values, 0) * 1e-12
  scaled <- ifelse(positive, pmax(values, 0)^power, 0)
  decomposition$vectors %*% (scaled * t(decomposition$vectors))
}

# Covariance of the natural parameters (in the order of the model's natural
# layout) by the delta method; parameters without a variance leave NA
# exactly where they are used.
natural_covariance <- function(fit, type) {
  if (type == "records") check_records_type(fit)
  model <- fit$model
  phi <- phi_of_theta(model, fit$coefficients)
  jacobian <- natural_jacobian(model, phi)
  V <- fit$vcov_phi[[type]]
  known <- !is.na(diag(V))
  uses_unknown <- rowSums(abs(jacobian[, !known, drop = FALSE])) > 0
  G <- jacobian[, known, drop = FALSE]
  out <- G %*% V[known, known, drop = FALSE] %*% t(G)
  out <- (out + t(out)) / 2
  out[uses_unknown, ] <- NA
  out[, uses_unknown] <- NA
  dimnames(out) <- list(model$natural$name, model$natural$name)
  out
}

# Estimates of the natural parameters with delta-method standard errors
# from covariance `type`; "robust" is the per-parameter rule (column
# se_type says which kind each parameter got). p values refer z = estimate
# / se to t with df degrees of freedom (Inf: the normal).
natural_table <- function(fit, type = "robust") {
  type <- match.arg(type, se_types)
  estimate <- natural_vector(fit$model, fit$coefficients)
  se <- sqrt(pmax(diag(natural_covariance(fit, type)), 0))
  kinds <- if (type == "robust") robust_se_kinds(fit$studies) else rep(type, length(estimate))
  df <- reference_df(fit$studies, kinds)
  z <- estimate / se
  data.frame(
    estimate = estimate,
    se = se,
    z = z,
    df = df,
    p = 2 * stats::pt(-abs(z), df),
    se_type = kinds,
    row.names = names(estimate),
    stringsAsFactors = FALSE
  )
}

# natural_table() with confidence limits at `level`: Wald limits, Fisher-z
# limits for correlations (which keeps them in (-1, 1)), with the t
# quantile of each parameter's df.
natural_intervals <- function(fit, type, level) {
  table <- natural_table(fit, type)
  q <- stats::qt(1 - (1 - level) / 2, table$df)
  lower <- table$estimate - q * table$se
  upper <- table$estimate + q * table$se
  correlation <- fit$model$natural$kind == "cor"
  z <- atanh(table$estimate[correlation])
  se_z <- table$se[correlation] / (1 - table$estimate[correlation]^2)
  lower[correlation] <- tanh(z - q[correlation] * se_z)
  upper[correlation] <- tanh(z + q[correlation] * se_z)
  cbind(table[c("estimate", "se", "z", "df", "p")], lower = lower, upper = upper, table["se_type"])
}
