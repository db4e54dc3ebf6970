#!/usr/bin/env bash
# Runs the command given as root: as it is for root, through sudo (without asking for a
# password, keeping PATH) for another user. For the tests that start the program as
# another user. Through sudo root gets a throw-away home, removed afterwards, so that
# neither root's home nor the user's test home keeps anything of it.
# Usage: tests/as-root.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if [[ $(id -u) -eq 0 ]]; then exec "$@"; fi
as_root=(sudo --non-interactive --)
home=$("${as_root[@]}" mktemp -d "${TMPDIR:-/tmp}/velmarot-root-home.XXXXXX")
trap '"${as_root[@]}" rm -rf -- "$home"' EXIT
status=0
"${as_root[@]}" env PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
  XDG_STATE_HOME="$home/.local/state" "$@" || status=$?
exit "$status"
