#!/usr/bin/env bash
# Runs a process test (the command given) so that what the programs it starts write for the
# whole account, its record of layouts, does not stay in the account's real record.
# - Where a mount namespace can be made (root with CAP_SYS_ADMIN, `/` a mount point): in a
#   namespace of its own, the current user's home in the user database is a throw-away
#   folder and so is /tmp, into which the command's own folders under /tmp (the checkout,
#   the build tree, its arguments, HOME, TMPDIR and PATH) are bound back. The record lands in the
#   throw-away folders and goes with them.
# - Elsewhere (a chroot, a container without CAP_SYS_ADMIN, a user who is not root): the
#   test runs on the account with TMPDIR a throw-away folder, where it makes its user
#   folders. Afterwards, under each record's lock, tests/account-record.mjs removes the
#   entries that lie in that folder, puts back those the test's starts pushed out, and
#   removes a record folder the run made.
# The program itself has no setting for this, so no ordinary copy can leave the account's
# record.
# Usage: tests/own-account.sh COMMAND [ARGUMENTS...]
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: own-account.sh COMMAND [ARGUMENTS...]" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

scratch=$(mktemp -d /tmp/hv-account.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# Others may pass through to what a test hands to another user (made inside it).
chmod 0711 "$scratch"
mkdir -m 1777 "$scratch/tmp"

if [[ $(id -u) -eq 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
  # Seen as /tmp/account-home inside.
  mkdir -m 0700 "$scratch/tmp/account-home"
  awk -F: -v OFS=: -v uid="$(id -u)" -v home=/tmp/account-home \
    '$3 == uid { $6 = home } { print }' /etc/passwd >"$scratch/passwd"
  # The folders directly in /tmp that the command uses.
  declare -A kept=()
  IFS=: read -ra path_entries <<<"${PATH:-}"
  for path in "$here" "$PWD" "${HOME:-}" "${TMPDIR:-}" "${path_entries[@]}" "$@"; do
    [[ $path == /tmp/* ]] || continue
    top=${path#/tmp/}
    top=${top%%/*}
    [[ -n $top && -e /tmp/$top && /tmp/$top != "$scratch" && $top != velmarot-layouts-* ]] &&
      kept[$top]=1
  done
  inside='
    scratch=$1; shift
    mount --bind "$scratch/passwd" /etc/passwd
    while [[ $1 != -- ]]; do
      if [[ -d /tmp/$1 ]]; then mkdir "$scratch/tmp/$1"; else touch "$scratch/tmp/$1"; fi
      mount --rbind "/tmp/$1" "$scratch/tmp/$1"
      shift
    done
    shift
    mount --rbind "$scratch/tmp" /tmp
    exec "$@"'
  status=0
  unshare --mount --propagation private bash -euc "$inside" own-account "$scratch" \
    "${!kept[@]}" -- "$@" || status=$?
  exit "$status"
fi

# No namespace: the account's record, as the test found it, and the test's own folders.
node "$here/account-record.mjs" save "$scratch/before.json"
status=0
TMPDIR="$scratch/tmp" "$@" || status=$?
node "$here/account-record.mjs" mend "$scratch/before.json" "$scratch" || status=$?
exit "$status"
