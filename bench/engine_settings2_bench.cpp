// The engine settings read-back runs from drawing code: pages may ask every
// frame, and only the first ask after a second reads ravk.ini and
// controls.ini. A cached ask must stay far below a frame (under 1 us), a
// fresh read of two typical files well under a millisecond (150 us). The pad
// is read once a frame too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "qv-platform/environment.h"
#include "tarnwick/engine/pad_settings.h"
#include "tarnwick/engine/settings_readback.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A data folder with the files as the game leaves them after a few Plays.
struct TypicalFiles {
  qv::test::TempDir dir;
  TypicalFiles() {
    qv::platform::set_env_text("APPDATA", dir.path().string());
    const fs::path play = dir / "Tarnwick" / "play";
    std::string ravk = "[engine]\nbuilt_by = 0.1.40\n\n[fs]\nmods = C:/Users/p/AppData/Roaming/Tarnwick/play/mods\n"
                       "romfs = D:/Games/game.nup\n\n[nvn]\ngpl_threads = 2\nprewarm_threads = 2\n"
                       "shader_preload_threads = 2\ncompile_priority = idle\ncompile_eco = 1\n\n[ravk]\n"
                       "output = 1080p\n\n[gfx]\ngpu =\n\n[dlss]\nframe_gen = 0\nupscaler = auto\n\n[upscale]\n"
                       "mode = fsr3\nsharpness = 0.8\nquality = native\nscene_scale = 100\n";
    for (int i = 0; i < 12; ++i) ravk += fmt::format("; a comment the engine keeps {}\nextra_{} = {}\n", i, i, i);
    qv::test::write_file(play / "ravk.ini", ravk);
    qv::test::write_file(play / "controls.ini",
                         "[meta]\ndefaults_rev = 1\n\n[display]\nwidth = 1920\nheight = 1080\nrender_width = 1440\n"
                         "render_height = 810\nwindow_mode = borderless\nvsync = 1\naspect = 16:9\nfps_limit = 60\n"
                         "astc_quality = high\n\n[audio]\nvolume = 0.80\n\n[upscale]\nmode = fsr3\nsharpness = 0.8\n"
                         "quality = native\nscene_scale = 100\n\n[pad]\ndeadzone = 0.15\nhaptic = auto\n");
  }
};

void BM_ReadEngineSettingsCached(benchmark::State& state) {
  TypicalFiles files;
  // Its own cache with a clock that never moves, so the process-wide one's age does not matter.
  tarnwick::EngineSettingsCache cache([] { return std::chrono::steady_clock::time_point{}; });
  if (!cache.read()) state.SkipWithError("no settings read");
  for (auto _ : state) {
    auto s = cache.read();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadEngineSettingsCached);

void BM_ReadEngineSettingsProcessWide(benchmark::State& state) {
  TypicalFiles files;
  for (auto _ : state) {
    auto s = tarnwick::read_engine_settings();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadEngineSettingsProcessWide);

void BM_ReadEngineSettingsUncached(benchmark::State& state) {
  TypicalFiles files;
  std::chrono::steady_clock::time_point now{};
  tarnwick::EngineSettingsCache cache([&] { return now += std::chrono::seconds(1); });
  for (auto _ : state) {
    auto s = cache.read();
    if (!s) state.SkipWithError("no settings read");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ReadEngineSettingsUncached);

class RestingPad final : public qv::platform::PadSource {
 public:
  std::optional<qv::platform::PadState> read() override { return qv::platform::PadState{.buttons = 0x0220}; }
};

void BM_ReadPadButtons(benchmark::State& state) {
  auto pad = std::make_shared<RestingPad>();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::read_pad_buttons(pad));
}
BENCHMARK(BM_ReadPadButtons);

void BM_ReadPadButtonsHost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::read_pad_buttons());
}
BENCHMARK(BM_ReadPadButtonsHost);

}  // namespace

BENCHMARK_MAIN();
