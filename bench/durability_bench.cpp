// What durability costs: each write that publishes a file is flushed to the
// disk before its rename and the folder after it. These time the writes that
// do so (an unpack, the config.json save, a task log's opening) into a folder
// beside the working one (a real disk, as the data folder is); run once as is
// and once under eatmydata (which turns fsync into nothing) to see the cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "qv-format/nsp.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/tasks/task_log.h"
#include "tests/support/package_writer.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const char* what) { return fs::current_path() / fmt::format("durability_bench_{}", what); }

// A game of 64 RomFS files of 64 KiB each (4 MiB) beside its ExeFS.
void BM_UnpackNsp(benchmark::State& state) {
  const fs::path dir = scratch("unpack");
  fs::create_directories(dir);
  std::vector<qv::test::NamedBytes> romfs;
  for (int i = 0; i < 64; ++i)
    romfs.push_back({fmt::format("Data/f{:02}.bin", i), qv::test::byte_noise(64 << 10, static_cast<uint32_t>(i))});
  const qv::Bytes nca = qv::test::program_nca({{"main", qv::test::byte_noise(1 << 20, 99)}}, romfs);
  const fs::path package = dir / "game.nsp";
  {
    const qv::Bytes nsp = qv::test::build_nsp({{"program.nca", nca}});
    std::FILE* f = std::fopen(package.c_str(), "wb");
    std::fwrite(nsp.data(), 1, nsp.size(), f);
    std::fclose(f);
  }
  auto nsp = qv::format::NspPackage::open(package);
  if (!nsp) return state.SkipWithError(nsp.error().text().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / "out");
    state.ResumeTiming();
    if (auto r = nsp->unpack(dir / "out", {}); !r) return state.SkipWithError(r.error().text().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UnpackNsp)->Unit(benchmark::kMillisecond);

void BM_ConfigSave(benchmark::State& state) {
  const fs::path dir = scratch("config");
  const tarnwick::Config c = tarnwick::default_config();
  for (auto _ : state)
    if (auto r = tarnwick::save_config(c, dir); !r) return state.SkipWithError(r.error().text().c_str());
  fs::remove_all(dir);
}
BENCHMARK(BM_ConfigSave)->Unit(benchmark::kMicrosecond);

void BM_TaskLogOpen(benchmark::State& state) {
  const fs::path dir = scratch("logs");
  for (auto _ : state) {
    auto opened = tarnwick::open_task_log(dir, tarnwick::TaskKind::Boot);
    if (!opened) return state.SkipWithError(opened.error().text().c_str());
    std::fclose(opened->file);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TaskLogOpen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
