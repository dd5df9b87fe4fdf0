#!/bin/sh
# The README's first command on a display: orvex-desktop-demo opens the application's window
# with its demo board, and ends with status 0 once the application quits as the session's
# SIGTERM asks it to. The same demo with the test driver in the application's place then
# shows what that first screen holds: the amp's card with the model's name and face, no
# missing-file notice, and "Start audio" offered. Run as root, the build tree is first put
# below a folder only root may enter (a tmpfs of mode 0700 over the build tree's parent, the
# tree bound back in, in a mount namespace of the test's own), as a clone below root's home
# folder is: the service and the application then run as another user, who must never need
# to reach that tree.
#   desktop_demo_test.sh <orvex-desktop-demo> <build tree> <screenshot.png> <driven demo>
set -eu
phase=outer
case "${1:-}" in --inside | --display) phase=$1 && shift ;; esac
demo=$1
build=$2
shot=$3
driven=$4

if [ "$phase" = outer ] && [ "$(id -u)" = 0 ]; then
  parent=$(dirname "$build")
  case "$parent" in
    / | /tmp | /var | /usr | /home)
      echo "desktop_demo_test.sh: the build tree's parent $parent is shared; running the demo from where it is" >&2
      phase=--inside ;;
    *)
      # The script and a mount point for the tree wait outside the hidden folder. The
      # namespace ends with the script; only then are the two removed (never recursively: the
      # mount point holds the build tree while the namespace lives).
      stage=$(mktemp -d /tmp/orvex-desktop-demo-test.XXXXXX)
      cp "$0" "$stage/test.sh"
      mkdir "$stage/build"
      status=0
      unshare --mount --propagation private -- sh -c '
        mount --bind "$1" "$2/build" && mount -t tmpfs -o mode=0700 tmpfs "$3" && mkdir -p "$1" &&
          mount --bind "$2/build" "$1" && exec sh "$2/test.sh" --inside "$4" "$1" "$5" "$6"' \
        - "$build" "$stage" "$parent" "$demo" "$shot" "$driven" || status=$?
      rm -f "$stage/test.sh"
      rmdir "$stage/build" "$stage"
      exit "$status" ;;
  esac
fi

if [ "$phase" != --display ]; then
  if [ "$(id -u)" = 0 ]; then
    parent=$(dirname "$build")
    echo "build tree below $parent (mode $(stat -c %a "$parent"))"
  fi
  here=$(cd "$(dirname "$0")" && pwd)
  exec xvfb-run -a -s "-screen 0 1280x900x24" sh "$here/$(basename "$0")" --display "$demo" "$build" "$shot" "$driven"
fi

# Under the virtual display.
log=$(mktemp /tmp/orvex-desktop-demo-log.XXXXXX)
input=$(mktemp -u /tmp/orvex-desktop-demo-input.XXXXXX)
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then kill -TERM "$demo_pid" 2>/dev/null || true; fi
  rm -f "$log" "$input"
}
trap cleanup EXIT
fail() {
  echo "$1" >&2
  cat "$log" >&2
  exit 1
}
"$demo" >"$log" 2>&1 &
demo_pid=$!

# The application below the demo (its command name, cut to 15 characters by the kernel).
application() {
  ps -eo pid=,ppid=,comm= | awk -v top="$demo_pid" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in parent) {
        up = parent[p]
        while (up in parent && up != top && up > 1) up = parent[up]
        if (up == top && name[p] ~ /^orvex-veltrix/) print p
      }
    }'
}

# Wait for the window at its size (a state), bounded by a number of looks. The toolkit shows
# a window before it has its size, and may replace one it has just shown (a peer made again).
window=
geometry=
tries=0
while [ "$tries" -lt 1800 ]; do
  window=$(xdotool search --onlyvisible --name '^Veltrix Native$' 2>/dev/null | head -n 1 || true)
  if [ -n "$window" ] && geometry=$(xdotool getwindowgeometry --shell "$window" 2>/dev/null); then
    eval "$geometry"
    [ "$WIDTH" -ge 780 ] && [ "$HEIGHT" -ge 620 ] && break
  fi
  window=
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before the window opened"
  tries=$((tries + 1))
  sleep 0.1
done
[ -n "$window" ] || fail "no window of the application opened at its size"
if grep -q "cannot start the application" "$log"; then fail "the demo could not start the application"; fi
# The picture once the window is drawn and has settled (two looks alike), bounded. The
# window is looked up again for every picture (the toolkit may have made its peer again),
# and each capture is bounded: import waits on the display without end for a window that
# went away between the look-up and the capture.
if command -v import >/dev/null 2>&1; then
  previous=
  tries=0
  while [ "$tries" -lt 300 ]; do
    window=$(xdotool search --onlyvisible --name '^Veltrix Native$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && timeout -k 2 10 import -window "$window" "$shot" 2>/dev/null || true
    mean=$(convert "$shot" -format '%[fx:mean>0.03]' info: 2>/dev/null || echo 0)
    look=$(convert "$shot" rgb:- 2>/dev/null | md5sum)
    [ "$mean" = 1 ] && [ "$look" = "$previous" ] && break
    previous=$look
    tries=$((tries + 1))
    sleep 0.2
  done
fi

app=$(application)
[ -n "$app" ] || fail "the application is not a process of the demo"
place=$(sed -n 's/^Demo files: \(.*\) (removed at the end)$/\1/p' "$log")
[ -n "$place" ] && [ -d "$place" ] || fail "the demo did not say where its files are"
# A SIGTERM to the demo (as to a program in a terminal) reaches the application, which quits;
# the demo then ends with it, its service stopped and its files removed.
kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=
[ "$status" = 0 ] || fail "the demo ended with status $status"
if kill -0 $app 2>/dev/null; then fail "the application outlived the demo"; fi
[ ! -e "$place" ] || fail "the demo left $place behind"
grep -q 'Opening Veltrix Native with the board "Demo Rig"' "$log" || fail "the demo did not say what it opened"
echo "the demo opened the application's window (${WIDTH}x${HEIGHT}) and ended with it"

# The driven demo: its application answers each line on its standard input with one line
# on its standard output (the log).
mkfifo -m 600 "$input"
: >"$log"
"$driven" <"$input" >"$log" 2>&1 &
demo_pid=$!
exec 3>"$input"
lines=0
# ask LINE: sends LINE and prints the next answer that starts with the command's word.
ask() {
  lines=$(wc -l <"$log")
  echo "$1" >&3
  tries=0
  while [ "$tries" -lt 600 ]; do
    answer=$(tail -n +"$((lines + 1))" "$log" | grep -m 1 -E "^(${2}|missing|no-window)( |\$)" || true)
    [ -n "$answer" ] && echo "$answer" && return 0
    kill -0 "$demo_pid" 2>/dev/null || fail "the driven demo ended while asked \"$1\""
    tries=$((tries + 1))
    sleep 0.05
  done
  fail "no answer to \"$1\""
}
tries=0
until grep -qx ready "$log"; do
  kill -0 "$demo_pid" 2>/dev/null || fail "the driven demo ended before its application was ready"
  [ "$tries" -lt 1800 ] || fail "the driven demo's application did not get ready"
  tries=$((tries + 1))
  sleep 0.1
done
# The first screen once the library scan that the restored board starts has answered (the
# card's face comes with it), bounded by a number of looks.
tries=0
while :; do
  notice=$(ask notice notice)
  faces=$(ask faces faces)
  [ "$faces" = "faces 1 1" ] && [ "$notice" = "notice Audio is off" ] && break
  [ "$tries" -lt 300 ] || break
  tries=$((tries + 1))
  sleep 0.1
done
title=$(ask "text pedal-amp" text)
offer=$(ask notice-action notice-action)
[ "$title" = "text demo-amp" ] || fail "the amp's card reads \"${title#text }\", not the model's name demo-amp"
[ "$faces" = "faces 1 1" ] || fail "the amp's card does not draw the model's face (${faces})"
[ "$notice" = "notice Audio is off" ] || fail "the board's notice reads \"${notice#notice }\", not \"Audio is off\""
[ "$offer" = "notice-action Start audio" ] || fail "the notice offers \"${offer#notice-action}\", not \"Start audio\""
kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=
exec 3>&-
[ "$status" = 0 ] || fail "the driven demo ended with status $status"
echo "its first screen: the card \"${title#text }\" with the model's face, the notice \"${notice#notice }\" and \"Start audio\""
