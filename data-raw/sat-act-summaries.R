# The summaries fixture of tests/testthat/test-optimise.R: psych's sat.act
# (700 people: ACT, SATV, SATQ, age, gender, education) split into 15
# pseudo-studies of consecutive rows, each reporting 4 or 5 of the 6
# variables (drawn with seed 5): means and SDs of the continuous ones, the
# proportion of gender 2, the proportions of education's six levels (0-5).
# Run from the repository's root: Rscript data-raw/sat-act-summaries.R
data <- psych::sat.act
variables <- c("ACT", "SATV", "SATQ", "age", "gender", "education")
K <- 15
study <- rep(seq_len(K), each = ceiling(nrow(data) / K))[seq_len(nrow(data))]
set.seed(5)
rows <- list()
for (k in seq_len(K)) {
  x <- data[study == k, ]
  reported <- sample(variables, sample(4:5, 1))
  label <- sprintf("s%02d", k)
  for (v in reported) {
    rows[[length(rows) + 1]] <- switch(v,
      gender = data.frame(study = label, n = nrow(x), variable = v, statistic = "p", value = mean(x$gender == 2)),
      education = data.frame(study = label, n = nrow(x), variable = v, statistic = paste0("p", 1:6),
                             value = tabulate(x$education + 1, 6) / nrow(x)),
      {
        values <- x[[v]][!is.na(x[[v]])]
        data.frame(study = label, n = length(values), variable = v, statistic = c("mean", "sd"),
                   value = c(mean(values), sd(values)))
      })
  }
}
summaries <- do.call(rbind, rows)
summaries$value <- signif(summaries$value, 10)
utils::write.csv(summaries, "tests/testthat/fixtures/sat-act-summaries.csv", row.names = FALSE)
