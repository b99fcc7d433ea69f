// The manage-saves modal and the "Save data" card, headless, in CPU time of
// the drawing thread:
//   a frame of the modal over 50 slots, the list cached in its state;
//   a frame of the Save data card that does not scan;
//   one scan of six emulator folders (wall time; the card does it at most
//     every 5 s of input time, or on "Scan again").
// Everything is made in a temporary folder and removed at the end.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include "apps/tarnwick/saves/tests/slot_fixture.h"
#include "bench/thread_cpu.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/saves_data.h"
#include "tarnwick/pages/saves_manage.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/app/app.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using qv::bench::thread_cpu_seconds;

constexpr uint64_t kOwner = 0x0100ABCD12340000;

struct Scene {
  test::LauncherEnv env;
  qv::test::EnvVars vars;
  std::unique_ptr<gui::HeadlessHost> host;
  LauncherApp app;
  fs::path root;

  Scene() {
    auto h = gui::HeadlessHost::create(1440, 900);
    if (h) host = std::move(*h);
    if (host) host->context().make_current();
    app.data_dir = env.per_user();
    root = env.per_user() / "save";
  }
  void frame(const std::function<void(const Palette&)>& body) {
    host->frame([&] {
      const Palette p = palette_for(app.config.theme);
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      body(p);
      ImGui::End();
    });
  }
  // <base>\<emulator>\nand\user\save\0000000000000000\<user>\<title>\000, holding `slots` files.
  void emulator_save(const fs::path& base, std::string_view emulator, std::string_view user, int slots) {
    const fs::path folder = base / emulator / "nand" / "user" / "save" / "0000000000000000" / user /
                            title_id_text(kOwner) / "000";
    for (int i = 0; i < slots; ++i)
      qv::test::write_file(folder / fmt::format("save{:02}", i), test::slot_bytes(qv::Bytes(2000, uint8_t(i))));
  }
};

void BM_ManageSavesFrame50Slots(benchmark::State& state) {
  Scene s;
  if (!s.host) return state.SkipWithError("no headless host");
  for (int i = 0; i < 50; ++i) {
    const fs::path slot = s.root / "profiles" / "Main" / fmt::format("save{:02}", i);
    qv::test::write_file(slot, test::slot_bytes(qv::Bytes(4096, uint8_t(i))));
    if (i % 5 == 0) qv::test::write_file(fs::path(slot.string() + ".orig"), "kept");
  }
  for (int i = 0; i < 10; ++i) s.app.config.slot_names["Main"][fmt::format("save{:02}", i)] = "Chapter 9";
  ManageSavesState open;
  open.profile = "Main";
  open.labels = s.app.config.slot_names["Main"];
  s.app.manage_saves = std::move(open);
  const SaveIdTables ids;
  PendingToast toast;
  auto draw = [&](const Palette& p) { manage_saves_modal(s.app, p, s.root, ids, false, toast); };
  for (int i = 0; i < 10; ++i) s.frame(draw);  // lists the slots once, settles the layout
  if (!s.app.manage_saves || s.app.manage_saves->slots->size() != 50) return state.SkipWithError("modal not open");
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    s.frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}
BENCHMARK(BM_ManageSavesFrame50Slots)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SaveDataCardFrame(benchmark::State& state) {
  Scene s;
  if (!s.host) return state.SkipWithError("no headless host");
  for (int i = 0; i < 6; ++i) s.emulator_save(s.env.appdata(), kEmulatorFolders[i], fmt::format("U{}", i), 4);
  for (int i = 0; i < 20; ++i)
    qv::test::write_file(save_user_dir(s.root) / "000" / fmt::format("save{:02}", i), "slot");
  double now = 0;  // held still: no frame below is due to scan
  s.app.emulator_scan.clock = [&] { return now; };
  auto draw = [&](const Palette& p) { (void)save_data_card(s.app, p, s.root, kOwner); };
  for (int i = 0; i < 10; ++i) s.frame(draw);
  if (s.app.emulator_scan.saves.size() != 6) return state.SkipWithError("the emulator saves were not found");
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    s.frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}
BENCHMARK(BM_SaveDataCardFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EmulatorRescanSixFolders(benchmark::State& state) {
  Scene s;
  s.vars.set("LOCALAPPDATA", (s.env.root() / "local").string());
  for (int i = 0; i < 6; ++i)
    s.emulator_save(i < 3 ? s.env.appdata() : s.env.root() / "local", kEmulatorFolders[i], fmt::format("U{}", i), 4);
  for (auto _ : state) {
    auto found = import_emulator_saves(kOwner);
    if (found.size() != 6) return state.SkipWithError("the emulator saves were not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_EmulatorRescanSixFolders)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
