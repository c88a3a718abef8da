// Armadillo, configured as in every file of this library. RcppArmadillo's
// header sets the configuration (R's BLAS and LAPACK, output routed through
// R); every translation unit must see the same one, so the numeric core
// includes this header rather than <armadillo> directly. The core itself
// uses no R types.
#ifndef VELQUIST_LINEAR_ALGEBRA_H
#define VELQUIST_LINEAR_ALGEBRA_H

#include <RcppArmadillo.h>

#endif
