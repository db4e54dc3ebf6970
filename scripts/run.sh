#!/usr/bin/env bash
# Builds what is missing (default preset), starts the test signalling server with a
# throw-away CA unless HV_SIGNAL_URL names another server, and starts the program.
# --profile NAME runs a separate instance with its own XDG folders (host and operator
# side by side on one machine).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
profile=""
while [ $# -gt 0 ]; do
  case "$1" in
    --profile) profile="$2"; shift 2 ;;
    *) break ;;
  esac
done
cmake --preset default >/dev/null
cmake --build --preset default --target velmarot hv-signal-server >/dev/null
build="$root/build/default"
if [ -n "$profile" ]; then
  base="${XDG_STATE_HOME:-$HOME/.local/state}/velmarot-profiles/$profile"
  mkdir -p "$base/data" "$base/config" "$base/runtime"
  chmod 700 "$base/runtime"
  export XDG_DATA_HOME="$base/data" XDG_CONFIG_HOME="$base/config" XDG_RUNTIME_DIR="$base/runtime"
fi
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM
if [ -z "${HV_SIGNAL_URL:-}" ]; then
  ca="$(mktemp -t velmarot-ca.XXXXXX)"
  "$(find "$build/tools" -name hv-signal-server -type f | head -1)" --ephemeral-ca "$ca" &
  pids+=($!)
  export HV_TLS_CERT="$ca"
fi
"$build/app/velmarot" "$@" &
pids+=($!)
wait "${pids[-1]}"
