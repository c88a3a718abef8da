# The compiled routines' messages, condition classes and argument conversion
# order are their documented contract: R code and users match on them. The
# tests of the test-native-*.R files therefore pin them exactly, through
# these helpers.

# The condition a failing native routine raises: its message, its class
# vector and its call.
native_condition <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

expect_native_error <- function(expr, message, class) {
  condition <- native_condition(expr)
  expect_false(is.null(condition), label = "an error was raised")
  expect_identical(conditionMessage(condition), message)
  expect_identical(class(condition), c(class, "C++Error", "error", "condition"))
  invisible(condition)
}
