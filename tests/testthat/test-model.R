test_that("the layout tables place every moment and parameter as the compiled core reads them", {
  model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 4))
  expect_identical(model$moments$name, c("x", "x^2", "b=1", "o=1", "o=2", "o=3"))
  expect_identical(model$moments$kind, c("value", "square", "category", "category", "category", "category"))
  expect_identical(model$parameters$name,
                   c("x: mean", "x: log sd", "b: threshold", "o: cut 1", "o: log gap 2",
                     "o: log gap 3", "factor b:x", "factor o:x", "factor o:b"))
  expect_identical(model$parameters$kind,
                   c("mean", "log_sd", "threshold", "cut", "log_gap", "log_gap", "factor", "factor", "factor"))
  # A factor entry belongs to its row variable: it moves only that row of R.
  expect_identical(model$parameters$variable, c("x", "x", "b", "o", "o", "o", "b", "o", "o"))
  expect_identical(model$parameters$other[7:9], c("x", "x", "b"))
  expect_identical(model$natural$name,
                   c("x: mean", "x: sd", "b: threshold", "o: cut 1", "o: cut 2", "o: cut 3",
                     "cor(x, b)", "cor(x, o)", "cor(b, o)"))

  # Moving one parameter changes the compiled moments exactly at the
  # positions of the variable the layout gives it, and R only in its row.
  theta <- vq_theta(model, mean = c(x = 1), sd = c(x = 2), thresholds = list(b = 0.2, o = c(-1, 0, 1)),
                    cor = matrix(c(1, .3, .2, .3, 1, .1, .2, .1, 1), 3))
  base <- implied_moments(model, theta)
  for (k in seq_len(n_parameters(model))) {
    moved <- implied_moments(model, replace(theta, k, theta[k] + 0.01))
    owner <- model$parameters$variable[k]
    changed_mean <- which(c(moved$mean) != c(base$mean))
    if (model$parameters$kind[k] == "factor") {
      expect_length(changed_mean, 0)
      changed <- which(moved$R != base$R, arr.ind = TRUE)
      expect_true(all(model$variables[changed[, 1]] == owner | model$variables[changed[, 2]] == owner))
    } else {
      expect_true(all(model$moments$variable[changed_mean] == owner), label = model$parameters$name[k])
      expect_gt(length(changed_mean), 0)
    }
  }
  expect_identical(moment_positions(model, c("o", "x")), c(1L, 2L, 4L, 5L, 6L))
})

test_that("invalid descriptions are refused with the variable named", {
  cases <- list(
    list(types = list(x = "continuous"), levels = NULL),
    list(types = c("continuous"), levels = NULL),
    list(types = c(x = "continuous", x = "binary"), levels = NULL),
    list(types = c(x = "continuous", y = "count"), levels = NULL),
    list(types = c(x = "ordinal"), levels = NULL),
    list(types = c(x = "ordinal"), levels = c(x = 1)),
    list(types = c(x = "ordinal"), levels = c(x = 2.5)),
    list(types = c(x = "ordinal"), levels = c(x = 1e9)),
    list(types = c(x = "ordinal", b = "binary"), levels = c(x = 3, b = 2)),
    list(types = c(x = "ordinal"), levels = 3)
  )
  for (case in cases) {
    expect_error(vq_model(case$types, case$levels), class = "velquist_error_argument")
  }
  expect_snapshot(error = TRUE, {
    vq_model(c(x = "continuous", y = "count"))
    vq_model(c(x = "ordinal", y = "ordinal"), levels = c(x = 3))
    vq_model(c(stage = "ordinal"), levels = c(stage = 1e9))
  })
})

test_that("a model prints its variables, moment positions and parameter count", {
  model <- vq_model(c(age = "continuous", smoker = "binary", stage = "ordinal"), levels = c(stage = 4))
  expect_snapshot(print(model))
})

test_that("parameters are read as users type them, and misspelled ones are refused with the model's spelling", {
  model <- vq_model(c(age = "continuous", bmi = "continuous", "body fat" = "continuous", health = "ordinal"),
                    levels = c(health = 3))
  names <- model$natural$name
  accepted <- list(
    "cor(age, bmi)" = c("cor(age, bmi)", "cor(bmi, age)", "cor(age,bmi)", "cor(bmi,age)", " cor( bmi ,  age ) "),
    "bmi: mean" = c("bmi:mean", "bmi :  mean", "  bmi: mean"),
    "health: cut 2" = c("health:cut 2", "health:  cut  2"),
    "cor(bmi, body fat)" = c("cor(body fat,bmi)", "cor( body  fat , bmi )")
  )
  for (canonical in names(accepted)) {
    given <- accepted[[canonical]]
    expect_identical(canonical_parameters(given, names), rep(canonical, length(given)), label = canonical)
  }
  refused <- list(
    list(given = "cor(age, bmx)", suggestion = "cor(age, bmi)"),
    list(given = "Age: mean", suggestion = "age: mean"),
    list(given = "cor(bmi, age, health)", suggestion = NA_character_),
    list(given = "cor(age, age)", suggestion = NA_character_),
    list(given = "bodyfat: mean", suggestion = "body fat: mean"),
    list(given = "zzz", suggestion = NA_character_)
  )
  for (case in refused) {
    condition <- expect_error(canonical_parameters(case$given, names), class = "velquist_error_argument")
    expect_match(conditionMessage(condition), case$given, fixed = TRUE)
    expect_identical(nearest_parameter(case$given, names), case$suggestion, label = case$given)
  }
  expect_snapshot(error = TRUE, canonical_parameters(c("cor(age, bmx)", "zzz", "cor(bmi, age)"), names))
})
