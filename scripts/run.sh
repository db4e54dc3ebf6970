#!/usr/bin/env bash
# Runs the program on this machine: installs what a first run lacks (through
# scripts/install-deps.sh, saying so), builds what is missing (default preset), starts the
# test signalling server on the address the configuration names (the user's app.toml,
# else the built-in config/app.toml: https://127.0.0.1:47800) with a throw-away CA
# trusted through HV_TLS_CERT, then starts the program. A server that is not on this
# machine (not a loopback address) is used as it is.
#   --profile NAME   a separate instance with its own XDG folders, so that one machine
#                    can play host and operator side by side
#   HV_BUILD_DIR     use this build folder as it is instead of setting up and building
#   HV_PRESET        the CMake preset to build (default: default)
#   HV_JOBS          parallel build jobs (default: all processors)
# Other arguments go to the program (e.g. --headless). The headless program's address
# is printed as "open this address in a browser: <address>".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
profile=""
while [ $# -gt 0 ]; do
  case "$1" in
    --profile) profile="${2:?--profile needs a name}"; shift 2 ;;
    *) break ;;
  esac
done
case "$profile" in
  *[!A-Za-z0-9_-]*) echo "run.sh: a profile name uses letters, digits, - and _ only" >&2; exit 2 ;;
esac

if [ -n "${HV_BUILD_DIR:-}" ]; then
  build="$HV_BUILD_DIR"
else
  preset="${HV_PRESET:-default}"
  jobs="${HV_JOBS:-$(nproc)}"
  if ! lacking="$(bash "$root/scripts/install-deps.sh" --check 2>&1)"; then
    echo "run.sh: first run: installing what is missing with scripts/install-deps.sh ($lacking)" >&2
    bash "$root/scripts/install-deps.sh"
  fi
  echo "run.sh: building the program (preset $preset, $jobs jobs)" >&2
  (cd "$root" && cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs" --target velmarot hv-signal-server) >&2
  build="$root/build/$preset"
fi
program="$build/app/velmarot"
server="$build/tools/signal-server/hv-signal-server"

state="${XDG_STATE_HOME:-$HOME/.local/state}"
# A start at login (unattended access) goes through this script, so that the local
# server and its CA are there too; a profile's entry is never read at login.
unset HV_LAUNCHER
[ -n "$profile" ] || export HV_LAUNCHER="$root/scripts/run.sh"
if [ -n "$profile" ]; then
  base="$state/velmarot-profiles/$profile"
  mkdir -p "$base/data" "$base/config" "$base/runtime"
  chmod 700 "$base/runtime"
  export XDG_DATA_HOME="$base/data" XDG_CONFIG_HOME="$base/config" XDG_RUNTIME_DIR="$base/runtime"
fi

# The signalling server's address from the configuration the program will read.
config="${XDG_CONFIG_HOME:-$HOME/.config}/halvernis/Velmarot/config/app.toml"
[ -f "$config" ] || config="$root/config/app.toml"
url="$(sed -n 's/^[[:space:]]*signaling_url[[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' "$config" | head -1)"
scheme="${url%%://*}"
hostport="${url#*://}"
hostport="${hostport%%/*}"
host="${hostport%:*}"
port="${hostport##*:}"

pids=()
work=""
own_ca=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$work" ] || rm -rf "$work"
  # The CA of the server this script started is gone with it.
  if [ -n "$own_ca" ]; then
    rm -f "$own_ca"
    rmdir "$(dirname "$own_ca")" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ "$host" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ && "$port" =~ ^[0-9]+$ &&
      ( "$scheme" == https || "$scheme" == http ) ]]; then
  # The CA lives outside the profiles, so that a second profile trusts the server the
  # first one started.
  shared="$state/velmarot-run"
  mkdir -p -m 700 "$shared"
  ca="$shared/ca-$port.pem"
  [ "$scheme" == https ] && export HV_TLS_CERT="$ca"
  if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
    [ "$scheme" == http ] || [ -f "$ca" ] ||
      { echo "run.sh: $url is taken by a server this script did not start" >&2; exit 1; }
    echo "run.sh: using the signalling server already on $url" >&2
  else
    work="$(mktemp -d -t velmarot-run.XXXXXX)"
    # A CA left by an earlier run belongs to a server that is gone; the new one makes its own.
    rm -f "$ca"
    if [ "$scheme" == https ]; then
      server_args=(--address "$host" --no-http --https-port "$port" --ephemeral-ca "$ca")
    else
      server_args=(--address "$host" --http-port "$port")
    fi
    [ "$scheme" == https ] && own_ca="$ca"
    "$server" "${server_args[@]}" >"$work/server.out" &
    pids+=($!)
    # Ready once it prints its address; a server that ends first failed.
    for _ in $(seq 1 100); do
      grep -q "^$scheme " "$work/server.out" && break
      kill -0 "${pids[-1]}" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "^$scheme " "$work/server.out" ||
      { echo "run.sh: the signalling server did not start on $url" >&2; exit 1; }
    echo "run.sh: signalling server on $url" >&2
  fi
else
  echo "run.sh: using the signalling server $url" >&2
fi

# The headless program prints its main window's address; it is said what it is for.
label_address() {
  local line
  while IFS= read -r line; do
    if [[ "$line" =~ ^http://127\.0\.0\.1:[0-9]+/ ]]; then
      printf 'open this address in a browser: %s\n' "$line"
    else
      printf '%s\n' "$line"
    fi
  done
}
"$program" "$@" > >(label_address) &
pids+=($!)
wait "${pids[-1]}"
