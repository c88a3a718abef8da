#' Example study summaries
#'
#' Summaries of 40 simulated studies of a six-variable model with all three
#' kinds of variable: `age` and `bmi` (continuous), `smoker` and `diabetes`
#' (binary), `activity` (ordinal, 3 categories) and `health` (ordinal, 4
#' categories). Each study measured each variable with probability 0.8
#' (at least two) on 150 to 600 participants and reports means, standard
#' deviations and proportions.
#'
#' @format A data frame in the long format of [vq_summaries()], with columns
#'   `study`, `n`, `variable`, `statistic` and `value`. Its attribute
#'   `"model"` is the [vq_model()] it was simulated from and `"truth"` the
#'   true parameters (a list as [vq_natural()] returns it).
#' @source Simulated with [vq_simulate()]; the script is
#'   `data-raw/vq_example.R` in the package sources.
#' @examples
#' model <- attr(vq_example, "model")
#' vq_summaries(vq_example, model)
#' @docType data
#' @keywords datasets
#' @name vq_example
NULL

#' Example individual records
#'
#' Records of 20 simulated studies (200 to 400 participants each) of the
#' model behind [vq_example]: each study measured each of the six variables
#' with probability 0.7 (at least two), and a variable a study did not
#' measure is `NA` in its records.
#'
#' @format A data frame with one row per record: `study`, `age`, `bmi`
#'   (numbers), `smoker`, `diabetes` (0/1), `activity` (1 to 3) and
#'   `health` (1 to 4), in the format of [vq_records()]. Its attributes
#'   `"model"` and `"truth"` are those of [vq_example].
#' @source Simulated with [vq_simulate()]; the script is
#'   `data-raw/vq_example_records.R` in the package sources.
#' @examples
#' model <- attr(vq_example_records, "model")
#' vq_records(vq_example_records, model)
#' @docType data
#' @keywords datasets
#' @name vq_example_records
NULL
