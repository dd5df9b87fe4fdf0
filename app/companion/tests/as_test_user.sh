#!/bin/sh
# Runs a test program as an ordinary user, inside a private D-Bus session with an unlocked
# keyring (with_keyring.sh). The program and the files it needs are copied into a fresh
# folder that the user may read, so the build tree may stay closed to that user; the
# program finds them beside itself.
#   as_test_user.sh <with_keyring.sh> <test program> [files...] [-- program arguments]
set -eu
keyring=$1
program=$2
shift 2
user=orvex-companion-test
root=$(mktemp -d "${TMPDIR:-/tmp}/orvex-as-user.XXXXXX")
trap 'rm -rf "$root"' EXIT
cp "$keyring" "$root/with_keyring.sh"
cp "$program" "$root/"
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do cp "$1" "$root/"; shift; done
[ "$#" -gt 0 ] && shift
chmod 0755 "$root" "$root"/*
run="$root/$(basename "$program")"
status=0
if [ "$(id -u)" = 0 ]; then
  id "$user" >/dev/null 2>&1 || useradd --no-create-home --home-dir /nonexistent-orvex "$user"
  TMPDIR=/tmp setpriv --reuid="$user" --regid="$user" --clear-groups -- "$root/with_keyring.sh" "$run" "$@" || status=$?
else
  "$root/with_keyring.sh" "$run" "$@" || status=$?
fi
exit "$status"
