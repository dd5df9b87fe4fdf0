# Sourced by the benchmarks.

# bench_paths sets, for the build $build and this folder $here: src (the source tree),
# worker (the build's worker) and armhf_debs and arm64_debs (the Debian packages).
bench_paths() {
  src=$(cd "$here/../../.." && pwd)
  worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
  armhf_debs=${ORVEX_ARMHF_DEBS:-$HOME/.cache/orvex-armhf-debs}
  arm64_debs=${ORVEX_ARM64_DEBS:-$HOME/.cache/orvex-arm64-debs}
}

# bench_plugin NAME OUT builds the counting qemu plugin (insn_count_plugin.c) at OUT against
# the plugin header of Debian's qemu source package, which scripts/setup.sh fetches; NAME is
# the benchmark's own, for its error. $here is this folder.
bench_plugin() {
  local header
  header=$(ls -d "${ORVEX_QEMU_SRC:-$HOME/.cache/orvex-qemu-src}"/qemu-*/include/qemu 2>/dev/null | tail -1)
  [ -f "$header/qemu-plugin.h" ] || { echo "$1: no qemu plugin header: run scripts/setup.sh" >&2; exit 1; }
  gcc -O2 -shared -fPIC -Wall -I"$header" -o "$2" "$here/insn_count_plugin.c"
}
#
# bench_root ARMHF_BUILD ROOT puts fxguest, the impulse-response
# effect and the armhf libraries they need into the sysroot ROOT.
bench_root() {
  local armhf=$1 root=$2
  mkdir -p "$root"
  cp -r "$armhf/translator/tests/syscall_programs/SyscallSysroot/lib" "$root/lib"
  cp /usr/arm-linux-gnueabihf/lib/libstdc++.so.6 "$root/lib/"
  cp "$armhf/guest/fxguest/fxguest" "$armhf/guest/ir_adapter/orvex-veltrix-ir.so" "$root/"
}

# bench_programs puts the programs the two architectures are compared on (Debian's gzip
# and lua5.4 with their libraries, the chorus and reverb effects, an empty dynamic program)
# into $root (armhf) and $root64 (arm64), unpacking in $work; $armhf_debs and $arm64_debs
# hold the Debian packages, $src is the source tree and $here this folder.
bench_programs() {
  mkdir -p "$root/bin" "$root64/bin" "$work/u32" "$work/u64"
  for d in "$armhf_debs"/{gzip,lua5.4,libreadline8,libtinfo6}_*_armhf.deb; do dpkg-deb -x "$d" "$work/u32"; done
  for d in "$arm64_debs"/{gzip,lua5.4,libreadline8,libtinfo6}_*_arm64.deb; do dpkg-deb -x "$d" "$work/u64"; done
  cp -a /usr/aarch64-linux-gnu/lib "$root64/lib"
  for u in u32:root u64:root64; do
    for dir in lib usr/lib; do
      for m in "$work/${u%%:*}/$dir"/*-linux-gnu*; do
        [ -d "$m" ] && cp -an "$m"/. "$work/${u#*:}/lib/"
      done
    done
    cp "$work/${u%%:*}/bin/gzip" "$work/${u%%:*}/usr/bin/lua5.4" "$work/${u#*:}/bin/"
  done
  for fx in modulation reverb; do
    arm-linux-gnueabihf-g++ -O2 -mthumb -I"$src/guest/dsp" -o "$root/bin/$fx" \
      "$here/effect_run.cpp" "$src/guest/tests/effects/${fx}_effect.cpp"
    aarch64-linux-gnu-g++ -O2 -I"$src/guest/dsp" -o "$root64/bin/$fx" \
      "$here/effect_run.cpp" "$src/guest/tests/effects/${fx}_effect.cpp"
  done
  printf 'int main(void) { return 0; }\n' > "$work/empty.c"
  arm-linux-gnueabihf-gcc -O2 -o "$root/bin/empty" "$work/empty.c"
  aarch64-linux-gnu-gcc -O2 -o "$root64/bin/empty" "$work/empty.c"
}

# bench_inputs writes the workloads' inputs into $root: text.txt (4 MiB of words and
# numbers, the same every time) for gzip and loop.lua for the Lua loop.
bench_inputs() {
python3 - "$root/text.txt" <<'PY'
import random, sys
random.seed(35)
words = ['%s%d' % (w, i) for i in range(40) for w in ('block', 'pedal', 'chorus', 'delay', 'gain', 'tone')]
out, size = [], 0
while size < 4 << 20:
    line = ' '.join(random.choice(words) for _ in range(random.randint(4, 14))) + ' %d\n' % random.randint(0, 99999)
    out.append(line)
    size += len(line)
open(sys.argv[1], 'w').write(''.join(out)[:4 << 20])
PY
cat > "$root/loop.lua" <<'EOF'
local n = tonumber(arg[1])
local t = {}
for i = 1, 100 do t[i] = i end
local function f(x) return x * 3 % 1000 end
local s = 0
for i = 1, n do
  t[i % 100 + 1] = f(i)
  s = s + t[(i * 7) % 100 + 1]
end
print(s)
EOF
}
