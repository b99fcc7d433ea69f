#pragma once
// The guest-run fixture: a kit-built module (load_guest_module) runs through
// run_module against the real registry plus the test's own rows, from an
// export the test names or from the kit's module entry, and the test reads
// how the run ended and its report. No gtest here: benchmarks use it too;
// guest_suite.h shares one module across a gtest suite.
//
// Sections: run options; the program (image and registry); reading a run.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_module.h"

namespace qv::boot::testing {

inline constexpr std::string_view kGuestToolsMissing = "clang-14, ld.lld-14 or llvm-readelf-14 missing";

// ---- Run options ------------------------------------------------------------

// What most guest runs need; a test sets other values on the options it gets.
inline constexpr uint64_t kGuestStepBudget = 50'000'000;
inline constexpr uint64_t kGuestHeapBytes = 0x100000;
// The kit places the file's ".text.qv_entry" function (or its first) here.
inline constexpr uint64_t kModuleEntry = 0x40;

inline RunOptions run_options_at(std::string_view name, uint64_t address) {
  RunOptions options;
  options.first_entry_name = std::string(name);
  options.first_entry = address;
  options.step_budget = kGuestStepBudget;
  options.heap_bytes = kGuestHeapBytes;
  return options;
}

// A run of the kit's module entry under `name`: for C++ modules, whose nnMain is mangled.
inline RunOptions module_entry_options(std::string_view name = "nnMain") { return run_options_at(name, kModuleEntry); }

inline Result<uint64_t> export_address(const ModuleImage& image, std::string_view name) {
  const auto found = std::ranges::find(image.link.exports, name, &ExportSymbol::name);
  if (found == image.link.exports.end()) return fail("the guest module has no export {}", name);
  return found->address;
}

// A run of export `entry`.
inline Result<RunOptions> export_options(const ModuleImage& image, std::string_view entry) {
  return run_options_at(entry, QV_TRY(export_address(image, entry)));
}

// ---- The program ------------------------------------------------------------

// A loaded module and the registry its runs use: the real one and the test's rows.
struct GuestProgram {
  ModuleImage image;
  HleRegistry registry = build_registry();

  static Result<GuestProgram> load(std::string_view label, std::string_view source,
                                   const GuestModuleOptions& options = {}) {
    return GuestProgram{QV_TRY(load_guest_module(label, source, options))};
  }

  GuestProgram& serve(std::string_view name, HleHandler handler, std::string_view description) {
    registry_add(registry, name, handler, description);
    return *this;
  }

  Result<RunOptions> options(std::string_view entry) const { return export_options(image, entry); }
  // An error only when the run cannot start.
  Result<RunReport> run(const RunOptions& options) const { return run_module(image, options, registry); }
  Result<RunReport> run(std::string_view entry) const { return run(QV_TRY(options(entry))); }
};

// ---- Reading a run ----------------------------------------------------------

inline bool entry_returned(const RunReport& report) { return report.stop == Stop(stops::EntryReturned{}); }

// Empty when the entry returned, else the stop's reason.
inline std::string stop_text(const RunReport& report) {
  return entry_returned(report) ? std::string() : stop_reason_text(report.stop);
}

// The handler's stop, when a handler stopped the run.
inline const stops::HostFault* host_fault(const RunReport& report) {
  return std::get_if<stops::HostFault>(&report.stop);
}

// The host-log lines that start with `prefix`, without it.
inline std::vector<std::string> log_after(const RunReport& report, std::string_view prefix) {
  std::vector<std::string> lines;
  for (const auto& line : report.host_log)
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  return lines;
}

// The host-log lines that start with none of `prefixes`.
inline std::vector<std::string> log_without(const RunReport& report, std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> lines;
  for (const auto& line : report.host_log)
    if (std::ranges::none_of(prefixes, [&](std::string_view p) { return line.starts_with(p); })) lines.push_back(line);
  return lines;
}

}  // namespace qv::boot::testing
