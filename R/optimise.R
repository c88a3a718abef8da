# The optimisers, in fitting units. The default runs in stages, each from
# where the previous one ended, and keeps the lowest admissible point;
# optimizer = "nlminb" runs nlminb with the compiled gradient alone. Each
# returns the same record: par, objective, convergence code and message,
# iterations and evaluations; the default also the stages it ran
# (`stages`), the one that gave the best point (`source`), the decrease
# its quadratic model still promised there (`decrement`) and whether the
# minimum lies on the boundary of the admissible region (`boundary`).

# The optimiser from `start`, and from the default start when that fails.
# `search`: whether a minimum on the boundary is searched for from
# dispersed starts (run_optimiser()): done for a fit, not for the refits of
# a bootstrap or of influence, which start at or near a searched optimum.
optimise_from <- function(problem, start, default, control, search = TRUE) {
  run <- run_optimiser(problem, start, control, search)
  run$restarted <- FALSE
  if (!identical(unname(start), unname(default)) && run_failed(run)) {
    run <- run_optimiser(problem, default, control, search)
    run$restarted <- TRUE
  }
  run
}

# The stages:
# 1. Fisher scoring from the start: fast wherever the expected information
#    describes the objective's curvature (records, well-identified
#    summaries).
# 2. Quasi-Newton in phi from scoring's end point (ridge_run). Summaries
#    identify the correlations weakly: the objective is a flat ridge that
#    often ends against the boundary, the expected information misjudges
#    its curvature and scoring crawls or stops short. BFGS updates learn
#    the curvature, and linear constraints on the smallest eigenvalues of
#    the latent correlation matrix let the steps slide along the boundary
#    instead of halving into it. Convergence is judged by the decrease the
#    quadratic model still promises (the scaled gradient g'(B/K)^-1 g over
#    two, on the constrained step), and tested first, so that a converged
#    scoring run costs no more than that test.
# 3. Where the minimum so far lies on the boundary, the interior check
#    (interior_check): a restart from the estimate with its correlations
#    shrunk into the interior. The fit is at the boundary only when no
#    lower point turns up inside.
# 4. Where stages 2 and 3 did not converge in a model of at most 100
#    parameters, nlminb from the best point so far, then quasi-Newton from
#    nlminb's end. (At a few hundred parameters nlminb's numerical
#    gradients, 2 P evaluations each, would take many minutes.)
# 5. Where the minimum so far still lies on the boundary, in a model of at
#    most 100 parameters, a search: the stages above from
#    `boundary_restarts` dispersed starts (search = FALSE there). The
#    boundary often has several low points, and the interior check only
#    looks near the one found.
run_optimiser <- function(problem, start, control, search = TRUE, fallback = TRUE, check = TRUE) {
  if (control$optimizer == "nlminb") return(nlminb_run(problem, start, control))
  scoring <- scoring_run(problem, start, control)
  run <- new_stages(scoring)
  if (scoring$convergence == 3L) return(run)
  run <- add_stage(run, ridge_run(problem, scoring, control), "quasi-Newton", "the end of scoring", control)
  if (check && isTRUE(run$wall)) run <- interior_check(problem, run, control)
  if (fallback && run$convergence != 0 && n_parameters(problem$model) <= 100) {
    fallback <- nlminb_restarted(problem, run$par, control)
    fallback$decrement <- NA_real_
    fallback$wall <- FALSE
    run <- add_stage(run, fallback, "nlminb", "the best point so far", control)
    if (identical(run$par, fallback$par)) {
      run <- add_stage(run, ridge_run(problem, run, control), "quasi-Newton", "the end of nlminb", control)
      if (isTRUE(run$wall)) run <- interior_check(problem, run, control)
    }
  }
  if (search && isTRUE(run$wall) && n_parameters(problem$model) <= 100) run <- boundary_search(problem, run, control)
  run$boundary <- isTRUE(run$wall)
  run$message <- paste(run$messages, collapse = "; ")
  run
}

# Dispersed starts tried before a fit settles on the boundary.
boundary_restarts <- 3L

# The stages from dispersed starts (random_starts(), from a fixed seed:
# the fit stays deterministic and the session's random numbers are left
# as they were), without the interior check or the nlminb fallback; where
# the lowest ends below the fit so far, on the boundary or short of
# converging, the stages go on from it with both. The lowest admissible end
# point is kept.
boundary_search <- function(problem, run, control) {
  restore <- preserve_random_state()
  on.exit(restore(), add = TRUE)
  set.seed(boundary_seed)
  starts <- random_starts(problem, default_start(problem$internal, control), boundary_restarts)
  # Each start goes as far as boundary_iterations of each stage: far
  # enough to tell whether it heads below the fit so far.
  brief <- control
  brief$iter_max <- min(control$iter_max, boundary_iterations)
  restarts <- lapply(starts, function(start) {
    run_optimiser(problem, start, brief, search = FALSE, fallback = FALSE, check = FALSE)
  })
  objectives <- vapply(restarts, function(restart) restart$objective, numeric(1))
  lower <- sum(objectives < run$objective - decrease_tolerance(run$objective, control))
  lowest <- restarts[[which.min(objectives)]]
  if (lower && (lowest$convergence != 0 || isTRUE(lowest$wall))) {
    polished <- run_optimiser(problem, lowest$par, control, search = FALSE)
    polished$iterations <- polished$iterations + lowest$iterations
    polished$evaluations <- polished$evaluations + lowest$evaluations
    restarts[[which.min(objectives)]] <- polished
    objectives[which.min(objectives)] <- polished$objective
  }
  best <- restarts[[which.min(objectives)]]
  # One stage for the search: its work summed, its outcome in a few words.
  best$iterations <- sum(vapply(restarts, `[[`, numeric(1), "iterations"))
  best$evaluations <- Reduce(`+`, lapply(restarts, `[[`, "evaluations"))
  best$message <- if (lower) {
    sprintf("%d of %d ended lower, the lowest %s", lower, length(restarts),
            if (isTRUE(best$wall)) "on the boundary" else "inside it")
  } else {
    sprintf("none of %d ended lower", length(restarts))
  }
  best$convergence <- if (lower) best$convergence else 0L
  add_stage(run, best, "dispersed starts", sprintf("%d dispersed starts", length(restarts)), control,
            "search of the boundary")
}

boundary_seed <- 20260

# Iterations of each stage from a dispersed start before its end point is
# compared with the fit so far.
boundary_iterations <- 40L


# The record of a staged fit, from its first stage.
new_stages <- function(first) {
  run <- first
  run$evaluations <- c(objective = 0, information = 0, gradient = 0)
  run$evaluations[names(first$evaluations)] <- first$evaluations
  run$iterations <- first$iterations
  run$stages <- data.frame(stage = "scoring", from = "the start", objective = first$objective,
                           code = first$convergence, iterations = first$iterations, stringsAsFactors = FALSE)
  run$source <- "scoring"
  run$messages <- first$message
  run$message <- first$message
  run$wall <- FALSE
  run
}

# A further stage: its work is added up, its message kept (unless it took
# no step from a converged point), and its end point taken when it is no
# higher (a stage that starts from the best point ends at most there). The
# best point counts as its own only when it is lower by more than the
# tolerance of convergence.
add_stage <- function(run, stage, name, from, control, label = paste(name, "from", from)) {
  run$stages <- rbind(run$stages, data.frame(stage = name, from = from, objective = stage$objective,
                                             code = stage$convergence, iterations = stage$iterations,
                                             stringsAsFactors = FALSE))
  run$iterations <- run$iterations + stage$iterations
  run$evaluations[names(stage$evaluations)] <- run$evaluations[names(stage$evaluations)] + stage$evaluations
  idle <- stage$iterations == 0 && stage$convergence == 0 && run$convergence == 0
  if (!idle) run$messages <- c(run$messages, paste0(label, ": ", stage$message))
  run_objective <- run$objective
  if (stage$objective <= run_objective) {
    for (field in c("par", "objective", "convergence", "state", "geometry", "decrement", "wall")) {
      run[field] <- list(stage[[field]])
    }
    if (!idle && stage$objective < run_objective - decrease_tolerance(run_objective, control)) run$source <- name
  }
  run
}

# The minimum so far sits on the boundary: restart from the estimate with
# its correlations shrunk towards zero until the smallest eigenvalue of the
# latent correlation matrix is 2 boundary_margin above min_eigen, and keep
# the lower end point. The boundary verdict stands when the restart comes
# back to the boundary or ends higher.
interior_check <- function(problem, run, control) {
  inside <- ridge_point(problem, phi_of_theta(problem$model, run$par), run$state$fixed,
                        control$min_eigen + 2 * boundary_margin)
  state <- if (admissible(inside$objective)) scoring_state(problem, inside$theta, run$state, damped = TRUE)
  if (is.null(state)) {
    run$messages <- c(run$messages, "interior check: no admissible point inside")
    return(run)
  }
  check <- ridge_run(problem, list(par = inside$theta, objective = inside$objective, state = state), control)
  check$message <- paste(check$message, if (check$wall) "back at the boundary" else "inside the boundary")
  add_stage(run, check, "interior check", "the estimate moved inside the boundary", control,
            "restart from the estimate moved inside the boundary")
}

# nlminb, restarted from where it stopped while that still lowers the
# objective: on a flat ridge towards the boundary it stops early, and a
# restart (a fresh quasi-Newton metric) goes on.
nlminb_restarted <- function(problem, start, control) {
  run <- nlminb_run(problem, start, control)
  for (round in seq_len(5)) {
    again <- nlminb_run(problem, run$par, control)
    improved <- again$objective < run$objective - control$rel_tol * (abs(run$objective) + control$rel_tol)
    again$iterations <- run$iterations + again$iterations
    again$evaluations <- run$evaluations + again$evaluations
    if (!improved) return(if (again$objective < run$objective) again else run)
    run <- again
  }
  run
}

run_failed <- function(run) {
  run$convergence != 0 || !admissible(run$objective)
}

# The objective at theta for every stage: a point that is not finite, or
# that the engine cannot score, is a failed step (Inf), never handed to the
# engine or raised as its error.
stage_objective <- function(problem, theta) {
  if (!all(is.finite(theta))) return(Inf)
  f <- tryCatch(sc_objective(problem$handle, theta), error = function(e) Inf)
  if (is.finite(f)) f else Inf
}

# nlminb with the compiled gradient. A gradient that is not finite (central
# differences that reach where the engine overflows) would send nlminb to a
# point of NaN and Inf: the stage ends there instead, at the lowest point
# it had scored.
nlminb_run <- function(problem, start, control) {
  handle <- problem$handle
  best <- list(par = start, objective = stage_objective(problem, start))
  objective <- function(theta) {
    f <- stage_objective(problem, theta)
    if (f < best$objective) best <<- list(par = theta, objective = f)
    f
  }
  gradient <- function(theta) {
    g <- if (all(is.finite(theta))) tryCatch(c(sc_gradient(handle, theta, control$h)), error = function(e) NULL)
    if (is.null(g) || !all(is.finite(g))) {
      rlang::abort("The gradient is not finite here.", class = "velquist_unusable_gradient")
    }
    g
  }
  result <- tryCatch(stats::nlminb(start, objective, gradient,
                                   control = list(rel.tol = control$rel_tol, iter.max = control$iter_max,
                                                  eval.max = control$eval_max)),
                     velquist_unusable_gradient = function(e) NULL)
  if (is.null(result)) {
    return(list(par = stats::setNames(best$par, names(start)), objective = best$objective, convergence = 1L,
                message = "nlminb: stopped where the gradient is not finite", iterations = 0L,
                evaluations = c(objective = 0, gradient = 0)))
  }
  list(par = stats::setNames(result$par, names(start)), objective = result$objective,
       convergence = result$convergence, message = paste("nlminb:", result$message),
       iterations = result$iterations,
       evaluations = c(objective = result$evaluations[["function"]],
                       gradient = result$evaluations[["gradient"]]))
}

# Fisher scoring with secant corrections. The step is -K B^-1 g in phi
# (marginal parameters and latent correlations), with g the gradient of the
# objective and B the expected information (K times the expected Hessian),
# taken along theta (d theta / d phi times the step), where the correlation
# factor keeps every point positive definite. The step is halved until the
# objective (sc_objective) decreases, which also halves steps into the
# penalty region. Pairs that no study measures have no information and
# take no step.
#
# Between renewals of the expected information, B takes BFGS updates from
# the gradients: where the expected information differs from the
# objective's curvature (summaries, weakly identified correlations) this
# turns the linear convergence of plain scoring into a fast one, and it
# spares the information, the costly part with many blocks. B is renewed
# in the first three iterations (the large moves) and when a step had to
# be halved or the objective fell by less than a third of what B
# predicted. Stops when the objective changes by less than
# rel_tol (relative) and the step is below step_tol standard errors.
scoring_run <- function(problem, start, control) {
  theta <- start
  f <- stage_objective(problem, theta)
  evaluations <- c(objective = 1, information = 0)
  state <- NULL
  result <- function(code, message, iterations) {
    geometry <- if (!is.null(state) && identical(state$theta, theta)) state$geometry
    list(par = theta, objective = f, convergence = code, message = paste("scoring:", message),
         iterations = iterations, evaluations = evaluations, geometry = geometry,
         state = if (!is.null(geometry)) state)
  }
  if (!admissible(f)) return(result(3L, "the start is not admissible", 0L))
  state <- scoring_state(problem, theta, NULL)
  evaluations[["information"]] <- 1
  stalled <- 0
  for (iteration in seq_len(control$iter_max)) {
    step <- if (!is.null(state)) scoring_step(problem, state)
    if (is.null(step)) return(result(4L, "the information is not usable", iteration - 1L))
    alpha <- 1
    repeat {
      trial_theta <- theta + alpha * step$theta
      trial <- stage_objective(problem, trial_theta)
      evaluations[["objective"]] <- evaluations[["objective"]] + 1
      if (trial < f || alpha < 1e-10) break
      alpha <- alpha / 2
    }
    stalled <- if (alpha <= 1 / 8) stalled + 1 else 0
    if (stalled >= 3) return(result(5L, "steps stayed short", iteration))
    if (!(trial < f)) {
      if (step$scaled <= control$step_tol) return(result(0L, "converged (no further decrease)", iteration - 1L))
      if (!state$fresh) {
        # A corrected metric first: renew the information before giving up.
        state <- renewed_state(problem, theta, state, failed = TRUE)
        evaluations[["information"]] <- evaluations[["information"]] + 1
        next
      }
      return(result(2L, "no decrease along the scoring step", iteration - 1L))
    }
    change <- f - trial
    renew <- iteration <= 3 || alpha < 1 || change < step$predicted * (alpha - alpha^2 / 2) / 3
    previous <- state
    state <- if (renew) renewed_state(problem, trial_theta, previous) else scoring_state(problem, trial_theta, previous)
    if (renew) evaluations[["information"]] <- evaluations[["information"]] + 1
    theta <- trial_theta
    f <- trial
    if (change <= control$rel_tol * (abs(f) + control$rel_tol) && step$scaled <= control$step_tol) {
      return(result(0L, "converged", iteration))
    }
  }
  result(1L, "iteration limit reached", control$iter_max)
}

# The gradient at theta and the metric B: the expected information when
# `previous` is NULL (the cheaper metric of information_parts() unless
# `cheap` is FALSE), else the previous metric with a BFGS
# update from the move in phi and the change of the gradient. `fresh`: the
# metric is the expected information at theta, every block renewed.
# NULL where the moments' covariance blocks cannot be factorised.
scoring_state <- function(problem, theta, previous, damped = FALSE, cheap = TRUE, stale = NULL) {
  tryCatch(scoring_terms(problem, theta, previous, damped, cheap, stale), error = function(e) NULL)
}

# The state at theta with the metric renewed from the information, the
# cheaper metric of information_parts() (light blocks from heavier ones or
# the last renewal), except after a metric renewed that way has failed
# (`failed`), when every block's information is made exactly.
renewed_state <- function(problem, theta, state, failed = FALSE) {
  cheap_before <- isTRUE(state$geometry$stale) && is.null(state$parts)
  if (failed && cheap_before) return(scoring_state(problem, theta, NULL, cheap = FALSE))
  scoring_state(problem, theta, NULL, stale = last_parts(state))
}

# The information's parts behind a state's metric (those of its last
# renewal).
last_parts <- function(state) {
  if (is.null(state)) return(NULL)
  if (!is.null(state$geometry$parts)) state$geometry$parts else state$parts
}

scoring_terms <- function(problem, theta, previous, damped = FALSE, cheap = TRUE, stale = NULL) {
  model <- problem$model
  geometry <- point_geometry(problem, theta)
  gradient <- objective_gradient(problem, geometry)
  phi <- phi_of_theta(model, theta)
  if (is.null(previous)) {
    geometry <- with_information(problem, geometry, cheap, stale)
    metric <- expected_information(problem, geometry$parts)
    return(list(theta = theta, phi = phi, gradient = gradient, metric = metric, fresh = !geometry$stale,
                fixed = diag(metric) <= 0, geometry = geometry))
  }
  free <- which(!previous$fixed)
  metric <- bfgs_update(previous$metric, free, (phi - previous$phi)[free],
                        problem$study_count * (gradient - previous$gradient)[free], damped)
  list(theta = theta, phi = phi, gradient = gradient, metric = metric, fresh = FALSE,
       fixed = previous$fixed, geometry = geometry, parts = last_parts(previous))
}

# The BFGS update of the metric's free block from a move s and the change
# y of K times the gradient.
bfgs_update <- function(metric, free, s, y, damped = FALSE) {
  Bs <- c(metric[free, free, drop = FALSE] %*% s)
  sBs <- sum(s * Bs)
  if (damped && sBs > 0 && sum(s * y) < 0.2 * sBs) {
    # Powell's damping: where the objective curves less than the metric
    # says along s (or not at all), y is pulled towards B s so that the
    # update keeps the metric positive definite.
    w <- 0.8 * sBs / (sBs - sum(s * y))
    y <- w * y + (1 - w) * Bs
  }
  if (sum(s * y) > 1e-12 * sqrt(sum(s^2) * sum(y^2)) && sBs > 0) {
    metric[free, free] <- metric[free, free] - tcrossprod(Bs) / sBs + tcrossprod(y) / sum(s * y)
  }
  metric
}

# The scoring direction, in theta, its size in standard errors, and the
# decrease of the objective that the quadratic model predicts for it. A
# Levenberg-Marquardt ridge keeps it a descent direction where the metric
# is nearly singular (at the boundary).
scoring_step <- function(problem, state) {
  metric <- state$metric
  gradient <- state$gradient
  free <- which(diag(metric) > 0)
  if (!length(free) || any(!is.finite(gradient)) || any(!is.finite(metric))) return(NULL)
  factor <- ridged_cholesky(metric[free, free, drop = FALSE], 1e-10)
  if (is.null(factor)) return(NULL)
  K <- problem$study_count
  phi <- numeric(length(gradient))
  phi[free] <- -K * backsolve(factor, forwardsolve(t(factor), gradient[free]))
  se <- sqrt(diag(chol2inv(factor)))
  theta <- theta_step(problem$model, state$phi, phi)
  if (any(!is.finite(theta))) return(NULL)
  list(theta = theta, scaled = max(abs(phi[free]) / se), predicted = -sum(gradient * phi) / 2)
}

# The ridge phase: quasi-Newton in phi (marginal entries and latent
# correlations) from where scoring ended, with the smallest eigenvalues of
# the latent correlation matrix kept at or above the admissible floor by
# linear constraints on the step.
ridge_run <- function(problem, from, control) {
  model <- problem$model
  K <- problem$study_count
  target <- wall_target(control)
  phi <- phi_of_theta(model, from$par)
  theta <- from$par
  f <- from$objective
  state <- from$state
  evaluations <- c(objective = 0, information = 0, gradient = 0)
  if (is.null(state)) {
    state <- scoring_state(problem, theta, NULL)
    evaluations[["information"]] <- 1
  }
  step <- NULL
  result <- function(code, message, iterations) {
    list(par = theta, objective = f, convergence = code, message = message, iterations = iterations,
         evaluations = evaluations, state = state, geometry = state$geometry,
         decrement = if (!is.null(step)) step$decrement else NA_real_,
         wall = !is.null(step) && any(step$multipliers > 0), multipliers = step$multipliers)
  }
  if (is.null(state)) return(result(4L, "the information is not usable", 0L))
  for (iteration in seq_len(control$iter_max)) {
    step <- ridge_step(problem, phi, state, target)
    if (is.null(step)) return(result(4L, "the information is not usable", iteration - 1L))
    tolerance <- decrease_tolerance(f, control)
    if (step$decrement < -tolerance) {
      # Not a descent direction: the metric no longer describes the
      # objective (or a constraint asks for more than it can give).
      if (state$fresh) return(result(2L, "no descent direction", iteration - 1L))
      state <- renewed_state(problem, theta, state, failed = TRUE)
      evaluations[["information"]] <- evaluations[["information"]] + 1
      if (is.null(state)) return(result(4L, "the information is not usable", iteration))
      next
    }
    if (step$decrement / 2 <= tolerance) return(result(0L, "converged", iteration - 1L))
    alpha <- 1
    repeat {
      trial <- ridge_point(problem, phi + alpha * step$phi, state$fixed, target, step$solve)
      evaluations[["objective"]] <- evaluations[["objective"]] + 1
      if (trial$objective < f + 1e-4 * sum(state$gradient * (trial$phi - phi)) || alpha < 1e-10) break
      alpha <- alpha / 2
    }
    if (!(trial$objective < f)) {
      if (!state$fresh) {
        state <- renewed_state(problem, theta, state, failed = TRUE)
        evaluations[["information"]] <- evaluations[["information"]] + 1
        if (is.null(state)) return(result(4L, "the information is not usable", iteration))
        next
      }
      # Nothing lower along the step: converged when what the quadratic
      # model still promises is within rounding of the objective.
      if (step$decrement / 2 <= 100 * tolerance) return(result(0L, "converged (no further decrease)", iteration - 1L))
      return(result(2L, "no decrease along the quasi-Newton step", iteration - 1L))
    }
    previous <- state
    state <- ridge_state(problem, trial$theta, previous, step, target)
    evaluations[["gradient"]] <- evaluations[["gradient"]] + 1
    if (is.null(state)) {
      state <- previous
      return(result(4L, "the gradient is not usable", iteration))
    }
    phi <- trial$phi
    theta <- trial$theta
    f <- trial$objective
  }
  result(1L, "iteration limit reached", control$iter_max)
}

# The gradient at theta and the metric after a BFGS update from the move
# and the change of the gradient of the Lagrangian f - mu'(lambda - target)
# (mu the multipliers of the binding eigenvalue constraints, matched by
# rank): along the curved floor that is what the step meets.
ridge_state <- function(problem, theta, previous, step, target) {
  model <- problem$model
  out <- tryCatch({
    geometry <- point_geometry(problem, theta)
    gradient <- objective_gradient(problem, geometry)
    list(theta = theta, phi = phi_of_theta(model, theta), gradient = gradient, fresh = FALSE,
         fixed = previous$fixed, geometry = geometry, parts = last_parts(previous))
  }, error = function(e) NULL)
  if (is.null(out) || any(!is.finite(out$gradient))) return(NULL)
  change <- out$gradient - previous$gradient
  binding <- which(step$multipliers > 0)
  if (length(binding)) {
    before <- eigen_constraints(model, previous$phi, target)$A
    after <- eigen_constraints(model, out$phi, target, ranks = step$ranks[binding])$A
    change <- change - c(crossprod(after - before[binding, , drop = FALSE], step$multipliers[binding]))
  }
  free <- which(!previous$fixed)
  out$metric <- bfgs_update(previous$metric, free, (out$phi - previous$phi)[free],
                            problem$study_count * change[free], damped = TRUE)
  out
}

# Where the constrained optimiser holds the smallest eigenvalue: a hair above
# min_eigen, so that the compiled check, which works in other rounding, never
# sees it below.
wall_target <- function(control) control$min_eigen * (1 + 1e-3)

# The largest decrease of the objective a converged fit may still leave:
# 1e-2 rel_tol of its size, far below any difference that matters.
decrease_tolerance <- function(f, control) 1e-2 * control$rel_tol * max(abs(f), 1)

# phi moved back above the floor where its smallest eigenvalues fell below
# the target: Newton steps on the violated eigenvalues along the metric's
# shortest correction (H^-1 A'(A H^-1 A')^-1 deficit), and, where that
# fails, the free correlations shrunk towards zero by the least factor that
# does it. Then theta and the objective there; an infinite objective where
# neither works.
ridge_point <- function(problem, phi, fixed, target, solve_metric = NULL) {
  model <- problem$model
  n_marginal <- sum(marginal_parameters(model))
  free <- which(!fixed)
  if (length(phi) > n_marginal && !is.null(solve_metric)) {
    for (round in seq_len(5)) {
      constraints <- eigen_constraints(model, phi, target, near = 0)
      if (!length(constraints$b)) break
      A <- constraints$A[, free, drop = FALSE]
      HA <- solve_metric(t(A))
      weights <- tryCatch(solve(A %*% HA, constraints$b * (1 + 1e-3)), error = function(e) NULL)
      if (is.null(weights)) break
      phi[free] <- phi[free] + c(HA %*% weights)
    }
  }
  rho <- phi[-seq_len(n_marginal)]
  shrinkable <- !fixed[-seq_len(n_marginal)]
  if (length(rho) && all(is.finite(rho))) {
    # The matrix at every scale from two parts made once: held pairs and
    # the diagonal, and the pairs that shrink (the same numbers as building
    # it from the shrunk pairs).
    held <- correlation_of_pairs(ifelse(shrinkable, 0, rho), model)
    shrunk <- pair_matrix(ifelse(shrinkable, rho, 0), length(model$variables), 0)
  }
  smallest <- function(scale) smallest_eigenvalue(held + scale * shrunk)
  if (length(rho) && all(is.finite(rho)) && smallest(1) < target) {
    if (smallest(0) < target) return(list(phi = phi, theta = NULL, objective = Inf))
    low <- 0
    high <- 1
    for (i in seq_len(50)) {
      middle <- (low + high) / 2
      if (smallest(middle) >= target) low <- middle else high <- middle
      if (high - low < 1e-12) break
    }
    phi[-seq_len(n_marginal)] <- ifelse(shrinkable, low * rho, rho)
  }
  theta <- if (all(is.finite(phi))) theta_of_phi(model, phi)
  if (is.null(theta)) return(list(phi = phi, theta = NULL, objective = Inf))
  list(phi = phi, theta = theta, objective = stage_objective(problem, theta))
}

# The quasi-Newton step in phi, d = argmin g'd + d'(B/K)d/2 over the free
# coordinates, subject to lambda_k + a_k'd >= target for the small
# eigenvalues lambda_k of the latent correlation matrix (a_k their
# derivatives in the correlations: 2 v_i v_j for the pair (i, j)). Solved
# by an active set over those few constraints. Returns the step, the
# decrement -g'd (twice the decrease the model predicts; the scaled
# gradient g'(B/K)^-1 g where no constraint binds), the multipliers and
# the solver of B/K.
ridge_step <- function(problem, phi, state, target) {
  metric <- state$metric
  gradient <- state$gradient
  free <- which(!state$fixed)
  if (!length(free) || any(!is.finite(gradient)) || any(!is.finite(metric))) return(NULL)
  # A Levenberg-Marquardt ridge where the metric is nearly singular: at
  # a condition number beyond about 1e12 its solves are rounding noise.
  factor <- ridged_cholesky(metric[free, free, drop = FALSE] / problem$study_count, 1e-12)
  if (is.null(factor)) return(NULL)
  solve_H <- function(x) backsolve(factor, forwardsolve(t(factor), x))
  g <- gradient[free]
  d0 <- -solve_H(g)
  constraints <- eigen_constraints(problem$model, phi, target)
  A <- constraints$A[, free, drop = FALSE]
  # An eigenvalue already below the target (where scoring left it) is held
  # where it is: a step need not climb back, so that no step costs more
  # than standing still.
  b <- pmin(constraints$b, 0)
  active <- integer()
  mu <- numeric(length(b))
  d <- d0
  for (round in seq_len(2 * length(b) + 2)) {
    mu[] <- 0
    d <- d0
    if (length(active)) {
      HA <- solve_H(t(A[active, , drop = FALSE]))
      m <- tryCatch(solve(A[active, , drop = FALSE] %*% HA, b[active] - A[active, , drop = FALSE] %*% d0),
                    error = function(e) NULL)
      if (is.null(m)) break
      if (any(m < 0)) {
        active <- active[-which.min(m)]
        next
      }
      mu[active] <- m
      d <- d0 + c(HA %*% m)
    }
    slack <- c(A %*% d) - b
    slack[active] <- Inf
    if (!length(slack) || min(slack) >= -1e-12) break
    active <- c(active, which.min(slack))
  }
  step <- numeric(length(phi))
  step[free] <- d
  list(phi = step, decrement = -sum(g * d), multipliers = mu, ranks = constraints$ranks,
       solve = solve_H)
}

# The linear constraints on a step in phi that keep the small eigenvalues
# of the latent correlation matrix above the target: those within `near`
# of it (or the eigenvalues of the given ranks, 1 the smallest).
eigen_constraints <- function(model, phi, target, near = 0.1, ranks = NULL) {
  n_marginal <- sum(marginal_parameters(model))
  P <- length(phi)
  if (P == n_marginal) return(list(A = matrix(0, 0, P), b = numeric(), ranks = integer()))
  index <- pair_index(model)
  R <- correlation_of_pairs(phi[-seq_len(n_marginal)], model)
  decomposition <- eigen(R, symmetric = TRUE)
  K <- nrow(R)
  if (is.null(ranks)) ranks <- which(rev(decomposition$values) < target + near)
  columns <- K + 1L - ranks
  A <- matrix(0, length(ranks), P)
  for (k in seq_along(ranks)) {
    v <- decomposition$vectors[, columns[k]]
    A[k, -seq_len(n_marginal)] <- 2 * v[index[, 1]] * v[index[, 2]]
  }
  list(A = A, b = target - decomposition$values[columns], ranks = ranks)
}

# The Cholesky factor of A, or of A plus the smallest ridge (first, then
# 100 times larger, relative to A's mean diagonal, up to 1) that makes it
# positive definite; NULL when even that fails.
ridged_cholesky <- function(A, first) {
  ridge <- 0
  repeat {
    factor <- tryCatch(chol(A + diag(ridge * mean(diag(A)), nrow(A))), error = function(e) NULL)
    if (!is.null(factor) || ridge > 1) return(factor)
    ridge <- if (ridge == 0) first else ridge * 100
  }
}
