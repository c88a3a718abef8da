# Checks of prepared data before a fit: what the model cannot be fitted
# without (a variable that no study reports, a category nobody falls in, a
# continuous variable without spread), and records that a fit needs.

# Record cells without their records come from a fit (which keeps only
# the sums): a fit from them would lack the record-level standard errors.
check_holds_records <- function(studies) {
  dropped <- vapply(studies$cells, function(cell) cell$source == "record" && !holds_records(cell), logical(1))
  if (any(dropped)) {
    vq_abort(c("{.arg studies} holds the sums of records, not the records: a fit keeps no record.",
               i = "Record-level standard errors need the records: prepare them with {.fn vq_records} and fit those."),
             "data")
  }
  invisible(studies)
}

# Every variable needs at least one study reporting it, every category
# somebody in it and every continuous variable some spread; otherwise its
# parameters are not identified at all, and the fit would end at the
# penalty with the correlations blamed.
check_reported <- function(studies) {
  counts <- colSums(reported_variables(studies))
  unreported <- names(counts)[counts == 0]
  if (length(unreported)) {
    vq_abort(c("No study reports variable{?s} {.val {unreported}}.",
               i = "Drop {cli::qty(unreported)}{?it/them} from the model."), "model")
  }
  model <- studies$model
  totals <- category_totals(studies)
  for (v in model$variables) {
    if (model$types[[v]] == "continuous") {
      if (!(totals$spread[[v]] > 0)) {
        vq_abort(c("Variable {.val {v}} takes one value in all the data: it has no spread to fit.",
                   i = "Drop it from the model."), "data")
      }
      next
    }
    people <- totals$categories[[v]]
    empty <- which(people <= 0)
    if (length(empty)) {
      shown <- if (model$types[[v]] == "binary") c("0", "1")[empty] else as.character(empty)
      vq_abort(c("No record or summary of variable {.val {v}} falls in category {.val {shown}}.",
                 i = if (model$types[[v]] == "binary") "A binary variable needs both values: drop it from the model."
                     else "Merge the empty category with a neighbour, or check {.arg levels} of the model."),
               "data")
    }
  }
  invisible(studies)
}

# The variables that check_reported() would refuse: no study reports
# them, they take one value, or a category is empty.
variables_without_data <- function(studies) {
  model <- studies$model
  counts <- colSums(reported_variables(studies))
  totals <- category_totals(studies)
  empty <- vapply(model$variables, function(v) {
    if (counts[[v]] == 0) return(TRUE)
    if (model$types[[v]] == "continuous") return(!(totals$spread[[v]] > 0))
    any(totals$categories[[v]] <= 0)
  }, logical(1))
  model$variables[empty]
}

# Over all cells: the number of people in each category of every discrete
# variable (records count, summaries contribute n times their proportion),
# and the spread (sum of squared deviations within cells) of every
# continuous variable.
category_totals <- function(studies) {
  model <- studies$model
  moments <- model$moments
  counts <- numeric(nrow(moments))
  spread <- numeric(nrow(moments))
  weight <- stats::setNames(numeric(length(model$variables)), model$variables)
  for (cell in studies$cells) {
    counts[cell$positions] <- counts[cell$positions] + cell$weight * cell$mean
    spread[cell$positions] <- spread[cell$positions] +
      if (is.null(cell$variance)) diag(cell$scatter) else cell$weight * ifelse(is.na(cell$variance), 0, cell$variance)
    variables <- unique(moments$variable[cell$positions])
    weight[variables] <- weight[variables] + cell$weight
  }
  categories <- lapply(stats::setNames(nm = model$variables[model$types != "continuous"]), function(v) {
    listed <- counts[moments$variable == v]
    if (model$types[[v]] == "binary") c(weight[[v]] - listed, listed) else c(listed, weight[[v]] - sum(listed))
  })
  # Between cells too: one record per study still has spread.
  value <- which(moments$kind == "value")
  grand <- counts[value] / weight[moments$variable[value]]
  for (cell in studies$cells) {
    here <- match(value, cell$positions)
    present <- !is.na(here)
    spread[value[present]] <- spread[value[present]] + cell$weight * (cell$mean[here[present]] - grand[present])^2
  }
  list(categories = lapply(categories, function(x) ifelse(abs(x) < 1e-9 * max(abs(x), 1), 0, x)),
       spread = stats::setNames(spread[value] + spread[value + 1L], moments$variable[value]))
}
