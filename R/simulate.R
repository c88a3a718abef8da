# Simulation of studies from the latent model.

#' Simulate studies from the latent Gaussian model
#'
#' Draws individual records for each study from the latent model
#' (continuous = mean + sd * Z, binary = 1 when Z exceeds its threshold,
#' ordinal = the interval between cut points that Z falls in) and returns
#' either the summaries each study would publish or the records themselves.
#' Each study measures each variable with probability `coverage`, and at
#' least two variables.
#'
#' @param model A model from [vq_model()].
#' @param truth The true parameters: a list as [vq_natural()] returns it
#'   (`mean`, `sd`, `thresholds`, `cor`) or a parameter vector.
#' @param n_studies Number of studies.
#' @param n Records per study: one number, or one per study.
#' @param coverage Probability that a study measures a variable.
#' @param seed Optional seed; the caller's random number stream is left as
#'   it was.
#' @param records If `TRUE`, return the records instead of the summaries.
#' @param heterogeneity Standard deviation of study-specific shifts of the
#'   latent means (0: all studies share one model).
#' @return Summaries in the long format of [vq_summaries()] (columns `study`,
#'   `n`, `variable`, `statistic`, `value`), or with `records = TRUE` one row
#'   per record with a `study` column and one column per variable (`NA`
#'   where the study did not measure it), in the format of [vq_records()].
#' @seealso [vq_summaries()] and [vq_records()] to prepare what it returns.
#' @examples
#' model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"),
#'                   levels = c(o = 3))
#' truth <- list(mean = c(x = 0), sd = c(x = 1),
#'               thresholds = list(b = 0, o = c(-0.5, 0.5)),
#'               cor = matrix(c(1, 0.4, 0.3, 0.4, 1, 0.2, 0.3, 0.2, 1), 3))
#' head(vq_simulate(model, truth, n_studies = 5, n = 100, seed = 1))
#' @export
vq_simulate <- function(model, truth, n_studies, n, coverage = 1, seed = NULL,
                        records = FALSE, heterogeneity = 0) {
  check_model(model)
  truth <- as_truth(model, truth)
  check_count(n_studies, "n_studies", 1e5)
  if (!is.numeric(n) || !length(n) %in% c(1, n_studies) || any(!is.finite(n)) ||
      any(n < 2) || any(n > 1e6) || any(n != round(n))) {
    vq_abort("{.arg n} must be whole numbers from 2 to 1e6: one, or one per study.", "argument")
  }
  if (!is_single_number(coverage) || !(coverage > 0 && coverage <= 1)) {
    vq_abort("{.arg coverage} must be a probability in (0, 1].", "argument")
  }
  if (!is_single_number(heterogeneity) || !(heterogeneity >= 0)) {
    vq_abort("{.arg heterogeneity} must be a finite non-negative number.", "argument")
  }
  if (!is.logical(records) || length(records) != 1 || is.na(records)) {
    vq_abort("{.arg records} must be {.code TRUE} or {.code FALSE}.", "argument")
  }
  if (!is.null(seed) && !is_single_number(seed)) {
    vq_abort("{.arg seed} must be {.code NULL} or one number.", "argument")
  }
  if (!is.null(seed)) {
    restore <- preserve_random_state()
    on.exit(restore(), add = TRUE)
    set.seed(seed)
  }
  n <- rep_len(n, n_studies)
  labels <- sprintf(paste0("study%0", nchar(n_studies), "d"), seq_len(n_studies))
  studies <- lapply(seq_len(n_studies), function(k) {
    measured <- measured_variables(model$variables, coverage)
    data <- simulate_records(model, truth, n[k], heterogeneity)
    data[, setdiff(model$variables, measured)] <- NA
    data
  })
  if (records) {
    out <- do.call(rbind, Map(function(label, data) cbind(study = label, data), labels, studies))
    rownames(out) <- NULL
    return(out)
  }
  out <- do.call(rbind, Map(function(label, data) summarise_records(model, label, data), labels, studies))
  rownames(out) <- NULL
  out
}

check_count <- function(value, name, most) {
  if (!is_single_number(value) || value < 1 || value > most || value != round(value)) {
    vq_abort("{.arg {name}} must be a whole number from 1 to {most}.", "argument")
  }
  invisible(value)
}

is_single_number <- function(x) is.numeric(x) && length(x) == 1 && is.finite(x)

as_truth <- function(model, truth) {
  if (is.numeric(truth)) return(vq_natural(model, check_theta(truth, model, "truth")))
  if (!is.list(truth)) {
    vq_abort("{.arg truth} must be a list of natural parameters or a parameter vector.", "argument")
  }
  unknown <- setdiff(names(truth), c("mean", "sd", "thresholds", "cor"))
  if ((length(truth) && is.null(names(truth))) || length(unknown)) {
    vq_abort(c("{.arg truth} has an element {.val {if (length(unknown)) unknown[1] else '(unnamed)'}}.",
               i = "Its elements are {.val {c('mean', 'sd', 'thresholds', 'cor')}}, as {.fn vq_natural} returns them."),
             "argument")
  }
  theta <- tryCatch(vq_theta(model, truth$mean, truth$sd, truth$thresholds, truth$cor),
                    velquist_error_argument = function(e) {
                      vq_abort(c("In {.arg truth}:", "x" = escape_braces(conditionMessage(e))),
                               "argument")
                    })
  vq_natural(model, theta)
}

preserve_random_state <- function() {
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  function() {
    if (had_seed) assign(".Random.seed", seed, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  }
}

measured_variables <- function(variables, coverage) {
  measured <- variables[stats::runif(length(variables)) < coverage]
  needed <- min(2, length(variables)) - length(measured)
  if (needed > 0) {
    unmeasured <- setdiff(variables, measured)
    measured <- c(measured, unmeasured[sample.int(length(unmeasured), needed)])
  }
  variables[variables %in% measured]
}

simulate_records <- function(model, truth, n, heterogeneity) {
  K <- length(model$variables)
  Z <- matrix(stats::rnorm(n * K), n, K) %*% chol(truth$cor)
  if (heterogeneity > 0) Z <- sweep(Z, 2, stats::rnorm(K, sd = heterogeneity), `+`)
  columns <- lapply(seq_len(K), function(j) {
    v <- model$variables[j]
    switch(model$types[[v]],
           continuous = truth$mean[[v]] + truth$sd[[v]] * Z[, j],
           binary = as.integer(Z[, j] > truth$thresholds[[v]]),
           ordinal = findInterval(Z[, j], truth$thresholds[[v]], left.open = TRUE) + 1L)
  })
  stats::setNames(as.data.frame(columns), model$variables)
}

summarise_records <- function(model, label, data) {
  n <- nrow(data)
  rows <- lapply(model$variables, function(v) {
    x <- data[[v]]
    if (all(is.na(x))) return(NULL)
    values <- switch(model$types[[v]],
                     continuous = c(mean = mean(x), sd = stats::sd(x)),
                     binary = c(p = mean(x)),
                     ordinal = stats::setNames(tabulate(x, model$levels[[v]]) / n,
                                               paste0("p", seq_len(model$levels[[v]]))))
    data.frame(study = label, n = n, variable = v, statistic = names(values),
               value = unname(values), stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}
