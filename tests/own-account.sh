#!/usr/bin/env bash
# Runs a process test (the command given) where what the program writes for the whole
# account stays out of the account: in a mount namespace of its own, the current user's
# home in the user database is a throw-away folder and /tmp is another one. The account's
# record of layouts, which a start writes beside its home or in /tmp whatever its
# variables say, then lands there and goes with them; the real one is never touched. The
# program itself has no setting for this, so no ordinary copy can leave the account's
# record. Without a namespace (no unshare, or user namespaces turned off) it fails.
# Usage: tests/own-account.sh COMMAND [ARGUMENTS...]
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: own-account.sh COMMAND [ARGUMENTS...]" >&2
  exit 2
fi

scratch=$(mktemp -d /tmp/hv-account.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 1777 "$scratch/tmp"
# Seen as /tmp/account-home inside.
mkdir -m 0700 "$scratch/tmp/account-home"
awk -F: -v OFS=: -v uid="$(id -u)" -v home=/tmp/account-home \
  '$3 == uid { $6 = home } { print }' /etc/passwd >"$scratch/passwd"

if [[ $(id -u) -eq 0 ]]; then
  namespace=(unshare --mount --propagation private)
else
  namespace=(unshare --user --map-current-user --mount --propagation private)
fi
inside='mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/tmp" /tmp && shift && exec "$@"'
status=0
"${namespace[@]}" bash -c "$inside" own-account "$scratch" "$@" || status=$?
if [[ $status -ne 0 ]] && ! "${namespace[@]}" true 2>/dev/null; then
  echo "own-account.sh: no mount namespace could be made (unshare); process tests" \
    "run only where one can, so that they never write into the account's own record" >&2
fi
exit "$status"
