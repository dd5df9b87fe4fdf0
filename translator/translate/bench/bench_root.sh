# Sourced by the benchmarks: bench_root ARMHF_BUILD ROOT puts fxguest, the impulse-response
# effect and the armhf libraries they need into the sysroot ROOT.
bench_root() {
  local armhf=$1 root=$2
  mkdir -p "$root"
  cp -r "$armhf/translator/tests/syscall_programs/SyscallSysroot/lib" "$root/lib"
  cp /usr/arm-linux-gnueabihf/lib/libstdc++.so.6 "$root/lib/"
  cp "$armhf/guest/fxguest/fxguest" "$armhf/guest/ir_adapter/orvex-veltrix-ir.so" "$root/"
}
