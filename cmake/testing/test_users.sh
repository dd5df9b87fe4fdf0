#!/bin/sh
# Creates the ordinary users the test suites run programs as, before any test starts.
# Adding a user rewrites the password file, and a lookup of any user made while another
# program adds one may fail; so the users are made once, here, with no test running, and
# one at a time (under a lock) when several test runs start together. Each suite still
# makes its own user when it is run by itself.
set -eu
[ "$(id -u)" = 0 ] || exit 0
command -v useradd >/dev/null 2>&1 || exit 0
exec 9>/run/lock/orvex-test-users.lock 2>/dev/null || exec 9>/tmp/.orvex-test-users.lock
flock 9
add() {
  name=$1
  shift
  getent passwd "$name" >/dev/null 2>&1 || useradd "$@" "$name" >/dev/null 2>&1 || true
}
add orvex-companion-test --no-create-home --home-dir /nonexistent-orvex
add orvex-companion-home --no-create-home --home-dir /srv/orvex-companion-home
add orvex-library-test --no-create-home --home-dir /nonexistent-orvex
add orvex-mobile-test --no-create-home --home-dir /nonexistent-orvex
add orvex-svc-test --system --no-create-home --home-dir /nonexistent-orvex
add orvex-install-test --create-home --shell /bin/sh
exit 0
