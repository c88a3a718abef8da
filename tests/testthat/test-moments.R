# Closed-form derivatives of the implied moments against central
# differences of the compiled moment model.

difference_derivatives <- function(model, theta, step = 1e-5) {
  marginal <- which(marginal_parameters(model))
  moved <- function(k, h) implied_moments(model, replace(theta, k, theta[k] + h))
  columns <- lapply(marginal, function(k) {
    up <- moved(k, step)
    down <- moved(k, -step)
    list(mean = (up$mean - down$mean) / (2 * step), cov = (up$covariance - down$covariance) / (2 * step))
  })
  list(dmean = sapply(columns, `[[`, "mean"),
       dcov = array(unlist(lapply(columns, `[[`, "cov")), c(n_moments(model), n_moments(model), length(marginal))))
}

test_that("moment derivatives agree with central differences for every kind of pair", {
  # Discrete variables before and after continuous ones, so that the mixed
  # blocks are met in both orientations; one pair uncorrelated.
  model <- vq_model(c(b = "binary", x = "continuous", o = "ordinal", y = "continuous", q = "ordinal"),
                    levels = c(o = 4, q = 3))
  R <- matrix(c(1, .3, -.2, .4, .1,
                .3, 1, .25, 0, .35,
                -.2, .25, 1, .3, -.2,
                .4, 0, .3, 1, .45,
                .1, .35, -.2, .45, 1), 5)
  theta <- vq_theta(model, mean = c(x = 1.5, y = -0.7), sd = c(x = 1.3, y = 0.6),
                    thresholds = list(b = 0.4, o = c(-1.1, 0.2, 0.9), q = c(-0.3, 1.2)), cor = R)
  analytic <- moment_derivatives(model, theta)
  numeric <- difference_derivatives(model, theta)
  # The differences err by about 1e-10 relative (truncation at step 1e-5).
  expect_lt(max(abs(analytic$dmean - numeric$dmean)), 1e-8 * max(abs(numeric$dmean)))
  expect_lt(max(abs(analytic$dcov - numeric$dcov)), 1e-8 * max(abs(numeric$dcov)))

  # d covariance / d rho: every correlation moved at once by +-h, each
  # cross block divided by its own correlation's change.
  h <- 1e-5
  marginal <- theta[marginal_parameters(model)]
  shift <- matrix(h, 5, 5)
  diag(shift) <- 0
  at <- function(S) implied_moments(model, c(marginal, correlation_to_factor(S)))$covariance
  variable <- match(model$moments$variable, model$variables)
  numeric_rho <- (at(R + shift) - at(R - shift)) / (2 * h)
  numeric_rho[outer(variable, variable, "==")] <- 0
  expect_lt(max(abs(analytic$dcov_rho - numeric_rho)), 1e-8 * max(abs(numeric_rho)))
  expect_equal(analytic$covariance, implied_moments(model, theta)$covariance)
})
