# Compiles a probe against the package's own numerics source (only possible
# in a source tree) to read the quadrature rule built at load time.
native_rule_probe <- function() {
  src <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  testthat::skip_if_not(file.exists(file.path(src, "bvn.cpp")), "package sources not available")
  testthat::skip_on_cran()
  testthat::skip_if_not_installed("Rcpp")
  code <- paste0(
    '#include "', file.path(src, "bvn.cpp"), '"\n',
    "// [[Rcpp::depends(RcppArmadillo)]]\n",
    "// [[Rcpp::export]]\n",
    "Rcpp::List rule_probe() {\n",
    "  const GaussLegendreRule& rule = gauss_legendre_rule();\n",
    "  return Rcpp::List::create(Rcpp::Named(\"nodes\") = Rcpp::NumericVector(rule.nodes.begin(), rule.nodes.end()),\n",
    "                            Rcpp::Named(\"weights\") = Rcpp::NumericVector(rule.weights.begin(), rule.weights.end()));\n",
    "}\n"
  )
  probe <- new.env()
  # The compiler must not inherit a preloaded sanitizer runtime
  # (tools/sanitize.sh): its leak report at exit would fail the build.
  withr::with_envvar(c(PKG_CPPFLAGS = "-DARMA_WARN_LEVEL=0", LD_PRELOAD = NA),
                     Rcpp::sourceCpp(code = code, env = probe, verbose = FALSE))
  probe$rule_probe()
}
