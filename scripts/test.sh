#!/usr/bin/env bash
# Installs what is missing, checks formatting, builds, and runs every test: the main
# build (warnings as errors, the `ci` preset) with all labels, then the sanitizer build
# (address + undefined behaviour).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="${HV_JOBS:-$(nproc)}"

bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/check-layers.sh

cmake --preset ci
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

if [ "${HV_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake --preset sanitize
  cmake --build --preset sanitize -j "$jobs"
  ctest --preset sanitize -j "$jobs" -LE 'ui|e2e'
fi
