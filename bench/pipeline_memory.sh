#!/bin/sh
# The pipeline task's peak memory against the size of its text: BM_PipelineMemory at 1, 3, 7
# and 23 copies of the AArch64 C library's text, each in a process of its own (the peak is the
# process's), pinned to the processors given (default 0).
#
#   bench/pipeline_memory.sh [CPUS] [BUILD]
set -eu
cpus=${1:-0}
build=${2:-build}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for copies in 1 3 7 23; do
  taskset -c "$cpus" "$build/bench/pipeline_bench" --benchmark_filter="BM_PipelineMemory/$copies/" \
    --benchmark_counters_tabular=true 2>/dev/null | grep '^BM_PipelineMemory'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
