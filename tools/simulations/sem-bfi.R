# The five-factor model of the 25 personality items of psych::bfi (2,800
# people, six categories per item), fitted in two stages from eight studies
# that do not all measure every trait, against the standard analysis of all
# items of all people.
#
# The people are dealt at random into 8 studies of 350; studies 1 to 5 each
# skip one trait (its five items are missing there), studies 6 to 8 measure
# all of them. Items a person left unanswered stay missing everywhere.
#   * reference: lavaan::cfa(ordered = TRUE, std.lv = TRUE) on all items of
#     all people, on pairwise polychoric correlations: its default estimator
#     (diagonally weighted least squares, "cfa") and full weighted least
#     squares (estimator = "WLS", "cfa_wls");
#   * velquist: vq_fit() of the eight studies' records (25 ordinal
#     variables, 425 parameters), then vq_sem() with its default covariance
#     (cluster-robust where at least 3 studies carry a correlation) and with
#     the record-level one, each with full weights (the default) and with
#     diagonal ones;
#   * the two-stage peer: each study's polychoric matrix from
#     lavaan::lavCor() (the skipped trait's correlations missing), pooled by
#     metaSEM::tssem1(method = "FEM"), the model fitted by tssem2().
# Loadings and factor correlations are standardised already in all three
# (factor variances 1, item variances 1); each factor is turned so that its
# first loading is positive.
#
#   Rscript tools/simulations/sem-bfi.R [output folder] [peer first stage: FEM, REM or none] [fit.rds]
#
# With a third argument the first stage is kept in that file (with its
# time), and read from it when the file exists.
# Writes sem-bfi.csv (one row per loading and factor correlation: estimates
# and standard errors of each method), sem-bfi-fit.csv (fit measures) and
# sem-bfi-timing.csv (CPU and elapsed seconds of each stage) into the output
# folder, and prints the agreement with the reference.
suppressPackageStartupMessages(library(velquist))
options(width = 160)
args <- commandArgs(TRUE)
output <- if (length(args) >= 1) args[1] else NULL
peer_method <- if (length(args) >= 2) args[2] else "FEM"
cache <- if (length(args) >= 3) args[3] else NULL

traits <- c("A", "C", "E", "N", "O")
items <- paste0(rep(traits, each = 5), 1:5)
syntax <- paste(sprintf("%s =~ %s", traits, vapply(traits, function(t) paste0(t, 1:5, collapse = " + "), "")),
                collapse = "\n")

data <- psych::bfi[items]
set.seed(2911)
study <- sample(rep(1:8, length.out = nrow(data)))
for (k in 1:5) data[study == k, paste0(traits[k], 1:5)] <- NA
data$study <- sprintf("study%d", study)

timing <- list()
timed <- function(method, stage, expr) {
  start <- proc.time()
  value <- force(expr)
  used <- proc.time() - start
  timing[[length(timing) + 1]] <<- data.frame(method = method, stage = stage,
                                               cpu = sum(used[c("user.self", "sys.self", "user.child", "sys.child")],
                                                         na.rm = TRUE),
                                               elapsed = used[["elapsed"]])
  value
}

# One table per method: parameter (lavaan's "lhs op rhs"), estimate, se;
# each factor turned to a positive first loading.
oriented <- function(table) {
  first <- table[table$op == "=~" & table$rhs %in% paste0(traits, 1), ]
  turn <- stats::setNames(sign(first$estimate), first$lhs)
  loading <- table$op == "=~"
  table$estimate[loading] <- table$estimate[loading] * turn[table$lhs[loading]]
  between <- table$op == "~~" & table$lhs != table$rhs
  table$estimate[between] <- table$estimate[between] * turn[table$lhs[between]] * turn[table$rhs[between]]
  table$parameter <- paste(table$lhs, table$op, table$rhs)
  table[loading | between, c("parameter", "estimate", "se")]
}

# The references: all items of all people.
cfa <- function(estimator) {
  timed(sprintf("lavaan cfa (%s), all people and items", estimator), "fit", {
    lavaan::cfa(syntax, data = psych::bfi[items], ordered = items, std.lv = TRUE, missing = "pairwise",
                estimator = estimator)
  })
}
solution_table <- function(fitted) {
  solution <- lavaan::standardizedSolution(fitted)
  oriented(data.frame(lhs = solution$lhs, op = solution$op, rhs = solution$rhs, estimate = solution$est.std,
                      se = solution$se))
}
reference <- cfa("WLSMV")
reference_wls <- cfa("WLS")
reference_table <- solution_table(reference)
reference_fit <- lavaan::fitMeasures(reference, c("chisq.scaled", "df", "rmsea.scaled", "cfi.scaled", "srmr"))
reference_wls_fit <- lavaan::fitMeasures(reference_wls, c("chisq", "df", "rmsea", "cfi", "srmr"))

# velquist: the first stage from the studies' records, then the model.
model <- vq_model(stats::setNames(rep("ordinal", 25), items), levels = stats::setNames(rep(6, 25), items))
studies <- vq_records(data, model, study = "study")
if (!is.null(cache) && file.exists(cache)) {
  kept <- readRDS(cache)
  fit <- kept$fit
  timing[[length(timing) + 1]] <- kept$timing
} else {
  fit <- timed("velquist", "first stage (vq_fit)", vq_fit(studies))
  if (!is.null(cache)) saveRDS(list(fit = fit, timing = timing[[length(timing)]]), cache)
}
stopifnot(fit$convergence$code == 0)
velquist_table <- function(s) {
  table <- summary(s)$parameters
  oriented(table[table$kind == "free", c("lhs", "op", "rhs", "estimate", "se")])
}
structural <- timed("velquist", "second stage (vq_sem)", vq_sem(fit, syntax))
second_stages <- list(velquist = structural,
                      velquist_records = vq_sem(fit, syntax, type = "records"),
                      velquist_diagonal = vq_sem(fit, syntax, weights = "diagonal"),
                      velquist_records_diagonal = vq_sem(fit, syntax, type = "records", weights = "diagonal"))

# The peer's two stages.
peer_table <- NULL
if (peer_method != "none") {
  matrices <- timed("metaSEM", "polychoric matrices (lavCor)", lapply(1:8, function(k) {
    d <- data[study == k, items]
    measured <- items[colSums(!is.na(d)) > 0]
    R <- matrix(NA_real_, 25, 25, dimnames = list(items, items))
    R[measured, measured] <- lavaan::lavCor(d[measured], ordered = measured, missing = "pairwise")
    R
  }))
  pooled <- timed("metaSEM", sprintf("first stage (tssem1, %s)", peer_method),
                  metaSEM::tssem1(matrices, as.vector(table(study)), method = peer_method))
  second <- timed("metaSEM", "second stage (tssem2)",
                  metaSEM::tssem2(pooled, RAM = metaSEM::lavaan2RAM(syntax, obs.variables = items,
                                                                    auto.cov.lv.x = TRUE)))
  coefficients <- summary(second)$coefficients
  ram_name <- function(lhs, op, rhs) ifelse(op == "=~", paste0(rhs, "ON", lhs), paste0(lhs, "WITH", rhs))
  free <- reference_table$parameter
  parts <- do.call(rbind, strsplit(free, " "))
  peer_table <- oriented(data.frame(lhs = parts[, 1], op = parts[, 2], rhs = parts[, 3],
                                    estimate = coefficients[ram_name(parts[, 1], parts[, 2], parts[, 3]), "Estimate"],
                                    se = coefficients[ram_name(parts[, 1], parts[, 2], parts[, 3]), "Std.Error"]))
  peer_fit <- summary(second)$stat[, 1]
}

# One row per parameter.
joined <- reference_table
names(joined)[2:3] <- c("cfa", "cfa_se")
add <- function(joined, table, prefix) {
  at <- match(joined$parameter, table$parameter)
  joined[[prefix]] <- table$estimate[at]
  joined[[paste0(prefix, "_se")]] <- table$se[at]
  joined
}
joined <- add(joined, solution_table(reference_wls), "cfa_wls")
for (method in names(second_stages)) joined <- add(joined, velquist_table(second_stages[[method]]), method)
if (!is.null(peer_table)) joined <- add(joined, peer_table, "tssem")
joined$kind <- ifelse(grepl("=~", joined$parameter), "loading", "factor correlation")
joined <- joined[c("parameter", "kind", setdiff(names(joined), c("parameter", "kind")))]

# Each two-stage analysis against each reference: the largest and mean
# absolute differences, and the largest over the method's own standard
# error and over the reference's.
agreement <- function(method, reference) {
  do.call(rbind, lapply(split(joined, factor(joined$kind, levels = c("loading", "factor correlation"))), function(p) {
    difference <- p[[method]] - p[[reference]]
    data.frame(method = method, reference = reference, kind = p$kind[1],
               max_abs_difference = max(abs(difference)), mean_abs_difference = mean(abs(difference)),
               max_ratio_to_se = max(abs(difference) / p[[paste0(method, "_se")]]),
               max_ratio_to_reference_se = max(abs(difference) / p[[paste0(reference, "_se")]]))
  }))
}
methods <- c(names(second_stages), if (!is.null(peer_table)) "tssem")
summary_table <- do.call(rbind, lapply(c("cfa", "cfa_wls"), function(reference) {
  do.call(rbind, lapply(methods, agreement, reference = reference))
}))

fit_measures <- rbind(
  data.frame(method = "cfa", chisq = reference_fit[["chisq.scaled"]], df = reference_fit[["df"]],
             rmsea = reference_fit[["rmsea.scaled"]], cfi = reference_fit[["cfi.scaled"]],
             srmr = reference_fit[["srmr"]]),
  data.frame(method = "cfa_wls", chisq = reference_wls_fit[["chisq"]], df = reference_wls_fit[["df"]],
             rmsea = reference_wls_fit[["rmsea"]], cfi = reference_wls_fit[["cfi"]],
             srmr = reference_wls_fit[["srmr"]]),
  do.call(rbind, lapply(names(second_stages), function(method) {
    measures <- second_stages[[method]]$fit_measures
    data.frame(method = method, chisq = measures[["chisq"]], df = measures[["df"]], rmsea = measures[["rmsea"]],
               cfi = measures[["cfi"]], srmr = measures[["srmr"]])
  })))
if (!is.null(peer_table)) {
  fit_measures <- rbind(fit_measures, data.frame(
    method = "tssem", chisq = peer_fit[["Chi-square of target model"]], df = peer_fit[["DF of target model"]],
    rmsea = peer_fit[["RMSEA"]], cfi = peer_fit[["CFI"]], srmr = peer_fit[["SRMR"]]))
}
timing <- do.call(rbind, timing)

cat("Largest differences from lavaan::cfa(ordered = TRUE) on all items of all people",
    "(cfa: its default estimator; cfa_wls: estimator = \"WLS\"):\n")
print(format(summary_table, digits = 3), row.names = FALSE)
cat("\nFit:\n")
print(format(fit_measures, digits = 4), row.names = FALSE)
cat("\nSeconds:\n")
print(format(timing, digits = 3), row.names = FALSE)
cat("\nEstimates:\n")
print(format(joined, digits = 3), row.names = FALSE)
if (!is.null(output)) {
  utils::write.csv(joined, file.path(output, "sem-bfi.csv"), row.names = FALSE)
  utils::write.csv(fit_measures, file.path(output, "sem-bfi-fit.csv"), row.names = FALSE)
  utils::write.csv(timing, file.path(output, "sem-bfi-timing.csv"), row.names = FALSE)
}
