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
# The same design is then applied to items drawn from the latent normal
# model itself: the five-factor model as cfa() estimated it, with the
# items' own thresholds and missing answers (data "simulated"; no peer).
# There every method estimates the same values, the truth, which the
# table reports too.
# Loadings and factor correlations are standardised already in all of them
# (factor variances 1, item variances 1); each factor is turned so that its
# first loading is positive.
#
#   Rscript tools/simulations/sem-bfi.R [output folder] [peer first stage: FEM, REM or none] [cache folder]
#
# With a third argument the first stages (velquist's and the peer's) are
# kept in that folder with their times, and read from it when there.
# Writes sem-bfi.csv (one row per data set and parameter: estimates and
# standard errors of each method), sem-bfi-agreement.csv (largest
# differences), sem-bfi-fit.csv (fit measures), sem-bfi-correlations.csv
# (the first stages' pooled correlations against the polychoric ones of all
# people) and sem-bfi-timing.csv (CPU and elapsed seconds of each stage)
# into the output folder.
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
model <- vq_model(stats::setNames(rep("ordinal", 25), items), levels = stats::setNames(rep(6, 25), items))
set.seed(2911)
study <- sample(rep(1:8, length.out = nrow(psych::bfi)))

timing <- list()
timed <- function(data_set, method, stage, expr) {
  start <- proc.time()
  value <- force(expr)
  used <- proc.time() - start
  timing[[length(timing) + 1]] <<- data.frame(
    data = data_set, method = method, stage = stage,
    cpu = sum(used[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE),
    elapsed = used[["elapsed"]])
  value
}

# A first stage from the cache folder when it is there (with the time it
# took), computed and kept otherwise.
cached <- function(name, data_set, method, stage, expr) {
  file <- if (!is.null(cache)) file.path(cache, paste0(name, ".rds"))
  if (!is.null(file) && file.exists(file)) {
    kept <- readRDS(file)
    timing[[length(timing) + 1]] <<- kept$timing
    return(kept$value)
  }
  value <- timed(data_set, method, stage, expr)
  if (!is.null(file)) saveRDS(list(value = value, timing = timing[[length(timing)]]), file)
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

solution_table <- function(fitted) {
  solution <- lavaan::standardizedSolution(fitted)
  oriented(data.frame(lhs = solution$lhs, op = solution$op, rhs = solution$rhs, estimate = solution$est.std,
                      se = solution$se))
}

velquist_table <- function(s) {
  table <- summary(s)$parameters
  oriented(table[table$kind == "free", c("lhs", "op", "rhs", "estimate", "se")])
}

add <- function(joined, table, prefix) {
  at <- match(joined$parameter, table$parameter)
  joined[[prefix]] <- table$estimate[at]
  joined[[paste0(prefix, "_se")]] <- table$se[at]
  joined
}

# All analyses of one data set of the 25 items (all people, with their own
# missing answers): the references on all of it, the two stages on the
# eight studies.
analyse <- function(items_data, data_set, peer) {
  cfa <- function(estimator) {
    timed(data_set, sprintf("lavaan cfa (%s), all people and items", estimator), "fit", {
      lavaan::cfa(syntax, data = items_data, ordered = items, std.lv = TRUE, missing = "pairwise",
                  estimator = estimator)
    })
  }
  reference <- cfa("WLSMV")
  reference_wls <- cfa("WLS")

  data <- items_data
  for (k in 1:5) data[study == k, paste0(traits[k], 1:5)] <- NA
  data$study <- sprintf("study%d", study)
  fit <- cached(paste0("velquist-", data_set), data_set, "velquist", "first stage (vq_fit)",
                vq_fit(vq_records(data, model, study = "study")))
  stopifnot(fit$convergence$code == 0)
  structural <- timed(data_set, "velquist", "second stage (vq_sem)", vq_sem(fit, syntax))
  second_stages <- list(velquist = structural,
                        velquist_records = vq_sem(fit, syntax, type = "records"),
                        velquist_diagonal = vq_sem(fit, syntax, weights = "diagonal"),
                        velquist_records_diagonal = vq_sem(fit, syntax, type = "records", weights = "diagonal"))

  polychoric <- lavaan::lavCor(items_data, ordered = items, missing = "pairwise")[items, items]
  pooled <- list(velquist = vq_natural(model, coef(fit))$cor[items, items])
  peer_table <- NULL
  if (peer != "none") {
    matrices <- timed(data_set, "metaSEM", "polychoric matrices (lavCor)", lapply(1:8, function(k) {
      d <- data[study == k, items]
      measured <- items[colSums(!is.na(d)) > 0]
      R <- matrix(NA_real_, 25, 25, dimnames = list(items, items))
      R[measured, measured] <- lavaan::lavCor(d[measured], ordered = measured, missing = "pairwise")[measured, measured]
      R
    }))
    first <- cached(paste0("tssem1-", peer, "-", data_set), data_set, "metaSEM",
                    sprintf("first stage (tssem1, %s)", peer),
                    metaSEM::tssem1(matrices, as.vector(table(study)), method = peer))
    second <- timed(data_set, "metaSEM", "second stage (tssem2)",
                    metaSEM::tssem2(first, RAM = metaSEM::lavaan2RAM(syntax, obs.variables = items,
                                                                     auto.cov.lv.x = TRUE)))
    pooled$tssem1 <- if (peer == "FEM") coef(first) else metaSEM::vec2symMat(coef(first, select = "fixed"), diag = FALSE)
    coefficients <- summary(second)$coefficients
    parts <- do.call(rbind, strsplit(solution_table(reference)$parameter, " "))
    names <- ifelse(parts[, 2] == "=~", paste0(parts[, 3], "ON", parts[, 1]), paste0(parts[, 1], "WITH", parts[, 3]))
    peer_table <- oriented(data.frame(lhs = parts[, 1], op = parts[, 2], rhs = parts[, 3],
                                      estimate = coefficients[names, "Estimate"], se = coefficients[names, "Std.Error"]))
    peer_fit <- summary(second)$stat[, 1]
  }

  joined <- solution_table(reference)
  names(joined)[2:3] <- c("cfa", "cfa_se")
  joined <- add(joined, solution_table(reference_wls), "cfa_wls")
  for (method in names(second_stages)) joined <- add(joined, velquist_table(second_stages[[method]]), method)
  if (!is.null(peer_table)) joined <- add(joined, peer_table, "tssem")
  joined$kind <- ifelse(grepl("=~", joined$parameter), "loading", "factor correlation")
  joined$data <- data_set
  joined <- joined[c("data", "parameter", "kind", setdiff(names(joined), c("data", "parameter", "kind")))]

  measures <- function(method, values) {
    data.frame(data = data_set, method = method, chisq = values[[1]], df = values[[2]], rmsea = values[[3]],
               cfi = values[[4]], srmr = values[[5]])
  }
  fit_measures <- rbind(
    measures("cfa", lavaan::fitMeasures(reference, c("chisq.scaled", "df", "rmsea.scaled", "cfi.scaled", "srmr"))),
    measures("cfa_wls", lavaan::fitMeasures(reference_wls, c("chisq", "df", "rmsea", "cfi", "srmr"))),
    do.call(rbind, lapply(names(second_stages), function(method) {
      measures(method, second_stages[[method]]$fit_measures[c("chisq", "df", "rmsea", "cfi", "srmr")])
    })),
    if (!is.null(peer_table)) {
      measures("tssem", peer_fit[c("Chi-square of target model", "DF of target model", "RMSEA", "CFI", "SRMR")])
    })
  lower <- lower.tri(polychoric)
  correlations <- do.call(rbind, lapply(names(pooled), function(method) {
    difference <- (pooled[[method]] - polychoric)[lower]
    data.frame(data = data_set, method = method, max_abs_difference = max(abs(difference)),
               mean_abs_difference = mean(abs(difference)), mean_difference = mean(difference))
  }))
  list(joined = joined, fit_measures = fit_measures, correlations = correlations, reference = reference)
}

# Each two-stage analysis against each reference (and the truth, where
# there is one): the largest and mean absolute differences, and the largest
# over the method's own standard error and over the reference's.
agreement <- function(joined, methods, references) {
  do.call(rbind, lapply(references, function(reference) {
    do.call(rbind, lapply(methods, function(method) {
      do.call(rbind, lapply(split(joined, factor(joined$kind, levels = c("loading", "factor correlation"))), function(p) {
        difference <- p[[method]] - p[[reference]]
        reference_se <- p[[paste0(reference, "_se")]]
        data.frame(data = p$data[1], method = method, reference = reference, kind = p$kind[1],
                   max_abs_difference = max(abs(difference)), mean_abs_difference = mean(abs(difference)),
                   max_ratio_to_se = max(abs(difference) / p[[paste0(method, "_se")]]),
                   max_ratio_to_reference_se = if (is.null(reference_se)) NA else max(abs(difference) / reference_se))
      }))
    }))
  }))
}

real <- analyse(psych::bfi[items], "bfi", peer_method)

# Items drawn from the five-factor model as cfa() estimated it, cut at the
# items' own thresholds, with the people's own missing answers.
truth <- real$joined[c("parameter", "cfa")]
lambda <- matrix(0, 25, 5, dimnames = list(items, traits))
phi <- diag(5)
dimnames(phi) <- list(traits, traits)
for (i in seq_len(nrow(truth))) {
  parts <- strsplit(truth$parameter[i], " ")[[1]]
  if (parts[2] == "=~") lambda[parts[3], parts[1]] <- truth$cfa[i] else phi[parts[1], parts[3]] <- phi[parts[3], parts[1]] <- truth$cfa[i]
}
implied <- lambda %*% phi %*% t(lambda)
diag(implied) <- 1
set.seed(2912)
latent <- matrix(stats::rnorm(nrow(psych::bfi) * 25), ncol = 25) %*% chol(implied)
simulated <- as.data.frame(lapply(seq_along(items), function(j) {
  cuts <- stats::qnorm(cumsum(prop.table(table(psych::bfi[[items[j]]])))[1:5])
  value <- findInterval(latent[, j], cuts) + 1
  value[is.na(psych::bfi[[items[j]]])] <- NA
  value
}), col.names = items)
drawn <- analyse(simulated, "simulated", "none")
drawn$joined$truth <- truth$cfa[match(drawn$joined$parameter, truth$parameter)]

velquist_methods <- c("velquist", "velquist_records", "velquist_diagonal", "velquist_records_diagonal")
summary_table <- rbind(
  agreement(real$joined, c(velquist_methods, if (peer_method != "none") "tssem"), c("cfa", "cfa_wls")),
  agreement(drawn$joined, c(velquist_methods, "cfa", "cfa_wls"), c("cfa", "truth")))
summary_table <- summary_table[summary_table$method != summary_table$reference, ]
fit_measures <- rbind(real$fit_measures, drawn$fit_measures)
correlations <- rbind(real$correlations, drawn$correlations)
timing <- do.call(rbind, timing)
stacked <- function(a, b) {
  for (column in setdiff(names(b), names(a))) a[[column]] <- NA
  for (column in setdiff(names(a), names(b))) b[[column]] <- NA
  rbind(a, b[names(a)])
}
joined <- stacked(real$joined, drawn$joined)

cat("Largest differences of the standardised estimates (cfa: lavaan's default estimator on all items of all",
    "people; cfa_wls: estimator = \"WLS\"):\n")
print(format(summary_table, digits = 3), row.names = FALSE)
cat("\nPooled correlations against the polychoric correlations of all people:\n")
print(format(correlations, digits = 3), row.names = FALSE)
cat("\nFit:\n")
print(format(fit_measures, digits = 4), row.names = FALSE)
cat("\nSeconds:\n")
print(format(timing, digits = 3), row.names = FALSE)
if (!is.null(output)) {
  utils::write.csv(joined, file.path(output, "sem-bfi.csv"), row.names = FALSE)
  utils::write.csv(summary_table, file.path(output, "sem-bfi-agreement.csv"), row.names = FALSE)
  utils::write.csv(fit_measures, file.path(output, "sem-bfi-fit.csv"), row.names = FALSE)
  utils::write.csv(correlations, file.path(output, "sem-bfi-correlations.csv"), row.names = FALSE)
  utils::write.csv(timing, file.path(output, "sem-bfi-timing.csv"), row.names = FALSE)
}
