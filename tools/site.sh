#!/bin/sh
# Installs what is missing (pkgdown among it) and velquist, then builds the
# reference site into docs/ without the network: pkgdown's look-ups of the
# package on CRAN and Bioconductor are turned off, and downloads that other
# packages' link data would start give up after a few seconds.
#   sh tools/site.sh              build the site; open docs/index.html
#   Rscript tools/check-site.R    then look at it in headless Chromium
set -e
cd "$(dirname "$0")/.."
Rscript tools/setup.R pkgdown
# velquist is installed from these sources by setup.R, so pkgdown uses that
# copy instead of compiling another one into a temporary library.
Rscript -e 'options(pkgdown.internet = FALSE, timeout = 5)' \
  -e 'pkgdown::build_site(".", preview = FALSE, install = FALSE, new_process = FALSE)'
