#!/bin/sh
# Runs a program inside a private D-Bus session with a keyring daemon of its own,
# unlocked with a test password; HOME and XDG_RUNTIME_DIR are fresh private folders.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/orvex-keyring.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/run"
chmod 700 "$root/home" "$root/run"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
unset XDG_DATA_HOME DBUS_SESSION_BUS_ADDRESS
status=0
dbus-run-session -- sh -c '
  eval "$(printf %s orvex-keyring-test | gnome-keyring-daemon --unlock --components=secrets)"
  exec "$@"' sh "$@" || status=$?
exit "$status"
