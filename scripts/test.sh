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
  # GTK and WebKit keep memory until exit that LeakSanitizer reports as leaks of those
  # libraries; the tests of our code on them run in the main build only.
  ctest --preset sanitize -j "$jobs" -LE 'ui|e2e' -E '^(Gtk[A-Za-z]*Test|ProgramOnDesktop|ClipboardX11)\.'
fi
