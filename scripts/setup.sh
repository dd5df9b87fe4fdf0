#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
# Idempotent and non-interactive; returns quickly when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev lld
  libeigen3-dev nlohmann-json3-dev
  libseccomp-dev
  g++-arm-linux-gnueabihf libc6-dev-armhf-cross
  g++-aarch64-linux-gnu libc6-dev-arm64-cross
  qemu-user-static
  # qemu-user's emulators load plugins: the translator's instruction-count benchmark.
  qemu-user
  # valgrind running qemu-aarch64: the translated worker's code-memory writes under a tool that
  # resumes handled faults (a translator test and the start-up benchmark's instruction counts).
  valgrind
  openssl coreutils
  # The application and plug-in: JUCE with the system libraries Debian strips from it.
  juce-modules-source libasound2-dev libjack-jackd2-dev libcurl4-gnutls-dev
  libfreetype-dev fontconfig fonts-dejavu-core libx11-dev libxext-dev libxinerama-dev
  libxrandr-dev libxcursor-dev libgl-dev libgtk-3-dev libwebkit2gtk-4.0-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  libsecret-1-dev libglib2.0-dev libssl-dev
  # Canonically equivalent, case-insensitive text search (the My models search).
  libicu-dev
  # Tests of the application: a virtual display, screenshots, a clocked audio device,
  # a keyring and local TLS servers.
  xvfb xauth imagemagick xdotool jackd2 gnome-keyring libsecret-tools dbus-x11
  libcpp-httplib-dev
  # Measures the demo's rendered clip (sox FILE -n stats).
  sox
  # The desktop theme's fonts are converted from WOFF/WOFF2 to TrueType at build time.
  python3-fonttools python3-brotli
  # A locale with a decimal comma, for the tests that numbers are written the same in any
  # locale (generated below).
  locales
  # RealtimeKit requests on the system bus (the fallback when real-time priority is refused).
  libdbus-1-dev dbus
)

# apt-get (or dpkg) that waits for another package manager: a second set-up started beside
# this one, or a fresh machine's own daily update. apt's DPkg::Lock::Timeout covers dpkg's
# lock only, not the lists lock that "apt-get update" takes nor the archives lock of a
# download, so a step that failed on any lock is run again once the lock is free, for up to
# ORVEX_APT_LOCK_TIMEOUT seconds (10 minutes by default) from its first try. A step that
# failed because the other package manager changed the package lists or the architectures
# under it ("The package cache was built for different architectures") reads the lists again
# first. Any other failure is reported at once.
apt_lock_timeout=${ORVEX_APT_LOCK_TIMEOUT:-600}
apt_lock_pattern='Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock|frontend lock (was|is) locked|dpkg status database is locked|is locked by another process'
apt_lists_pattern='The package cache was built for different architectures|Problem renaming the file /var/(lib|cache)/apt|Could not open file /var/lib/apt/lists|The package lists or status file could not be parsed|Encountered a section with no Package'
apt_retry() {
  local deadline=$(( SECONDS + apt_lock_timeout )) err rc announced=false
  err=$(mktemp "${TMPDIR:-/tmp}/orvex-setup.XXXXXX")
  while :; do
    rc=0
    "$@" 2>"$err" || rc=$?
    if [ "$rc" = 0 ]; then cat "$err" >&2; rm -f "$err"; return 0; fi
    if grep -qE "$apt_lock_pattern" "$err"; then
      if ! $announced; then
        echo "setup: another package manager holds apt's lock; waiting up to ${apt_lock_timeout} s for it"
        announced=true
      fi
    elif grep -qE "$apt_lists_pattern" "$err"; then
      echo "setup: the package lists changed under this step; reading them again"
      # Another package manager's lock met here is waited for by the same loop.
      case " $* " in *" update "*) ;; *) apt_get update -qq || true ;; esac
    else
      cat "$err" >&2; rm -f "$err"; return "$rc"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      cat "$err" >&2; rm -f "$err"
      echo "setup: apt's lock was still held after ${apt_lock_timeout} s"
      return "$rc"
    fi
    sleep 2
  done
}
apt_get() {
  local sudo=()
  if [ "$(id -u)" != 0 ] && [ "$1" != download ] && [ "$1" != source ]; then sudo=(sudo); fi
  apt_retry "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$apt_lock_timeout" "$@"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The locale with a decimal comma that the locale tests switch to.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# Real ARM programs from Debian's archive, only downloaded (apt-get download) into a cache
# outside the tree and unpacked by their users into a sysroot of their own (dpkg-deb -x);
# nothing of them is installed. Fetching needs the architecture in dpkg's list, added once
# (it changes no installed package).
#   fetch_debs ARCH CACHE PACKAGE...
fetch_debs() {
  local arch=$1 cache=$2 p missing=() SUDO=""
  shift 2
  for p in "$@"; do
    compgen -G "$cache/${p}_*_$arch.deb" >/dev/null || missing+=("$p:$arch")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: $arch programs present"
    return 0
  fi
  echo "setup: fetching $arch programs ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    apt_retry $SUDO dpkg --add-architecture "$arch"
    apt_get update -qq
  fi
  mkdir -p "$cache"
  if ! (cd "$cache" && apt_get download -qq "${missing[@]}"); then
    apt_get update -qq
    (cd "$cache" && apt_get download -qq "${missing[@]}")
  fi
}
# The 32-bit ones are the translator's tests' corpus (busybox: its shell's pipelines fork
# and run applets in the children).
fetch_debs armhf "${ORVEX_ARMHF_DEBS:-${HOME}/.cache/orvex-armhf-debs}" \
  gzip bzip2 libbz2-1.0 xz-utils liblzma5 sed libacl1 libselinux1 libpcre2-8-0 grep \
  lua5.4 libreadline8 libtinfo6 sqlite3 libsqlite3-0 zlib1g busybox
# The same programs' 64-bit builds are what the translator's benchmarks compare with (their
# C library is the cross toolchain's, /usr/aarch64-linux-gnu).
fetch_debs arm64 "${ORVEX_ARM64_DEBS:-${HOME}/.cache/orvex-arm64-debs}" gzip lua5.4 libreadline8 libtinfo6

# The qemu plugin header for the translator's instruction-count benchmark
# (translator/translate/bench/insn_profile.sh), taken from Debian's qemu source package of
# the installed qemu-user, downloaded once into a cache outside the tree. Only benchmarks
# need it: a failure here is reported and does not stop the set-up.
fetch_qemu_plugin_header() {
  local cache=${ORVEX_QEMU_SRC:-${HOME}/.cache/orvex-qemu-src} SUDO="" list=/etc/apt/sources.list.d/orvex-deb-src.sources
  if compgen -G "$cache/qemu-*/include/qemu/qemu-plugin.h" >/dev/null; then
    echo "setup: qemu plugin header present"
    return 0
  fi
  echo "setup: fetching Debian's qemu source package for its plugin header"
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    # the binary sources' entries, once more as source entries
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$list" >/dev/null
    else
      grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/orvex-deb-src.list >/dev/null
    fi
    apt_get update -qq
  fi
  mkdir -p "$cache"
  (cd "$cache" && apt_get source --download-only -qq qemu >/dev/null) &&
    tar -C "$cache" -xJf "$(ls "$cache"/qemu_*.orig.tar.xz | tail -1)" --wildcards '*/include/qemu/qemu-plugin.h'
}
fetch_qemu_plugin_header || echo "setup: warning: no qemu plugin header (the instruction-count benchmark needs it)"

# The desktop theme's typeface (Outfit, SIL Open Font Licence) is not packaged by Debian:
# fetch its npm package once into a cache outside the tree. The build reads it from there
# (ORVEX_FONT_DIR overrides the place).
outfit_version="$(tr -d "[:space:]" < "$(dirname "$0")/../app/shell/tools/outfit-version")"
font_cache="${ORVEX_FONT_CACHE:-${HOME}/.cache/orvex-fonts}"
outfit_dir="$font_cache/outfit-$outfit_version"
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing npm"
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq --no-install-recommends npm
fi
if [ -f "$outfit_dir/node_modules/@fontsource/outfit/files/outfit-latin-400-normal.woff2" ]; then
  echo "setup: Outfit $outfit_version present"
else
  echo "setup: fetching Outfit $outfit_version"
  mkdir -p "$outfit_dir"
  npm install --silent --no-save --no-audit --no-fund --ignore-scripts \
    --prefix "$outfit_dir" "@fontsource/outfit@$outfit_version"
fi
