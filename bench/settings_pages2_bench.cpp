// One frame of the second set of settings pages through the headless host,
// in CPU time of the drawing thread: Controls with a pad (the four-slot
// probe, the outline, the two controls.ini reads of the Pad tuning card),
// Appearance with its six previews, and the Graphics page's Advanced view
// with the Upscaler files and ReShade drawers open.

#include <filesystem>
#include <fstream>
#include <functional>

#include <benchmark/benchmark.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"

#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/headless.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using qv::bench::thread_cpu_seconds;
namespace fs = std::filesystem;

// A pad in slot 2 with a button held and a trigger half pulled.
class HeldPad final : public qv::platform::PadSource {
 public:
  std::optional<qv::platform::PadState> read() override { return std::nullopt; }
  std::optional<qv::platform::PadState> read_slot(uint32_t slot) override {
    if (slot != 2) return std::nullopt;
    return qv::platform::PadState{.buttons = qv::platform::pad_button::kY, .left_trigger = 128, .left_x = 9000};
  }
};

void open_drawer(gui::HeadlessHost& host, std::string_view title, const std::function<void()>& draw) {
  gui::AccessTree& tree = host.context().tree();
  const gui::AccessNode* n = tree.find(gui::Role::Button, title);
  if (n && !n->selected && tree.request_for(*n)) {
    host.frame(draw);
    host.frame(draw);
  }
}

void page_frame(benchmark::State& state, Page page) {
  test::LauncherEnv env;
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  app.page = page;
  app.data_dir = data_dir();
  app.pad_source = std::make_shared<HeldPad>();
  fs::create_directories(env.per_user() / "play");
  std::ofstream(env.per_user() / "play" / "controls.ini") << "[pad]\ndeadzone = 0.20\nhaptic = rumble\n";
  if (page == Page::Graphics) app.config.interface_mode = InterfaceMode::Advanced;
  auto draw = [&] { test::draw_page_area(app); };
  for (int i = 0; i < 3; ++i) host->frame(draw);
  for (std::string_view title : {"Upscaler files", "ReShade (optional)"}) open_drawer(*host, title, draw);
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    host->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}

void BM_ControlsFrame(benchmark::State& state) { page_frame(state, Page::Controls); }
void BM_AppearanceFrame(benchmark::State& state) { page_frame(state, Page::Appearance); }
void BM_GraphicsDrawersFrame(benchmark::State& state) { page_frame(state, Page::Graphics); }
BENCHMARK(BM_ControlsFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppearanceFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphicsDrawersFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
