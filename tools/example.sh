#!/bin/sh
# Installs what is missing, installs velquist and runs its main job on the
# bundled example data.
set -e
cd "$(dirname "$0")/.."
Rscript tools/setup.R
Rscript tools/example.R
