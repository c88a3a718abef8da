# Shared by the simulation scripts: the five-variable model (two continuous,
# one binary, ordinal with 3 and 4 categories) and its true parameters.
model <- vq_model(c(x1 = "continuous", x2 = "continuous", b = "binary", o3 = "ordinal", o4 = "ordinal"),
                  levels = c(o3 = 3, o4 = 4))
R <- matrix(c(1, .30, .20, .40, .10, .30, 1, .25, .10, .35, .20, .25, 1, .30, .20,
              .40, .10, .30, 1, .45, .10, .35, .20, .45, 1), 5)
truth <- list(mean = c(x1 = 1, x2 = -2), sd = c(x1 = 2, x2 = 0.5),
              thresholds = list(b = 0.3, o3 = c(-0.6, 0.5), o4 = c(-1, 0, 0.9)), cor = R)
