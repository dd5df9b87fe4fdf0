#!/bin/sh
# The effects service inside the real standalone application: started for a plug-in
# (--effect-account-service) under a virtual display as an ordinary user, it answers a
# host's account-status request on the user's private socket with "sign-in needed", and
# drops a host whose program others may write before answering.
#   service_in_app.sh <standalone program> <test peer program>
set -eu
app=$1
peer=$2
staged=${3:-}
user=orvex-companion-test
if [ "$(id -u)" = 0 ]; then
  id "$user" >/dev/null 2>&1 || useradd --no-create-home --home-dir /nonexistent-orvex "$user"
  # The source and build trees may sit below a folder the user cannot enter: the user runs
  # copies of this script and the two programs, in a folder of its own.
  stage=$(mktemp -d "${TMPDIR:-/tmp}/orvex-service-app-stage.XXXXXX")
  cp "$0" "$stage/service_in_app.sh"
  cp "$app" "$peer" "$stage/"
  chmod 0755 "$stage" "$stage"/*
  chown -R "$user:$user" "$stage"
  exec setpriv --reuid="$user" --regid="$user" --clear-groups -- "$stage/service_in_app.sh" \
    "$stage/$(basename "$app")" "$stage/$(basename "$peer")" --staged
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/orvex-service-app.XXXXXX")
app_pid=
cleanup() {
  # The application, its display and its bus run in a process group of their own.
  if [ -n "$app_pid" ]; then kill -TERM "-$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$root"
  if [ "$staged" = --staged ]; then rm -rf "$(dirname "$0")"; fi
}
trap cleanup EXIT
mkdir -p "$root/home" "$root/data" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_RUNTIME_DIR="$root/run"
# The test peer stands in for a plug-in host that the user admitted, and so does the
# writable copy below (refused for being writable by others).
mkdir -m 0700 "$root/data/Orvex Audio Desktop"
printf '%s\n%s\n' "$(readlink -f "$peer")" "$(readlink -f "$root")/writable-host" > "$root/data/Orvex Audio Desktop/companion-admitted-hosts"
chmod 0600 "$root/data/Orvex Audio Desktop/companion-admitted-hosts"
unset DBUS_SESSION_BUS_ADDRESS
setsid dbus-run-session -- xvfb-run -a "$app" --effect-account-service >"$root/app.log" 2>&1 &
app_pid=$!
socket="/tmp/orvex-commerce-$(id -u)-production/effects-v1.sock"
request='{"action":10,"effect":0,"guid":"","token":"0123456789abcdef0123456789abcdef","version":""}'
reply=
tries=0
# Wait for the listener to answer (a state), bounded by a number of attempts.
while [ "$tries" -lt 600 ]; do
  if [ -S "$socket" ] && reply=$("$peer" "$socket" "$request"); then break; fi
  reply=
  tries=$((tries + 1))
  sleep 0.1
done
if [ "$reply" != '{"downloadedHash":"","outcome":1}' ]; then
  echo "no sign-in-needed reply from the application: '$reply'" >&2
  cat "$root/app.log" >&2
  exit 1
fi
cp "$peer" "$root/writable-host"
chmod 0777 "$root/writable-host"
if "$root/writable-host" "$socket" "$request"; then
  echo "a host program that others may write was served" >&2
  exit 1
fi
echo "the application's effects service answered"
