# Shares of the bundled records and their files, for the tests of the
# share, its files and the second round.

share_model <- function() attr(vq_example_records, "model")

site_shares <- function(min_records) {
  R <- vq_example_records
  lapply(unique(R$study), function(s) vq_share(R[R$study == s, ], share_model(), min_records = min_records))
}

# A share file with other lines, or edited and given a valid checksum again
# (as another tool might write it): each in a new temporary file.
rewritten <- function(lines) {
  path <- tempfile(fileext = ".json")
  writeLines(lines, path)
  path
}

resealed <- function(file, edit) {
  content <- jsonlite::fromJSON(file, simplifyVector = FALSE)
  content$checksum <- NULL
  rewritten(sealed_share_json(edit(content)))
}

# Two sites: cohorts 1-10 and 11-20 of the example records.
site_records <- function() {
  R <- vq_example_records
  split(R, ifelse(R$study <= "cohort10", "north", "south"))
}

# Whole numbers from 1 to k - 1 in text; digits inside names (cohort01) and
# decimals (0.25) are not counts.
small_counts <- function(text, k) {
  found <- regmatches(text, gregexpr("(?<![[:alnum:]_.])[0-9]+(?:\\.[0-9]+)?(?![[:alnum:]_]|\\.[0-9])", text, perl = TRUE))
  values <- as.numeric(unlist(found))
  values[values >= 1 & values < k & values == round(values)]
}

# Counts from 1 to k - 1, computed sums within rounding of them included.
is_small_count <- function(x, k) x > 0.5 & x < k - 0.5 & abs(x - round(x)) < 1e-6

# Every number of a parsed file, and every number inside its text, with
# where it was found.
file_numbers <- function(x, path = "") {
  if (is.list(x)) {
    return(do.call(rbind, c(list(data.frame(path = character(), value = numeric())),
                            Map(function(item, name) file_numbers(item, paste0(path, "/", name)), x,
                                if (is.null(names(x))) seq_along(x) else names(x)))))
  }
  values <- if (is.character(x)) small_counts(x, Inf) else as.numeric(x)
  data.frame(path = rep(path, length(values)), value = values)
}
