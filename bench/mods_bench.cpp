// The mods code's hot paths beside the system tools doing the same file work:
//   load_exefs_patches over 40 patch files of 2.5 MiB (100 MiB in all), beside
//     sha256sum of the same files;
//   apply_code_patches of 10,000 writes into a 64 MiB main, beside cp of main
//     and sha256sum of both copies;
//   built_main_build_id of a 64 MiB main (the header alone is read).
// Everything is made in /tmp by the setup and removed at the end.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/patches.h"
#include "tests/support/byte_noise.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr std::string_view kId = "0123456789ABCDEF0123456789ABCDEF01234567";

void run_command(benchmark::State& state, const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) benchmark::DoNotOptimize(buf);
  if (!p || ::pclose(p) != 0) state.SkipWithError(("failed: " + command).c_str());
}

// 40 mods, each with one IPS of one record and 2.5 MiB of bytes after its end marker.
struct PatchMods {
  qv::test::TempDir tmp;
  std::string files;
  uint64_t total = 0;
  PatchMods() {
    for (int i = 0; i < 40; ++i) {
      const uint32_t offset = 0x100 + 4 * i;
      qv::Bytes bytes = {'P', 'A', 'T', 'C', 'H', uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset),
                         0, 4, 'a', 'b', 'c', 'd', 'E', 'O', 'F'};
      const qv::Bytes noise = qv::test::byte_noise((5u << 20) / 2, static_cast<uint32_t>(i));
      bytes.insert(bytes.end(), noise.begin(), noise.end());
      const fs::path path = tmp / fmt::format("mod{:02}", i) / "exefs" / fmt::format("{}.ips", kId);
      qv::test::write_file(path, bytes);
      files += fmt::format(" '{}'", path.string());
      total += bytes.size();
    }
  }
};

const PatchMods& patch_mods() {
  static PatchMods m;
  return m;
}

void BM_LoadExefsPatches(benchmark::State& state) {
  const auto& m = patch_mods();
  for (auto _ : state) {
    const PatchSet set = load_exefs_patches(m.tmp.path(), std::string(kId), 64u << 20);
    if (set.records.size() != 40 || !patches_applicable(set)) state.SkipWithError("unexpected patch set");
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.total));
}

void BM_Sha256sumOfThePatchFiles(benchmark::State& state) {
  const auto& m = patch_mods();
  for (auto _ : state) run_command(state, "sha256sum" + m.files);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.total));
}

// A 64 MiB main in an engine folder, with a data folder of its own for the audit.
struct BigMain {
  tarnwick::test::LauncherEnv env;
  fs::path engine = env.root() / "engine";
  fs::path main = engine / "game" / "dump" / "exefs" / "main";
  PatchSet sets[2];
  BigMain() {
    qv::test::NsoContents c;
    c.text.bytes = qv::test::byte_noise((64u << 20) - 0x100, 7);
    for (size_t i = 0; i < 20; ++i) c.module_id[i] = static_cast<uint8_t>(std::stoul(std::string(kId.substr(2 * i, 2)), nullptr, 16));
    qv::test::write_file(main, qv::test::write_nso(c));
    fs::create_directories(env.per_user() / "play");
    // Two sets of 10,000 four-byte writes spread over main: applied in turn,
    // each changes main, so every run writes it.
    for (int s = 0; s < 2; ++s) {
      PatchRecord r;
      r.name = "bench";
      r.file = "x.ips";
      r.build_id = std::string(kId);
      r.sha256 = std::string(64, '0');
      for (uint64_t i = 0; i < 10000; ++i)
        r.writes.push_back({qv::Bytes(4, static_cast<uint8_t>(s + 1)), 0x100 + i * ((64u << 20) / 10000 / 4 * 4 - 4)});
      sets[s].records.push_back(std::move(r));
      sets[s].main_build_id = std::string(kId);
    }
  }
};

BigMain& big_main() {
  static BigMain m;
  return m;
}

void BM_ApplyCodePatches(benchmark::State& state) {
  auto& m = big_main();
  int turn = 0;
  for (auto _ : state) {
    const auto applied = apply_code_patches(m.sets[turn++ % 2], m.main);
    if (!applied || applied->write_count != 10000) state.SkipWithError("application failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (64 << 20)));
}

void BM_CpAndTwoSha256sum(benchmark::State& state) {
  auto& m = big_main();
  const fs::path copy = m.env.root() / "copy";
  const std::string command = fmt::format("cp '{0}' '{1}' && sha256sum '{0}' && sha256sum '{1}'", m.main.string(), copy.string());
  for (auto _ : state) run_command(state, command);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (64 << 20)));
}

void BM_BuiltMainBuildId(benchmark::State& state) {
  auto& m = big_main();
  for (auto _ : state) {
    auto id = built_main_build_id(m.engine);
    if (!id) state.SkipWithError("no build ID");
    benchmark::DoNotOptimize(id);
  }
}

BENCHMARK(BM_LoadExefsPatches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sumOfThePatchFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyCodePatches)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpAndTwoSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuiltMainBuildId)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
