// The host functions guest test programs print through: qv_report logs x0 as
// "report 0x..", qv_report_bytes logs the x1 bytes at x0 as "bytes <hex>",
// host_record logs x0 as a signed decimal alone on its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"

namespace qv::boot::testing {

inline std::string hex(const uint8_t* bytes, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

inline void log_report(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("report {:#x}", interp.cpu.x[0]));
  r = HleResult::Ok{0};
}

inline void log_report_bytes(HleResult& r, lift::Interpreter& interp) {
  const auto& memory = interp.machine.memory;
  host(interp).host_log.push_back(fmt::format("bytes {}", hex(memory.data() + interp.cpu.x[0], interp.cpu.x[1])));
  r = HleResult::Ok{0};
}

inline void log_value(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("{}", static_cast<int64_t>(interp.cpu.x[0])));
  r = HleResult::Ok{0};
}

// The qv_report and qv_report_bytes rows.
inline void serve_reports(HleRegistry& registry) {
  registry_add(registry, "qv_report", log_report, "logs x0");
  registry_add(registry, "qv_report_bytes", log_report_bytes, "logs guest bytes");
}

}  // namespace qv::boot::testing
