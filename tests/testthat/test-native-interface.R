# Registration of the compiled routines and the conventions every routine
# wrapper shares: accepted argument kinds, rejection messages, the order in
# which arguments are converted and the shape of results and conditions.
# Messages, classes and conversion order are the routines' contract and are
# pinned exactly (helper-conditions.R).

test_that("only the registered routines are visible, with their argument counts", {
  routines <- getDLLRegisteredRoutines("velquist")
  calls <- routines$.Call
  expected <- c(`_velquist_sc_engine_create` = 6L, `_velquist_sc_objective` = 2L,
                `_velquist_sc_gradient` = 3L, `_velquist_sc_study_scores` = 3L,
                `_velquist_sc_study_objective` = 2L, `_velquist_sc_moments` = 3L,
                `_velquist_sc_bvn` = 3L)
  expect_identical(names(calls), names(expected))
  expect_identical(vapply(calls, `[[`, integer(1), "numParameters"), expected)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)

  expect_error(.Call("sc_bvn", 0, 0, 0, PACKAGE = "velquist"), "not available|not in load table")
  expect_error(.Call("R_init_velquist", NULL, PACKAGE = "velquist"), "not available|not in load table")
  expect_identical(.Call("_velquist_sc_bvn", 0, 0, 0, PACKAGE = "velquist"), 0.25)
})

test_that("R rejects a call with the wrong number of arguments", {
  expect_error(.Call(`_velquist_sc_bvn`, 0, 0), "Incorrect number of arguments")
  expect_error(.Call(`_velquist_sc_bvn`, 0, 0, 0, 0), "Incorrect number of arguments")
})

test_that("double scalars accept the five coercible types", {
  expected <- sc_bvn(1, 0.5, 0)
  accepted <- list(TRUE, 1L, 1, 1 + 0i, as.raw(1), matrix(1), c(x = 1))
  for (a in accepted) {
    expect_identical(sc_bvn(a, 0.5, 0), expected, label = deparse(a))
  }
})

test_that("scalars report their length before their type", {
  cases <- list(
    list(value = NULL, message = "Expecting a single value: [extent=0]."),
    list(value = c(1, 2), message = "Expecting a single value: [extent=2]."),
    list(value = character(), message = "Expecting a single value: [extent=0]."),
    list(value = c("a", "b"), message = "Expecting a single value: [extent=2]."),
    list(value = "a", message = "Not compatible with requested type: [type=character; target=double]."),
    list(value = list(1), message = "Not compatible with requested type: [type=list; target=double]."),
    list(value = quote(x), message = "Not compatible with requested type: [type=symbol; target=double].")
  )
  for (case in cases) {
    expect_native_error(sc_bvn(0, 0, case$value), case$message, "Rcpp::not_compatible")
  }
})

test_that("arguments are converted from the last to the first", {
  expect_native_error(sc_bvn("x", NULL, 1), "Expecting a single value: [extent=0].",
                      "Rcpp::not_compatible")
  expect_native_error(sc_bvn("x", "y", c(1, 2)), "Expecting a single value: [extent=2].",
                      "Rcpp::not_compatible")
  expect_native_error(sc_bvn("x", 1, 1),
                      "Not compatible with requested type: [type=character; target=double].",
                      "Rcpp::not_compatible")
})

test_that("conditions carry the R call that reached the routine, and R carries on", {
  caller <- function(b) sc_bvn(0, b, 0)
  condition <- native_condition(caller(NULL))
  expect_identical(names(unclass(condition)), c("message", "call", "cppstack"))
  expect_identical(condition$call, quote(sc_bvn(0, b, 0)))
  # The error leaves nothing behind: the next call works normally.
  expect_identical(sc_bvn(0, 0, 0), 0.25)
})

test_that("a user's own stop() cannot swallow a routine's error", {
  stop <- function(...) "swallowed"
  expect_error(sc_bvn("x", 0, 0), "Not compatible")
  local({
    assign("stop", function(...) "swallowed", envir = globalenv())
    on.exit(rm("stop", envir = globalenv()))
    expect_error(sc_bvn("x", 0, 0), "Not compatible")
  })
})

test_that("a double result is a plain numeric vector of length 1", {
  value <- sc_bvn(0.3, -0.2, 0.4)
  expect_type(value, "double")
  expect_length(value, 1)
  expect_null(attributes(value))
})

test_that("routines leave the random number stream alone", {
  set.seed(42)
  before <- .Random.seed
  sc_bvn(0, 0, 0.5)
  expect_identical(.Random.seed, before)
})
