#!/usr/bin/env python3
"""Times the package readers as whole processes beside the command-line tools
a user would otherwise run on the same data: the NSO text segment against
`lz4 -d`, a file's SHA-256 against `sha256sum`, the .nsp unpack against `cp`
of the package with one `sync` of the copy at the end, and NX and .nup reads
against `zstd -d`.

Each case builds its inputs once (bench/process/package_tool), reads them once
so both sides start from page cache, then runs ours and the tool alternately
(the order swapped every pair) and prints the medians, the ratio (the tool's
time over ours: above 1 means we are faster), peak memory and, for work spread
over threads, the thread count and the per-core figure.

    bench/process/compare.py [--pairs N] [--pin CPU] [--work DIR] [--tool PATH] [CASE...]

CASE is nso, sha256, unpack-256, unpack-1024, unpack-2048, nx, nup (all by
default), or nx-whole, nup-whole: nx and nup stream the file to stdout
(read_file_to), the -whole cases hold it in memory first (read_file).
--pin runs both sides under `taskset -c CPU`, every thread on that one
processor: the per-core comparison, steadier on a shared machine. Benchmarks are not part of the test run; expect noise on a shared
machine and read the load printed with the results.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MIB = 1 << 20


def run(argv, stdout=subprocess.DEVNULL):
    """One timed run: wall seconds, CPU seconds, peak resident KiB.

    The peak comes from /usr/bin/time: a child forked from this script starts
    out with the script's own pages counted, one forked from `time` does not.
    """
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name] + [str(a) for a in argv], stdout=stdout)
        _, status, usage = os.wait4(proc.pid, 0)  # counts the waited-for tool too
        wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.exit(f"failed ({code}): {' '.join(map(str, argv))}")
        return wall, usage.ru_utime + usage.ru_stime, int(peak.read().split()[-1])


def peak_threads(argv):
    """Threads of one untimed run, counted from /proc while it works."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    most = 1
    task = Path(f"/proc/{proc.pid}/task")
    while proc.poll() is None:
        try:
            most = max(most, len(os.listdir(task)))
        except OSError:
            break
        time.sleep(0.0005)
    return most


def warm(*paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(8 * MIB):
                pass


class Case:
    """One comparison: `ours` and `theirs` are argv lists; `before` runs untimed before each."""

    def __init__(self, name, size, ours, theirs, reference, before=None, threads_of_ours=True):
        self.name, self.size, self.ours, self.theirs = name, size, ours, theirs
        self.reference, self.before, self.threads_of_ours = reference, before, threads_of_ours


def measure(case, pairs, pin):
    results = {"ours": [], "theirs": []}
    prefix = ["taskset", "-c", str(pin)] if pin is not None else []
    for i in range(pairs):
        order = ("ours", "theirs") if i % 2 == 0 else ("theirs", "ours")
        for side in order:
            if case.before:
                case.before()
            results[side].append(run(prefix + getattr(case, side)))
    return results


def show(case, results, threads, theirs_threads, pin):
    def med(side, k):
        return statistics.median(r[k] for r in results[side])

    def rate(seconds):
        return case.size / seconds / 1e9

    ours_t, theirs_t = med("ours", 0), med("theirs", 0)
    ours_cpu, theirs_cpu = med("ours", 1), med("theirs", 1)
    peak_ours = max(r[2] for r in results["ours"]) / 1024
    peak_theirs = max(r[2] for r in results["theirs"]) / 1024
    pinned = f", both pinned to processor {pin}" if pin is not None else ""
    print(f"{case.name}: {case.size / MIB:.0f} MiB, {len(results['ours'])} pairs{pinned}, medians")
    per_core = f", {rate(ours_t) / threads:.2f} GB/s per thread" if threads > 1 and pin is None else ""
    print(f"  ours      {ours_t * 1e3:8.1f} ms  {rate(ours_t):6.2f} GB/s  {threads} thread(s){per_core}"
          f"  cpu {ours_cpu * 1e3:.0f} ms ({case.size / ours_cpu / 1e9:.2f} GB per cpu-s)  peak {peak_ours:.0f} MiB")
    print(f"  {case.reference:<9} {theirs_t * 1e3:8.1f} ms  {rate(theirs_t):6.2f} GB/s  {theirs_threads} thread(s)"
          f"  cpu {theirs_cpu * 1e3:.0f} ms ({case.size / theirs_cpu / 1e9:.2f} GB per cpu-s)  peak {peak_theirs:.0f} MiB")
    if pin is not None:
        print(f"  ratio {theirs_t / ours_t:.2f} (tool time / our time) on one core")
    else:
        print(f"  ratio {theirs_t / ours_t:.2f} (tool time / our time), per thread {theirs_t / ours_t / threads:.2f},"
              f" per cpu-second {ours_cpu and theirs_cpu / ours_cpu:.2f}")
    sys.stdout.flush()


def make(tool, what, path, mib):
    if not path.exists():
        print(f"building {path.name} ({mib} MiB)", file=sys.stderr)
        run([tool, what, path, str(mib)])
    return path


def compressed(tool, work, name, mib, compressor):
    """The same content as `compressor` writes it, for the reference tool."""
    raw = work / f"{name}.bin"
    out = work / f"{name}.bin.{compressor[0]}"
    if not out.exists():
        make(tool, "make-content", raw, mib)
        run(compressor[1](raw, out))
        raw.unlink()
    return out


def build_cases(names, tool, work):
    cases = []
    fresh = lambda d: (lambda: (shutil.rmtree(d, ignore_errors=True), d.mkdir(), os.sync()))
    for name in names:
        if name == "nso":
            nso = make(tool, "make-nso", work / "segment.nso", 64)
            lz4 = compressed(tool, work, "segment", 64, ("lz4", lambda i, o: ["lz4", "-q", "-f", i, o]))
            warm(nso, lz4)
            cases.append(Case("NSO text segment (LZ4)", 64 * MIB, [tool, "nso-text", nso],
                              ["lz4", "-q", "-d", "-c", lz4], "lz4 -d"))
        elif name == "sha256":
            data = make(tool, "make-content", work / "hashed.bin", 257)
            warm(data)
            cases.append(Case("file SHA-256", data.stat().st_size, [tool, "sha256", data],
                              ["sha256sum", data], "sha256sum"))
        elif name.startswith("unpack-"):
            mib = int(name.split("-")[1])
            pkg = make(tool, "make-nsp", work / f"game-{mib}.nsp", mib)
            warm(pkg)
            out = work / "out"
            # The unpack leaves its files on the disk, so the copy is flushed too: one fsync at its end.
            cases.append(Case(f".nsp unpack {mib} MiB", pkg.stat().st_size, [tool, "unpack", pkg, out / "game"],
                              ["sh", "-c", 'cp "$0" "$1" && sync "$1"', pkg, out / "copy.nsp"], "cp + fsync",
                              before=fresh(out)))
        elif name in ("nx", "nup", "nx-whole", "nup-whole"):
            kind, whole = name.split("-")[0], name.endswith("-whole")
            pkg = make(tool, f"make-{kind}", work / f"big.{kind}", 256)
            zst = compressed(tool, work, "big", 256, ("zst", lambda i, o: ["zstd", "-q", "-f", "-3", i, "-o", o]))
            warm(pkg, zst)
            how = "read_file, whole in memory" if whole else "read_file_to, streamed"
            cases.append(Case(f"{'NX' if kind == 'nx' else '.nup'} read (Zstandard, {how})", 256 * MIB,
                              [tool, f"{kind}-read{'-whole' if whole else ''}", pkg],
                              ["zstd", "-q", "-d", "-c", zst], "zstd -d"))
        else:
            sys.exit(f"unknown case {name}")
    return cases


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--work", type=Path, default=Path(os.environ.get("TMPDIR", "/tmp")) / "qv-process-bench")
    ap.add_argument("--tool", type=Path, default=Path(__file__).resolve().parents[2] / "build/bench/package_tool")
    ap.add_argument("--keep", action="store_true", help="keep the built inputs for the next run")
    ap.add_argument("--pin", type=int, metavar="CPU", help="run both sides on this one processor")
    ap.add_argument("cases", nargs="*",
                    default=["nso", "sha256", "unpack-256", "unpack-1024", "unpack-2048", "nx", "nup"])
    args = ap.parse_args()
    if args.pairs < 1:
        sys.exit("--pairs must be at least 1")
    missing = [t for t in ("lz4", "zstd", "sha256sum", "cp", "/usr/bin/time", "taskset") if not shutil.which(t)]
    if missing:
        sys.exit(f"missing command-line tools: {' '.join(missing)} (scripts/deps.sh installs lz4, zstd and time)")
    if not args.tool.exists():
        sys.exit(f"{args.tool} not built: cmake --build build --target package_tool")
    args.work.mkdir(parents=True, exist_ok=True)
    free = shutil.disk_usage(args.work).free
    if any(c == "unpack-2048" for c in args.cases) and free < 8 << 30:
        sys.exit(f"{args.work} has {free >> 30} GiB free; the 2 GiB unpack needs about 8")

    print(f"{os.cpu_count()} processors; load before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    try:
        for case in build_cases(args.cases, args.tool, args.work):
            if case.before:
                case.before()
            pin = ["taskset", "-c", str(args.pin)] if args.pin is not None else []
            threads = peak_threads(pin + case.ours) if case.threads_of_ours else 1
            if case.before:
                case.before()
            theirs_threads = peak_threads(pin + case.theirs)
            if case.before:
                case.before()
            show(case, measure(case, args.pairs, args.pin), threads, theirs_threads, args.pin)
    finally:
        shutil.rmtree(args.work / "out", ignore_errors=True)
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
    print(f"load after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
