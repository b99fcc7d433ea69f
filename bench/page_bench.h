#pragma once
// What the page benchmarks share: a headless window made current for the
// toolkit, a page drawn over the whole display as the shell's page area does,
// and the frame loop that times the drawing thread's CPU per frame.

#include <functional>
#include <memory>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bench/thread_cpu.h"
#include "tarnwick/gui/headless.h"

namespace qv::bench {

// The window, current; none when it cannot be made (the benchmark is told why).
inline std::unique_ptr<tarnwick::gui::HeadlessHost> open_window(benchmark::State& state, float width = 1440,
                                                                float height = 900) {
  auto host = tarnwick::gui::HeadlessHost::create(width, height);
  if (!host) {
    state.SkipWithError(host.error().text().c_str());
    return nullptr;
  }
  (*host)->context().make_current();
  return std::move(*host);
}

// `body` inside one undecorated window over the whole display.
inline void full_window(const char* id, const std::function<void()>& body) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  body();
  ImGui::End();
}

// `warmup` frames untimed (fonts, textures, first layouts), then one timed
// frame per iteration, measured as the drawing thread's CPU time.
inline void time_frames(benchmark::State& state, tarnwick::gui::HeadlessHost& host, const std::function<void()>& draw,
                        int warmup = 3) {
  for (int i = 0; i < warmup; ++i) host.frame(draw);
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    host.frame(draw);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}

}  // namespace qv::bench
