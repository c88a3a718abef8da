# Designs of the optimum benchmark (optimum.R), rebuilt from fixed seeds.
# Every design is a list of the model and the raw data (summaries in the
# long format or records), so that each build prepares and fits identical
# data.
#
# bundled-S: the design of the bundled summaries (data-raw/vq_example.R:
#   six variables, 40 studies of 150-600, coverage 0.8) drawn with seed S
#   (--bundled seeds from --bundled-first).
# summaries-I: random summaries designs: 4-8 variables of random kinds,
#   20-60 studies of 100-500, coverage 0.6-1, one-factor correlations with
#   loadings 0.2-0.7 of random sign.
# records-I: small random records designs: 3-6 variables, 1-8 studies of
#   30-300 records, coverage 0.7-1; in the odd-numbered ones the first
#   binary variable is made rare (3-10 records with a 1).
# rare-I: a binary with 3 events in 4,000 records (4 or 10 studies), in
#   the five draws where the baseline's scoring stopped on short steps or
#   ended above the best.

example_design <- function() {
  model <- velquist::vq_model(
    c(age = "continuous", bmi = "continuous", smoker = "binary", diabetes = "binary",
      activity = "ordinal", health = "ordinal"),
    levels = c(activity = 3, health = 4)
  )
  cor <- matrix(c(
    1.00, 0.30, -0.10, 0.40, -0.30, -0.35,
    0.30, 1.00, 0.05, 0.45, -0.35, -0.40,
    -0.10, 0.05, 1.00, 0.10, -0.15, -0.25,
    0.40, 0.45, 0.10, 1.00, -0.20, -0.45,
    -0.30, -0.35, -0.15, -0.20, 1.00, 0.40,
    -0.35, -0.40, -0.25, -0.45, 0.40, 1.00
  ), 6, 6)
  truth <- list(mean = c(age = 45, bmi = 26.5), sd = c(age = 12, bmi = 4.5),
                thresholds = list(smoker = stats::qnorm(0.75), diabetes = stats::qnorm(0.90),
                                  activity = stats::qnorm(c(0.30, 0.75)), health = stats::qnorm(c(0.15, 0.50, 0.85))),
                cor = cor)
  list(model = model, truth = truth)
}

bundled_design <- function(seed) {
  design <- example_design()
  set.seed(seed)
  sizes <- sample(150:600, 40, replace = TRUE)
  data <- velquist::vq_simulate(design$model, design$truth, n_studies = 40, n = sizes, coverage = 0.8)
  list(model = design$model, data = data, records = FALSE)
}

random_model <- function(K) {
  types <- sample(c("continuous", "binary", "ordinal"), K, replace = TRUE)
  names(types) <- sprintf("v%d", seq_len(K))
  ordinal <- names(types)[types == "ordinal"]
  levels <- stats::setNames(sample(3:5, length(ordinal), replace = TRUE), ordinal)
  model <- velquist::vq_model(types, levels = if (length(ordinal)) levels)
  loadings <- stats::runif(K, 0.2, 0.7) * sample(c(-1, 1), K, replace = TRUE)
  cor <- tcrossprod(loadings)
  diag(cor) <- 1
  thresholds <- lapply(stats::setNames(nm = names(types)[types != "continuous"]), function(v) {
    if (types[[v]] == "binary") stats::rnorm(1, 0, 0.7) else sort(stats::rnorm(levels[[v]] - 1, 0, 0.8))
  })
  continuous <- names(types)[types == "continuous"]
  truth <- list(mean = stats::setNames(stats::rnorm(length(continuous), 0, 3), continuous),
                sd = stats::setNames(exp(stats::rnorm(length(continuous), 0, 0.5)), continuous),
                thresholds = thresholds, cor = cor)
  list(model = model, truth = truth)
}

summaries_design <- function(i) {
  set.seed(100 + i)
  design <- random_model(sample(4:8, 1))
  studies <- sample(20:60, 1)
  data <- velquist::vq_simulate(design$model, design$truth, n_studies = studies,
                                n = sample(100:500, studies, replace = TRUE), coverage = stats::runif(1, 0.6, 1))
  list(model = design$model, data = data, records = FALSE)
}

records_design <- function(i) {
  set.seed(200 + i)
  repeat {
    design <- random_model(sample(3:6, 1))
    if (i %% 2 == 1 && !any(design$model$types == "binary")) next
    studies <- sample(1:8, 1)
    data <- velquist::vq_simulate(design$model, design$truth, n_studies = studies,
                                  n = sample(30:300, studies, replace = TRUE), coverage = stats::runif(1, 0.7, 1),
                                  records = TRUE)
    # Redrawn when some category is empty: such data are refused before fitting.
    if (all_categories_seen(design$model, data)) break
  }
  if (i %% 2 == 1) {
    rare <- design$model$variables[design$model$types == "binary"][1]
    ones <- which(data[[rare]] == 1)
    keep <- min(length(ones), sample(3:10, 1))
    data[[rare]][ones[-seq_len(keep)]] <- 0L
  }
  list(model = design$model, data = data, records = TRUE)
}

all_categories_seen <- function(model, data) {
  all(vapply(model$variables[model$types != "continuous"], function(v) {
    categories <- if (model$types[[v]] == "binary") 0:1 else seq_len(model$levels[[v]])
    all(categories %in% data[[v]])
  }, logical(1)))
}

rare_seeds <- data.frame(seed = c(4, 10, 13, 14, 17), studies = c(10, 10, 4, 10, 10))

rare_design <- function(i) {
  model <- velquist::vq_model(c(x1 = "continuous", x2 = "continuous", b = "binary", o3 = "ordinal", o4 = "ordinal"),
                              levels = c(o3 = 3, o4 = 4))
  R <- matrix(c(1, .30, .20, .40, .10, .30, 1, .25, .10, .35, .20, .25, 1, .30, .20,
                .40, .10, .30, 1, .45, .10, .35, .20, .45, 1), 5)
  truth <- list(mean = c(x1 = 1, x2 = -2), sd = c(x1 = 2, x2 = 0.5),
                thresholds = list(b = 0.3, o3 = c(-0.6, 0.5), o4 = c(-1, 0, 0.9)), cor = R)
  studies <- rare_seeds$studies[i]
  data <- velquist::vq_simulate(model, truth, n_studies = studies, n = 4000 / studies, seed = rare_seeds$seed[i],
                                records = TRUE, coverage = 1)
  ones <- which(data$b == 1)
  data$b[ones[-(1:3)]] <- 0L
  list(model = model, data = data, records = TRUE)
}

optimum_designs <- function(bundled = 20, summaries = 20, records = 12, bundled_first = 1) {
  seeds <- bundled_first - 1 + seq_len(bundled)
  designs <- c(
    stats::setNames(lapply(seeds, bundled_design), sprintf("bundled-%02d", seeds)),
    stats::setNames(lapply(seq_len(summaries), summaries_design), sprintf("summaries-%02d", seq_len(summaries))),
    stats::setNames(lapply(seq_len(records), records_design), sprintf("records-%02d", seq_len(records))),
    stats::setNames(lapply(seq_len(nrow(rare_seeds)), rare_design), sprintf("rare-%02d", seq_len(nrow(rare_seeds))))
  )
  designs
}

prepare_design <- function(design) {
  if (design$records) velquist::vq_records(design$data, design$model) else
    velquist::vq_studies(design$data, design$model)
}
