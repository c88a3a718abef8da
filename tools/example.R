# The package's main job on the bundled example: summaries of 40 studies
# fitted in one latent Gaussian model.
library(velquist)
model <- attr(vq_example, "model")
studies <- vq_studies(vq_example, model)
print(studies)
fit <- vq_fit(model, studies)
print(summary(fit))
