test_that("a model knows the moment and parameter layouts of the compiled core", {
  model <- vq_model(c(x = "continuous", b = "binary", o = "ordinal"), levels = c(o = 4))
  expect_identical(unname(model$width), c(2L, 1L, 3L))
  expect_identical(unname(model$offset), c(0L, 2L, 3L))
  expect_identical(model$moment_names, c("x", "x^2", "b=1", "o=1", "o=2", "o=3"))
  expect_identical(model$parameter_names,
                   c("x: mean", "x: log sd", "b: threshold", "o: cut 1", "o: log gap 2",
                     "o: log gap 3", "factor b:x", "factor o:x", "factor o:b"))
  m <- sc_moments(numeric(length(model$parameter_names)), native_types(model), native_levels(model))
  expect_identical(nrow(m$mean), 6L)
  expect_error(sc_moments(numeric(length(model$parameter_names) - 1), native_types(model),
                          native_levels(model)))
  expect_identical(moment_positions(model, c("o", "x")), c(0L, 1L, 3L, 4L, 5L))
})

test_that("invalid descriptions are refused with the variable named", {
  cases <- list(
    list(types = list(x = "continuous"), levels = NULL, message = "named character vector"),
    list(types = c("continuous"), levels = NULL, message = "must name every variable"),
    list(types = c(x = "continuous", x = "binary"), levels = NULL, message = "variable 'x' more than once"),
    list(types = c(x = "continuous", y = "count"), levels = NULL, message = "variable 'y' has kind 'count'"),
    list(types = c(x = "ordinal"), levels = NULL, message = "ordinal variable 'x'"),
    list(types = c(x = "ordinal"), levels = c(x = 1), message = "'x' needs a whole number of categories"),
    list(types = c(x = "ordinal"), levels = c(x = 2.5), message = "'x' needs a whole number"),
    list(types = c(x = "ordinal", b = "binary"), levels = c(x = 3, b = 2),
         message = "categories for 'b', which is not an ordinal"),
    list(types = c(x = "ordinal"), levels = c(x = 3, z = 4), message = "categories for 'z'"),
    list(types = c(x = "ordinal"), levels = 3, message = "named numeric vector")
  )
  for (case in cases) {
    expect_error(vq_model(case$types, case$levels), case$message, fixed = TRUE)
  }
})

test_that("a model prints its variables, moment positions and parameter count", {
  model <- vq_model(c(age = "continuous", smoker = "binary", stage = "ordinal"), levels = c(stage = 4))
  expect_output(print(model), "3 variables, 6 moment positions, 9 parameters")
  expect_output(print(model), "stage +ordinal +4 +4-6")
})
