# Reliability: R errors raised while a routine runs (promoted warnings, an
# exhausted vector heap, R's expression limit, a locked .Random.seed) must
# unwind the native frames, never jump over them or escape as C++
# exceptions; huge layouts must fail before they allocate; and the main
# paths must hold up under gctorture, over 10^4 engines and, for empty
# matrices, under the sanitizers (tools/sanitize.sh).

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

test_that("R errors during argument conversion release the native copies", {
  skip_on_cran()
  big_levels <- rep(3L, 1e6)  # 4 MB once converted
  big_block <- study_block(0:1, rep(0, 2e4), matrix(0.5, 2e4, 2), rep(1, 2e4))
  warned_block <- study_block(0, 0, matrix(1), 1 + 1i)  # the imaginary part warns
  contexts <- list(
    promoted = function(expr) withr::with_options(list(warn = 2), tryCatch(expr, error = identity)),
    caught = function(expr) tryCatch(expr, warning = identity)
  )
  calls <- list(
    moments = function() sc_moments(0, c(1, 2^31), big_levels),
    engine = function() sc_engine_create(list(big_block, big_block, warned_block), 0L, integer(), 1L, 0, 0)
  )
  for (context in names(contexts)) {
    for (routine in names(calls)) {
      condition <- contexts[[context]](calls[[routine]]())
      expect_s3_class(condition, "condition")
      gc()
      before <- resident_mb()
      for (i in 1:40) contexts[[context]](calls[[routine]]())
      gc()
      # A leak would keep 4 MB (the levels) or 1.1 MB (two blocks) per call.
      expect_lt(resident_mb() - before, 15, label = paste(context, routine))
    }
  }
  # The values R's coercion gives are unchanged where nothing is raised.
  expect_identical(suppressWarnings(sc_moments(0, 2^31, 2L)), sc_moments(0, NA_integer_, 2L))
})

test_that("an exhausted vector heap while results are returned releases the native results", {
  skip_on_cran()
  skip_if(under_address_sanitizer(), "resident memory is not meaningful under the sanitizer")
  # A fresh process has a small vector heap, so R's limit can sit below the
  # 128 MB result while the native copy of it still fits.
  result <- run_in_child(c(
    "rss <- function() as.numeric(gsub('[^0-9]', '', grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "h <- velquist:::sc_engine_create(list(), 0L, integer(), 4000L, 0, 0)",
    "calls <- list(moments = function() velquist:::sc_moments(numeric(4000), 2L, 4001L),",
    "              scores = function() velquist:::sc_study_scores(h, numeric(4000), 1))",
    "for (routine in names(calls)) {",
    "  gc(); before <- rss()",
    "  for (i in 1:5) {",
    "    mem.maxVSize(100); stopifnot(mem.maxVSize() == 100)",
    "    condition <- tryCatch(calls[[routine]](), error = identity)",
    "    mem.maxVSize(Inf)",
    "    stopifnot(inherits(condition, 'error'), !inherits(condition, 'C++Error'))",
    "  }",
    "  gc(); cat(routine, round(rss() - before), '\\n')",
    "}"
  ))
  expect_identical(result$status, 0L, info = paste(result$output, collapse = "\n"))
  growth <- read.table(text = result$output, col.names = c("routine", "mb"))
  expect_identical(growth$routine, c("moments", "scores"))
  # A leak would keep at least 128 MB per call.
  expect_true(all(growth$mb < 100), info = paste(result$output, collapse = "\n"))
})

test_that("long vectors are refused by their length before they are read", {
  skip_on_cran()
  long <- seq(1, 2^32 + 1)  # an ALTREP sequence: 32 GB if it were expanded
  expect_native_error(sc_bvn(long, 0, 0), "Expecting a single value: [extent=4294967297].",
                      "Rcpp::not_compatible")
  expect_native_error(sc_moments(long, 0L, integer()),
                      "vector argument has more than 4294967295 elements", "std::length_error")
})

test_that("a theta too short for a huge layout fails before anything of that size is allocated", {
  skip_on_cran()
  # Under a 1 GB limit the P x P covariance (or one category column) of these
  # layouts cannot be allocated; the call must fail on theta, as it does
  # where memory suffices, not on the allocation.
  cases <- c(
    "velquist:::sc_moments(0, 2L, .Machine$integer.max)",
    "velquist:::sc_moments(0, 2L, 46341L)",
    "velquist:::sc_moments(c(0, 0, 0), integer(3e4), integer())",
    "velquist:::sc_moments(0, c(2L, 2L, 2L), c(.Machine$integer.max, .Machine$integer.max, 5L))",
    "velquist:::sc_objective(velquist:::sc_engine_create(list(), 2L, 46341L, 1L, 0, 0), 0)",
    "velquist:::sc_moments(numeric(16000), c(2L, 2L), c(16000L, 2L))"
  )
  result <- run_in_child(c(
    sprintf("cases <- c(%s)", paste(encodeString(cases, quote = '"'), collapse = ", ")),
    "for (code in cases) cat(tryCatch({ eval(parse(text = code)); 'value' },",
    "                                 error = function(e) paste(class(e)[1], conditionMessage(e))), '\\n')"
  ), memory_mb = 1024)
  expect_identical(result$status, 0L, info = paste(result$output, collapse = "\n"))
  expect_identical(result$output, c(
    rep("std::out_of_range Mat::operator(): index out of bounds ", 5),
    "std::out_of_range Col::subvec(): indices out of bounds or incorrectly used "
  ))
})

test_that("the main paths keep their R objects protected through a collection at every allocation", {
  skip_on_cran()
  # A fresh process has a small heap, which keeps each of the many
  # collections short.
  result <- run_in_child(c(
    "types <- c(0L, 1L, 2L); levels <- c(0L, 0L, 3L)",
    "theta <- c(0.5, 0.2, -0.3, -0.4, 0.1, 0.3, -0.2, 0.25)",
    "study_list <- list(list(index = c(0, 1, 2), ids = c(0, 1), A = matrix(c(0.4, 0.6, 2.1, 2.5, 0.3, 0.4), 2), n = c(30, 50)),",
    "                   as.pairlist(list(n = 40, A = matrix(c(0.5, 0.2), 1), ids = 1, index = c(3, 4))))",
    "restored <- unserialize(serialize(velquist:::sc_engine_create(list(), 1L, integer(), 1L, 0, 0), NULL))",
    "run <- function() {",
    "  h <- velquist:::sc_engine_create(study_list, types, levels, 2L, 0, 0)",
    "  list(velquist:::sc_objective(h, theta), velquist:::sc_study_objective(h, theta),",
    "       velquist:::sc_gradient(h, theta, 1e-4), velquist:::sc_study_scores(h, theta, 1e-4),",
    "       velquist:::sc_moments(theta, types, levels), velquist:::sc_bvn(0.3, -0.2, 0.5),",
    "       tryCatch(velquist:::sc_objective(restored, 0), error = conditionMessage),",
    "       tryCatch(velquist:::sc_engine_create(list(list(index = 0, ids = 0, A = 1, n = 1)), 0L, 0L, 1L, 0, 0),",
    "                error = conditionMessage),",
    "       tryCatch(velquist:::sc_engine_create(new('externalptr'), 0L, 0L, 1L, 0, 0), error = conditionMessage))",
    "}",
    "expected <- run()",
    "gctorture(TRUE)",
    "tortured <- run()",
    "invisible(gc())  # finalizes the engine made under torture",
    "gctorture(FALSE)",
    "cat(identical(tortured, expected), unlist(expected[7:9]), sep = '\\n')"
  ))
  expect_identical(result$status, 0L, info = paste(result$output, collapse = "\n"))
  expect_identical(result$output[1:3], c("TRUE", "external pointer is not valid", "Not a matrix."))
  expect_match(result$output[4], "cannot coerce type 'externalptr'")
})

test_that("creating and dropping 10^4 engines leaves the process's memory flat", {
  skip_on_cran()
  block <- study_block(0:1, rep(0, 200), matrix(seq(0, 1, length.out = 400), 200), rep(10, 200))
  churn <- function(count) {
    for (i in seq_len(count)) {
      h <- sc_engine_create(list(block, block, block), 0L, integer(), 1L, 0, 0)
      sc_objective(h, c(0, 0))
      if (i %% 1000 == 0) gc()
    }
    gc()
  }
  churn(1000)  # reach the steady state of R's heap and the allocator first
  before <- resident_mb()
  churn(1e4)
  # Each engine holds about 17 kB: a leak would keep 170 MB.
  expect_lt(resident_mb() - before, 10)
})

test_that("blocks and results without rows are handled without touching their data", {
  # The matrix library forms references through the null data pointer of an
  # empty matrix in its row-wise and column operations; under the
  # sanitizers (tools/sanitize.sh) these calls reported undefined behaviour.
  engine <- function(blocks, study_count) sc_engine_create(blocks, 0L, integer(), study_count, 0, 0)
  h <- engine(list(study_block(c(0, 1), numeric(), matrix(numeric(), 0, 2), numeric())), 2L)
  expect_identical(sc_study_objective(h, c(0.1, 0.2)), matrix(0, 2, 1))
  expect_identical(sc_objective(h, c(0.1, 0.2)), 0)
  # The shape check of the centring still applies to a block without rows.
  wide <- engine(list(study_block(c(0, 1), numeric(), matrix(numeric(), 0, 3), numeric())), 2L)
  expect_native_error(sc_study_objective(wide, c(0.1, 0.2)),
                      "each_row(): incompatible size; expected 1x3, got 1x2", "std::logic_error")
  # No study positions: a score matrix without rows.
  expect_identical(sc_study_scores(engine(list(), 0L), c(0.1, 0.2), 1e-4), matrix(0, 0, 2))
})

test_that("an R error on leaving the random-number scope does not keep the result alive", {
  skip_on_cran()
  # With .Random.seed locked, saving the generator's state fails after the
  # result is made; R's own error must reach the caller and the 32 MB
  # result must be collectable afterwards.
  result <- run_in_child(c(
    "set.seed(1); lockBinding('.Random.seed', globalenv())",
    "heap <- function() gc()[2, 2]",
    "before <- heap()",
    "for (i in 1:10) e <- tryCatch(velquist:::sc_moments(numeric(2000), 2L, 2001L), error = identity)",
    "cat(conditionMessage(e), round(heap() - before), sep = '\\n')"
  ))
  expect_identical(result$status, 0L, info = paste(result$output, collapse = "\n"))
  expect_identical(result$output[1], "cannot change value of locked binding for '.Random.seed'")
  expect_lt(as.numeric(result$output[2]), 20)
})
