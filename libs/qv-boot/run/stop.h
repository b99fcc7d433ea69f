#pragma once
// Why a guest run ended: one Stop of thirteen kinds, its one-line text and its
// JSON form (an object whose "kind" names the kind, then the kind's fields).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qv-core/error.h"
#include "qv-core/json_writer.h"

namespace qv::boot {

namespace stops {
struct EntryReturned {
  bool operator==(const EntryReturned&) const = default;
};
struct LeftText {
  uint64_t pc = 0, from = 0;
  std::optional<std::string> segment;  // "rodata" or "data" when pc lies there
  std::optional<uint64_t> word;        // the 8 bytes at pc in that segment
  bool operator==(const LeftText&) const = default;
};
struct Unsupported {
  uint64_t pc = 0;
  uint32_t word = 0;
  bool operator==(const Unsupported&) const = default;
};
struct Fault {
  uint64_t pc = 0;
  std::string message;
  bool operator==(const Fault&) const = default;
};
struct Halted {
  uint64_t pc = 0;
  std::string reason;
  bool operator==(const Halted&) const = default;
};
struct StepBudget {
  bool operator==(const StepBudget&) const = default;
};
struct DispatchBudget {
  bool operator==(const DispatchBudget&) const = default;
};
struct Deadlock {
  std::string waits;
  bool operator==(const Deadlock&) const = default;
};
struct AllThreadsExited {
  bool operator==(const AllThreadsExited&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct SpinLimit {
  uint64_t pc = 0;
  bool operator==(const SpinLimit&) const = default;
};
struct Blocked {
  std::string import;
  uint64_t pc = 0, from = 0;
  std::array<uint64_t, 8> args{};  // x0..x7 at the call
  bool operator==(const Blocked&) const = default;
};
struct HostFault {
  std::string import;
  uint64_t from = 0;
  std::string message;
  bool operator==(const HostFault&) const = default;
};
}  // namespace stops

// The alternatives in the order of their kind numbers (0 to 12).
using Stop = std::variant<stops::EntryReturned, stops::LeftText, stops::Unsupported, stops::Fault, stops::Halted,
                          stops::StepBudget, stops::DispatchBudget, stops::Deadlock, stops::AllThreadsExited,
                          stops::Cancelled, stops::SpinLimit, stops::Blocked, stops::HostFault>;

// "entry_returned", "left_text", ...
std::string_view stop_kind_name(const Stop& stop);
// One line, no trailing period.
std::string stop_reason_text(const Stop& stop);

void write(json::Writer& w, const Stop& stop);
Result<void> read(const json::Value& v, Stop& out);
Result<std::string> stop_to_json(const Stop& stop);
Result<Stop> stop_from_json(std::string_view text);

}  // namespace qv::boot
