test_that("scoring reaches nlminb's optimum in a few iterations", {
  for (studies in list(simulated_studies(n_studies = 100, seed = 11),
                       vq_records(vq_example_records, attr(vq_example_records, "model")))) {
    scoring <- vq_fit(studies)
    nlminb <- vq_fit(studies, optimizer = "nlminb")
    expect_match(scoring$convergence$message, "^scoring: converged")
    expect_lt(scoring$convergence$iterations, 15)
    expect_lte(scoring$objective, nlminb$objective + 1e-8 * abs(nlminb$objective))
    se <- natural_table(scoring)$se
    expect_lt(max(abs(natural_table(scoring)$estimate - natural_table(nlminb)$estimate) / se), 0.01)
  }
})

test_that("expected and observed information give close standard errors for records", {
  studies <- vq_records(vq_example_records, attr(vq_example_records, "model"))
  expected <- vq_fit(studies)
  observed <- vq_fit(studies, information = "observed")
  for (type in c("model", "records", "studies")) {
    ratio <- natural_table(expected, type)$se / natural_table(observed, type)$se
    expect_true(all(abs(ratio - 1) < 0.05), label = paste(type, format(range(ratio))))
  }
})

# The objective of a fit's problem at theta (fitting units), in the user's units.
objective_at <- function(studies, theta, control = vq_control()) {
  problem <- fitting_problem(studies, control)
  sc_objective(problem$handle, theta) + objective_offset(problem$studies, problem$scaling)
}

test_that("the bundled summaries reach their minimum, inside the admissible region, without a warning", {
  studies <- vq_summaries(vq_example, attr(vq_example, "model"))
  fit <- expect_silent(vq_fit(studies))
  expect_identical(fit$convergence$code, 0L)
  expect_false(fit$boundary$at_boundary)
  expect_gt(fit$min_eigenvalue, 0.05)
  # Nothing lower from nlminb, from the default start or from the fit's end.
  nlminb <- vq_fit(studies, optimizer = "nlminb")
  again <- vq_fit(studies, optimizer = "nlminb", start = coef(fit))
  expect_lte(fit$objective, min(nlminb$objective, again$objective) + 1e-8 * abs(fit$objective))
})

test_that("the bundled design drawn with seed 3 reaches the boundary minimum and says so", {
  # The data bundled before: the default fit used to stop at 8.8562366843
  # with the smallest eigenvalue 9.5e-4 above min_eigen, and nlminb at an
  # interior 8.85623601594. The objective falls all the way to the
  # boundary.
  studies <- example_design_studies(3)
  set.seed(11)
  expected_draw <- runif(1)
  set.seed(11)
  expect_warning(fit <- vq_fit(studies), "boundary of the admissible region", class = "velquist_warning_fit")
  # The dispersed starts draw from their own seed: the session's stream is untouched.
  expect_identical(runif(1), expected_draw)
  expect_lte(fit$objective, 8.85623601594 + 1e-9)
  expect_identical(fit$convergence$code, 0L)
  expect_true(fit$convergence$boundary)
  expect_equal(fit$min_eigenvalue, fit$control$min_eigen, tolerance = 1e-2)
  # What ran, in the user's units, and where the best point came from.
  stages <- fit$convergence$stages
  expect_identical(stages$stage, c("scoring", "quasi-Newton", "interior check", "dispersed starts"))
  expect_identical(stages$code, c(5L, 0L, 0L, 0L))
  expect_equal(min(stages$objective), fit$objective)
  expect_gt(stages$objective[1], fit$objective + 1e-3)
  expect_identical(fit$convergence$source, "quasi-Newton")
  expect_match(fit$convergence$message, "restart from the estimate moved inside the boundary: converged back at the boundary")
  expect_match(fit$convergence$message, "search of the boundary: none of 3 ended lower")
  # Points inside, the correlation matrix shrunk towards the identity, are higher.
  model <- fit$model
  problem <- fitting_problem(studies, fit$control)
  theta <- to_fitting_units(coef(fit), model, problem$scaling)
  R <- implied_moments(model, theta)$R
  for (t in c(1e-4, 1e-3, 1e-2)) {
    inside <- theta
    inside[!marginal_parameters(model)] <- correlation_to_factor((1 - t) * R + t * diag(nrow(R)))
    expect_gt(objective_at(studies, to_user_units(inside, model, problem$scaling)), fit$objective)
  }
})

test_that("a binary with 3 events in 4,000 records converges without a warning", {
  studies <- rare_binary_studies(14)
  fit <- expect_silent(vq_fit(studies))
  expect_identical(fit$convergence$code, 0L)
  expect_false(fit$boundary$at_boundary)
  nlminb <- vq_fit(studies, optimizer = "nlminb")
  expect_lte(fit$objective, nlminb$objective + 1e-8 * abs(nlminb$objective))
})

test_that("the boundary verdict follows the floor: the same data inside it and against it", {
  # Drawn with seed 30, the bundled design has its minimum inside, with a
  # smallest eigenvalue near 0.015: a floor above that holds the minimum
  # against it, the default one does not.
  studies <- example_design_studies(30)
  inside <- expect_silent(vq_fit(studies))
  expect_false(inside$boundary$at_boundary)
  floor <- ceiling(inside$min_eigenvalue * 100) / 100 + 0.01
  expect_warning(against <- vq_fit(studies, min_eigen = floor), "boundary", class = "velquist_warning_fit")
  expect_true(against$convergence$boundary)
  expect_equal(against$min_eigenvalue, floor, tolerance = 1e-2)
  expect_gt(against$objective, inside$objective)
  expect_identical(against$convergence$code, 0L)
  # nlminb gives no verdict: its fits are judged by the distance to the floor.
  expect_null(vq_fit(studies, optimizer = "nlminb")$convergence$boundary)
})

test_that("the eigenvalue constraints carry the derivatives of the smallest eigenvalues", {
  model <- recovery_model()
  R <- recovery_truth()$cor
  R[1, 5] <- R[5, 1] <- 0.75
  R[3, 4] <- R[4, 3] <- -0.55
  phi <- phi_of_theta(model, vq_theta(model, c(x1 = 0, x2 = 0), c(x1 = 1, x2 = 1),
                                      list(b = 0, o3 = c(-1, 1), o4 = c(-1, 0, 1)), R))
  marginal <- seq_len(sum(marginal_parameters(model)))
  constraints <- eigen_constraints(model, phi, 0.01, near = 1)
  expect_gt(length(constraints$ranks), 1)
  values <- function(p) sort(eigen(correlation_of_pairs(p[-marginal], model), only.values = TRUE)$values)
  set.seed(2)
  direction <- c(rep(0, length(marginal)), stats::rnorm(10))
  h <- 1e-6
  numeric <- (values(phi + h * direction) - values(phi - h * direction))[constraints$ranks] / (2 * h)
  expect_equal(c(constraints$A %*% direction), numeric, tolerance = 1e-6)
  expect_equal(constraints$b, 0.01 - values(phi)[constraints$ranks])
  expect_true(all(constraints$A[, marginal] == 0))
})

test_that("a step into the floor is moved back onto it, unidentified pairs held", {
  model <- vq_model(c(x = "continuous", y = "continuous", z = "continuous"))
  studies <- unobserved_pair_studies()
  problem <- fitting_problem(studies, vq_control())
  # cor(y, z) is not identified: held at 0.2; the other two ask for more
  # than a positive definite matrix allows.
  phi <- c(0, 0, 0, 0, 0, 0, 0.9, 0.9, 0.2)
  fixed <- c(rep(FALSE, 8), TRUE)
  point <- ridge_point(problem, phi, fixed, 1e-3)
  expect_true(is.finite(point$objective))
  lambda <- min(eigen(correlation_of_pairs(point$phi[7:9], problem$model), only.values = TRUE)$values)
  expect_gte(lambda, 1e-3)
  expect_lt(lambda, 1.01e-3)
  expect_identical(point$phi[9], 0.2)
  expect_equal(point$phi[7] / point$phi[8], 1)
})

test_that("a damped update keeps the metric positive definite where the objective curves the other way", {
  metric <- diag(c(2, 1, 3))
  s <- c(1, 0.5, 0)
  y <- c(-1, 0.2, 0)
  # Undamped, a move against the curvature is no update at all.
  expect_identical(bfgs_update(metric, 1:3, s, y), metric)
  updated <- bfgs_update(metric, 1:3, s, y, damped = TRUE)
  expect_true(all(eigen(updated, only.values = TRUE)$values > 0))
  # Powell's damped secant: B s = w y + (1 - w) B0 s with s'(B s) = 0.2 s'B0 s.
  Bs <- c(metric %*% s)
  w <- 0.8 * sum(s * Bs) / (sum(s * Bs) - sum(s * y))
  expect_equal(c(updated %*% s), w * y + (1 - w) * Bs)
  expect_equal(sum(s * (updated %*% s)), 0.2 * sum(s * Bs))
})

test_that("no stage hands the engine a point that is not finite", {
  model <- attr(vq_example, "model")
  studies <- vq_summaries(vq_example, model)
  reference <- vq_fit(studies)
  problem <- fitting_problem(studies, vq_control())
  # Starts with age's SD a few hundred orders of magnitude too small: the
  # central differences of the gradient reach where the engine overflows
  # (entries of Inf at -322, NaN at -330), which sent nlminb to a point of
  # NaN and Inf and stopped the fit with the matrix library's error.
  for (log_sd in c(-322, -330)) {
    start <- coef(reference)
    start["age: log sd"] <- log_sd
    theta <- to_fitting_units(start, model, problem$scaling)
    gradient <- tryCatch(sc_gradient(problem$handle, theta, 1e-5), error = function(e) NaN)
    expect_false(all(is.finite(gradient)), label = log_sd)
    stage <- nlminb_run(problem, theta, vq_control())
    expect_identical(unname(stage$par), unname(theta))
    expect_identical(stage$message, "nlminb: stopped where the gradient is not finite")
    for (optimizer in c("nlminb", "scoring")) {
      expect_warning(fit <- vq_fit(studies, start = start, optimizer = optimizer), "restarted from the default start")
      expect_identical(fit$convergence$code, 0L)
      expect_equal(fit$objective, reference$objective, tolerance = 1e-7, label = paste(log_sd, optimizer))
    }
  }
  expect_identical(stage_objective(problem, replace(theta, 1, NaN)), Inf)
})

test_that("a run without an admissible point, or that failed at every stage where it began, is an error naming the stages", {
  began <- c(a = 0.5, b = -1)
  message <- "scoring: the information is not usable; nlminb: stopped where the gradient is not finite"
  cases <- list(
    list(run = list(par = began, objective = 1e20, convergence = 3L, message = message), error = "no admissible"),
    list(run = list(par = began, objective = 2.5, convergence = 4L, message = message), error = "none moved"),
    list(run = list(par = began + 0.1, objective = 2.5, convergence = 1L, message = message), error = NA),
    list(run = list(par = began, objective = 2.5, convergence = 0L, message = "scoring: converged"), error = NA)
  )
  for (case in cases) {
    if (is.na(case$error)) {
      expect_silent(check_run(case$run, began, 1, vq_control()))
    } else {
      condition <- expect_error(check_run(case$run, began, 1, vq_control()), class = "velquist_error_fit")
      expect_match(conditionMessage(condition), case$error)
      expect_match(conditionMessage(condition), message, fixed = TRUE)
    }
  }
  expect_snapshot(error = TRUE, check_run(cases[[2]]$run, began, 1, vq_control()))
})

# psych's sat.act as the summaries of 15 pseudo-studies of 4 or 5 of its 6
# variables (data-raw/sat-act-summaries.R), education as its six levels or
# as a number.
sat_act_studies <- function(education) {
  s <- utils::read.csv(test_path("fixtures", "sat-act-summaries.csv"), stringsAsFactors = FALSE)
  if (education == "continuous") {
    groups <- split(s, factor(paste(s$study, s$variable), levels = unique(paste(s$study, s$variable))))
    s <- do.call(rbind, lapply(groups, function(g) {
      if (g$variable[1] != "education") return(g)
      n <- g$n[1]
      mean <- sum(0:5 * g$value)
      sd <- sqrt(sum(g$value * (0:5 - mean)^2) * n / (n - 1))
      data.frame(study = g$study[1], n = n, variable = "education", statistic = c("mean", "sd"), value = c(mean, sd))
    }))
  }
  kinds <- c(ACT = "continuous", SATV = "continuous", SATQ = "continuous", age = "continuous", gender = "binary",
             education = education)
  vq_summaries(s, vq_model(kinds, levels = if (education == "ordinal") c(education = 6)))
}

test_that("the sat.act summaries fit, education ordinal or continuous", {
  for (education in c("ordinal", "continuous")) {
    fit <- suppressWarnings(vq_fit(sat_act_studies(education)))
    expect_true(is.finite(fit$objective), label = education)
    expect_identical(fit$convergence$code, 0L, label = education)
    expect_false(any(grepl("not finite", fit$convergence$message)), label = education)
  }
})
