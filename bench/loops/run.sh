#!/bin/sh
# Guest loops three ways, side by side, pinned to one core: qemu-aarch64 (a JIT) running the
# program, the interpreter stepping its loop function over the real text (scan, decode, dispatch,
# execute), and the same function lifted to C and compiled with gcc -O2. Each program is built
# with aarch64-linux-gnu-gcc -O2. The instructions per iteration are the interpreter's steps over
# the iterations (the mixed loop's branch skips an instruction on some iterations); the static
# count of the loop's disassembly is printed beside them.
#
#   bench/loops/run.sh [BUILD_DIR] [CPU]      (defaults: build, 2)
#   ITERATIONS=100000000 QEMU_ITERATIONS=1000000000 override the counts.
#
# Rates are guest instructions per CPU second of the run (qemu: user+sys time of the whole
# process, less a run of 0 iterations). Wall-clock seconds are printed beside them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
cpu=${2:-2}
iterations=${ITERATIONS:-100000000}
qemu_iterations=${QEMU_ITERATIONS:-1000000000}
tool="$build/bench/guest_loop_tool"
[ -x "$tool" ] || { echo "build $tool first (cmake --build $build --target guest_loop_tool)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin="taskset -c $cpu"

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }

# CPU seconds (user + sys) of one qemu run.
qemu_seconds() {
  /usr/bin/time -f '%U %S' -o "$work/time" $pin qemu-aarch64 "$1" "$2" > "$work/qemu.out"
  awk '{ print $1 + $2 }' "$work/time"
}

printf '%-6s %-12s %12s %10s %10s %14s %8s\n' program reading iterations cpu_s wall_s instr/s vs_qemu
for program in hash mixed simd; do
  elf="$work/$program"
  aarch64-linux-gnu-gcc -O2 -static -o "$elf" "$here/$program.c"
  aarch64-linux-gnu-objcopy -O binary --only-section=.text "$elf" "$elf.text"
  text_address=0x$(aarch64-linux-gnu-readelf -SW "$elf" | sed -n 's/.* \.text *PROGBITS *\([0-9a-f]*\) .*/\1/p')
  function=${program}_loop
  entry=0x$(aarch64-linux-gnu-nm "$elf" | awk -v f="$function" '$3 == f { print $1 }')
  # The loop: from the target of the function's backward conditional branch to that branch.
  aarch64-linux-gnu-objdump -d "$elf" | sed -n "/<$function>:/,/^\$/p" > "$work/$program.dis"
  static_count=$(python3 -c '
import re, sys
rows = [(int(m[1], 16), m[2]) for m in re.finditer(r"^ *([0-9a-f]+):\s+[0-9a-f]{8}\s+(.*)$", open(sys.argv[1]).read(), re.M)]
back = [(int(re.search(r"\b([0-9a-f]+) <", t)[1], 16), a) for a, t in rows if t.startswith("b.") and int(re.search(r"\b([0-9a-f]+) <", t)[1], 16) < a]
start, end = back[-1]
print(sum(1 for a, _ in rows if start <= a <= end))' "$work/$program.dis")

  out=$($pin "$tool" run "$elf.text" "$text_address" "$entry" "$iterations" 2)
  steps=$(echo "$out" | field steps)
  per_iteration=$(echo "scale=6; $steps / $iterations" | bc)
  # qemu: the whole process at the larger count, less its start-up.
  q0=$(qemu_seconds "$elf" 0)
  w0=$(date +%s.%N)
  q=$(qemu_seconds "$elf" "$qemu_iterations")
  qwall=$(echo "$(date +%s.%N) - $w0" | bc)
  qemu_rate=$(echo "$qemu_iterations * $per_iteration / ($q - $q0)" | bc)
  printf '%-6s %-12s %12s %10.3f %10.3f %14s %8s\n' "$program" qemu "$qemu_iterations" "$(echo "$q - $q0" | bc)" "$qwall" "$qemu_rate" 1.00

  s=$(echo "$out" | field cpu_seconds)
  rate=$(echo "$iterations * $per_iteration / $s" | bc)
  printf '%-6s %-12s %12s %10.3f %10.3f %14s %8.3f\n' "$program" interpreter "$iterations" "$s" \
    "$(echo "$out" | field seconds)" "$rate" "$(echo "$rate / $qemu_rate" | bc -l)"
  interp_x0=$(echo "$out" | field x0)

  "$tool" lift "$elf.text" "$text_address" "$entry" "$work/$program-lifted"
  gcc -O2 -I "$work/$program-lifted" -o "$work/$program-native" "$here/lifted_main.c" -lm
  out=$($pin "$work/$program-native" "$iterations" 2)
  s=$(echo "$out" | field cpu_seconds)
  rate=$(echo "$iterations * $per_iteration / $s" | bc)
  printf '%-6s %-12s %12s %10.3f %10.3f %14s %8.3f\n' "$program" lifted-c "$iterations" "$s" \
    "$(echo "$out" | field seconds)" "$rate" "$(echo "$rate / $qemu_rate" | bc -l)"

  # The three readings agree on the result at the interpreter's count.
  $pin qemu-aarch64 "$elf" "$iterations" > "$work/qemu.out"
  want=$(printf '0x%x' "0x$(cat "$work/qemu.out")")
  echo "  $program: $per_iteration instructions per iteration ($static_count in the loop), $steps interpreter steps; x0 $want" \
       "(qemu), $interp_x0 (interpreter), $(echo "$out" | field x0) (lifted C)"
done
