#!/usr/bin/env bash
# Two set-ups started at once while another process holds apt's lists lock (as "apt-get
# update" of another package manager does): both must wait for it and pass. A stand-in for
# dpkg-query reports one installed package missing, so that each set-up must read the
# package lists and install it (a no-op for apt, which finds it installed).
# Arguments: the source tree. Installing needs root: as any other user the test is skipped.
set -euo pipefail
src=$1
if [ "$(id -u)" != 0 ]; then
  echo "skipped: set-up installs packages, which needs root"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-setup-lock.XXXXXX")
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
# Only set-up's own question about sox is answered "not installed".
if [ "$1" = -W ] && [ "$2" = '-f=${Status}' ] && [ "$3" = sox ]; then exit 1; fi
exec /usr/bin/dpkg-query "$@"
SH
chmod +x "$work/bin/dpkg-query"

# The lock is taken as apt takes it (a POSIX record lock on the whole file) and released
# once both set-ups have said they wait for it, or after five minutes.
python3 - "$work" <<'PY' &
import fcntl, os, sys, time
work = sys.argv[1]
fd = os.open("/var/lib/apt/lists/lock", os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
open(os.path.join(work, "held"), "w").close()
deadline = time.monotonic() + 300
def waiting(n):
    try:
        return "waiting up to" in open(os.path.join(work, f"setup{n}.log")).read()
    except OSError:
        return False
while time.monotonic() < deadline and not (waiting(1) and waiting(2)):
    time.sleep(0.1)
open(os.path.join(work, "released"), "w").close()
os.close(fd)
PY
holder=$!
for _ in $(seq 600); do [ -e "$work/held" ] && break; sleep 0.1; done
[ -e "$work/held" ] || { echo "the lock holder did not take the lock"; exit 1; }

run_setup() {
  PATH="$work/bin:$PATH" ORVEX_APT_LOCK_TIMEOUT=600 bash "$src/scripts/setup.sh" \
    >"$work/setup$1.log" 2>&1
}
run_setup 1 & first=$!
run_setup 2 & second=$!
status=0
wait "$first" || { echo "the first set-up failed:"; cat "$work/setup1.log"; status=1; }
wait "$second" || { echo "the second set-up failed:"; cat "$work/setup2.log"; status=1; }
wait "$holder" || true
holder=
[ "$status" = 0 ] || exit 1
for n in 1 2; do
  if ! grep -q "waiting up to 600 s" "$work/setup$n.log"; then
    echo "set-up $n did not wait for the lock:"
    cat "$work/setup$n.log"
    exit 1
  fi
done
[ -e "$work/released" ] || { echo "the lock was never released"; exit 1; }
echo "both set-ups waited for apt's lists lock and passed"
