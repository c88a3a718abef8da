library(velquist)
# Bivariate standard normal probabilities P(X <= a, Y <= b) for a few
# correlations.
grid <- expand.grid(a = c(-1, 0, 1), b = 0.5, r = c(-0.5, 0, 0.5))
grid$probability <- mapply(velquist:::sc_bvn, grid$a, grid$b, grid$r)
print(grid, digits = 6)
