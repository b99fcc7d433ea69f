// The Saves page's costs, in CPU time of the drawing thread:
//   one headless frame with 20 profiles of 10 slots and 30 backups, the card
//     cache warm (the page still lists and walks every folder each frame);
//   the same frame with the cache dropped: the 200 slots decoded again, on
//     a worker, while the frame shows what it knows;
//   the first id-name scan over a 64 MiB GameData file.
// The folders live in a temporary launcher folder removed at the end.

#include <array>
#include <functional>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <imgui.h>

#include "apps/tarnwick/saves/tests/slot_fixture.h"
#include "bench/thread_cpu.h"
#include "qv-platform/background_value.h"

#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/saves/save_names.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/data/file_tree.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::bench::thread_cpu_seconds;
namespace fs = std::filesystem;

struct PageRig {
  test::LauncherEnv env;
  std::unique_ptr<gui::HeadlessHost> host;
  LauncherApp app;
  Palette p = palette_for(Theme::Velkin);

  bool open() {
    auto h = gui::HeadlessHost::create(1440, 3600);
    if (!h) return false;
    host = std::move(*h);
    host->context().make_current();
    app.data_dir = data_dir();
    const fs::path root = *app.data_dir / "save";
    const qv::Bytes slot = test::slot_bytes(qv::Bytes(4096, 7));
    for (int i = 0; i < 20; ++i)
      for (int s = 0; s < 10; ++s)
        qv::test::write_file(root / "profiles" / fmt::format("Profile {:02}", i) / "000" / fmt::format("Manual{}", s),
                             slot);
    for (int b = 0; b < 30; ++b)
      qv::test::write_file(root / "backups" / fmt::format("{}", 1700000000 + b) / "000" / "Auto", slot);
    return true;
  }
  void frame() {
    host->frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##saves", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      saves_page(app, p);
      ImGui::End();
    });
  }
};

void BM_SavesPageFrame(benchmark::State& state) {
  PageRig rig;
  if (!rig.open()) return state.SkipWithError("no headless host");
  const bool rebuild = state.range(0) != 0;
  for (int i = 0; i < 3; ++i) rig.frame();
  if (!rig.app.saves_view.profile_cards || rig.app.saves_view.profile_cards->cards.size() != 20)
    return state.SkipWithError("the profiles were not listed");
  // As the launcher draws: the listing and the cards come from workers, and
  // a frame never waits for them.
  qv::platform::set_background_values_awaited(false);
  for (auto _ : state) {
    if (rebuild) rig.app.saves_view.profile_cards.reset();
    const double before = thread_cpu_seconds();
    rig.frame();
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
  qv::platform::set_background_values_awaited(true);
  state.SetLabel(rebuild ? "cache dropped: 200 slots decoded on a worker" : "cache warm");
}
BENCHMARK(BM_SavesPageFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The frame's parts apart, on the same folders: what each costs when done
// every frame.
void BM_SavesFramePart(benchmark::State& state) {
  PageRig rig;
  if (!rig.open()) return state.SkipWithError("no headless host");
  const fs::path root = *rig.app.data_dir / "save";
  const auto parts = std::to_array<std::pair<const char*, std::function<void()>>>({
      {"find_game_process", [] { benchmark::DoNotOptimize(find_game_process()); }},
      {"data_dir", [] { benchmark::DoNotOptimize(data_dir()); }},
      {"saves_owner_id", [&] { benchmark::DoNotOptimize(saves_owner_id(rig.app)); }},
      {"list_profiles", [&] { benchmark::DoNotOptimize(list_profiles(root)); }},
      {"list_save_slots", [&] { benchmark::DoNotOptimize(list_save_slots(root)); }},
      {"backups listing",
       [&] {
         std::vector<SaveProfile> backups;
         FolderListing listing(root / "backups");
         while (auto b = next_profile_entry(listing)) backups.push_back(std::move(*b));
         benchmark::DoNotOptimize(backups);
       }},
      {"account tree_file_stats", [&] { benchmark::DoNotOptimize(tree_file_stats(save_user_dir(root))); }},
  });
  const auto& [name, part] = parts[size_t(state.range(0))];
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    part();
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
  state.SetLabel(name);
}
BENCHMARK(BM_SavesFramePart)->DenseRange(0, 6)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdNameScan64MiB(benchmark::State& state) {
  qv::test::TempDir dir;
  // Identifiers every 160 bytes among bytes the scan must pass over.
  std::string text;
  text.reserve(64u << 20);
  for (size_t i = 0; text.size() < (64u << 20); ++i) {
    text += fmt::format("{}_Name{}", i % 3 == 0 ? "PID" : i % 3 == 1 ? "JID" : "IID", i % 50000);
    text += '\x01';
    text.append(160 - text.size() % 160, 'x');
  }
  text.resize(64u << 20);
  qv::test::write_file(dir / "data.bin", text);
  size_t names = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    const SaveIdTables t = scan_game_data_names(dir.path());
    state.SetIterationTime(thread_cpu_seconds() - before);
    names = t.persons.size() + t.classes.size() + t.items.size();
  }
  state.SetLabel(fmt::format("{} names", names));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(64u << 20));
}
BENCHMARK(BM_IdNameScan64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
