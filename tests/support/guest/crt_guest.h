#pragma once
// Runs a kit-built guest module through run_module with the real registry
// plus the tests' own rows: host_record(long) appends its value (decimal,
// signed) to the host log, host_record_hex(unsigned long) in hexadecimal.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_run.h"

namespace qv::boot::testing {

inline void record_hex(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("{:x}", interp.cpu.x[0]));
  r = HleResult::Ok{0};
}

struct CrtRun {
  RunReport report;
  std::string stop;  // stop_reason_text, empty when the entry returned
};

inline Result<CrtRun> run_crt_guest(std::string_view label, std::string_view source, const GuestModuleOptions& options,
                                    const std::function<void(HleRegistry&)>& extra = {}) {
  auto program = QV_TRY(GuestProgram::load(label, source, options));
  program.serve("host_record", log_value, "logs the value");
  program.serve("host_record_hex", record_hex, "logs the value in hexadecimal");
  if (extra) extra(program.registry);
  RunOptions run = module_entry_options();
  run.step_budget = 200'000'000;
  run.heap_bytes = 0x400000;
  CrtRun out{QV_TRY(program.run(run)), {}};
  out.stop = stop_text(out.report);
  return out;
}

}  // namespace qv::boot::testing
