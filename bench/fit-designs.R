# Designs of the fit-level benchmark, rebuilt from fixed seeds in every
# process so that every build fits identical data.
#
# records-K: 20 cohorts of 300 records, each cohort measuring a random 80%
#   of the K variables; one fifth continuous, one fifth binary, the rest
#   ordinal with 4 categories; mild correlations (one factor, loadings
#   0.3-0.6).
# summaries-K: the same model, 200 studies of 300 that publish summaries.
# bfi: a public data set (the psych package's bfi: age, gender, education
#   and the five agreeableness items, complete cases) as one study of
#   records, for comparison with pairwise peers.
# bfi25: a questionnaire: the 25 personality items of the same data (6
#   categories each), its 2,800 people split at random into 8 studies, 5 of
#   which each skip one trait (its five items missing by design), with the
#   items' own nonresponse.

design_model <- function(K) {
  n_cont <- K %/% 5
  n_bin <- K %/% 5
  types <- c(rep("continuous", n_cont), rep("binary", n_bin), rep("ordinal", K - n_cont - n_bin))
  names(types) <- sprintf("v%02d", seq_len(K))
  ordinal <- names(types)[types == "ordinal"]
  velquist::vq_model(types, levels = stats::setNames(rep(4, length(ordinal)), ordinal))
}

design_truth <- function(model) {
  K <- length(model$variables)
  set.seed(1000 + K)
  loadings <- stats::runif(K, 0.3, 0.6)
  cor <- tcrossprod(loadings)
  diag(cor) <- 1
  continuous <- model$variables[model$types == "continuous"]
  discrete <- model$variables[model$types != "continuous"]
  thresholds <- lapply(stats::setNames(discrete, discrete), function(v) {
    if (model$types[[v]] == "binary") 0.3 else c(-0.8, 0, 0.8)
  })
  list(mean = stats::setNames(rep(0, length(continuous)), continuous),
       sd = stats::setNames(rep(1, length(continuous)), continuous), thresholds = thresholds, cor = cor)
}

# The prepared data of a design, with velquist loaded from the build under test.
design_data <- function(name) {
  if (name == "bfi") return(bfi_data())
  if (name == "bfi25") return(bfi25_data())
  parts <- strsplit(name, "-")[[1]]
  K <- as.integer(parts[2])
  model <- design_model(K)
  truth <- design_truth(model)
  if (parts[1] == "records") {
    data <- velquist::vq_simulate(model, truth, n_studies = 20, n = 300, coverage = 0.8, seed = K,
                                  records = TRUE)
    return(list(model = model, studies = velquist::vq_records(data, model), raw = data))
  }
  data <- velquist::vq_simulate(model, truth, n_studies = 200, n = 300, coverage = 0.8, seed = K)
  list(model = model, studies = velquist::vq_studies(data, model), raw = data)
}

bfi_data <- function() {
  items <- paste0("A", 1:5)
  bfi <- psych::bfi[c("age", "gender", "education", items)]
  bfi <- bfi[stats::complete.cases(bfi), ]
  data <- data.frame(study = "bfi", age = bfi$age, gender = bfi$gender - 1L, education = bfi$education,
                     bfi[items])
  model <- velquist::vq_model(c(age = "continuous", gender = "binary", education = "ordinal",
                                stats::setNames(rep("ordinal", 5), items)),
                              levels = c(education = 5, stats::setNames(rep(6, 5), items)))
  list(model = model, studies = velquist::vq_records(data, model), raw = data)
}

bfi25_data <- function() {
  traits <- c("A", "C", "E", "N", "O")
  items <- paste0(rep(traits, each = 5), 1:5)
  set.seed(25)
  study <- sample(rep(1:8, length.out = nrow(psych::bfi)))
  data <- data.frame(study = sprintf("study%d", study), psych::bfi[items])
  for (k in 1:5) data[study == k, paste0(traits[k], 1:5)] <- NA
  model <- velquist::vq_model(stats::setNames(rep("ordinal", 25), items), levels = stats::setNames(rep(6, 25), items))
  list(model = model, studies = velquist::vq_records(data, model), raw = data)
}
