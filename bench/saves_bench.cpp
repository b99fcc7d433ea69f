// The save code's hot paths beside the system tools doing the same file work:
//   load_save_slot of 30 slots of 1 MiB (zstd -3 frames) with 1,000 person
//     keys, beside zstd -d of the same frames;
//   tree_file_stats of 10,000 files, beside find -type f;
//   copy_dir_tree of 1 GiB in 2,000 files, beside cp -r;
//   one frame of the slot editor card with 60 units (thread CPU time).
// Everything is made in /tmp by the setup and removed at the end.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include "apps/tarnwick/saves/tests/slot_fixture.h"
#include "bench/page_bench.h"
#include "bench/thread_cpu.h"
#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/save_editor.h"
#include "tarnwick/saves/slot_listing.h"
#include "tarnwick/data/file_tree.h"
#include "tests/support/byte_noise.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

void run_command(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

// 30 slot files of 1 MiB payloads, half noise, framed by the zstd CLI at level 3.
struct Slots {
  qv::test::TempDir tmp;
  SaveIdTables ids;
  std::string frames;
  Slots() {
    for (uint32_t k = 0; k < 1000; ++k) ids.persons[0x9E3779B9u * (k + 1)] = fmt::format("Person{}", k);
    for (int i = 0; i < 30; ++i) {
      const qv::Bytes payload = qv::test::byte_noise(1 << 20, static_cast<uint32_t>(i), 50);
      const fs::path raw = tmp / fmt::format("p{}", i), zst = tmp / fmt::format("f{}.zst", i);
      qv::test::write_file(raw, payload);
      std::system(fmt::format("zstd -q -3 -c '{}' > '{}'", raw.string(), zst.string()).c_str());
      qv::Bytes file = test::slot_bytes(qv::Bytes{}, 276);
      file.resize(276);
      const std::string z = qv::test::read_file_text(zst);
      file.insert(file.end(), z.begin(), z.end());
      // The checksums as the game writes them, so the listing reports no problem.
      qv::store_le<uint32_t>(file.data() + 256, static_cast<uint32_t>(file.size() - 260));
      qv::store_le<uint32_t>(file.data() + 264, static_cast<uint32_t>(z.size()));
      qv::store_le<uint32_t>(file.data() + 268, qv::fnv1_32(payload));
      qv::store_le<uint32_t>(file.data() + 8, qv::fnv1a_32(qv::ByteSpan(file).subspan(31, 224)));
      qv::test::write_file(tmp / "slots" / fmt::format("save{:02}", i), file);
      frames += fmt::format(" '{}'", zst.string());
    }
  }
};
Slots& slots() {
  static Slots s;
  return s;
}

void BM_LoadSaveSlot30(benchmark::State& state) {
  slots();  // made before the clock runs
  for (auto _ : state) {
    const auto listed = load_save_slot(slots().tmp / "slots", slots().ids);
    if (listed.size() != 30 || !listed[0].problems.empty()) state.SkipWithError("the slots did not decode");
    benchmark::DoNotOptimize(listed.data());
  }
}
BENCHMARK(BM_LoadSaveSlot30)->Unit(benchmark::kMillisecond);

void BM_ZstdCliDecode30(benchmark::State& state) {
  slots();
  for (auto _ : state) run_command(state, fmt::format("zstd -q -d -c{} > /dev/null", slots().frames));
}
BENCHMARK(BM_ZstdCliDecode30)->Unit(benchmark::kMillisecond);

// 10,000 files in 100 folders of 100.
struct Files {
  qv::test::TempDir tmp;
  Files() {
    for (int d = 0; d < 100; ++d)
      for (int f = 0; f < 100; ++f) qv::test::write_file(tmp / fmt::format("d{}", d) / fmt::format("f{}", f), "x");
  }
};
Files& files() {
  static Files f;
  return f;
}

void BM_TreeFileStats10k(benchmark::State& state) {
  files();
  for (auto _ : state) {
    const TreeStats s = tree_file_stats(files().tmp.path());
    if (s.files != 10000) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_TreeFileStats10k)->Unit(benchmark::kMillisecond);

void BM_FindTypeF10k(benchmark::State& state) {
  files();
  for (auto _ : state) run_command(state, fmt::format("find '{}' -type f > /dev/null", files().tmp.path().string()));
}
BENCHMARK(BM_FindTypeF10k)->Unit(benchmark::kMillisecond);

// 1 GiB in 2,000 files of 512 KiB, in 20 folders.
struct Gib {
  qv::test::TempDir tmp;
  Gib() {
    const qv::Bytes chunk = qv::test::byte_noise(512 * 1024, 7);
    for (int i = 0; i < 2000; ++i) qv::test::write_file(tmp / "src" / fmt::format("d{}", i % 20) / fmt::format("f{}", i), chunk);
  }
};
Gib& gib() {
  static Gib g;
  return g;
}

void BM_CopyDirTree1GiB(benchmark::State& state) {
  gib();
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(gib().tmp / "ours", ec);
    auto n = copy_dir_tree(gib().tmp / "src", gib().tmp / "ours");
    if (!n || *n != 2000) state.SkipWithError("the copy failed");
  }
}
BENCHMARK(BM_CopyDirTree1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CpR1GiB(benchmark::State& state) {
  gib();
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(gib().tmp / "theirs", ec);
    run_command(state, fmt::format("cp -r '{}' '{}'", (gib().tmp / "src").string(), (gib().tmp / "theirs").string()));
  }
}
BENCHMARK(BM_CpR1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The editor card with 60 units, each with masteries and items, one section open.
void BM_EditorFrame60Units(benchmark::State& state) {
  auto host = gui::HeadlessHost::create(1440, 1400);
  if (!host) {
    state.SkipWithError("no headless host");
    return;
  }
  SlotSummary s;
  s.slot.raw = test::slot_bytes(qv::Bytes(64, 0));
  s.slot.payload = qv::Bytes(64, 0);
  s.slot.frame_offset = 276;
  SaveIdTables ids;
  for (uint32_t k = 0; k < 200; ++k) ids.items[k] = fmt::format("Item {}", k);
  ids.persons[1] = "Unit";
  for (int i = 0; i < 60; ++i) {
    SlotUnit u;
    u.name = fmt::format("Unit {}", i);
    u.level = 10;
    u.max_hp = 40;
    u.stats.fill(7);
    for (uint8_t k = 0; k < 8; ++k) u.masteries.push_back({0, k, uint16_t(100 * k)});
    u.items = {{0, 3}, {0, 4}};
    u.spells = {{0, 5}};
    s.units.push_back(u);
  }
  s.player = {true, 1000, 10};
  s.baseline = {s.player, s.units};
  const Palette p = palette_for(Theme{});
  SlotEditorResults out;
  auto draw = [&] {
    qv::bench::full_window("##editor", [&] {
      out = {};
      slot_inspector(p, "Editing save01", s, true, ids, false, out);
    });
  };
  for (int i = 0; i < 5; ++i) (*host)->frame(draw);
  if (const auto* n = (*host)->context().tree().find(gui::Role::Button, "Unit 0: masteries and items"))
    (*host)->context().tree().request_for(*n);
  for (int i = 0; i < 3; ++i) (*host)->frame(draw);
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = qv::bench::thread_cpu_seconds();
    (*host)->frame(draw);
    cpu += qv::bench::thread_cpu_seconds() - t0;
  }
  state.counters["cpu_ms_per_frame"] = benchmark::Counter(cpu * 1000 / double(state.iterations()));
}
BENCHMARK(BM_EditorFrame60Units)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
