#pragma once
// What a run records for the developer besides its counters: the ring of
// recent calls, returns and host calls, the watch lines and memory peeks of
// the host log, the snapshot files and the per-instruction trace file, and the
// guest words that point at run-time host functions. Private to the run driver.

#include <array>
#include <cstdint>
#include <span>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qv-boot/run/native.h"
#include "qv-boot/run/run.h"
#include "qv-boot/run/stop.h"
#include "qv-core/error.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::detail {

inline constexpr size_t kRecentRecords = 96;
inline constexpr uint32_t kWatchHitsLogged = 64;

struct RecentTransfer {
  uint64_t from = 0, to = 0;
  const char* kind = "call";  // "call" or "return"
};
struct RecentHostCall {
  uint32_t index = 0;
  uint64_t thread = 0, result = 0, site = 0;
  std::array<uint64_t, 4> args{};
};
struct RecentBlockingCall {
  uint32_t index = 0;
  uint64_t thread = 0, x0 = 0, x1 = 0;
};
using RecentRecord = std::variant<RecentTransfer, RecentHostCall, RecentBlockingCall, std::string>;

// The last kRecentRecords records; a new one drops the oldest.
class RecentRing {
 public:
  // A fixed ring: every host call and call or return pushes, so this stays free of allocations.
  template <typename T>
  [[gnu::always_inline]] void push(T&& record) {
    using Kind = std::decay_t<T>;
    // Assigning within one alternative skips the variant's destroy-and-rebuild.
    RecentRecord& slot = slots_[next_];
    if (auto* same = std::get_if<Kind>(&slot)) [[likely]]
      *same = std::forward<T>(record);
    else
      slot.template emplace<Kind>(std::forward<T>(record));
    if (++next_ == kRecentRecords) [[unlikely]] {
      next_ = 0;
      full_ = true;
    }
  }
  // The slot the next record of kind T takes, for the caller to fill in place.
  template <typename T>
  [[gnu::always_inline]] T& next() {
    RecentRecord& slot = slots_[next_];
    T* same = std::get_if<T>(&slot);
    if (!same) [[unlikely]]
      same = &slot.template emplace<T>();
    if (++next_ == kRecentRecords) [[unlikely]] {
      next_ = 0;
      full_ = true;
    }
    return *same;
  }
  // Oldest first.
  std::vector<RecentRecord> records() const {
    const auto at = [&](size_t i) { return slots_.begin() + static_cast<std::ptrdiff_t>(i); };
    if (!full_) return std::vector<RecentRecord>(at(0), at(next_));
    std::vector<RecentRecord> out(at(next_), slots_.end());
    out.insert(out.end(), slots_.begin(), at(next_));
    return out;
  }

 private:
  std::array<RecentRecord, kRecentRecords> slots_;
  size_t next_ = 0;    // the slot the next record takes: the oldest once the ring is full
  bool full_ = false;  // every slot holds a record
};

// Oldest first; `name_of` gives the host name of an index (empty when unknown).
std::vector<std::string> format_recent_records(std::span<const RecentRecord> records,
                                               const std::function<std::string(uint32_t)>& name_of);

// The six little-endian words at `address` in hex, or "-" when they do not fit in memory.
std::string describe_guest_words(const lift::GuestMemory& memory, uint64_t address);

// The addresses of a "QV_PEEK" value: comma-separated hex, "0x" prefixes and
// one "+" dropped, anything else that is not hex skipped.
std::vector<uint64_t> parse_peek_list(std::string_view text);

// Entry and return lines of the watched addresses, with the peeks of "QV_PEEK".
class Watches {
 public:
  explicit Watches(std::vector<uint64_t> addresses) : addresses_(std::move(addresses)) {}
  bool empty() const { return addresses_.empty(); }
  // At a dispatch into guest code at the interpreter's pc.
  void on_dispatch(lift::Interpreter& interp);

 private:
  struct Pending {
    uint64_t watched = 0, thread = 0;
  };
  std::vector<uint64_t> addresses_;
  std::unordered_map<uint64_t, uint32_t> hits_;
  std::unordered_map<uint64_t, Pending> pending_;  // by return address
};

// One line of "regs.txt" or "trace.txt": pc, sp, nzcv, x0..x30, v0..v31 as
// high:low, then " {code_bytes}" when given, and a newline.
std::string register_line(uint64_t pc, uint64_t sp, uint32_t nzcv, const std::array<uint64_t, 31>& x,
                          const std::array<lift::VReg, 32>& v, std::optional<uint64_t> code_bytes);

// "regs.txt", "mem.bin" and "stubs.txt" (`stub_names` by host index, slot i at
// `host_table` + 16 i) in `dir`, which is created when missing.
Result<void> write_snapshot(const std::filesystem::path& dir, const lift::Interpreter& interp, uint64_t code_bytes,
                            uint64_t host_table, const std::vector<std::string>& stub_names);
// "trace.txt" in `dir`: one register line per trace record.
Result<void> write_trace_file(const std::filesystem::path& dir, const std::vector<lift::TraceEntry>& trace);

// Guest words from `from` up to `to` (or the memory's end) that hold the
// address of run-time host function k (at `runtime_slots` + 16 k), in address order.
std::vector<ProcSlot> find_proc_slots(const lift::GuestMemory& memory, uint64_t from, uint64_t to,
                                      uint64_t runtime_slots, const std::vector<std::string>& runtime_names);

// What of a module placed at `base` the slot search reads: its data segment and at most
// the first kSlotSearchBssBytes of its bss, so a vast bss the guest barely used is not read.
inline constexpr uint64_t kSlotSearchBssBytes = 0x100000;
struct GuestRange {
  uint64_t start = 0, end = 0;
};
GuestRange slot_search_range(const ModuleImage& image, uint64_t base);

// ---- Comparison runs ----

// "x{} native 0x{} interpreter 0x{}" and the like for every register that differs.
std::vector<std::string> diff_cpu_states(const lift::CpuState& native, const lift::CpuState& interp);

// A native function held against the interpreter over the block set `text`
// from the same registers. Without a difference the run goes on with the
// interpreter's outcome and state; with one, guest memory is as it was before
// and `stop` says where the two first part.
struct ComparisonResult {
  lift::RunOutcome outcome;
  std::optional<Stop> stop;
};
ComparisonResult compare_native(lift::Interpreter& interp, NativeFunction function, const lift::DecodedText& text,
                                uint64_t budget, uint64_t& comparisons);

}  // namespace qv::boot::detail
