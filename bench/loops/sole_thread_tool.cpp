// The guest side of bench/loops/sole_thread.sh: long stretches on the only guest thread through
// run_module (the dispatch loop with its spin check), and the native-bridge build of a kit module.
//
//   sole_thread_tool text TEXT.bin TEXT_ADDRESS FUNCTION_ADDRESS X0
//     runs the function of a static program's text (placed at its own address) from run_module
//     with x0 = X0 until it returns; prints steps, wall and thread CPU seconds and the stop.
//   sole_thread_tool sort
//     builds the kit module of a block sort over 1 MiB of keys and runs it the same way.
//   sole_thread_tool lift DIR OUT
//     lifts the kit module folder DIR as the native bridges' builds do and writes OUT/guest_lift.c
//     with the generated headers; prints the C size and the number of C functions.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/loops/loop_tool.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "qv-core/files.h"
#include "qv-lift/emit.h"
#include "qv-lift/runtime_header.h"
#include "tests/support/guest/guest_module.h"
#include "tests/support/guest/guest_run.h"
#include "tests/support/guest/native_module.h"

namespace qv::bench {
extern const char* const kToolName = "sole_thread_tool";
}  // namespace qv::bench

namespace {

using qv::bench::die;
using qv::bench::number;
using qv::bench::thread_seconds;

using namespace qv;
using namespace qv::boot;

// 256 Ki keys of four bytes, heap-sorted: every step of the sort stays in the one function.
constexpr std::string_view kSortSource = R"(
static unsigned keys[1 << 18];

static void sift(unsigned* a, unsigned start, unsigned end) {
  unsigned root = start;
  while (2 * root + 1 < end) {
    unsigned child = 2 * root + 1;
    if (child + 1 < end && a[child] < a[child + 1]) ++child;
    if (a[root] >= a[child]) return;
    unsigned t = a[root]; a[root] = a[child]; a[child] = t;
    root = child;
  }
}

__attribute__((section(".text.qv_entry"))) long block_sort(void) {
  const unsigned n = sizeof keys / sizeof keys[0];
  unsigned long s = 7;
  for (unsigned i = 0; i < n; ++i) {
    s = s * 6364136223846793005ul + 1442695040888963407ul;
    keys[i] = (unsigned)(s >> 33);
  }
  for (unsigned i = n / 2; i-- > 0;) sift(keys, i, n);
  for (unsigned end = n; end-- > 1;) {
    unsigned t = keys[0]; keys[0] = keys[end]; keys[end] = t;
    sift(keys, 0, end);
  }
  unsigned sorted = 1;
  for (unsigned i = 1; i < n; ++i) sorted &= keys[i - 1] <= keys[i];
  return sorted;
}
)";

int run(const ModuleImage& image, uint64_t entry, uint64_t x0) {
  const HleRegistry registry = build_registry();
  RunOptions options;
  options.first_entry_name = "loop";
  options.first_entry = entry;
  options.initial_x0 = x0;
  options.step_budget = UINT64_MAX;
  options.heap_bytes = 0x100000;
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_seconds();
  auto report = run_module(image, options, registry);
  const double cpu = thread_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (!report) die(report.error().text());
  fmt::print("steps={} seconds={:.6f} cpu_seconds={:.6f} stop={}\n", report->steps, wall, cpu,
             stop_kind_name(report->stop));
  return 0;
}

int run_text(const char* path, uint64_t text_address, uint64_t function, uint64_t x0) {
  auto bytes = read_file(path);
  if (!bytes) die(bytes.error().text());
  Bytes text(text_address, 0);
  text.insert(text.end(), bytes->begin(), bytes->end());
  text.resize((text.size() + 0xFFF) & ~size_t{0xFFF}, 0);
  return run(new_module_image("loop", std::move(text), {}, {}), function, x0);
}

int run_sort() {
  auto module = testing::build_guest_module("sole-thread-sort", kSortSource);
  if (!module) die(module.error().text());
  auto image = load_module_dir(module->dir);
  if (!image) die(image.error().text());
  return run(*image, testing::kModuleEntry, 0);
}

int lift_module(const std::filesystem::path& dir, const std::filesystem::path& out) {
  auto image = load_module_dir(dir);
  if (!image) die(image.error().text());
  const auto functions = testing::lift_functions(*image);
  auto c = lift::emit_c_module(testing::kNativeModuleName, functions);
  if (!c) die(c.error().text());
  std::filesystem::create_directories(out);
  const auto put = [&](const char* name, std::string_view text) {
    if (auto r = write_file_atomic(out / name, text); !r) die(r.error().text());
  };
  put("qv_aarch64.h", lift::runtime_header_text());
  put("qv_dispatch.h", lift::dispatch_header_text());
  put("guest_lift.c", *c);
  fmt::print("c_bytes={} c_functions={} text_bytes={}\n", c->size(), functions.size(), image->text.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "text" && argc == 6) return run_text(argv[2], number(argv[3]), number(argv[4]), number(argv[5]));
  if (mode == "sort" && argc == 2) return run_sort();
  if (mode == "lift" && argc == 4) return lift_module(argv[2], argv[3]);
  die("usage: sole_thread_tool text TEXT.bin TEXT_ADDRESS FUNCTION_ADDRESS X0 | sort | lift DIR OUT");
}
