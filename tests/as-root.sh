#!/usr/bin/env bash
# Runs the command given as root: as it is for root, through sudo (without asking for a
# password, keeping PATH) for another user. For the tests that start the program as
# another user.
# Usage: tests/as-root.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [[ $(id -u) -eq 0 ]]; then exec "$@"; fi
exec sudo --non-interactive -- env PATH="$PATH" "$@"
