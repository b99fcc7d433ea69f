#!/bin/sh
# Boot wall time of the guest test kit's modules, two builds side by side: every module folder
# the kit built under BUILD/qv-boot-guest is loaded and run from its module entry through
# run_module with the real registry (until the entry returns or calls what only its test
# serves), by BUILD's boot_tool and by REFERENCE's, alternating, ROUNDS times each. A boot's
# time is the fastest of its repeats in a round, then the median over the rounds.
#
#   bench/loops/boot_time.sh BUILD REFERENCE_BUILD [CPU]      (ROUNDS=5 REPEAT=3 override)
#
# Prints the total over all modules, the module with the largest text and the longest run,
# each as reference seconds, BUILD seconds and their ratio.
set -eu
build=$(cd "$1" && pwd)
reference=$(cd "$2" && pwd)
cpu=${3:-2}
rounds=${ROUNDS:-5}
repeat=${REPEAT:-3}
for b in "$build" "$reference"; do
  [ -x "$b/bench/boot_tool" ] || { echo "build $b/bench/boot_tool first" >&2; exit 1; }
done
dirs=$(ls -d "$build"/qv-boot-guest/*/ | sed 's:/$::')
[ -n "$dirs" ] || { echo "no kit modules under $build/qv-boot-guest: run the qv-boot tests first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
r=1
while [ "$r" -le "$rounds" ]; do
  # shellcheck disable=SC2086
  taskset -c "$cpu" "$reference/bench/boot_tool" "$repeat" $dirs > "$work/reference.$r"
  # shellcheck disable=SC2086
  taskset -c "$cpu" "$build/bench/boot_tool" "$repeat" $dirs > "$work/build.$r"
  r=$((r + 1))
done
largest=$(ls -S $(echo "$dirs" | sed 's:$:/text.bin:') | head -1 | xargs dirname)
python3 - "$work" "$rounds" "$largest" <<'PY'
import re, statistics, sys, os
work, rounds, largest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def read(kind):
    runs = {}
    for r in range(1, rounds + 1):
        for line in open(os.path.join(work, f"{kind}.{r}")):
            m = re.match(r"(\S+) seconds=(\S+) steps=(\d+) stop=(.*)", line)
            runs.setdefault(m[1], []).append((float(m[2]), int(m[3]), m[4]))
    return {k: (statistics.median(s for s, _, _ in v), v[0][1], v[0][2]) for k, v in runs.items()}
ref, new = read("reference"), read("build")
for k in ref:
    if ref[k][1:] != new[k][1:]:
        print(f"{os.path.basename(k)}: the two builds disagree: {ref[k][1:]} / {new[k][1:]}")
longest = max(ref, key=lambda k: ref[k][1])
print(f"{'boot':<44} {'reference_s':>12} {'build_s':>10} {'ratio':>7} {'steps':>10}")
def row(name, keys):
    a, b = sum(ref[k][0] for k in keys), sum(new[k][0] for k in keys)
    print(f"{name:<44} {a:12.6f} {b:10.6f} {b / a:7.3f} {sum(ref[k][1] for k in keys):10}")
row(f"all {len(ref)} modules", list(ref))
row(f"largest text: {os.path.basename(largest)}", [largest])
row(f"longest run: {os.path.basename(longest)}", [longest])
PY
