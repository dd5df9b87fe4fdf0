#!/bin/sh
# Starts the engine service in probe-only mode at a private location and shows that a
# client reaches it: the service's listening line, a probe client's view of its
# handshake, then a clean stop with SIGTERM.
#
#   scripts/run-service-demo.sh BUILD_DIR
set -eu
build=${1:?usage: run-service-demo.sh BUILD_DIR}
service="$build/service/program/orvex-plugin-service-boundary"
probe="$build/service/program/orvex-service-probe"
[ -x "$service" ] || { echo "no service program at $service" >&2; exit 1; }
[ -x "$probe" ] || { echo "no probe client at $probe" >&2; exit 1; }

work=$(mktemp -d /tmp/orvex-service-demo-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
place="$work/private"
image=$(printf 'a%.0s' $(seq 64))
host=$(printf 'b%.0s' $(seq 64))

"$service" --runtime-image-sha256 "$image" --arm-host-sha256 "$host" \
  --endpoint "$place/kova.sock" --token-file "$place/auth-token" > "$work/service.out" &
pid=$!
tries=0
until grep -q "listening at" "$work/service.out" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the service did not start" >&2
    exit 1
  fi
  sleep 0.05
done
cat "$work/service.out"
"$probe" "$place/kova.sock" "$place/auth-token"
kill -TERM "$pid"
wait "$pid"
echo "service stopped cleanly (exit 0)"
