# The estimation engine: study data, objective and derivatives.
# Messages, classes and conversion order are the routines' contract and are
# pinned exactly (helper-conditions.R).

one_continuous <- function(blocks, study_count = 2L, min_prob = 0, min_eigen = 0) {
  sc_engine_create(blocks, 0L, integer(), study_count, min_prob, min_eigen)
}

# Rows (1, 2) and (3, 4) with weights 1 and 2 on both moments of one
# continuous variable; at theta = (0, 0) the implied mean is (0, 1) and the
# implied covariance diag(1, 2).
aggregate_block <- function() {
  study_block(c(0, 1), c(0, 1), matrix(c(1, 3, 2, 4), 2), c(1, 2))
}

# -log N(a; mu, S / n) without the constant p/2 log(2 pi) and with
# +p/2 log(n) added back: the per-row term of the objective.
row_term <- function(a, n, mu, S) {
  p <- length(a)
  -mvtnorm::dmvnorm(a, mu, S / n, log = TRUE) - p / 2 * log(2 * pi) + p / 2 * log(n)
}

# ---- construction --------------------------------------------------------

test_that("the row aggregates reproduce the per-row objective", {
  h <- one_continuous(list(aggregate_block()))
  S <- diag(c(1, 2))
  scatter <- matrix(c(19, 26, 26, 36), 2) - c(7, 10) %o% c(0, 1) - c(0, 1) %o% c(7, 10) +
    3 * c(0, 1) %o% c(0, 1)
  expected_total <- 0.5 * (2 * log(2) + sum(solve(S) * scatter)) / 2
  expect_equal(sc_objective(h, c(0, 0)), expected_total, tolerance = 1e-15)
  expect_equal(c(sc_study_objective(h, c(0, 0))),
               0.5 * c(1 * 1.5 + log(2), 2 * 13.5 + log(2)), tolerance = 1e-15)
})

test_that("blocks are read by exact name, first occurrence, in any order", {
  reference <- sc_objective(one_continuous(list(aggregate_block())), c(0.1, 0.2))
  b <- aggregate_block()
  variants <- list(
    rev(b),
    c(b, list(extra = "ignored", N = 99)),
    c(list(n = c(1, 2)), b[c("A", "index", "ids")], list(n = c(5, 5))),
    list(index = 0:1, ids = c(FALSE, TRUE), A = matrix(c(1L, 3L, 2L, 4L), 2), n = 1:2),
    list(index = c(0, 1.9), ids = c(0.2, 1.99), A = b$A, n = b$n),
    as.pairlist(b)
  )
  for (v in variants) {
    expect_identical(sc_objective(one_continuous(list(v)), c(0.1, 0.2)), reference)
  }
})

test_that("malformed blocks are refused with the conversion messages", {
  b <- aggregate_block()
  cases <- list(
    list(block = unname(b), message = "Object was created without names.",
         class = "Rcpp::index_out_of_bounds"),
    list(block = NULL, message = "Object was created without names.",
         class = "Rcpp::index_out_of_bounds"),
    list(block = b[c("index", "ids", "A")], message = "Index out of bounds: [index='n'].",
         class = "Rcpp::index_out_of_bounds"),
    list(block = c(b[-1], list(Index = 0:1)), message = "Index out of bounds: [index='index'].",
         class = "Rcpp::index_out_of_bounds"),
    list(block = modifyList(b, list(index = c("0", "1"))),
         message = "Not compatible with requested type: [type=character; target=double].",
         class = "Rcpp::not_compatible"),
    list(block = modifyList(b, list(n = list(1, 2))),
         message = "Not compatible with requested type: [type=list; target=double].",
         class = "Rcpp::not_compatible"),
    list(block = modifyList(b, list(A = c(1, 3, 2, 4))), message = "Not a matrix.",
         class = "Rcpp::not_a_matrix"),
    list(block = modifyList(b, list(A = as.data.frame(b$A))), message = "Not a matrix.",
         class = "Rcpp::not_a_matrix"),
    list(block = modifyList(b, list(A = array(1:8, c(2, 2, 2)))), message = "Not a matrix.",
         class = "Rcpp::not_a_matrix"),
    list(block = modifyList(b, list(A = matrix(letters[1:4], 2))),
         message = "Not compatible with requested type: [type=character; target=double].",
         class = "Rcpp::not_compatible"),
    list(block = modifyList(b, list(A = matrix(1:6, 2), n = 1:4)),
         message = "matrix multiplication: incompatible matrix dimensions: 3x2 and 4x1",
         class = "std::logic_error"),
    list(block = new("externalptr"), message = "Could not convert using R function: as.list.",
         class = "Rcpp::not_compatible")
  )
  for (case in cases) {
    expect_native_error(one_continuous(list(case$block)), case$message, case$class)
  }
})

test_that("elements are converted in the order index, ids, A, n", {
  b <- list(index = "x", ids = "y", A = 1, n = "z")
  expect_native_error(one_continuous(list(b)),
                      "Not compatible with requested type: [type=character; target=double].",
                      "Rcpp::not_compatible")
  b <- list(ids = "y", A = 1, n = "z")
  expect_native_error(one_continuous(list(b)), "Index out of bounds: [index='index'].",
                      "Rcpp::index_out_of_bounds")
  b <- list(index = 0, ids = 0, A = 1, n = "z")
  expect_native_error(one_continuous(list(b)), "Not a matrix.", "Rcpp::not_a_matrix")
})

test_that("positions without an unsigned 32-bit value are refused by element and block", {
  b <- aggregate_block()
  for (value in list(-1, NA_real_, NaN, Inf, -Inf, 2^32, NA_integer_)) {
    for (element in c("index", "ids")) {
      bad <- b
      bad[[element]] <- c(1, value)
      condition <- native_condition(one_continuous(list(b, bad)))
      expect_s3_class(condition, "std::invalid_argument")
      expect_match(conditionMessage(condition),
                   sprintf('^study list block 2: "%s" entry 2 is ', element))
    }
  }
  # The largest position is accepted; the evaluation then meets it out of range.
  h <- one_continuous(list(modifyList(b, list(index = c(0, 2^32 - 1)))))
  expect_native_error(sc_objective(h, c(0, 0)), "Mat::elem(): index out of bounds",
                      "std::out_of_range")
})

test_that("an A whose dim disagrees with its data is not a matrix", {
  b <- aggregate_block()
  expect_identical(dim(crafted_matrix(1:4, c("2", "2"))), c(2L, 2L))
  for (dim_text in list(c("3", "3"), c("4", "4"), c("NA", "2"), c("-2", "-2"), c("1", "2"))) {
    bad <- modifyList(b, list(A = crafted_matrix(1:4, dim_text)))
    expect_native_error(one_continuous(list(bad)), "Not a matrix.", "Rcpp::not_a_matrix")
  }
})

test_that("the study list is converted with as.list, whose errors reach R unchanged", {
  expect_identical(sc_objective(one_continuous(NULL), c(0, 0)), 0)
  expect_identical(sc_objective(one_continuous(as.pairlist(list(aggregate_block()))), c(0.1, 0.2)),
                   sc_objective(one_continuous(list(aggregate_block())), c(0.1, 0.2)))
  condition <- native_condition(one_continuous(new("externalptr")))
  expect_false(inherits(condition, "C++Error"))
  expect_match(conditionMessage(condition), "cannot coerce type 'externalptr'")
})

test_that("construction accepts any study_count and thresholds unchanged", {
  for (count in c(0L, -4L, 3L)) {
    expect_type(one_continuous(list(aggregate_block()), count, min_prob = -1, min_eigen = NaN),
                "externalptr")
  }
  expect_native_error(one_continuous(list(aggregate_block()), study_count = c(1L, 2L)),
                      "Expecting a single value: [extent=2].", "Rcpp::not_compatible")
})

# ---- objective -----------------------------------------------------------

test_that("an engine without blocks scores zero", {
  h <- sc_engine_create(list(), 1L, integer(), 3L, 0, 0)
  expect_identical(sc_objective(h, 0), 0)
  expect_identical(sc_study_objective(h, 0), matrix(0, 3, 1))
})

test_that("the objective is minus the normal log-density of every row", {
  skip_if_not_installed("mvtnorm")
  e <- mixed_engine()
  m <- sc_moments(e$model$theta, e$model$types, e$model$levels)
  expected <- numeric(8)
  for (b in e$study_list) {
    idx <- b$index + 1
    for (j in seq_along(b$n)) {
      expected[b$ids[j] + 1] <- expected[b$ids[j] + 1] +
        row_term(b$A[j, ], b$n[j], m$mean[idx], m$covariance[idx, idx])
    }
  }
  per_study <- sc_study_objective(e$handle, e$model$theta)
  expect_equal(c(per_study), expected, tolerance = 1e-12)
  expect_equal(sc_objective(e$handle, e$model$theta), sum(expected) / 8, tolerance = 1e-12)
})

test_that("the p = 1 formulas hold in both modes", {
  a <- 2.5
  w <- 7
  b <- study_block(0, 1, matrix(a), w)
  h <- one_continuous(list(b), study_count = 3L)
  theta <- c(0.4, log(1.7))
  m <- 0.4
  s <- 1.7^2
  expect_equal(c(sc_study_objective(h, theta)), c(0, 0.5 * (w * (a - m)^2 / s + log(s)), 0),
               tolerance = 1e-15)
  expect_equal(sc_objective(h, theta), 0.5 * (log(s) + w * (a - m)^2 / s) / 3, tolerance = 1e-15)
})

test_that("the total is the mean of the per-study values over study_count", {
  e <- mixed_engine()
  theta <- e$model$theta + 0.01
  # Equal up to rounding: total mode works on aggregates, per-study mode on rows.
  expect_equal(sc_objective(e$handle, theta), sum(sc_study_objective(e$handle, theta)) / 8,
               tolerance = 1e-12)
  doubled <- sc_engine_create(e$study_list, e$model$types, e$model$levels, 16L, 0, 0)
  expect_equal(sc_objective(doubled, theta), sc_objective(e$handle, theta) / 2, tolerance = 1e-15)
  expect_identical(sc_study_objective(doubled, theta),
                   rbind(sc_study_objective(e$handle, theta), matrix(0, 8, 1)))
})

test_that("rows naming the same study add up; unnamed studies stay zero", {
  single <- function(a, id) study_block(0, id, matrix(a), 1)
  h <- one_continuous(list(single(1, 2), single(2, 2), study_block(0, c(0, 2), matrix(c(3, 4)), c(1, 1))),
                      study_count = 4L)
  values <- c(sc_study_objective(h, c(0, 0)))
  term <- function(a) 0.5 * a^2
  expect_equal(values, c(term(3), 0, term(1) + term(2) + term(4), 0), tolerance = 1e-15)
})

test_that("inadmissible parameters and non-positive-definite blocks give the penalty everywhere", {
  b <- aggregate_block()
  singular <- study_block(c(0, 0), c(1, 0), matrix(1, 2, 2), c(1, 1))
  zero_rows <- study_block(c(0, 0), numeric(), matrix(numeric(), 0, 2), numeric())
  penalty_cases <- list(
    list(blocks = list(b), min_eigen = 1 + 2^-52),
    list(blocks = list(b, singular), min_eigen = 0),
    list(blocks = list(b, zero_rows), min_eigen = 0)
  )
  for (case in penalty_cases) {
    h <- one_continuous(case$blocks, study_count = 3L, min_eigen = case$min_eigen)
    expect_identical(sc_objective(h, c(0, 0)), 1e20)
    expect_identical(sc_study_objective(h, c(0, 0)), matrix(1e20, 3, 1))
  }
  # A smallest eigenvalue equal to min_eigen is still admissible.
  h <- one_continuous(list(b), min_eigen = 1)
  expect_lt(sc_objective(h, c(0, 0)), 1e20)
})

test_that("a category probability equal to min_prob is admissible, one below is not", {
  b <- study_block(0, 0, matrix(0.4), 10)
  at <- sc_engine_create(list(b), 1L, integer(), 1L, 0.5, 0)
  above <- sc_engine_create(list(b), 1L, integer(), 1L, 0.5 + 2^-53, 0)
  expect_lt(sc_objective(at, 0), 1e20)
  expect_identical(sc_objective(above, 0), 1e20)
  # The unlisted category counts too: thresholds 0 and 0.9 leave about 0.18 for it.
  three <- sc_engine_create(list(), 2L, 3L, 1L, 0.2, 0)
  expect_identical(sc_objective(three, c(-0.9, log(0.9))), 1e20)
})

test_that("blocks without columns or without rows contribute nothing", {
  b <- aggregate_block()
  no_columns <- study_block(numeric(), c(0, 1, 1), matrix(numeric(), 3, 0), c(1, 2, 3))
  no_rows <- study_block(c(0, 1), numeric(), matrix(numeric(), 0, 2), numeric())
  reference <- one_continuous(list(b))
  for (extra in list(no_columns, no_rows)) {
    h <- one_continuous(list(b, extra))
    expect_equal(sc_objective(h, c(0.2, 0.1)), sc_objective(reference, c(0.2, 0.1)), tolerance = 1e-15)
    expect_equal(sc_study_objective(h, c(0.2, 0.1)), sc_study_objective(reference, c(0.2, 0.1)),
                 tolerance = 1e-15)
  }
})

test_that("each mode notices the block faults it reads", {
  b <- aggregate_block()
  theta <- c(0, 0)
  wrong_ids_length <- one_continuous(list(modifyList(b, list(ids = 0))))
  ids_out_of_range <- one_continuous(list(modifyList(b, list(ids = c(0, 2)))))
  wrong_columns <- one_continuous(list(modifyList(b, list(index = 0))))
  index_out_of_range <- one_continuous(list(modifyList(b, list(index = c(0, 2)))))

  expect_type(sc_objective(wrong_ids_length, theta), "double")
  expect_native_error(sc_study_objective(wrong_ids_length, theta), "Mat::elem(): size mismatch",
                      "std::logic_error")
  expect_type(sc_objective(ids_out_of_range, theta), "double")
  expect_native_error(sc_study_objective(ids_out_of_range, theta), "Mat::elem(): index out of bounds",
                      "std::out_of_range")
  for (mode in list(sc_objective, sc_study_objective)) {
    expect_s3_class(native_condition(mode(wrong_columns, theta)), "std::logic_error")
    expect_native_error(mode(index_out_of_range, theta), "Mat::elem(): index out of bounds",
                        "std::out_of_range")
  }
})

test_that("study_count 0 and negative values behave as documented", {
  b <- aggregate_block()
  zero <- one_continuous(list(b), study_count = 0L)
  expect_identical(sc_objective(zero, c(0, 0)), Inf)
  expect_native_error(sc_study_objective(zero, c(0, 0)), "Mat::elem(): index out of bounds",
                      "std::out_of_range")
  expect_identical(sc_study_objective(one_continuous(list(), 0L), c(0, 0)), matrix(0, 0, 1))

  negative <- one_continuous(list(b), study_count = -2L)
  expect_lt(sc_objective(negative, c(0, 0)), 0)
  message <- "study_count is -2; per-study results need a study_count of 0 or more"
  expect_native_error(sc_study_objective(negative, c(0, 0)), message, "std::invalid_argument")
  expect_native_error(sc_study_scores(negative, c(0, 0), 1e-4), message, "std::invalid_argument")
})

# ---- handles -------------------------------------------------------------

test_that("values that are not external pointers are refused on entry", {
  cases <- list(list(NULL, "NULL"), list(1, "double"), list(list(), "list"), list("h", "character"))
  for (case in cases) {
    message <- sprintf("Expecting an external pointer: [type=%s].", case[[2]])
    expect_native_error(sc_objective(case[[1]], 0), message, "Rcpp::not_compatible")
    expect_native_error(sc_study_objective(case[[1]], 0), message, "Rcpp::not_compatible")
    expect_native_error(sc_gradient(case[[1]], numeric(), 1e-3), message, "Rcpp::not_compatible")
    expect_native_error(sc_study_scores(case[[1]], 0, 1e-3), message, "Rcpp::not_compatible")
  }
})

test_that("restored and foreign external pointers are never read", {
  h <- one_continuous(list(aggregate_block()))
  restored <- unserialize(serialize(h, NULL))
  foreign <- getNativeSymbolInfo("_velquist_sc_bvn", "velquist")$address
  expect_type(foreign, "externalptr")
  for (routine in list(function(x) sc_objective(x, c(0, 0)),
                       function(x) sc_study_objective(x, c(0, 0)),
                       function(x) sc_gradient(x, c(0, 0), 1e-3),
                       function(x) sc_study_scores(x, numeric(), 1e-3))) {
    condition <- expect_native_error(routine(restored), "external pointer is not valid",
                                     "Rcpp::exception")
    expect_false(is.null(condition$call))
    expect_native_error(routine(foreign), "external pointer is not a velquist engine handle",
                        "Rcpp::exception")
  }
  # The handle passed to failing calls still works.
  expect_native_error(sc_objective(h, "x"),
                      "Not compatible with requested type: [type=character; target=double].",
                      "Rcpp::not_compatible")
  expect_equal(sc_objective(h, c(0, 0)), sc_objective(one_continuous(list(aggregate_block())), c(0, 0)))
})

test_that("results have the documented shapes", {
  e <- mixed_engine()
  theta <- e$model$theta
  total <- sc_objective(e$handle, theta)
  expect_null(attributes(total))
  expect_length(total, 1)
  expect_identical(dim(sc_study_objective(e$handle, theta)), c(8L, 1L))
  expect_identical(dim(sc_gradient(e$handle, theta, 1e-5)), c(20L, 1L))
  expect_identical(dim(sc_study_scores(e$handle, theta, 1e-5)), c(8L, 20L))
})

# ---- derivatives ---------------------------------------------------------

test_that("the gradient is the central difference with the documented step", {
  e <- mixed_engine()
  theta <- e$model$theta
  theta[c(1, 7)] <- c(-3, 1.5)
  h <- 1e-4
  f <- function(x) sc_objective(e$handle, x)
  expected <- vapply(seq_along(theta), function(i) {
    s <- max(abs(theta[i]), 1) * h
    up <- theta
    down <- theta
    up[i] <- theta[i] + s
    down[i] <- theta[i] - s
    (f(up) - f(down)) / (s + s)
  }, numeric(1))
  gradient <- sc_gradient(e$handle, theta, h)
  expect_identical(c(gradient), expected)
  expect_identical(sc_gradient(e$handle, theta, -h), gradient)
  expect_true(all(is.nan(sc_gradient(e$handle, theta, 0))))
  expect_true(all(is.nan(sc_study_scores(e$handle, theta, 0))))

  theta[1] <- NaN
  expect_identical(sc_gradient(e$handle, theta, h)[1], (f(replace(theta, 1, NaN)) -
                                                          f(replace(theta, 1, NaN))) / (2 * h))
})

test_that("the gradient is the mean of the score rows", {
  e <- mixed_engine()
  theta <- e$model$theta + 0.02
  scores <- sc_study_scores(e$handle, theta, 1e-5)
  gradient <- sc_gradient(e$handle, theta, 1e-5)
  expect_equal(colSums(scores) / 8, c(gradient), tolerance = 1e-7)
  expect_identical(sc_study_scores(e$handle, theta, -1e-5), scores)
  # A score column is the central difference of the per-study values.
  s <- 1e-5
  up <- replace(theta, 12, theta[12] + s)
  down <- replace(theta, 12, theta[12] - s)
  expect_identical(scores[, 12], c(sc_study_objective(e$handle, up) -
                                     sc_study_objective(e$handle, down)) / (s + s))
})

test_that("an empty theta gives empty derivatives", {
  h <- sc_engine_create(list(), 1L, integer(), 3L, 0, 0)
  restored <- unserialize(serialize(h, NULL))
  expect_identical(sc_gradient(restored, numeric(), 1e-3), matrix(0, 0, 1))
  expect_identical(sc_study_scores(h, numeric(), 1e-3), matrix(0, 3, 0))
  expect_native_error(sc_study_scores(restored, numeric(), 1e-3), "external pointer is not valid",
                      "Rcpp::exception")
})

test_that("errors of the moment model pass through the derivatives", {
  h <- sc_engine_create(list(), c(0L, 0L), integer(), 1L, 0, 0)
  expect_native_error(sc_gradient(h, c(0, 0, 0), 1e-3), "Mat::operator(): index out of bounds",
                      "std::out_of_range")
  expect_native_error(sc_study_scores(h, c(0, 0, 0, 0, NaN), 1e-3),
                      "eig_sym(): decomposition failed", "std::runtime_error")
})
