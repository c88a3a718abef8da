# Hostile calling contexts: R errors raised while a routine runs (promoted
# warnings, an exhausted vector heap, R's expression limit) must unwind the
# native frames, never jump over them or escape as C++ exceptions.

test_that("an error close to R's expression limit reaches R instead of aborting it", {
  skip_on_cran()
  # Near the limit, looking up the call for the condition fails in turn; the
  # sweep crosses that depth whatever the frames above add. sc_bvn raises a
  # conversion error, sc_objective an Rcpp::exception.
  result <- run_in_child(c(
    "restored <- unserialize(serialize(new('externalptr'), NULL))",
    "f <- function(n) if (n <= 0) velquist:::sc_bvn('x', 0, 0) else f(n - 1)",
    "g <- function(n) if (n <= 0) velquist:::sc_objective(restored, 0) else g(n - 1)",
    "options(expressions = 100)",
    "seen <- character()",
    "for (n in 0:120) seen <- c(seen, tryCatch(f(n), error = function(e) class(e)[1]),",
    "                               tryCatch(g(n), error = function(e) class(e)[1]))",
    "options(expressions = 5000)",
    "cat('classes:', sort(unique(seen), method = 'radix'), '\\n')"
  ))
  expect_identical(result$status, 0L, info = paste(result$output, collapse = "\n"))
  expect_identical(result$output,
                   "classes: Rcpp::exception Rcpp::not_compatible expressionStackOverflowError ")
})
