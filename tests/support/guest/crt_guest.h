#pragma once
// Runs a kit-built guest module through run_module with the real registry
// plus the tests' own rows: host_record(long) appends its value (decimal,
// signed) to the host log, host_record_hex(unsigned long) in hexadecimal.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_module.h"

namespace qv::boot::testing {

inline void record_value(HleResult& r, lift::Interpreter& interp) {
  interp.host.host_log.push_back(fmt::format("{}", static_cast<int64_t>(interp.cpu.x[0])));
  r = HleResult::Ok{0};
}
inline void record_hex(HleResult& r, lift::Interpreter& interp) {
  interp.host.host_log.push_back(fmt::format("{:x}", interp.cpu.x[0]));
  r = HleResult::Ok{0};
}

struct CrtRun {
  RunReport report;
  std::string stop;  // stop_reason_text, empty when the entry returned
};

inline Result<CrtRun> run_crt_guest(std::string_view label, std::string_view source, const GuestModuleOptions& options,
                                    const std::function<void(HleRegistry&)>& extra = {}) {
  auto module = QV_TRY(build_guest_module(label, source, options));
  auto image = QV_TRY(load_module_dir(module.dir));
  HleRegistry registry = build_registry();
  registry_add(registry, "host_record", record_value, "logs the value");
  registry_add(registry, "host_record_hex", record_hex, "logs the value in hexadecimal");
  if (extra) extra(registry);
  RunOptions run;
  run.first_entry_name = "nnMain";
  run.first_entry = 0x40;
  run.step_budget = 200'000'000;
  run.heap_bytes = 0x400000;
  CrtRun out{QV_TRY(run_module(image, run, registry)), {}};
  if (out.report.stop != Stop(stops::EntryReturned{})) out.stop = stop_reason_text(out.report.stop);
  return out;
}

}  // namespace qv::boot::testing
