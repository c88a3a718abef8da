#!/bin/sh
# Installs what is missing, installs velquist and runs the whole test suite.
set -e
cd "$(dirname "$0")/.."
Rscript tools/setup.R
Rscript tools/run-tests.R
