#!/usr/bin/env bash
# Runs the program on this machine: installs what a first run lacks (through
# scripts/install-deps.sh, saying so), builds what is missing or out of date (default
# preset; nothing is said when nothing is), starts the test signalling server on the
# address the configuration names (the user's app.toml, else the built-in
# config/app.toml: https://127.0.0.1:47800) unless one of this script's servers is already
# there, then starts the program. A server that is not on this machine (not a loopback
# address) is used as it is. See usage below.
#
# The local server's throw-away CA (trusted through HV_TLS_CERT) and its key are kept in
# $XDG_STATE_HOME/velmarot-run for as long as any run.sh with that port runs: a server
# started again (by either profile) signs with the CA that the running programs trust.
# The server runs in a session of its own, so that a Ctrl-C in the terminal reaches the
# program and the script but not the server: the program quits first (telling the other
# side through the server), then the last script using the port stops the server,
# whichever script started it, and removes its CA.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  cat <<'EOF'
usage: scripts/run.sh [--profile NAME] [--headless] [--background] [--relaunch]

Builds what is missing, starts the local signalling server that the configuration names
(unless one started by this script is already there) and then the program.

  --profile NAME   a separate instance with its own folders, so that one machine can play
                   host and operator side by side; it reads the user's app.toml when it
                   has none of its own, and so uses the same server
  --headless, --background, --relaunch
                   passed to the program (build/<preset>/app/velmarot --help tells more)
  -h, --help       show this text and end

Environment: HV_BUILD_DIR=DIR runs that build as it is (no set-up, no build);
HV_PRESET names the CMake preset to build (default: default); HV_JOBS=N limits parallel
build jobs (default: all processors).
EOF
}
usage_error() {
  echo "run.sh: $1 (run.sh --help lists the options)" >&2
  exit 2
}

profile=""
program_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --profile)
      [ $# -ge 2 ] && [[ "$2" != -* ]] || usage_error "--profile needs a name"
      profile="$2"
      shift 2
      [[ "$profile" =~ ^[A-Za-z0-9][A-Za-z0-9_-]*$ ]] ||
        usage_error "a profile name uses letters, digits, - and _ only: '$profile'"
      ;;
    --headless | --background | --relaunch) program_args+=("$1"); shift ;;
    *) usage_error "unknown option '$1'" ;;
  esac
done

if [ -n "${HV_BUILD_DIR:-}" ]; then
  build="$HV_BUILD_DIR"
else
  preset="${HV_PRESET:-default}"
  jobs="${HV_JOBS:-$(nproc)}"
  build="$root/build/$preset"
  installed=""
  if ! lacking="$(bash "$root/scripts/install-deps.sh" --check 2>&1)"; then
    echo "run.sh: first run: installing what is missing with scripts/install-deps.sh ($lacking)" >&2
    bash "$root/scripts/install-deps.sh"
    installed=yes
  fi
  # Configured once (and after an installation, which may bring another Node.js); the
  # build configures again by itself when a CMake file changed.
  if [ ! -f "$build/build.ninja" ] || [ -n "$installed" ]; then
    echo "run.sh: configuring build/$preset (looks for the compiler, libraries and Node.js; about a minute the first time)" >&2
    (cd "$root" && cmake --preset "$preset" >/dev/null)
  fi
  # The build's output is shown, after a word on what it is, only once it does more than
  # re-check the source folders (which it does on every start).
  announce_build() {
    local line held=() working=""
    while IFS= read -r line; do
      if [ -z "$working" ]; then
        if [[ "$line" == *"Re-checking globbed directories..." || "$line" == "ninja: no work to do." ]]; then
          held+=("$line")
          continue
        fi
        working=yes
        echo "run.sh: building the program (preset $preset, $jobs jobs; the first build takes long, see the README)"
        [ ${#held[@]} -eq 0 ] || printf '%s\n' "${held[@]}"
      fi
      printf '%s\n' "$line"
    done
  }
  (cd "$root" && cmake --build --preset "$preset" -j "$jobs" --target velmarot hv-signal-server) 2>&1 |
    announce_build >&2
fi
program="$build/app/velmarot"
server="$build/tools/signal-server/hv-signal-server"

state="${XDG_STATE_HOME:-$HOME/.local/state}"
user_config="${XDG_CONFIG_HOME:-$HOME/.config}/halvernis/Velmarot/config/app.toml"
# A start at login (unattended access) goes through this script, so that the local
# server and its CA are there too; a profile's entry is never read at login.
unset HV_LAUNCHER
[ -n "$profile" ] || export HV_LAUNCHER="$root/scripts/run.sh"
if [ -n "$profile" ]; then
  base="$state/velmarot-profiles/$profile"
  profile_config="$base/config/halvernis/Velmarot/config"
  (umask 077 && mkdir -p "$base/data" "$base/runtime" "$profile_config")
  chmod 700 "$base/runtime"
  # Without an app.toml of its own, the profile reads the user's (through a link, so that
  # a change reaches both): the two sides meet on one server.
  if [ -L "$profile_config/app.toml" ] || [ ! -e "$profile_config/app.toml" ]; then
    rm -f "$profile_config/app.toml"
    [ ! -f "$user_config" ] || ln -s "$user_config" "$profile_config/app.toml"
  fi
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

answers() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }
# Whether process `$1` is a signalling server: a pid file can outlive its process, and
# the number go to another.
is_server() {
  [ -n "$1" ] && [ -r "/proc/$1/cmdline" ] &&
    [ "$(basename "$(tr '\0' '\n' <"/proc/$1/cmdline" | head -1)")" == hv-signal-server ]
}
# Stops the server `$1` and waits until it has gone (SIGKILL after 10 s).
stop_server() {
  is_server "$1" || return 0
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    is_server "$1" || return 0
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
}

# Descriptors 8 (the state folder's lock: one script at a time starts a server or removes
# a CA) and 9 (this port's users: every script that runs with its CA holds it shared) are
# closed in the programs this script starts.
pids=()
work=""
shared=""
cleanup() {
  # The program first: it ends its session and tells the other side through the server.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -z "$work" ] || rm -rf "$work"
  [ -n "$shared" ] || return 0
  flock 8
  # The last script with this port stops the server and removes its CA.
  if flock -xn 9; then
    stop_server "$(cat "$server_pid" 2>/dev/null)"
    rm -f "$ca" "$ca_key" "$server_pid" "$shared/users-$port"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ "$host" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+$ && "$port" =~ ^[0-9]+$ &&
      ( "$scheme" == https || "$scheme" == http ) ]]; then
  # Outside the profiles, so that every profile finds the server and its CA.
  (umask 077 && mkdir -p "$state" && mkdir -p "$state/velmarot-run")
  chmod 700 "$state/velmarot-run"
  ca="$state/velmarot-run/ca-$port.pem"
  ca_key="$state/velmarot-run/ca-$port.key"
  server_pid="$state/velmarot-run/server-$port.pid"
  exec 8>>"$state/velmarot-run/lock"
  flock 8
  # Opened under the lock: the last script to end removes this file under it.
  exec 9>>"$state/velmarot-run/users-$port"
  shared="$state/velmarot-run"
  [ "$scheme" == https ] && export HV_TLS_CERT="$ca"
  if answers; then
    is_server "$(cat "$server_pid" 2>/dev/null)" && { [ "$scheme" == http ] || [ -f "$ca" ]; } ||
      { echo "run.sh: $url is taken by a server this script did not start" >&2; exit 1; }
    echo "run.sh: using the signalling server already on $url" >&2
  else
    # With no other script running on this port, a CA left behind (by a script that was
    # killed) is trusted by no one: the server makes a new one.
    if flock -xn 9; then rm -f "$ca" "$ca_key"; fi
    if [ "$scheme" == https ]; then
      server_args=(--address "$host" --no-http --https-port "$port" --ca-cert "$ca" --ca-key "$ca_key")
    else
      server_args=(--address "$host" --http-port "$port")
    fi
    work="$(mktemp -d -t velmarot-run.XXXXXX)"
    # A session of its own keeps the terminal's signals from it; the pid file, written
    # under the lock, lets the last script using the port stop it.
    setsid "$server" "${server_args[@]}" >"$work/server.out" 8>&- 9>&- &
    own_server=$!
    echo "$own_server" >"$server_pid"
    # Ready once it prints its address; a server that ends first failed.
    for _ in $(seq 1 300); do
      grep -q "^$scheme " "$work/server.out" && break
      kill -0 "$own_server" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "^$scheme " "$work/server.out" ||
      { echo "run.sh: the signalling server did not start on $url" >&2; exit 1; }
    echo "run.sh: signalling server on $url" >&2
  fi
  flock -s 9
  flock -u 8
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
"$program" "${program_args[@]}" > >(label_address) 8>&- 9>&- &
pids+=($!)
wait "${pids[-1]}"
