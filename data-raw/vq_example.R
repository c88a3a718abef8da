# Builds data/vq_example.rda: summaries of 40 simulated studies of a
# six-variable model with all three kinds of variable.
# Run from the package root with velquist installed:
#   Rscript data-raw/vq_example.R
library(velquist)

example_model <- function() {
  vq_model(
    c(age = "continuous", bmi = "continuous", smoker = "binary", diabetes = "binary",
      activity = "ordinal", health = "ordinal"),
    levels = c(activity = 3, health = 4)
  )
}

example_truth <- function() {
  cor <- matrix(c(
    1.00, 0.30, -0.10, 0.40, -0.30, -0.35,
    0.30, 1.00, 0.05, 0.45, -0.35, -0.40,
    -0.10, 0.05, 1.00, 0.10, -0.15, -0.25,
    0.40, 0.45, 0.10, 1.00, -0.20, -0.45,
    -0.30, -0.35, -0.15, -0.20, 1.00, 0.40,
    -0.35, -0.40, -0.25, -0.45, 0.40, 1.00
  ), 6, 6)
  list(
    mean = c(age = 45, bmi = 26.5),
    sd = c(age = 12, bmi = 4.5),
    thresholds = list(
      smoker = qnorm(0.75),             # 25% smokers
      diabetes = qnorm(0.90),           # 10% with diabetes
      activity = qnorm(c(0.30, 0.75)),  # low / moderate / high
      health = qnorm(c(0.15, 0.50, 0.85))
    ),
    cor = cor
  )
}

model <- example_model()
truth <- vq_natural(model, vq_theta(model, example_truth()$mean, example_truth()$sd,
                                    example_truth()$thresholds, example_truth()$cor))
# From 40 studies' summaries the 15 latent correlations are weakly
# identified: in most draws of this design the objective is lowest on the
# boundary of the admissible region (a singular correlation matrix), as
# it is for seeds 1 to 8. Seed 9 is the first whose minimum is interior,
# so the examples can show the full output.
set.seed(9)
sizes <- sample(150:600, 40, replace = TRUE)
vq_example <- vq_simulate(model, truth, n_studies = 40, n = sizes, coverage = 0.8)
attr(vq_example, "model") <- model
attr(vq_example, "truth") <- truth
save(vq_example, file = file.path("data", "vq_example.rda"), compress = "xz", version = 2)
