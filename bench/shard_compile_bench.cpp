// One compiler at -O0 on one lifted shard of the cross toolchain's C library,
// per shard size: wall time (so shards per minute on one core) and the
// compiler's peak resident size from wait4, which sets the shard cap and the
// per-job memory bound of the parallel shard build.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/aarch64_libc.h"
#include "qv-core/files.h"
#include "qv-lift/coverage.h"
#include "qv-lift/emit.h"
#include "qv-lift/runtime_header.h"
#include "qv-platform/process.h"
#include "tarnwick/toolchain/compiler.h"
#include "tarnwick/pipeline/shards.h"

namespace {

namespace fs = std::filesystem;

struct Lifted {
  std::vector<qv::lift::ScannedFunction> functions;
  fs::path folder;
};

const Lifted& lifted() {
  static const Lifted l = [] {
    Lifted out;
    auto lib = qv::bench::load_aarch64_libc();
    if (!lib) return out;
    const qv::ByteSpan text = qv::ByteSpan(lib->file).subspan(lib->text.offset, lib->text.size);
    out.functions = qv::lift::coverage_report(text, {}, qv::lift::c_lift_options("app", 1'000'000)).functions;
    out.folder = fs::temp_directory_path() / fmt::format("shard-bench-{}", ::getpid());
    fs::create_directories(out.folder);
    (void)qv::write_file_atomic(out.folder / "qv_aarch64.h", qv::lift::runtime_header_text());
    (void)qv::write_file_atomic(out.folder / "qv_dispatch.h", qv::lift::dispatch_header_text());
    return out;
  }();
  return l;
}

// A shard of consecutive functions from the middle of the library holding at least `instructions`.
fs::path shard_of(uint64_t instructions, uint64_t& held) {
  const Lifted& l = lifted();
  const fs::path path = l.folder / fmt::format("app_lift_{}.c", instructions);
  size_t first = l.functions.size() / 4, count = 0;
  held = 0;
  while (held < instructions && first + count < l.functions.size()) held += tarnwick::function_size(l.functions[first + count++]);
  if (!fs::exists(path)) {
    auto text = qv::lift::emit_c_module("app_000", std::span(l.functions).subspan(first, count));
    if (text) (void)qv::write_file_atomic(path, *text);
  }
  return path;
}

// A forked child starts with our resident size as its peak and keeps it
// through exec, and this process holds the lifted library: so a small
// helper (this program with --measure) starts the compiler and reports
// wait4's figures for the compiler's tree alone.
int measure_main(char** argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%ld %.6f\n", usage.ru_maxrss, cpu);
  return 0;
}

struct Measured {
  double peak_bytes = -1;
  double cpu_seconds = 0;
};

Measured run_measured(const std::vector<std::string>& argv) {
  std::vector<std::string> helper{"/proc/self/exe", "--measure"};
  helper.insert(helper.end(), argv.begin(), argv.end());
  auto done = qv::platform::run({.argv = helper});
  Measured m;
  if (!done || !done->status.success()) return m;
  long kib = 0;
  if (std::sscanf(done->text(qv::platform::Stream::Stdout).c_str(), "%ld %lf", &kib, &m.cpu_seconds) != 2) return m;
  m.peak_bytes = static_cast<double>(kib) * 1024;
  return m;
}

void BM_CompileShard(benchmark::State& state, const char* compiler) {
  const uint64_t wanted = static_cast<uint64_t>(state.range(0));
  if (lifted().functions.empty()) {
    state.SkipWithError("the AArch64 C library could not be lifted");
    return;
  }
  uint64_t held = 0;
  const fs::path shard = shard_of(wanted, held);
  std::vector<std::string> argv{compiler};
  tarnwick::add_shard_flags(argv);
  argv.insert(argv.end(), {lifted().folder.string(), shard.string(), "-o", (lifted().folder / "out.o").string()});
  double peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    const Measured m = run_measured(argv);
    if (m.peak_bytes < 0) {
      state.SkipWithError("the compiler failed");
      return;
    }
    peak = std::max(peak, m.peak_bytes);
    cpu += m.cpu_seconds;
  }
  // CPU time of the compiler's tree: one core's figure whatever else the machine runs.
  const double per_shard = cpu / static_cast<double>(state.iterations());
  state.counters["instructions"] = static_cast<double>(held);
  state.counters["C_MiB"] = static_cast<double>(fs::file_size(shard)) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak / (1 << 20);
  state.counters["shards_per_min_core"] = 60.0 / per_shard;
  state.counters["rss_bytes_per_insn"] = peak / static_cast<double>(held);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {4'000, 8'000, 16'000, 24'000, 32'000, 48'000, 64'000}) b->Arg(n);
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_CompileShard, gcc, "gcc")->Apply(sizes);
BENCHMARK_CAPTURE(BM_CompileShard, clang14, "clang-14")->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--measure") return measure_main(argv + 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
