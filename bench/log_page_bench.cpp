// The Game Log viewer: one frame of the page with 50,000 kept lines and a
// search, in CPU time of the drawing thread, and one refresh that takes in
// 8 MiB of new log.

#include <benchmark/benchmark.h>

#include <fstream>

#include <fmt/format.h>
#include <imgui.h>

#include "bench/page_bench.h"
#include "bench/thread_cpu.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/pages/log.h"
#include "tarnwick/app/app.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using qv::bench::thread_cpu_seconds;

std::string log_text(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i)
    text += fmt::format("[00:{:02}:{:02}] {} module {} loaded at {:#x}, {} functions\n", i / 60 % 60, i % 60,
                        i % 11 == 0 ? "W" : i % 17 == 0 ? "E" : "I", i % 97, 0x7100000000 + i * 4096, i % 5000);
  return text;
}

void BM_GameLogFrame(benchmark::State& state) {
  test::LauncherEnv env;
  auto host = qv::bench::open_window(state);
  if (!host) return;
  LauncherApp app;
  app.data_dir = data_dir();
  const auto file = *log_view_path(app.data_dir, false);
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // frame reads the file.
  std::ofstream(file, std::ios::binary) << log_text(50'000);
  // The text "module 4" occurs in lines for module 4 and 40 to 49, 11 of every 97.
  app.log_view.search = state.range(0) ? "module 4" : "";
  const Palette p = palette_for(app.config.theme);
  auto draw = [&] {
    qv::bench::full_window("##log", [&] {
      log_page(app, p, false);
    });
  };
  for (int i = 0; i < 3; ++i) host->frame(draw);  // the first frame reads the file
  // Once an error is set, the loop below runs no iterations, so a partly read log yields no
  // figure.
  if (app.log_view.lines.size() != 50'000) state.SkipWithError("the log was not read whole");
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    host->frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}
BENCHMARK(BM_GameLogFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_GameLogRefresh8MiB(benchmark::State& state) {
  test::LauncherEnv env;
  const auto data = data_dir();
  const auto file = *log_view_path(data, false);
  std::filesystem::create_directories(file.parent_path());
  std::string text = log_text(200'000);
  // Lines of about 60 bytes make some 12 MB, so this cuts the text to the limit, possibly
  // mid-line, instead of padding it with NULs.
  text.resize(kLogReadLimit);
  std::ofstream(file, std::ios::binary) << text;
  for (auto _ : state) {
    // A new view per iteration carries over no offset, so each pass reads the whole file.
    LogView view;
    const double before = thread_cpu_seconds();
    read_log_tail(view, data);
    state.SetIterationTime(thread_cpu_seconds() - before);
    if (view.offset != kLogReadLimit) state.SkipWithError("not read whole");
  }
}
BENCHMARK(BM_GameLogRefresh8MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
