library(testthat)
library(velquist)

test_check("velquist")
