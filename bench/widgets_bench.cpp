// The widget gallery's frame cost, and what an idle window costs.
//
//   build/bench/widgets_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// BM_GalleryFrame draws the whole gallery (every widget, the modal frame
// included) in a context without a painter: the UI thread's CPU per frame.
// BM_IdleWindowWait needs a display (xvfb-run): a window with no repaint
// pending waits for input; the figure is the thread's CPU time over one
// second of waiting, which should be about zero. BM_WindowFrame (a display
// too) is one frame of a small page in a real window, painter and swap
// included: wall time, since most of what the window system costs a frame
// is waiting for the X server's answers, which no CPU time of ours shows;
// its counter x_requests is how many requests a frame sends the server.

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/thread_cpu.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/widgets/gallery/gallery.h"

// Last: Xlib's macros (None, Bool, Status) would rename words in the headers above.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace {

using namespace tarnwick;

void BM_GalleryFrame(benchmark::State& state) {
  auto host = gui::HeadlessHost::create(1440, 900);
  if (!host) {
    state.SkipWithError(host.error().text().c_str());
    return;
  }
  GalleryState gallery;
  gallery.show_modal = true;
  gallery.theme = Theme(state.range(0));
  GalleryServices services;
  auto draw = [&] { draw_gallery(gallery, services); };
  for (int i = 0; i < 5; ++i) (*host)->frame(draw);
  for (auto _ : state) (*host)->frame(draw);
}
BENCHMARK(BM_GalleryFrame)->Arg(int(Theme::Velkin))->Arg(int(Theme::Arcade))->Unit(benchmark::kMicrosecond);

using qv::bench::thread_cpu_seconds;

// A real window without vsync, or a skip that says why none could be opened.
std::unique_ptr<gui::Window> open_unsynced_window(benchmark::State& state) {
  gui::WindowOptions opts;
  opts.vsync = false;
  auto window = gui::Window::open(opts, gui::standard_font_definitions());
  if (!window) {
    state.SkipWithError(window.error().text().c_str());
    return nullptr;
  }
  return std::move(*window);
}

// A page of one line that asks for no further frames.
auto one_line_page(const char* id, const char* text) {
  return [id, text] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted(text);
    ImGui::End();
  };
}

void BM_IdleWindowWait(benchmark::State& state) {
  auto window = open_unsynced_window(state);
  if (!window) return;
  GalleryState gallery;
  GalleryServices services;
  auto draw = [&] { draw_gallery(gallery, services); };
  // The gallery's endless progress bar asks for frames on purpose; the idle
  // window shows a page that asks for none.
  auto idle = one_line_page("##idle", "idle");
  window->frame(draw);
  // The window's first waits only poll, while the toolkit settles.
  for (int i = 0; i < 2; ++i) {
    window->frame(idle);
    window->wait();
  }
  window->frame(idle);
  double cpu = 0;
  for (auto _ : state) {
    std::thread waker([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      gui::Window::wake();
    });
    double before = thread_cpu_seconds();
    window->wait();
    cpu += thread_cpu_seconds() - before;
    waker.join();
    window->frame(idle);
  }
  state.counters["cpu_ms_per_idle_second"] = benchmark::Counter(cpu * 1000 / double(state.iterations()));
}
BENCHMARK(BM_IdleWindowWait)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WindowFrame(benchmark::State& state) {
  auto window = open_unsynced_window(state);
  if (!window) return;
  auto page = one_line_page("##page", "a page");
  for (int i = 0; i < 5; ++i) window->frame(page);
  Display* display = glfwGetX11Display();
  double cpu = 0;
  unsigned long requests = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    const unsigned long sent = NextRequest(display);
    window->frame(page);
    requests += NextRequest(display) - sent;
    cpu += thread_cpu_seconds() - before;
  }
  const double n = double(state.iterations());
  state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6 / n);
  state.counters["x_requests"] = benchmark::Counter(double(requests) / n);
}
BENCHMARK(BM_WindowFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
