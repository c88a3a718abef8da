# Bootstrap of a fit: refits of resampled studies or of data simulated from
# the fit, run through the future framework (parallel.R).

#' Bootstrap intervals for a fit
#'
#' Refits the model `replicates` times and gives percentile intervals of the
#' natural parameters (means, standard deviations, thresholds and cut
#' points, latent correlations), where Wald intervals can be poor: latent
#' correlations from summaries of few studies, estimates near the boundary.
#'
#' * `type = "studies"` resamples the studies (the clusters) with
#'   replacement and refits: it keeps whatever differs between studies. It
#'   needs at least two studies, and warns below 20: a resample can only
#'   repeat the fit's studies, so from few of them its intervals run short
#'   (see below).
#' * `type = "parametric"` simulates every study's design from the fitted
#'   model (its n, its measured variables, its kind of data: records,
#'   summaries or shared aggregates) and refits: it assumes the model.
#'
#' Each refit starts from the fit's estimate (and falls back to the default
#' start) and stops once its step is below 0.01 standard errors (the
#' replicates' estimates then differ from fully converged ones by about
#' 0.001 standard errors). A replicate fails when it does not converge or when its data
#' cannot be fitted (say, a resample without any study of some variable);
#' failed replicates are counted and left out. Replicates that end at the
#' boundary of the admissible region are counted and kept.
#'
#' The refits run with [future.apply::future_lapply()]: sequentially by
#' default, or on whatever backend [future::plan()] sets (local cores with
#' `plan(multisession)`, a cluster of machines with `plan(cluster)`, a
#' scheduler through future.batchtools). Each worker receives the prepared
#' data once (the cells' sums: no record leaves the session) and builds its
#' own engine. Random numbers come from `future.seed`, so `set.seed()`
#' before the call gives the same replicates on every backend and for any
#' number of workers. Progress is reported through progressr: wrap the call
#' in `progressr::with_progress()` or set `progressr::handlers(global =
#' TRUE)` to see it.
#'
#' In simulations (50 data sets, 100 replicates each), percentile intervals
#' of the latent correlations covered 0.90 of the time with 20 studies of
#' records, where Wald intervals (with their small-sample correction)
#' covered 0.945; with 40 studies of summaries they covered 0.95 but were
#' wide (half the range of a correlation), while
#' most fits ended at the boundary without Wald intervals: see the vignette
#' "What the data can tell". With fewer studies of records, percentile
#' intervals ran short where Wald intervals did not: of 95% intervals of the
#' margins and the correlations, 0.42 and 0.36 covered with 3 studies, 0.76
#' and 0.63 with 5, 0.87 and 0.86 with 10, 0.91 and 0.89 with 15 and 0.92
#' and 0.91 with 20 (Wald intervals: 0.92-0.95 throughout). Hence the
#' warning below 20 studies. Bootstrap intervals show the spread of refits;
#' they cannot repair a biased estimate (correlations from heterogeneous
#' summaries).
#'
#' @param fit A fit from [vq_fit()].
#' @param replicates Number of refits.
#' @param type `"studies"` or `"parametric"`, see above.
#' @param level Confidence level of the percentile intervals.
#' @return An object of class `"vq_bootstrap"`: the fit's estimates, a
#'   fingerprint of its data (so that `summary(fit, ci = )` refuses a
#'   bootstrap of another fit), the replicates' estimates (a matrix, one row per replicate, `NA` for failed
#'   ones), each replicate's status (`"converged"`, `"boundary"` or
#'   `"failed"`), with [confint()], [summary()] and [print()] methods; give
#'   it to `summary(fit, ci = )` to see its intervals beside the Wald ones.
#' @seealso [vq_fit()] and its `starts` for several starts of one fit.
#' @examples
#' model <- attr(vq_example_records, "model")
#' fit <- vq_fit(vq_records(vq_example_records, model))
#' set.seed(1)
#' boot <- vq_bootstrap(fit, replicates = 20)
#' boot
#' confint(boot)[1:4, ]
#' \donttest{
#' # On two local cores, with a progress bar:
#' if (requireNamespace("future", quietly = TRUE)) {
#'   future::plan(future::multisession, workers = 2)
#'   progressr::with_progress(boot <- vq_bootstrap(fit, replicates = 50))
#'   future::plan(future::sequential)
#' }
#' }
#' @export
vq_bootstrap <- function(fit, replicates = 500, type = c("studies", "parametric"), level = 0.95) {
  if (!inherits(fit, "vq_fit")) vq_abort("{.arg fit} must be a fit from {.fn vq_fit}.", "argument")
  if (!is_single_number(replicates) || replicates < 2 || replicates > 1e5 || replicates != round(replicates)) {
    vq_abort("{.arg replicates} must be a whole number from 2 to 1e5.", "argument")
  }
  type <- check_choice(type, c("studies", "parametric"), "type")
  check_level(level)
  model <- fit$model
  studies <- without_rows(fit$studies)
  K <- length(studies$labels)
  if (type == "studies") check_study_count(K)
  tasks <- if (type == "studies") {
    lapply(seq_len(replicates), function(r) sample.int(K, K, replace = TRUE))
  } else {
    as.list(seq_len(replicates))
  }
  # Replicates need their estimates to far less than a standard error: they
  # stop once a step is below 0.01 of one.
  control <- fit$control
  control$step_tol <- max(control$step_tol, 0.01)
  shared <- list(studies = studies, type = type, start = coef(fit), control = control,
                 truth = vq_natural(model, coef(fit)),
                 by_study = split(seq_along(studies$cells), factor(cell_studies(studies), levels = seq_len(K))))
  clock <- elapsed()
  results <- run_many(tasks, bootstrap_task, shared)
  status <- vapply(results, `[[`, character(1), "status")
  estimates <- t(vapply(results, function(r) r$natural, numeric(nrow(model$natural))))
  colnames(estimates) <- model$natural$name
  structure(list(
    estimate = natural_vector(model, coef(fit)),
    # What summary(fit, ci = ) checks the bootstrap against: the estimate
    # above and the data it was fitted to.
    fingerprint = studies_fingerprint(studies),
    replicates = estimates,
    status = status,
    type = type,
    level = level,
    not_identified = names(which(correlation_basis(fit$studies) == "not observed")),
    seconds = clock()
  ), class = "vq_bootstrap")
}

# Below this many studies, resampling studies warns. In
# tools/simulations/bootstrap-few-studies.R (records of 3 to 20 studies,
# 50 data sets each) the percentile intervals fell short of the Wald ones
# until 20 studies, where both covered about 0.92; the figures are quoted
# in the warning.
few_bootstrap_studies <- 20L
few_bootstrap_evidence <- paste(
  "In simulations, 95% percentile intervals covered 0.36-0.42 of the time with 3 studies, 0.63-0.76 with 5,",
  "0.86-0.87 with 10 and 0.89-0.91 with 15, where Wald intervals covered 0.92-0.95."
)

# Resamples of one study are that study again: every replicate is the fit
# itself. From few studies they cannot vary as much as new studies would
# (tools/simulations/bootstrap-few-studies.R).
check_study_count <- function(K) {
  if (K < 2) {
    vq_abort(c("{.arg fit} rests on {count_of(K, \"study\", \"studies\")}: resampling studies would refit the same data in every replicate.",
               i = "Use {.code type = \"parametric\"}, which simulates the study's data from the fitted model."),
             "argument")
  }
  if (K < few_bootstrap_studies) {
    vq_warn(c("Resampling only {K} studies: percentile intervals from fewer than {few_bootstrap_studies} studies run short.",
              i = few_bootstrap_evidence,
              i = "Read them as a lower bound on the uncertainty, beside the Wald intervals of {.code summary(fit)}; {.code type = \"parametric\"} assumes the model holds in every study."),
            "data")
  }
  invisible(K)
}

# summary(fit, ci = boot) shows boot's intervals around fit's estimate: boot
# must be of this fit, by what it records of its own (the data's
# fingerprint and the estimate), not merely of a model with the same
# parameter names.
check_bootstrap_of <- function(boot, fit, arg = "ci") {
  if (!inherits(boot, "vq_bootstrap")) {
    vq_abort("{.arg {arg}} must be a bootstrap of this fit from {.fn vq_bootstrap}.", "argument")
  }
  again <- c(i = "Bootstrap this fit: {.code boot <- vq_bootstrap(fit)}, then {.code summary(fit, ci = boot)}.")
  if (is.null(boot$fingerprint)) {
    vq_abort(c("{.arg {arg}} does not record which data it resampled (it comes from an earlier version of velquist).",
               again), "argument")
  }
  if (!identical(boot$fingerprint, studies_fingerprint(fit$studies))) {
    vq_abort(c("{.arg {arg}} is a bootstrap of a fit to other data than this fit's.", again), "argument")
  }
  if (!identical(unname(boot$estimate), unname(natural_vector(fit$model, coef(fit))))) {
    vq_abort(c("{.arg {arg}} is a bootstrap of another fit to the same data: its estimate differs from this fit's (other settings or starts?).",
               again), "argument")
  }
  invisible(boot)
}

check_level <- function(level) {
  if (!is_single_number(level) || !(level > 0 && level < 1)) {
    vq_abort("{.arg level} must be a number between 0 and 1.", "argument")
  }
  invisible(level)
}

# One replicate on a worker: its data, the refit, and what became of it.
bootstrap_task <- function(task, shared) {
  studies <- if (shared$type == "studies") resample_studies(shared$studies, task, shared$by_study)
             else simulate_design(shared$studies, shared$truth)
  failed <- list(status = "failed", natural = rep(NA_real_, nrow(shared$studies$model$natural)))
  # Whatever goes wrong in one replicate fails that replicate only.
  estimate <- tryCatch({
    check_reported(studies)
    fit_estimate(studies, shared$start, shared$control)
  }, error = function(e) NULL)
  if (is.null(estimate) || estimate$code != 0) return(failed)
  list(status = if (estimate$boundary) "boundary" else "converged", natural = unname(estimate$natural))
}

# The studies of `draw` (positions, with repeats), each drawn study a study
# of its own.
resample_studies <- function(studies, draw, by_study) {
  cells <- unlist(lapply(seq_along(draw), function(j) {
    lapply(studies$cells[by_study[[draw[j]]]], function(cell) {
      cell$study <- j
      cell
    })
  }), recursive = FALSE)
  new_studies(studies$model, paste0(studies$labels[draw], "#", seq_along(draw)), cells)
}

# Data like the studies' from the model with natural parameters `truth`:
# every cell's people drawn anew (a summary's n, a record cell's or shared
# cell's count), measuring the cell's variables, and summed into a cell of
# the same kind.
simulate_design <- function(studies, truth) {
  model <- studies$model
  cells <- lapply(studies$cells, function(cell) {
    n <- max(2, round(if (cell$source == "summary") cell$weight else cell$count))
    data <- simulate_records(model, truth, n, heterogeneity = 0)
    values <- lapply(stats::setNames(model$variables, model$variables), function(v) data[[v]])
    moments <- record_moments(values, model, n)
    if (cell$source != "summary") {
      return(new_cell(cell$study, cell$source, cell$positions, moments[, cell$positions, drop = FALSE],
                      rep(1, n)))
    }
    # A summary: sample means of x, x^2 and the indicators, and the
    # variance behind each E[X^2].
    kind <- model$moments$kind[cell$positions]
    columns <- moments[, ifelse(kind == "square", cell$positions - 1L, cell$positions), drop = FALSE]
    mean <- colMeans(columns^rep(ifelse(kind == "square", 2, 1), each = n))
    square <- which(kind == "square")
    out <- new_cell(cell$study, "summary", cell$positions, matrix(mean, 1), n)
    out$variance <- rep(NA_real_, length(mean))
    out$variance[square] <- mean[square] - mean[square - 1L]^2
    out
  })
  new_studies(model, studies$labels, cells)
}

#' @export
confint.vq_bootstrap <- function(object, parm, level = object$level, ...) {
  check_level(level)
  usable <- object$status != "failed"
  probabilities <- c((1 - level) / 2, 1 - (1 - level) / 2)
  limits <- t(apply(object$replicates[usable, , drop = FALSE], 2, function(x) {
    if (all(is.na(x))) return(c(NA_real_, NA_real_))
    stats::quantile(x, probabilities, na.rm = TRUE, names = FALSE, type = 6)
  }))
  limits[rownames(limits) %in% object$not_identified, ] <- NA
  colnames(limits) <- sprintf("%s %%", format(100 * probabilities, trim = TRUE, scientific = FALSE))
  if (!missing(parm)) limits <- limits[parameter_rows(parm, rownames(limits)), , drop = FALSE]
  limits
}

# Rows named by `parm`: names of parameters (as canonical_parameters()
# reads them), or their positions.
parameter_rows <- function(parm, names) {
  if (is.character(parm) && !anyNA(parm)) return(canonical_parameters(parm, names, owner = "bootstrap"))
  if (is.numeric(parm) && length(parm) && all(parm == round(parm) & parm >= 1 & parm <= length(names))) {
    return(names[parm])
  }
  vq_abort("{.arg parm} must be names of parameters or positions from 1 to {length(names)}.", "argument")
}

#' @export
summary.vq_bootstrap <- function(object, ...) {
  usable <- object$status != "failed"
  limits <- confint(object)
  table <- data.frame(
    estimate = object$estimate,
    boot_mean = colMeans(object$replicates[usable, , drop = FALSE]),
    boot_se = apply(object$replicates[usable, , drop = FALSE], 2, stats::sd),
    lower = limits[, 1],
    upper = limits[, 2],
    row.names = names(object$estimate)
  )
  table[rownames(table) %in% object$not_identified, -1] <- NA
  structure(list(table = table, type = object$type, level = object$level,
                 counts = table(factor(object$status, levels = c("converged", "boundary", "failed"))),
                 seconds = object$seconds),
            class = "summary.vq_bootstrap")
}

#' @export
print.summary.vq_bootstrap <- function(x, digits = 4, ...) {
  counts <- x$counts
  cat(sprintf("velquist bootstrap (%s): %d replicates, %d converged, %d at the boundary, %d failed\n",
              if (x$type == "studies") "studies resampled" else "parametric",
              sum(counts), counts[["converged"]], counts[["boundary"]], counts[["failed"]]))
  cat(sprintf("%g%% percentile intervals; %.1f s\n\n", 100 * x$level, x$seconds))
  print(round(x$table, digits))
  if (counts[["failed"]] > 0) {
    cat(sprintf("\nFailed replicates (no convergence, or data that cannot be fitted) are left out.\n"))
  }
  invisible(x)
}

#' @export
print.vq_bootstrap <- function(x, ...) {
  print(summary(x), ...)
  invisible(x)
}
