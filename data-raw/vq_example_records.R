# Builds data/vq_example_records.rda: individual records of 20 simulated
# studies of the model behind vq_example, each study measuring its own
# subset of the six variables (each with probability 0.7, at least two).
# Run from the package root with velquist installed:
#   Rscript data-raw/vq_example_records.R
library(velquist)

model <- attr(vq_example, "model")
truth <- attr(vq_example, "truth")
set.seed(20261216)
sizes <- sample(200:400, 20, replace = TRUE)
vq_example_records <- vq_simulate(model, truth, n_studies = 20, n = sizes, coverage = 0.7,
                                  records = TRUE)
# Labels of their own, so that combining with vq_example keeps the two
# sets of studies apart.
vq_example_records$study <- sub("^study", "cohort", vq_example_records$study)
attr(vq_example_records, "model") <- model
attr(vq_example_records, "truth") <- truth
save(vq_example_records, file = file.path("data", "vq_example_records.rda"), compress = "xz",
     version = 2)
