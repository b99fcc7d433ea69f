#!/bin/sh
# Long runs on the only guest thread through run_module, two builds side by side with
# qemu-aarch64, pinned to one core and alternating: the hash and mixed loops of run.sh for about
# STEPS guest instructions, and a block sort over 1 MiB of keys built by the guest test kit. Then
# the native-bridge build of the largest kit module under BUILD/qv-boot-guest, as each build lifts
# it: C size, gcc -O2 time and gcc's peak memory.
#
#   bench/loops/sole_thread.sh BUILD REFERENCE_BUILD [CPU]
#   STEPS=50000000 ROUNDS=1 QEMU_SCALE=20 COMPILE_TIMEOUT=1500 override the defaults.
#
# Times are CPU seconds of the run (qemu: user+sys of the whole process, less a run of 0
# iterations, at QEMU_SCALE times the iterations and divided by it: its JIT runs the loops in
# a few tens of milliseconds).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
reference=$(cd "$2" && pwd)
cpu=${3:-2}
steps=${STEPS:-50000000}
rounds=${ROUNDS:-1}
compile_timeout=${COMPILE_TIMEOUT:-1500}
qemu_scale=${QEMU_SCALE:-20}
for b in "$build" "$reference"; do
  [ -x "$b/bench/sole_thread_tool" ] || { echo "build $b/bench/sole_thread_tool first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin="taskset -c $cpu"
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
qemu_seconds() {
  /usr/bin/time -f '%U %S' -o "$work/time" $pin qemu-aarch64 "$1" "$2" > /dev/null
  awk '{ print $1 + $2 }' "$work/time"
}

printf '%-6s %-10s %12s %12s %10s %s\n' program reading iterations steps cpu_s stop
for program in hash mixed; do
  elf="$work/$program"
  aarch64-linux-gnu-gcc -O2 -static -o "$elf" "$here/$program.c"
  aarch64-linux-gnu-objcopy -O binary --only-section=.text "$elf" "$elf.text"
  text_address=0x$(aarch64-linux-gnu-readelf -SW "$elf" | sed -n 's/.* \.text *PROGBITS *\([0-9a-f]*\) .*/\1/p')
  entry=0x$(aarch64-linux-gnu-nm "$elf" | awk -v f="${program}_loop" '$3 == f { print $1 }')
  probe=$("$build/bench/sole_thread_tool" text "$elf.text" "$text_address" "$entry" 1000000)
  iterations=$(echo "$steps * 1000000 / $(echo "$probe" | field steps)" | bc)
  r=1
  while [ "$r" -le "$rounds" ]; do
    q0=$(qemu_seconds "$elf" 0)
    q=$(qemu_seconds "$elf" "$((iterations * qemu_scale))")
    printf '%-6s %-10s %12s %12s %10.3f\n' "$program" qemu "$iterations" - "$(echo "scale=6; ($q - $q0) / $qemu_scale" | bc)"
    for side in reference build; do
      [ "$side" = build ] && b=$build || b=$reference
      out=$($pin "$b/bench/sole_thread_tool" text "$elf.text" "$text_address" "$entry" "$iterations")
      printf '%-6s %-10s %12s %12s %10.3f %s\n' "$program" "$side" "$iterations" "$(echo "$out" | field steps)" \
        "$(echo "$out" | field cpu_seconds)" "$(echo "$out" | field stop)"
    done
    r=$((r + 1))
  done
done

r=1
while [ "$r" -le "$rounds" ]; do
  for side in reference build; do
    [ "$side" = build ] && b=$build || b=$reference
    "$b/bench/sole_thread_tool" sort > /dev/null  # the kit builds the module once, outside the timing
    out=$($pin "$b/bench/sole_thread_tool" sort)
    printf '%-6s %-10s %12s %12s %10.3f %s\n' sort "$side" 1 "$(echo "$out" | field steps)" \
      "$(echo "$out" | field cpu_seconds)" "$(echo "$out" | field stop)"
  done
  r=$((r + 1))
done

# The largest kit module by its text.
largest=$(ls -S "$build"/qv-boot-guest/*/text.bin 2>/dev/null | head -1)
[ -n "$largest" ] || { echo "no kit modules under $build/qv-boot-guest: run the qv-boot tests first" >&2; exit 0; }
dir=$(dirname "$largest")
echo "native-bridge build of $(basename "$dir") ($(wc -c < "$largest") bytes of text)"
printf '%-10s %12s %12s %10s %12s\n' reading c_bytes c_functions cc_s cc_peak_mib
for side in reference build; do
  [ "$side" = build ] && b=$build || b=$reference
  out=$("$b/bench/sole_thread_tool" lift "$dir" "$work/$side")
  if /usr/bin/time -f '%e %M' -o "$work/cc.time" timeout "$compile_timeout" \
      gcc -std=c99 -O2 -fPIC -shared -w -I "$work/$side" "$work/$side/guest_lift.c" -o "$work/$side/guest.so" -lm; then
    cc=$(awk '{ printf "%.1f %.0f", $1, $2 / 1024 }' "$work/cc.time")
  else
    cc="timeout -"
  fi
  printf '%-10s %12s %12s %10s %12s\n' "$side" "$(echo "$out" | field c_bytes)" "$(echo "$out" | field c_functions)" $cc
  rm -rf "$work/$side"
done
