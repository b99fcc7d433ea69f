// The game-data check's digest pass over an ExeFS of the tested dump's shape
// (a 48 MiB main, a 16 MiB sdk, three subsdks, rtld, main.npdm) beside
// `sha256sum` over the same files, both from the page cache.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarnwick/gamedata/checks.h"
#include "tests/support/byte_noise.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Members initialise in declaration order, so sizes and total are ready before the constructor
// body writes the files and builds the manifest. The seven files come to 74 MiB + 97 KiB, so total
// ends at 77,693,952 bytes.
struct Exefs {
  qv::test::TempDir tmp;
  std::map<std::string, size_t> sizes = {{"main", 48u << 20},   {"sdk", 16u << 20},    {"subsdk0", 6u << 20},
                                         {"subsdk1", 3u << 20}, {"subsdk2", 1u << 20}, {"rtld", 96u << 10},
                                         {"main.npdm", 1u << 10}};
  uint64_t total = 0;
  std::string manifest;
  Exefs() {
    // Each file gets its own seed. The map iterates in name order, so main takes 1, main.npdm 2,
    // rtld 3 and subsdk2 7.
    uint32_t seed = 1;
    std::vector<std::string> entries;
    for (const auto& [name, size] : sizes) {
      qv::test::write_file(tmp / name, qv::test::byte_noise(size, seed++));
      total += size;
      entries.push_back(fmt::format("\"{}\": \"{}\"", name, std::string(64, '0')));
    }
    // In the format string a doubled brace prints as one, so the run of braces after sha256 opens
    // that object, inserts the joined entries, then closes both it and the outer object.
    manifest = fmt::format(R"({{"program_id": "0100F00D00010000", "version": "update 3", "main_build_id": "00",
                              "sha256": {{{}}}}})", fmt::join(entries, ", "));
  }
};

// The files are written on the first call and shared by both benchmarks. Each benchmark calls this
// before its loop, which keeps the writing out of the measured time.
const Exefs& exefs() {
  static const Exefs e;
  return e;
}

void BM_CheckGameDataDigests(benchmark::State& state) {
  const auto& e = exefs();
  tarnwick::GameDataReport report;
  report.exefs = e.tmp.path();
  tarnwick::Paths paths;
  paths.decoded = (e.tmp / "decoded").string();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::check_game_data(report, paths, e.manifest));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.total));
}

void BM_Sha256sumProgram(benchmark::State& state) {
  const auto& e = exefs();
  std::string command = "sha256sum";
  for (const auto& [name, size] : e.sizes) command += fmt::format(" '{}'", (e.tmp / name).string());
  for (auto _ : state) {
    // Each iteration pays for starting a shell and the program as well as for the hashing.
    std::FILE* p = ::popen(command.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) benchmark::DoNotOptimize(buf);
    // pclose waits for the child and gives its exit status, so an unreadable file shows up here. A
    // null p never reaches pclose.
    if (!p || ::pclose(p) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.total));
}

// Wall-clock time is used because sha256sum hashes in a child process, whose CPU time would not
// count towards this one's.
BENCHMARK(BM_CheckGameDataDigests)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
