#!/bin/sh
# Runs a program as root of private mount and network namespaces (mapped to root when not
# root) with only loopback up, under a virtual display, inside a private D-Bus session with
# a keyring of its own. There a test may serve TONE3000's and our web hosts on port 443 of
# 127.0.0.1 and give WebKit a hosts file and a CA bundle of its own, which the program
# mounts itself (web_namespace.hpp). Where no namespaces can be made, the program runs
# as it is and its web view cases skip.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
flags="--mount --net"
[ "$(id -u)" = 0 ] || flags="$flags --map-root-user"
if ! unshare $flags true 2>/dev/null; then
  echo "in_web_namespace.sh: no private namespaces here; the web view cases skip" >&2
  exec "$@"
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
ip=$(command -v ip || echo /usr/sbin/ip)
export ORVEX_WEB_NAMESPACE=1 NO_AT_BRIDGE=1
exec unshare $flags -- sh -c '"$0" link set lo up && shift && exec xvfb-run -a -s "-screen 0 1280x900x24" "$@"' \
  "$ip" - "$here/../../backend/tests/with_keyring.sh" "$@"
