# Shared by the call benchmarks (sourced; set build first): a corpus program of the armhf
# tree under the aarch64 worker's translator on qemu-aarch64, timed.
# WORKER names another worker binary (a build before a change, for a comparison).
worker=${WORKER:-$build/cross/aarch64/translator/runtime/orvex-native-arm-worker}
dir=$build/cross/armhf/translator/tests/macho
# ns program args...: nanoseconds of one run.
ns() {
    prog=$1
    shift
    start=$(date +%s%N)
    qemu-aarch64-static "$worker" --dbt "$dir/$prog" "$@" >/dev/null || true
    end=$(date +%s%N)
    echo $((end - start))
}
# per_round program rounds what: nanoseconds per round, the start-up (a run of 0 rounds)
# taken off.
per_round() {
    base=$(ns "$1" 0 "$3")
    total=$(ns "$1" "$2" "$3")
    echo $(((total - base) / $2))
}
