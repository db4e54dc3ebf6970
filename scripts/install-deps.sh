#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the program need,
# then the front end's npm packages. Idempotent and non-interactive; run as root
# (or with sudo available).
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libtomlplusplus-dev libssl-dev libargon2-dev libicu-dev
  libcurl4-openssl-dev libboost-dev libturbojpeg0-dev libbrotli-dev
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libxtst-dev libpulse-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # test-time tools: real display, real sound, real browser, certificates
  xvfb xauth pulseaudio pulseaudio-utils chromium openssl ca-certificates
  # front-end build (node comes below)
  brotli
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js: use the machine's own when it has one (it may come with npm built in);
# otherwise Debian's.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi

# Front-end packages, from the committed lock file.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$root/ui/package-lock.json" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
fi
