# Fitting units. Fits run on continuous variables centred and scaled by
# their pooled mean and standard deviation, so that difference steps,
# tolerances and the optimiser see the same problem whatever the user's
# units; estimates, scores and covariances are turned back afterwards.
#
# On the moment vector this is an affine map a' = T a + c: a value x
# becomes (x - m) / s and a mean square x^2 becomes (x^2 - 2 m x + m^2) /
# s^2. On the parameters, mean' = (mean - m) / s and log sd' = log sd - log
# s; nothing else moves.

fitting_scale <- function(studies) {
  model <- studies$model
  pooled <- pooled_moments(studies)
  continuous <- variables_of_kind(model, "continuous")
  value <- model$moments$position[model$moments$kind == "value"]
  location <- pooled[value]
  spread <- sqrt(pmax(pooled[value + 1L] - location^2, 0))
  # A variable without spread (or without data) keeps its own units.
  spread[!is.finite(spread) | spread <= 0] <- 1
  location[!is.finite(location)] <- 0
  list(variables = continuous, location = stats::setNames(location, continuous),
       scale = stats::setNames(spread, continuous))
}

# The affine map of the moment vector: T (P x P) and c (P).
moment_map <- function(model, scaling) {
  P <- n_moments(model)
  T <- diag(P)
  c <- numeric(P)
  for (v in scaling$variables) {
    x <- moment_positions(model, v)[1]
    m <- scaling$location[[v]]
    s <- scaling$scale[[v]]
    T[x, x] <- 1 / s
    T[x + 1, x] <- -2 * m / s^2
    T[x + 1, x + 1] <- 1 / s^2
    c[x] <- -m / s
    c[x + 1] <- m^2 / s^2
  }
  list(T = T, c = c)
}

# The cells in fitting units, and the map that puts records' rows in them.
scale_studies <- function(studies, scaling) {
  map <- moment_map(studies$model, scaling)
  studies$cells <- lapply(studies$cells, function(cell) {
    T <- map$T[cell$positions, cell$positions, drop = FALSE]
    c <- map$c[cell$positions]
    cell$mean <- c(T %*% cell$mean) + c
    # A summary's E[X^2] from its variance: variance / s^2 + ((mean - m) / s)^2.
    square <- which(!is.na(cell$variance))
    if (length(square)) {
      x <- cell$positions[square] - 1L
      cell$mean[square] <- cell$variance[square] * diag(map$T)[x]^2 + cell$mean[square - 1L]^2
    }
    cell$scatter <- T %*% cell$scatter %*% t(T)
    cell
  })
  # Records are scaled as their rows are formed (record_rows()).
  if (length(studies$records)) studies$moment_map <- map
  studies
}

# phi and theta in user units are shift + factor * (the same in fitting
# units), entry by entry; for theta and for phi the marginal entries are
# the same and the rest does not move.
unit_shift <- function(model, scaling, coordinates = c("theta", "phi")) {
  coordinates <- match.arg(coordinates)
  layout <- model$parameters
  if (coordinates == "phi") layout <- layout[marginal_parameters(model), ]
  shift <- numeric(nrow(layout))
  factor <- rep(1, nrow(layout))
  means <- layout$kind == "mean"
  shift[means] <- scaling$location[layout$variable[means]]
  factor[means] <- scaling$scale[layout$variable[means]]
  sds <- layout$kind == "log_sd"
  shift[sds] <- log(scaling$scale[layout$variable[sds]])
  extra <- n_parameters(model) - nrow(layout)
  list(shift = c(shift, numeric(extra)), factor = c(factor, rep(1, extra)))
}

to_user_units <- function(values, model, scaling, coordinates = "theta") {
  u <- unit_shift(model, scaling, coordinates)
  stats::setNames(u$shift + u$factor * values, names(values))
}

to_fitting_units <- function(values, model, scaling, coordinates = "theta") {
  u <- unit_shift(model, scaling, coordinates)
  stats::setNames((values - u$shift) / u$factor, names(values))
}

# A covariance in fitting units, in user units.
covariance_to_user_units <- function(V, model, scaling, coordinates = "theta") {
  factor <- unit_shift(model, scaling, coordinates)$factor
  V * outer(factor, factor)
}

# The objective in user units minus the objective in fitting units: each
# row's log-determinant term changes by the log of the scale of its
# continuous positions (s for a value, s^2 for a mean square).
objective_offset <- function(studies, scaling) {
  model <- studies$model
  log_scale <- numeric(n_moments(model))
  for (v in scaling$variables) {
    x <- moment_positions(model, v)[1]
    log_scale[x] <- log(scaling$scale[[v]])
    log_scale[x + 1] <- 2 * log(scaling$scale[[v]])
  }
  rows <- vapply(studies$cells, function(cell) cell$count * sum(log_scale[cell$positions]), numeric(1))
  sum(rows) / length(studies$labels)
}
