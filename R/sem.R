# Structural models fitted to a fit's latent correlations: the second of two
# stages. vq_fit() pools the correlations with their covariance; here the
# correlation matrix a model implies is fitted to them by weighted least
# squares, weighted by the inverse of that covariance.

#' Fit a structural equation model to a fit's latent correlations
#'
#' The second of two stages: [vq_fit()] pools the latent correlation matrix
#' of the studies, with the covariance of its estimate; `vq_sem()` fits a
#' structural model (a factor model of questionnaire items, a path model
#' of risk factors) to that matrix by weighted least squares.
#'
#' @section What the second stage assumes:
#' The pooled latent correlations r are treated as one draw from a normal
#' distribution around the correlations rho(theta) that the model implies,
#' with the covariance V that the first stage estimated; V is taken as
#' known. The estimate minimises the weighted least-squares function
#' F(theta) = (r - rho(theta))' V^-1 (r - rho(theta)). Its covariance is
#' the inverse of half the Hessian of F at the estimate (which for a model
#' that holds is the information J' V^-1 J, J = d rho / d theta), and F at
#' its minimum is the model's chi-square, on as many degrees of freedom as
#' there are correlations fitted less free parameters. Sample size enters
#' only through V: the number of people ([nobs()]) is used only by the
#' RMSEA. These are the asymptotics of the first stage: with few studies,
#' or correlations that rest on few records, V is imprecise and the
#' chi-square and standard errors with it.
#'
#' The model describes correlations, so every variance is 1: observed
#' variables have unit variance, latent variables are standardised
#' (`std.lv = TRUE`: the first loading is free, the factor's variance is
#' fixed at 1), and the residual variance of every dependent variable
#' (indicators, outcomes of regressions, latent outcomes) is not a
#' parameter but 1 minus the variance the model explains; it is reported
#' in the summary (kind `"computed"`), with a delta-method standard error.
#' The estimates are therefore standardised already, except where the
#' syntax fixes a loading instead of the factor's variance. Observed
#' variables that the model does not explain (exogenous ones) correlate
#' freely, as with lavaan's `fixed.x = FALSE`; latent exogenous variables
#' correlate freely too, as in lavaan's `sem()` and `cfa()`.
#'
#' @section The covariance of the first stage:
#' `type` chooses which covariance of the pooled correlations weights the
#' fit and gives the standard errors and the chi-square; see
#' [vq_standard_errors] for what each kind assumes. The default,
#' `"robust"`, follows the first stage's rule: cluster-robust (with the
#' studies as clusters) for each correlation that at least 3 studies
#' carry. It allows the studies' correlations to differ, and so plays the
#' part of a random-effects first stage: the structural model is then a
#' model of the average correlation matrix, and its standard errors and
#' chi-square include the spread between studies. `"records"` assumes that
#' all studies share one correlation matrix (a fixed-effect first stage),
#' and gives smaller standard errors and a larger chi-square when they do
#' not. `"studies"` is cluster-robust throughout, `"model"` the inverse
#' information (valid for summaries, not for records).
#'
#' A cluster-robust covariance from K studies has rank K - 1 at most: a
#' model of many variables from few studies (300 correlations of 25 items
#' from 8 studies, say) has more correlations than that, and such a
#' covariance cannot be inverted into weights. The fit is then weighted by
#' the record-level covariance (model-based for data without records),
#' with a message, and the chosen covariance V still gives the inference:
#' the estimate's covariance is the sandwich H^-1 J' W V W J H^-1 (W the
#' weights, H half the Hessian of the fit function), and the chi-square is
#' scaled and shifted to the mean and variance that V gives it, as for
#' estimators whose weights are not the inverse covariance. Its p value
#' then rests on the few studies behind V, and is rough.
#'
#' @section Full or diagonal weights:
#' With full weights the estimator is efficient when the model holds, and
#' it is the estimator of the two-stage meta-analytic literature. When the
#' model does not hold (a factor model without the cross-loadings and
#' residual correlations that questionnaire items have, say), full weights
#' and diagonal ones estimate different things: full weights favour the
#' combinations of correlations that are estimated most precisely, and
#' can move loadings and factor correlations far from the values that
#' reproduce the correlations best one by one. Diagonal weights
#' (`weights = "diagonal"`) give each correlation its own precision only,
#' as the diagonally weighted least squares of single-study analyses of
#' ordinal items do. A large difference between the two is a sign of
#' misfit; see the vignette "Structural models on pooled correlations"
#' for an example.
#'
#' @section What is fitted:
#' The fit's variables that the model does not name are left out, with
#' their correlations. A correlation that no study identifies (no study
#' measures both variables) has no variance: it drops out of the fit
#' function, with a message, and the model's degrees of freedom fall by
#' one. A first stage at the boundary of the admissible region has no
#' covariance of its correlations, and is refused.
#'
#' @param fit A fit from [vq_fit()].
#' @param model lavaan model syntax (a string) over the fit's variables and
#'   latent variables of the model's own: `=~` (loadings), `~`
#'   (regressions) and `~~` (covariances), with labels (`b1*x`) and fixed
#'   values (`0.5*x`); parameters that share a label are equal. Read by
#'   lavaan's parser, so lavaan must be installed. Means, thresholds,
#'   defined parameters (`:=`) and constraints other than shared labels are
#'   not part of a correlation structure, and are refused.
#' @param type Covariance of the first stage's correlations: `"robust"` (the
#'   default: the rule of [vq_standard_errors]), `"records"`, `"studies"`
#'   or `"model"`; see the section on it.
#' @param weights `"full"` (the default): weights from the inverse of that
#'   covariance, the efficient estimator; `"diagonal"`: from the inverse of
#'   its diagonal only, with sandwich standard errors and a scaled and
#'   shifted chi-square (see the section on weights).
#' @return An object of class `"vq_sem"`, with methods [coef()] (the free
#'   parameters, named by their labels where the syntax gives them and
#'   otherwise as `"lhs op rhs"`, such as `"F =~ bmi"`), [vcov()],
#'   [confint()] (Wald intervals), [nobs()] (the records, and the people
#'   behind summaries, of the studies that measure two or more of the
#'   model's variables), [fitted()] (the implied correlation matrix of the
#'   model's observed variables), [residuals()] (pooled less implied),
#'   [summary()] and [print()].
#' @seealso [summary.vq_sem()] for the parameter table and the fit
#'   measures, [vq_fit()] for the first stage, [vq_standard_errors] for the
#'   kinds of covariance.
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' if (requireNamespace("lavaan", quietly = TRUE)) {
#'   # One factor behind four of the six variables; age and smoker are left out.
#'   one <- vq_sem(fit, "risk =~ bmi + diabetes + activity + health")
#'   one
#'   summary(one)$fit
#'   # A path model.
#'   paths <- vq_sem(fit, "bmi ~ age + activity
#'                         diabetes ~ bmi + age")
#'   coef(paths)
#'   confint(paths)
#' }
#' @md
#' @export
vq_sem <- function(fit, model, type = c("robust", "records", "studies", "model"),
                   weights = c("full", "diagonal")) {
  if (!inherits(fit, "vq_fit")) vq_abort("{.arg fit} must be a fit from {.fn vq_fit}.", "argument")
  type <- check_choice(type, se_types, "type")
  weights <- check_choice(weights, c("full", "diagonal"), "weights")
  check_sem_syntax(model)
  structure <- sem_structure(sem_table(model), fit$model$variables)
  target <- pooled_correlations(fit, structure$observed, type, weights)
  if (length(target$dropped)) {
    dropped <- target$dropped
    vq_inform(c("No study identifies {cli::qty(dropped)}correlation{?s} {.val {dropped}}: {?it is/they are} left out of the fit function.",
                i = "{length(target$r)} correlation{?s} remain{?s/}."))
  }
  if (!identical(target$weight_source, type)) {
    vq_inform(c(paste("The {sem_covariance_label(type)} covariance of the {length(target$r)} correlations does not have",
                      "full rank (it rests on too few studies) and cannot weight the fit."),
                i = paste("Weights from the {sem_covariance_label(target$weight_source)} covariance; standard errors",
                          "and the chi-square follow the {sem_covariance_label(type)} one.")))
  }
  check_degrees_of_freedom(structure, length(target$r))
  if (fit$convergence$code != 0) {
    vq_warn("The first stage did not converge: its correlations and their covariance are not an estimate.", "fit")
  }
  estimate <- sem_estimate(structure, target)
  result <- sem_result(structure, target, estimate)
  result$type <- type
  result$nobs <- sem_people(fit$studies, structure$observed)
  result$unused <- setdiff(fit$model$variables, structure$observed)
  result$fit_measures <- sem_fit_measures(result)
  if (result$convergence$code != 0) {
    vq_warn(c("The structural model did not converge ({result$convergence$message}).",
              i = "Its estimates and fit measures are not a minimum of the fit function."), "fit")
  } else if (anyNA(diag(result$vcov))) {
    vq_warn(c("The information of the structural model is singular: some parameters are not identified.",
              i = "They have no standard errors; fix or drop parameters, or add indicators."), "model")
  }
  result
}

check_sem_syntax <- function(model) {
  if (!is.character(model) || !length(model) || anyNA(model) || !any(nzchar(trimws(model)))) {
    vq_abort(c("{.arg model} must be lavaan model syntax: a string such as {.code \"F =~ x1 + x2 + x3\"}."),
             "argument")
  }
  check_installed("lavaan", "{.fn vq_sem} reads {.arg model} with the lavaan package")
  invisible(model)
}

# A suggested package that a function cannot do without.
check_installed <- function(package, why) {
  if (!requireNamespace(package, quietly = TRUE)) {
    vq_abort(c(paste0(why, ", which is not installed."),
               i = "Install it with {.code install.packages(\"{package}\")}."), "package")
  }
  invisible(package)
}

# The model's parameter table from lavaan's parser, with the defaults of
# lavaan's sem() for a standardised model: free first loadings and unit
# factor variances, variances for every variable, free covariances among
# exogenous latent variables and among the residuals of outcomes. Shared
# labels share one free parameter.
sem_table <- function(model) {
  table <- tryCatch(
    lavaan::lavaanify(paste(model, collapse = "\n"), meanstructure = FALSE, std.lv = TRUE, fixed.x = FALSE,
                      auto.var = TRUE, auto.cov.lv.x = TRUE, auto.cov.y = TRUE, auto.fix.single = TRUE,
                      ceq.simple = TRUE, warn = FALSE),
    error = function(e) {
      reason <- escape_braces(sub("^lavaan ERROR:\\s*", "", conditionMessage(e)))
      vq_abort(c("lavaan could not read {.arg model}:", x = reason), "argument", call = user_call())
    })
  table <- as.data.frame(table, stringsAsFactors = FALSE)
  other <- unique(table$op[!table$op %in% c("=~", "~", "~~")])
  if (length(other)) {
    vq_abort(c("{.arg model} uses {cli::qty(other)}operator{?s} {.code {other}}, which {?has/have} no place in a model of correlations.",
               i = "Use {.code =~}, {.code ~} and {.code ~~}, with labels and fixed values; parameters that share a label are equal."),
             "model")
  }
  if (max(table$block) > 1) vq_abort("{.arg model} has several groups or levels; {.fn vq_sem} fits one.", "model")
  table[c("lhs", "op", "rhs", "user", "free", "ustart", "label")]
}

# The model in RAM form over the fit's variables: nodes (the model's
# observed variables in the fit's order, then its latent variables), for
# each row of the parameter table the matrix (A: paths, S: variances and
# covariances) and position it fills, its value when fixed and its
# parameter when free. Variances are 1 throughout: those of observed
# exogenous variables are fixed at 1, those of dependent variables
# computed (kind "computed").
sem_structure <- function(table, variables) {
  latent <- unique(table$lhs[table$op == "=~"])
  named <- setdiff(unique(c(table$lhs, table$rhs)), c(latent, ""))
  unknown <- setdiff(named, variables)
  if (length(unknown)) {
    vq_abort(c("{.arg model} names {cli::qty(unknown)}variable{?s} {.val {unknown}} that the fit does not have.",
               i = "The fit's variables: {.val {variables}}. A latent variable is one with indicators ({.code =~})."),
             "model")
  }
  observed <- variables[variables %in% named]
  nodes <- c(observed, latent)
  path <- table$op %in% c("=~", "~")
  to <- ifelse(table$op == "=~", table$rhs, table$lhs)
  from <- ifelse(table$op == "=~", table$lhs, table$rhs)
  table$matrix <- ifelse(path, "A", "S")
  table$row <- match(to, nodes)
  table$col <- match(from, nodes)
  # Dependent: some path leads into it.
  dependent <- nodes %in% to[path & (table$free > 0 | table$ustart %in% NA | table$ustart != 0)]
  table$kind <- ifelse(table$free > 0, "free", "fixed")
  variance <- table$op == "~~" & table$lhs == table$rhs
  computed <- variance & table$lhs %in% nodes[dependent]
  set_by_user <- computed & table$user == 1 & (table$free == 0 | table$label != "")
  if (any(set_by_user)) {
    fixed <- unique(table$lhs[set_by_user])
    vq_abort(c("{.arg model} sets the residual variance of {.val {fixed}}.",
               i = "In a model of correlations it is 1 minus the variance explained: leave it out of the syntax."),
             "model")
  }
  table$kind[computed] <- "computed"
  exogenous_observed <- variance & table$lhs %in% observed[!dependent[seq_along(observed)]]
  off_unit <- exogenous_observed & table$free == 0 & !table$ustart %in% 1
  if (any(off_unit)) {
    vq_abort(c("{.arg model} fixes the variance of {.val {unique(table$lhs[off_unit])}} at a value other than 1.",
               i = "Observed variables have unit variance in a model of correlations."), "model")
  }
  table$kind[exogenous_observed] <- "fixed"
  table$ustart[exogenous_observed] <- 1
  table$free[table$kind != "free"] <- 0
  table <- rbind(table, exogenous_covariances(table, observed[!dependent[seq_along(observed)]], nodes))
  table$parameter <- ifelse(table$free > 0, match(table$free, sort(unique(table$free[table$free > 0]))), NA)
  names <- vapply(split(seq_len(nrow(table)), table$parameter), function(rows) {
    labels <- table$label[rows][table$label[rows] != ""]
    if (length(labels)) labels[1] else paste(table$lhs[rows[1]], table$op[rows[1]], table$rhs[rows[1]])
  }, character(1))
  list(table = table, observed = observed, latent = latent, nodes = nodes, dependent = which(dependent),
       names = unname(names))
}

# Free covariances between the observed exogenous variables that the syntax
# does not relate: they are correlations of the data, not of the model.
exogenous_covariances <- function(table, exogenous, nodes) {
  pairs <- if (length(exogenous) > 1) utils::combn(exogenous, 2) else matrix(character(), 2, 0)
  given <- paste(table$lhs, table$rhs)[table$op == "~~"]
  missing <- !(paste(pairs[1, ], pairs[2, ]) %in% given | paste(pairs[2, ], pairs[1, ]) %in% given)
  pairs <- pairs[, missing, drop = FALSE]
  if (!ncol(pairs)) return(NULL)
  data.frame(lhs = pairs[1, ], op = "~~", rhs = pairs[2, ], user = 0L,
             free = max(table$free) + seq_len(ncol(pairs)), ustart = NA_real_, label = "", matrix = "S",
             row = match(pairs[1, ], nodes), col = match(pairs[2, ], nodes), kind = "free",
             stringsAsFactors = FALSE)
}

check_degrees_of_freedom <- function(structure, correlations) {
  parameters <- length(structure$names)
  if (parameters > correlations) {
    vq_abort(c("The model has {parameters} free parameters but only {correlations} correlation{?s} to fit.",
               i = "Fix parameters, or use variables that more studies measure together."), "model")
  }
}

# The pooled correlations among the model's observed variables, in pair
# order, with their covariance of `type` (V, for the standard errors and
# the chi-square) and the covariance whose inverse weights the fit: V
# itself where it has full rank. A cluster-robust V from K studies has rank
# K - 1 at most, fewer than the correlations of a model of many variables
# from few studies; the weights then come from the record-level covariance
# (model-based without records). Pairs without a variance (no study
# identifies them) drop out; so does everything at a boundary fit, which is
# refused.
pooled_correlations <- function(fit, observed, type, weights = "full") {
  pairs <- variable_pairs(observed)
  names <- pair_names(pairs)
  if (isTRUE(fit$boundary$at_boundary)) {
    vq_abort(c("The first stage sits at the boundary of the admissible region: its correlations have no covariance.",
               i = "See {.code summary(fit)}; a bootstrap of it gives intervals, not a covariance to weight a model by."),
             "fit")
  }
  V <- vcov(fit, type = type, scale = "natural")
  natural <- natural_vector(fit$model, fit$coefficients)
  variance <- diag(V)[names]
  kept <- is.finite(variance) & variance > 0
  if (!any(kept)) {
    vq_abort("No study identifies a correlation among the model's variables.", "data")
  }
  block <- function(type) {
    V <- tryCatch(vcov(fit, type = type, scale = "natural"), velquist_error = function(e) NULL)
    if (is.null(V)) NULL else V[names[kept], names[kept], drop = FALSE]
  }
  covariance <- V[names[kept], names[kept], drop = FALSE]
  if (anyNA(covariance)) {
    vq_abort("The {type} covariance of the model's correlations is not available.", "fit")
  }
  weight_source <- type
  weighting <- covariance
  if (weights == "diagonal") {
    weighting <- diag(diag(covariance), nrow(covariance))
  } else if (!full_rank(covariance)) {
    weight_source <- NA_character_
    for (other in setdiff(c("records", "model"), type)) {
      weighting <- block(other)
      if (!is.null(weighting) && full_rank(weighting)) {
        weight_source <- other
        break
      }
    }
    if (is.na(weight_source)) {
      vq_abort(c("No covariance of the model's correlations has full rank: they cannot weight a fit.",
                 i = "Use {.code weights = \"diagonal\"}, or leave out variables that few studies measure."), "fit")
    }
  }
  list(r = natural[names[kept]], V = covariance, type = type, weights = weighting, weight_source = weight_source,
       diagonal = weights == "diagonal", sandwich = weights == "diagonal" || weight_source != type,
       pairs = pairs[kept, , drop = FALSE], all_pairs = pairs, kept = kept, dropped = names[!kept])
}

# Positive definite, and not merely by rounding: a covariance of rank k
# has its other eigenvalues at rounding error of the largest.
full_rank <- function(V) {
  if (!is_positive_definite(V)) return(FALSE)
  values <- eigen(V, symmetric = TRUE, only.values = TRUE)$values
  min(values) > 1e-12 * max(values)
}

# People behind the model's correlations: records (and shared aggregates)
# and the people behind summaries, of the cells that measure two or more of
# the model's variables.
sem_people <- function(studies, observed) {
  model <- studies$model
  people <- vapply(studies$cells, function(cell) {
    if (sum(cell_variables(model, cell) %in% observed) < 2) return(0)
    if (cell$source == "summary") cell$weight else cell$count
  }, numeric(1))
  sum(people)
}

# The model-implied covariance matrix of all nodes at `theta`. The residual
# variances e of the dependent nodes are those that give them unit
# variance: with B = (I - A)^-1 and S0 the other variances and covariances,
# diag(B S0 B' + B_d diag(e) B_d')_d = 1 is linear in e.
sem_matrices <- function(structure, theta) {
  table <- structure$table
  m <- length(structure$nodes)
  value <- ifelse(table$kind == "free", theta[table$parameter], table$ustart)
  A <- S <- matrix(0, m, m)
  paths <- table$matrix == "A"
  A[cbind(table$row[paths], table$col[paths])] <- value[paths]
  set <- table$matrix == "S" & table$kind != "computed"
  S[cbind(table$row[set], table$col[set])] <- value[set]
  S[cbind(table$col[set], table$row[set])] <- value[set]
  B <- solve(diag(m) - A)
  d <- structure$dependent
  sigma <- B %*% S %*% t(B)
  B_d <- B[, d, drop = FALSE]
  unit <- B_d[d, , drop = FALSE]^2
  residual <- if (length(d)) solve(unit, 1 - diag(sigma)[d]) else numeric()
  sigma <- sigma + B_d %*% (residual * t(B_d))
  S[cbind(d, d)] <- residual
  list(A = A, S = S, B = B, sigma = (sigma + t(sigma)) / 2, residual = residual, unit = unit)
}

# Derivatives of the implied covariance with respect to each parameter,
# and of the computed residual variances. With e held fixed a path A_ij
# moves sigma by B E_ij sigma + its transpose, a covariance S_ij by
# B (E_ij + E_ji) B'; e then moves to keep the dependent variances at 1.
sem_derivatives <- function(structure, matrices) {
  table <- structure$table
  B <- matrices$B
  sigma <- matrices$sigma
  d <- structure$dependent
  B_d <- B[, d, drop = FALSE]
  free <- which(table$kind == "free")
  lapply(split(free, table$parameter[free]), function(rows) {
    moved <- 0
    for (r in rows) {
      i <- table$row[r]
      j <- table$col[r]
      part <- if (table$matrix[r] == "A") outer(B[, i], sigma[j, ]) else outer(B[, i], B[, j])
      moved <- moved + if (table$matrix[r] == "S" && i == j) part else part + t(part)
    }
    residual <- if (length(d)) -solve(matrices$unit, diag(moved)[d]) else numeric()
    list(sigma = moved + B_d %*% (residual * t(B_d)), residual = residual)
  })
}

# The implied correlations of the pairs fitted, and their Jacobian.
sem_implied <- function(structure, theta, pairs, jacobian = FALSE) {
  matrices <- sem_matrices(structure, theta)
  at <- cbind(pairs$i, pairs$j)
  out <- list(rho = matrices$sigma[at], matrices = matrices)
  if (jacobian) {
    derivatives <- sem_derivatives(structure, matrices)
    out$jacobian <- vapply(derivatives, function(x) x$sigma[at], numeric(nrow(pairs)))
    dim(out$jacobian) <- c(nrow(pairs), length(derivatives))
    out$residual_jacobian <- vapply(derivatives, function(x) x$residual, numeric(length(structure$dependent)))
    dim(out$residual_jacobian) <- c(length(structure$dependent), length(derivatives))
  }
  out
}

# Start: standardised loadings 0.5, regressions and residual covariances
# 0, covariances of observed exogenous variables their pooled correlation,
# free variances of latent variables 1; values given in the syntax first.
sem_start <- function(structure, target) {
  table <- structure$table
  free <- table$kind == "free"
  start <- ifelse(table$op == "=~", 0.5, ifelse(table$op == "~~" & table$lhs == table$rhs, 1, 0))
  observed_pair <- table$op == "~~" & table$lhs != table$rhs &
    table$lhs %in% structure$observed & table$rhs %in% structure$observed
  pooled <- pair_matrix_named(target)
  start[observed_pair] <- pooled[cbind(table$lhs[observed_pair], table$rhs[observed_pair])]
  start[is.na(start)] <- 0
  for (factor in structure$latent) {
    loadings <- table$op == "=~" & table$lhs == factor
    # Indicators that correlate negatively with the factor's first one (items
    # scored the other way) start with negative loadings.
    indicators <- table$rhs[loadings]
    known <- indicators %in% rownames(pooled) & indicators[1] %in% rownames(pooled)
    with_first <- rep(NA_real_, length(indicators))
    with_first[known] <- pooled[cbind(indicators[1], indicators[known])]
    signs <- ifelse((with_first < 0) %in% TRUE, -1, 1)
    start[loadings] <- start[loadings] * signs
    # A factor scaled by a fixed loading v instead of its variance starts at
    # the same standardised loadings: variance 0.25 / v^2, free loadings v.
    marker <- loadings & table$kind == "fixed" & !table$ustart %in% c(0, NA)
    variance <- table$op == "~~" & table$lhs == factor & table$rhs == factor & free
    if (any(marker) && any(variance)) {
      v <- table$ustart[marker][1]
      start[variance] <- 0.25 / v^2
      start[loadings] <- v * signs
    }
  }
  start <- ifelse(is.na(table$ustart), start, table$ustart)
  out <- numeric(length(structure$names))
  out[table$parameter[free]] <- start[free]
  out
}

pair_matrix_named <- function(target) {
  variables <- unique(c(target$all_pairs$first, target$all_pairs$second))
  out <- matrix(NA_real_, length(variables), length(variables), dimnames = list(variables, variables))
  out[cbind(target$pairs$first, target$pairs$second)] <- target$r
  out[cbind(target$pairs$second, target$pairs$first)] <- target$r
  out
}

# Minimises (r - rho)' V^-1 (r - rho) with nlminb, from the analytic
# gradient and the Gauss-Newton Hessian 2 J' V^-1 J, in coordinates
# whitened by V's Cholesky factor. Points where the model cannot be
# evaluated (I - A or the residual system singular) count as Inf.
sem_estimate <- function(structure, target) {
  root <- chol(target$weights)
  whiten <- function(x) backsolve(root, x, transpose = TRUE)
  cache <- new.env(parent = emptyenv())
  evaluate <- function(theta) {
    if (!identical(cache$theta, theta)) {
      cache$theta <- theta
      cache$value <- tryCatch({
        implied <- sem_implied(structure, theta, target$pairs, jacobian = TRUE)
        list(z = whiten(target$r - implied$rho), J = whiten(implied$jacobian))
      }, error = function(e) NULL)
    }
    cache$value
  }
  objective <- function(theta) {
    value <- evaluate(theta)
    if (is.null(value)) Inf else sum(value$z^2)
  }
  gradient <- function(theta) {
    value <- evaluate(theta)
    if (is.null(value)) return(rep(NA_real_, length(theta)))
    -2 * c(crossprod(value$J, value$z))
  }
  hessian <- function(theta) {
    value <- evaluate(theta)
    if (is.null(value)) return(matrix(NA_real_, length(theta), length(theta)))
    2 * crossprod(value$J)
  }
  start <- sem_start(structure, target)
  run <- stats::nlminb(start, objective, gradient, hessian,
                       control = list(eval.max = 2000, iter.max = 1000, rel.tol = 1e-12))
  # nlminb stops on its own tests, which near the optimum may say "false"
  # or "singular" convergence; Gauss-Newton steps then take the estimate to
  # where the step is far below a standard error.
  theta <- run$par
  decrement <- function(theta) {
    value <- evaluate(theta)
    if (is.null(value)) return(list(step = NULL, size = Inf))
    step <- tryCatch(qr.coef(qr(value$J), value$z), error = function(e) NULL)
    if (is.null(step) || anyNA(step)) return(list(step = NULL, size = Inf))
    list(step = step, size = sqrt(sum((value$J %*% step)^2)))
  }
  polish <- decrement(theta)
  for (i in seq_len(20)) {
    if (is.null(polish$step) || polish$size < 1e-10) break
    length <- 1
    current <- objective(theta)
    while (length > 1e-4 && !(objective(theta + length * polish$step) <= current)) length <- length / 2
    if (length <= 1e-4) break
    theta <- theta + length * polish$step
    polish <- decrement(theta)
  }
  # The step's size is in standard errors: the estimate is converged when it
  # is negligible.
  code <- if (is.finite(polish$size) && polish$size < 1e-6) 0L else 1L
  theta <- oriented(structure, theta)
  list(theta = stats::setNames(theta, structure$names), objective = objective(theta),
       convergence = list(code = code, message = if (code == 0) "converged" else run$message,
                          iterations = run$iterations, step_se = polish$size),
       hessian = sem_hessian(gradient, theta))
}

# A latent variable whose paths and covariances are all its own
# free parameters can turn round (every one of them changes sign) without
# changing the fit; it is turned so that its first loading is positive, as
# a factor scaled by its first indicator would be.
oriented <- function(structure, theta) {
  table <- structure$table
  for (factor in structure$latent) {
    node <- match(factor, structure$nodes)
    touches <- (table$row == node | table$col == node) & !(table$op == "~~" & table$row == table$col)
    loadings <- which(table$op == "=~" & table$lhs == factor)
    parameters <- unique(table$parameter[touches])
    own <- all(table$kind[touches] == "free") && !any(table$parameter[!touches] %in% parameters)
    first <- table$parameter[loadings[1]]
    if (own && !is.na(first) && theta[first] < 0) theta[parameters] <- -theta[parameters]
  }
  theta
}

# The Hessian of the fit function by central differences of its analytic
# gradient, symmetrised.
sem_hessian <- function(gradient, theta) {
  q <- length(theta)
  out <- matrix(NA_real_, q, q)
  for (k in seq_len(q)) {
    h <- 1e-5 * max(1, abs(theta[k]))
    up <- down <- theta
    up[k] <- up[k] + h
    down[k] <- down[k] - h
    out[, k] <- (gradient(up) - gradient(down)) / (2 * h)
  }
  (out + t(out)) / 2
}

# The result: estimates, their covariance (the inverse of half the
# Hessian of the fit function; NA where it is singular), the implied
# correlations and the parameter table with standardised estimates and the
# computed residual variances.
sem_result <- function(structure, target, estimate) {
  theta <- estimate$theta
  implied <- sem_implied(structure, theta, target$pairs, jacobian = TRUE)
  half <- estimate$hessian / 2
  q <- length(theta)
  covariance <- matrix(NA_real_, q, q)
  whitened <- sem_whitened(target, implied$jacobian)
  if (q && is_positive_definite(half)) {
    bread <- chol2inv(chol(half))
    covariance <- if (is.null(whitened$V)) bread else {
      # Weights other than V^-1: the sandwich, with V in the meat.
      meat <- crossprod(whitened$J, whitened$V %*% whitened$J)
      bread %*% meat %*% bread
    }
    covariance <- (covariance + t(covariance)) / 2
  }
  dimnames(covariance) <- list(names(theta), names(theta))
  observed <- structure$observed
  p <- length(observed)
  sigma <- implied$matrices$sigma
  fitted <- sigma[seq_len(p), seq_len(p), drop = FALSE]
  dimnames(fitted) <- list(observed, observed)
  structure(list(
    coefficients = theta,
    vcov = covariance,
    objective = estimate$objective,
    convergence = estimate$convergence,
    structure = structure,
    target = target,
    implied = stats::setNames(implied$rho, pair_names(target$pairs)),
    whitened = whitened,
    fitted = fitted,
    parameters = sem_parameter_table(structure, theta, covariance, implied)
  ), class = "vq_sem")
}

# One row per row of the parameter table: free parameters with their
# standard errors, fixed values, and the computed residual variances with
# delta-method standard errors. Standardised estimates divide by the
# implied standard deviations (all 1 unless the syntax frees a factor's
# variance); residual covariances, by the residual standard deviations.
sem_parameter_table <- function(structure, theta, covariance, implied) {
  table <- structure$table
  matrices <- implied$matrices
  S <- matrices$S
  variance <- diag(matrices$sigma)
  sd <- sqrt(ifelse(variance > 0, variance, NA))
  estimate <- ifelse(table$kind == "free", theta[table$parameter], table$ustart)
  se <- ifelse(table$kind == "free", sqrt(pmax(diag(covariance), 0))[table$parameter], NA_real_)
  computed <- which(table$kind == "computed")
  at <- match(table$row[computed], structure$dependent)
  estimate[computed] <- matrices$residual[at]
  G <- implied$residual_jacobian[at, , drop = FALSE]
  se[computed] <- sqrt(pmax(rowSums((G %*% covariance) * G), 0))
  std <- estimate
  i <- table$row
  j <- table$col
  std[table$op == "=~"] <- (estimate * sd[j] / sd[i])[table$op == "=~"]
  std[table$op == "~"] <- (estimate * sd[j] / sd[i])[table$op == "~"]
  covariances <- table$op == "~~"
  # A negative residual variance (an improper solution) has no standard
  # deviation: its residual correlations are NA.
  product <- S[cbind(i, i)] * S[cbind(j, j)]
  std[covariances] <- (estimate / sqrt(ifelse(product > 0, product, NA)))[covariances]
  variances <- covariances & i == j
  std[variances] <- (estimate / sd[i]^2)[variances]
  z <- estimate / se
  data.frame(lhs = table$lhs, op = table$op, rhs = table$rhs, label = table$label, kind = table$kind,
             estimate = estimate, se = se, z = z, p = 2 * stats::pnorm(-abs(z)), std = std,
             stringsAsFactors = FALSE)
}

# In the coordinates that the weights whiten (W^-1 = L L'): the Jacobian
# L^-1 J and, when the weights are not V^-1, V as L^-1 V L^-T.
sem_whitened <- function(target, jacobian) {
  root <- chol(target$weights)
  whiten <- function(x) backsolve(root, x, transpose = TRUE)
  V <- if (isTRUE(target$sandwich)) whiten(t(whiten(target$V))) else NULL
  list(J = whiten(jacobian), V = V)
}

# Chi-square, its degrees of freedom and p value; RMSEA from the people
# behind the correlations; CFI and TLI against the model of uncorrelated
# variables (fitted to the same correlations, with no parameter); SRMR
# over the correlations fitted. With weights V^-1 the chi-square is the
# minimum of the fit function. With other weights that minimum T is a sum
# of chi-squares of one degree of freedom, weighted by the eigenvalues of
# U V (U = W - W J (J' W J)^-1 J' W); it is scaled and shifted to the mean
# and variance of a chi-square on the model's degrees of freedom, a T + df -
# a tr(UV) with a = sqrt(df / tr(UVUV)), and so is the baseline's.
sem_fit_measures <- function(x) {
  r <- x$target$r
  whitened <- x$whitened
  statistic <- x$objective
  df <- length(r) - length(x$coefficients)
  z <- backsolve(chol(x$target$weights), r, transpose = TRUE)
  baseline_statistic <- sum(z^2)
  baseline_df <- length(r)
  chisq <- statistic
  baseline <- baseline_statistic
  if (!is.null(whitened$V)) {
    J <- whitened$J
    residual <- diag(length(r)) - J %*% solve(crossprod(J), t(J))
    chisq <- scaled_shifted(statistic, residual %*% whitened$V, df)
    baseline <- scaled_shifted(baseline_statistic, whitened$V, baseline_df)
  }
  n <- x$nobs
  rmsea <- if (df > 0) sqrt(max(chisq - df, 0) / (df * (n - 1))) else 0
  denominator <- max(chisq - df, baseline - baseline_df, 0)
  cfi <- if (denominator > 0) 1 - max(chisq - df, 0) / denominator else 1
  tli <- if (df > 0) (baseline / baseline_df - chisq / df) / (baseline / baseline_df - 1) else 1
  c(chisq = chisq, df = df, pvalue = if (df > 0) stats::pchisq(chisq, df, lower.tail = FALSE) else NA_real_,
    rmsea = rmsea, cfi = cfi, tli = tli, srmr = sqrt(mean((r - x$implied)^2)),
    baseline_chisq = baseline, baseline_df = baseline_df, minimum = statistic, npar = length(x$coefficients),
    nobs = n)
}

scaled_shifted <- function(statistic, UV, df) {
  if (df == 0) return(statistic)
  a <- sqrt(df / sum(UV * t(UV)))
  a * statistic + df - a * sum(diag(UV))
}

#' Summarise a structural model on latent correlations
#'
#' @param object A structural model from [vq_sem()].
#' @param level Confidence level of the Wald intervals.
#' @param ... Unused.
#' @return An object of class `"summary.vq_sem"`: `$parameters`, one row per
#'   row of the model's parameter table (`lhs`, `op`, `rhs`, `label`; `kind`:
#'   `"free"`, `"fixed"` or `"computed"`, the residual variances that make
#'   every variance 1; `estimate`, `se`, `z`, `p`, `lower` and `upper` at
#'   `level`, and `std`, the estimate standardised by the implied standard
#'   deviations); `$fit`, a named vector with `chisq`, `df`, `pvalue`,
#'   `rmsea`, `cfi`, `tli`, `srmr`, the chi-square and degrees of freedom
#'   of the baseline model of uncorrelated variables, the minimum of the
#'   fit function (the chi-square before it is scaled and shifted, when the
#'   weights are not the inverse of the chosen covariance; see [vq_sem()]),
#'   the number of free parameters and [nobs()]; and notes (correlations
#'   left out, weights, variables not in the model).
#' @seealso [vq_sem()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' if (requireNamespace("lavaan", quietly = TRUE)) {
#'   s <- summary(vq_sem(fit, "risk =~ bmi + diabetes + activity + health"))
#'   s
#'   s$fit[c("chisq", "df", "rmsea", "cfi", "srmr")]
#' }
#' @md
#' @export
summary.vq_sem <- function(object, level = 0.95, ...) {
  check_level(level)
  table <- object$parameters
  q <- stats::qnorm(1 - (1 - level) / 2)
  table$lower <- table$estimate - q * table$se
  table$upper <- table$estimate + q * table$se
  table <- table[c("lhs", "op", "rhs", "label", "kind", "estimate", "se", "z", "p", "lower", "upper", "std")]
  structure(list(parameters = table, fit = object$fit_measures, level = level, type = object$type,
                 target = object$target[c("type", "weight_source", "diagonal", "sandwich")],
                 convergence = object$convergence, observed = object$structure$observed,
                 latent = object$structure$latent, notes = sem_notes(object)), class = "summary.vq_sem")
}

sem_notes <- function(x) {
  notes <- character()
  dropped <- x$target$dropped
  if (length(dropped)) {
    notes <- c(notes, word("No study identifies {.val {dropped}}: left out of the fit function ({length(x$target$r)} correlation{?s} fitted)."))
  }
  if (!identical(x$target$weight_source, x$type)) {
    notes <- c(notes, word(paste(
      "Weighted by the {sem_covariance_label(x$target$weight_source)} covariance: the {sem_covariance_label(x$type)}",
      "one does not have full rank.")))
  }
  if (isTRUE(x$target$sandwich)) {
    notes <- c(notes, word(paste(
      "Standard errors are the sandwich with the {sem_covariance_label(x$type)} covariance, and the chi-square is",
      "scaled and shifted to the mean and variance it gives.")))
  }
  if (length(x$unused)) {
    notes <- c(notes, word("Not in the model: {.val {x$unused}}."))
  }
  notes
}

#' @export
print.summary.vq_sem <- function(x, digits = 3, ...) {
  cat(sprintf("velquist structural model on latent correlations: %s, %s\n",
              count_of(length(x$observed), "observed variable"), count_of(length(x$latent), "latent variable")))
  print_sem_convergence(x$convergence, x$target)
  print_sem_fit(x$fit)
  cat(sprintf("\nParameters (%g%% Wald intervals; std: standardised):\n", 100 * x$level))
  shown <- x$parameters
  rownames(shown) <- NULL
  shown$p <- ifelse(is.na(shown$p), NA, format.pval(shown$p, digits = 2, eps = 1e-4))
  shown$z <- round(shown$z, 2)
  numeric_columns <- vapply(shown, is.numeric, logical(1))
  shown[numeric_columns] <- lapply(shown[numeric_columns], round, digits)
  print(shown, right = TRUE)
  if (length(x$notes)) {
    cat("\nNotes:\n")
    for (note in x$notes) cat(strwrap(note, width = 0.9 * getOption("width"), prefix = "  ", initial = "* "), sep = "\n")
  }
  invisible(x)
}

#' @export
print.vq_sem <- function(x, digits = 3, ...) {
  structure <- x$structure
  cat(sprintf("velquist structural model on latent correlations: %s, %s\n",
              count_of(length(structure$observed), "observed variable"),
              count_of(length(structure$latent), "latent variable")))
  print_sem_convergence(x$convergence, x$target)
  print_sem_fit(x$fit_measures)
  cat("\nEstimates (standard errors):\n")
  shown <- sprintf("%s (%s)", format(round(x$coefficients, digits), nsmall = digits),
                   format(round(sqrt(diag(x$vcov)), digits), nsmall = digits))
  print(stats::setNames(shown, names(x$coefficients)), quote = FALSE)
  notes <- sem_notes(x)
  if (length(notes)) cat("", notes, sep = "\n")
  invisible(x)
}

print_sem_convergence <- function(convergence, target) {
  status <- if (convergence$code == 0) "converged" else sprintf("NOT converged (%s)", convergence$message)
  weighting <- if (target$diagonal) "Diagonally weighted least squares, weighted by the diagonal of" else
    "Weighted least squares, weighted by"
  cat(sprintf("%s the first stage's %s covariance: %s\n", weighting, sem_covariance_label(target$weight_source), status))
}

sem_covariance_label <- function(type) {
  switch(type, robust = "default", records = "record-level", studies = "cluster-robust", model = "model-based")
}

print_sem_fit <- function(fit) {
  cat(sprintf("Chi-square %s on %d df (p %s); RMSEA %.3f, CFI %.3f, SRMR %.3f; N = %s\n",
              format(round(fit[["chisq"]], 2), nsmall = 2), as.integer(fit[["df"]]),
              if (is.na(fit[["pvalue"]])) "NA" else format.pval(fit[["pvalue"]], digits = 2, eps = 1e-4),
              fit[["rmsea"]], fit[["cfi"]], fit[["srmr"]], format(fit[["nobs"]], big.mark = ",")))
}

#' Estimates and their covariance of a structural model
#'
#' @param object A structural model from [vq_sem()].
#' @param parm Parameters, by name (those of `coef()`) or position; all by
#'   default.
#' @param level Confidence level.
#' @param ... Unused.
#' @return `coef()`: the free parameters, named by their labels or as
#'   `"lhs op rhs"`. `vcov()`: their covariance (the inverse of half the
#'   Hessian of the weighted least-squares function). `confint()`: Wald
#'   intervals, one row per parameter. `nobs()`: the records, and the
#'   people behind summaries, of the studies that measure two or more of
#'   the model's variables. `fitted()`: the model-implied correlation
#'   matrix of the model's observed variables. `residuals()`: the pooled
#'   correlations less the implied ones, as a matrix (`NA` where no study
#'   identifies a correlation).
#' @seealso [vq_sem()], [summary.vq_sem()].
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' if (requireNamespace("lavaan", quietly = TRUE)) {
#'   paths <- vq_sem(fit, "bmi ~ b_age * age + activity
#'                         diabetes ~ bmi + age")
#'   coef(paths)
#'   sqrt(diag(vcov(paths)))
#'   confint(paths, "b_age")
#'   round(fitted(paths), 3)
#' }
#' @md
#' @export
coef.vq_sem <- function(object, ...) object$coefficients

#' @rdname coef.vq_sem
#' @export
vcov.vq_sem <- function(object, ...) object$vcov

#' @rdname coef.vq_sem
#' @export
confint.vq_sem <- function(object, parm, level = 0.95, ...) {
  check_level(level)
  estimate <- object$coefficients
  se <- sqrt(pmax(diag(object$vcov), 0))
  q <- stats::qnorm(1 - (1 - level) / 2)
  out <- cbind(estimate - q * se, estimate + q * se)
  probabilities <- c((1 - level) / 2, 1 - (1 - level) / 2)
  dimnames(out) <- list(names(estimate),
                        paste(format(100 * probabilities, trim = TRUE, scientific = FALSE, digits = 3), "%"))
  if (missing(parm)) return(out)
  out[sem_chosen(parm, rownames(out)), , drop = FALSE]
}

# Parameters named by `parm`, by name or position.
sem_chosen <- function(parm, names) {
  if (is.character(parm) && !anyNA(parm) && all(parm %in% names)) return(match(parm, names))
  if (is.numeric(parm) && !anyNA(parm) && all(parm %in% seq_along(names))) return(parm)
  vq_abort(c("{.arg parm} must name free parameters of the model, or give their positions (1 to {length(names)}).",
             i = "Its parameters: {.val {names}}."), "argument")
}

#' @rdname coef.vq_sem
#' @export
nobs.vq_sem <- function(object, ...) object$nobs

#' @rdname coef.vq_sem
#' @export
fitted.vq_sem <- function(object, ...) object$fitted

#' @rdname coef.vq_sem
#' @export
residuals.vq_sem <- function(object, ...) {
  pooled <- pair_matrix_named(object$target)
  diag(pooled) <- 1
  pooled - object$fitted
}
