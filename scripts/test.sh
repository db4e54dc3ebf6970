#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the main build with all labels,
# then the sanitizer build (address + undefined behaviour).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="${HV_JOBS:-$(nproc)}"

bash scripts/install-deps.sh

cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

if [ "${HV_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake --preset sanitize
  cmake --build --preset sanitize -j "$jobs"
  ctest --preset sanitize -j "$jobs" -LE 'ui|e2e'
fi
