// The guest side of bench/loops/boot_time.sh: boots kit-built module folders (text.bin,
// rodata.bin, data.bin) through run_module with the run's real registry, from the kit's module
// entry, and prints each boot's wall time and how it stopped.
//
//   boot_tool REPEAT DIR...
//     loads and runs every DIR REPEAT times; prints "DIR seconds=S steps=N stop=REASON", S the
//     fastest of the REPEAT boots (load, start-up, run and report).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"

namespace {

using namespace qv;
using namespace qv::boot;

constexpr uint64_t kModuleEntry = 0x40;  // where the guest test kit places the module entry
constexpr uint64_t kStepBudget = 50'000'000;
constexpr uint64_t kHeapBytes = 0x100000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "boot_tool: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: boot_tool REPEAT DIR...");
  const int repeat = std::atoi(argv[1]);
  if (repeat < 1) die("REPEAT must be at least 1");
  const HleRegistry registry = build_registry();
  for (int a = 2; a < argc; ++a) {
    double best = 1e30;
    RunReport last;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto image = load_module_dir(argv[a]);
      if (!image) die(image.error().text());
      RunOptions options;
      options.first_entry_name = "nnMain";
      options.first_entry = kModuleEntry;
      options.step_budget = kStepBudget;
      options.heap_bytes = kHeapBytes;
      auto report = run_module(*image, options, registry);
      if (!report) die(report.error().text());
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      last = std::move(*report);
    }
    fmt::print("{} seconds={:.6f} steps={} stop={}\n", argv[a], best, last.steps, stop_reason_text(last.stop));
  }
  return 0;
}
