# The package's main job on the bundled examples: one latent Gaussian model
# fitted to individual records of 20 cohorts, then to the published
# summaries of 40 studies.
library(velquist)
model <- attr(vq_example_records, "model")

cat("== Individual records ==\n")
records <- vq_records(vq_example_records, model)
print(records)
print(summary(vq_fit(records)))

cat("\n== Study summaries ==\n")
studies <- vq_summaries(vq_example, model)
print(studies)
print(summary(vq_fit(studies)))
