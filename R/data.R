#' Example study summaries
#'
#' Summaries of 40 simulated studies of a six-variable model with all three
#' kinds of variable: `age` and `bmi` (continuous), `smoker` and `diabetes`
#' (binary), `activity` (ordinal, 3 categories) and `health` (ordinal, 4
#' categories). Each study measured each variable with probability 0.8
#' (at least two) on 150 to 600 participants and reports means, standard
#' deviations and proportions.
#'
#' @format A data frame in the long format of [vq_studies()], with columns
#'   `study`, `n`, `variable`, `statistic` and `value`. Its attribute
#'   `"model"` is the [vq_model()] it was simulated from and `"truth"` the
#'   true parameters (a list as [vq_natural()] returns it).
#' @source Simulated with [vq_simulate()]; the script is
#'   `data-raw/vq_example.R` in the package sources.
#' @examples
#' model <- attr(vq_example, "model")
#' vq_studies(vq_example, model)
#' @docType data
#' @keywords datasets
#' @name vq_example
NULL
