#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the program need, a Node.js
# that the front end's tools accept, then the front end's npm packages. Idempotent and
# non-interactive; run as root (or with sudo available). Made for Debian 12 (bookworm).
#   --check   installs nothing: names what is missing on standard error and fails when
#             anything is (scripts/run.sh asks this before it builds)
set -euo pipefail
check_only=0
[ "${1:-}" != "--check" ] || check_only=1

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build ccache pkg-config git clang-format lld
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libtomlplusplus-dev libssl-dev libargon2-dev libicu-dev
  libcurl4-openssl-dev libboost-dev libturbojpeg0-dev libbrotli-dev
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libxtst-dev libxi-dev libxkbcommon-dev libpulse-dev
  libxdamage-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # test-time tools: real display, real sound, real browser, certificates
  xvfb xauth x11-xserver-utils x11-xkb-utils xkb-data pulseaudio pulseaudio-utils chromium openssl ca-certificates
  # other X clients and a window manager for the window host's tests (clipboard, window
  # queries, title-bar operations, a private session bus for the tray, screenshots) and
  # the whole-system test (the host's desktop under openbox with two RandR monitors set
  # by xrandr, checked with xprop; a window to move: xmessage)
  xclip xdotool openbox dbus-daemon libpng-dev x11-utils
  # front-end build (node comes below)
  brotli
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# One query for all packages; a package dpkg does not know is missing too.
installed=" $(dpkg-query -W -f='${Package}=${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null |
  sed -n 's/=ii *$//p' | tr '\n' ' ' || true) "
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

# A Node.js that Vite, Vitest and playwright-core accept (^20.19.0 || >=22.12.0, the
# `engines` of ui/package.json): the machine's own when it fits; otherwise Debian's nodejs
# and npm, and when those are older (Debian 12 has 18), the Node runtime package from the
# npm registry at a pinned version, installed globally so that it comes first on PATH
# (/usr/local/bin with Debian's npm).
node_wanted="^20.19.0 || >=22.12.0"
node_runtime_version=22.23.5

node_new_enough() {
  local version major minor
  version="$(node --version 2>/dev/null)" || return 1
  IFS=. read -r major minor _ <<<"${version#v}"
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  ((major == 20 && minor >= 19 || major == 22 && minor >= 12 || major > 22))
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "$check_only" = 1 ]; then
  lacking=("${missing[@]}")
  { node_new_enough && command -v npm >/dev/null 2>&1; } || lacking+=("Node.js $node_wanted")
  # npm ci leaves its own copy of the lock file; an older one means the lock changed.
  if [ -f "$root/ui/package-lock.json" ] &&
     { [ ! -f "$root/ui/node_modules/.package-lock.json" ] ||
       [ "$root/ui/package-lock.json" -nt "$root/ui/node_modules/.package-lock.json" ]; }; then
    lacking+=("ui/node_modules")
  fi
  [ "${#lacking[@]}" -eq 0 ] && exit 0
  echo "missing: ${lacking[*]}" >&2
  exit 1
fi

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! node_new_enough || ! command -v npm >/dev/null 2>&1; then
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
    hash -r
  fi
  if ! node_new_enough; then
    case "$(uname -m)" in
      x86_64) node_arch=x64 ;;
      aarch64) node_arch=arm64 ;;
      *)
        echo "install-deps: Node.js $node_wanted is needed and no runtime" \
          "package exists for $(uname -m); install one and run this script again" >&2
        exit 1
        ;;
    esac
    "${sudo_cmd[@]}" npm install -g --no-audit --no-fund --loglevel=error \
      "node-linux-$node_arch@$node_runtime_version"
    hash -r
  fi
  if ! node_new_enough; then
    echo "install-deps: Node.js $node_wanted is needed, but 'node' on PATH" \
      "is $(command -v node || echo missing) ($(node --version 2>/dev/null || echo none));" \
      "put $(npm prefix -g 2>/dev/null || echo "npm's global folder")/bin first on PATH" >&2
    exit 1
  fi
fi

# Front-end packages, from the committed lock file (ui/.npmrc makes a too-old Node an error).
if [ -f "$root/ui/package-lock.json" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
