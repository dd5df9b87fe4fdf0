#!/bin/sh
# Runs a test program as an ordinary user, inside a private D-Bus session with an unlocked
# keyring (with_keyring.sh). The program and the files (or folders) it needs are copied into a fresh
# folder that the user may read, so the build tree may stay closed to that user; the
# program finds them beside itself.
#   as_test_user.sh [--installed <file>] [--out <folder>] <with_keyring.sh> <test program> [files...] [-- arguments]
# With --installed, the user is one with a home folder of its own, made afresh (a plug-in's
# launcher looks for the installed application there), and the copied <file> is recorded
# as the standalone program beside the test program (its SHA-256 in orvex-standalone.sha256).
# With --out, what the program writes into the folder "out" beside itself (pictures) is
# copied into <folder> afterwards.
set -eu
installed=
out=
while [ "$#" -gt 0 ]; do
  case "$1" in
    --installed) installed=$(basename "$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) break ;;
  esac
done
keyring=$1
program=$2
shift 2
user=orvex-companion-test
home=/nonexistent-orvex
if [ -n "$installed" ]; then
  user=orvex-companion-home
  home=/srv/orvex-companion-home
  if [ "$(id -u)" != 0 ]; then
    echo "the installed-application test makes a user with a home folder: run it as root" >&2
    exit 0
  fi
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/orvex-as-user.XXXXXX")
trap 'rm -rf "$root"' EXIT
cp "$keyring" "$root/with_keyring.sh"
cp "$program" "$root/"
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do cp -r "$1" "$root/"; shift; done
[ "$#" -gt 0 ] && shift
if [ -n "$installed" ]; then
  sha256sum "$root/$installed" | cut -d' ' -f1 > "$root/orvex-standalone.sha256"
fi
chmod 0755 "$root" "$root"/*
mkdir -m 0700 "$root/out"
run="$root/$(basename "$program")"
status=0
if [ "$(id -u)" = 0 ]; then
  id "$user" >/dev/null 2>&1 || useradd --no-create-home --home-dir "$home" "$user"
  if [ -n "$installed" ]; then
    mkdir -p "$(dirname "$home")"
    rm -rf "$home"
    mkdir -m 0700 "$home"
    chown "$user:$user" "$home"
  fi
  chown "$user:$user" "$root/out"
  TMPDIR=/tmp setpriv --reuid="$user" --regid="$user" --clear-groups -- "$root/with_keyring.sh" "$run" "$@" || status=$?
  [ -n "$installed" ] && rm -rf "$home"
else
  "$root/with_keyring.sh" "$run" "$@" || status=$?
fi
if [ -n "$out" ]; then mkdir -p "$out" && cp -r "$root/out/." "$out/"; fi
exit "$status"
