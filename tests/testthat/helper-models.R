# Small models in the native layout, shared by the tests.

# Five variables of all three kinds: continuous, binary, ordinal (4
# categories), continuous, ordinal (3 categories). P = 10 moment positions.
mixed_model <- function() {
  R <- matrix(c(
    1.00, 0.40, 0.30, 0.50, -0.20,
    0.40, 1.00, 0.35, 0.25, 0.30,
    0.30, 0.35, 1.00, -0.30, 0.45,
    0.50, 0.25, -0.30, 1.00, 0.20,
    -0.20, 0.30, 0.45, 0.20, 1.00
  ), 5, 5)
  list(
    types = c(0L, 1L, 2L, 0L, 2L),
    levels = c(0L, 0L, 4L, 0L, 3L),
    mu = c(0.5, NA, NA, -1.2, NA),
    sigma = c(1.5, NA, NA, 0.7, NA),
    tau = 0.2,
    cuts4 = c(-0.5, 0.3, 1.1),
    cuts3 = c(-0.4, 0.6),
    R = R,
    theta = c(0.5, log(1.5), 0.2, -0.5, log(0.8), log(0.8), -1.2, log(0.7),
              -0.4, log(1.0), correlation_to_factor(R))
  )
}

# A numeric matrix whose "dim" attribute was rewritten after the fact, as a
# deserialised object can be: `dim_text` holds the two extents as they appear
# in R's ASCII serialisation (e.g. c("3", "3") or c("NA", "2")).
crafted_matrix <- function(values, dim_text) {
  text <- rawToChar(serialize(matrix(as.numeric(values), 2), NULL, ascii = TRUE))
  original <- sprintf("dim\n13\n2\n2\n%d\n", length(values) / 2)
  stopifnot(grepl(original, text, fixed = TRUE))
  text <- sub(original, sprintf("dim\n13\n2\n%s\n%s\n", dim_text[1], dim_text[2]), text, fixed = TRUE)
  unserialize(charToRaw(text))
}

# A block of the study list.
study_block <- function(index, ids, A, n) {
  list(index = index, ids = ids, A = A, n = n)
}

# An engine for the model of mixed_model() with three blocks of simulated
# rows (moments near the implied ones) and eight study positions.
mixed_engine <- function(study_count = 8L, min_prob = 0, min_eigen = 0) {
  model <- mixed_model()
  m <- sc_moments(model$theta, model$types, model$levels)
  set.seed(7)
  draw_rows <- function(index, n) {
    S <- m$covariance[index, index, drop = FALSE]
    noise <- matrix(rnorm(length(n) * length(index)), length(n)) %*% chol(S)
    sweep(noise / sqrt(n), 2, m$mean[index], `+`)
  }
  blocks <- list(
    list(index = 0:9, ids = c(0, 1, 2), n = c(120, 80, 200)),
    list(index = c(0, 1, 2, 6, 7), ids = c(3, 4, 3), n = c(50, 60, 70)),
    list(index = c(2, 3, 4, 5, 8, 9), ids = c(5, 6, 7, 0), n = c(150, 90, 110, 40))
  )
  study_list <- lapply(blocks, function(b) {
    study_block(b$index, b$ids, draw_rows(b$index + 1, b$n), b$n)
  })
  list(model = model, study_list = study_list,
       handle = sc_engine_create(study_list, model$types, model$levels, study_count,
                                 min_prob, min_eigen))
}
