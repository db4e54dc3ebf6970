#!/usr/bin/env bash
# Fails when a source file includes a header from a component above its own (or, inside
# desktop/, from a subsystem folder above its own). Tests are left out: they may reach
# for fakes and test support.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# folder: the folders it may include besides itself. Each layer may use every layer
# listed before it.
components="core platform authentication networking relay screen_capture input_control update shell"
desktop_base="desktop/frontend desktop/book desktop/signaling"
desktop_state="$desktop_base desktop/link desktop/state"
desktop_parts="$desktop_state desktop/session desktop/media desktop/exchange desktop/updater"
allowed=(
  "core:"
  "platform:core"
  "authentication:core platform"
  "networking:core platform"
  "relay:core platform authentication networking"
  "screen_capture:core platform authentication networking relay"
  "input_control:core platform authentication networking relay"
  "update:core platform authentication networking relay"
  "shell:core platform authentication networking relay screen_capture input_control update"
  "desktop/frontend:$components"
  "desktop/book:$components"
  "desktop/signaling:$components"
  "desktop/link:$components desktop/signaling"
  "desktop/state:$components $desktop_base desktop/link"
  "desktop/session:$components $desktop_state desktop/media desktop/exchange"
  "desktop/media:$components $desktop_state"
  "desktop/exchange:$components $desktop_state"
  "desktop/updater:$components $desktop_state"
  "desktop/program:$components $desktop_parts"
  "desktop/commands:$components $desktop_parts desktop/program"
  "app:$components desktop ui"
  "tools/signal-server:core platform authentication networking relay"
)

# The folder a path belongs to: desktop's subsystem folders count on their own.
folder_of() {
  case "$1" in
    desktop/*/*) echo "${1%%/*}/$(cut -d/ -f2 <<<"$1")" ;;
    tools/signal-server/*) echo tools/signal-server ;;
    */*) echo "${1%%/*}" ;;
  esac
}

declare -A allow
for line in "${allowed[@]}"; do allow["${line%%:*}"]=" ${line#*:} "; done

bad=0
while IFS= read -r file; do
  own="$(folder_of "$file")"
  [ -n "${allow[$own]+x}" ] || continue
  while IFS= read -r included; do
    dep="$(folder_of "$included")"
    [ -z "$dep" ] || [ "$dep" = "$own" ] && continue
    [ "$own" != "app" ] || [ "${dep%%/*}" != "desktop" ] || dep=desktop
    if [[ "${allow[$own]}" != *" $dep "* ]]; then
      echo "$file includes $included: $own may not depend on $dep" >&2
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files '*.cpp' '*.hpp' | grep -v '/tests/')

[ "$bad" -eq 0 ] || exit 1
echo "layers: every include runs downward"
