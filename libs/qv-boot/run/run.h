#pragma once
// What crosses the boundary of a guest run: the options the launcher passes,
// the report it gets back, and the one flat guest address space every run lays out.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/stop.h"
#include "qv-core/json_writer.h"
#include "qv-lift/interpreter.h"
#include "qv-platform/pad.h"

namespace qv::boot {

struct NativeTable;  // natively compiled functions, address -> function

struct NamedEntry {
  std::string name;
  uint64_t address = 0;
};

struct RunOptions {
  std::string first_entry_name;
  uint64_t first_entry = 0;             // a multiple of 4 with a whole word inside the main text
  std::vector<NamedEntry> entry_queue;  // run in order each time the main thread returns
  std::vector<ModuleImage> extra_modules;
  bool run_module_inits = false;
  uint64_t step_budget = 0;
  uint64_t dispatch_budget = UINT64_MAX;
  uint64_t scan_limit = 1024;
  uint64_t trace_line_limit = 64;
  uint64_t initial_x0 = 0;
  uint64_t heap_bytes = 0;
  std::optional<std::string> window_title;
  std::optional<std::filesystem::path> romfs_path;
  std::optional<std::filesystem::path> save_dir;
  LauncherSettings settings;
  std::vector<uint64_t> watch_addresses;
  std::optional<uint64_t> snapshot_at;
  std::optional<std::filesystem::path> snapshot_dir;
  uint64_t trace_entry_limit = 20000;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<uint64_t>> progress;  // the instruction count, every 4096 loop cycles
  const NativeTable* native_table = nullptr;
  std::shared_ptr<platform::PadSource> pad;  // player 1's controller; the host's pad 0 when empty
};

struct HotFunction {
  uint64_t addr = 0, entries = 0, instructions = 0;
  bool operator==(const HotFunction&) const = default;
};
struct ExternalTransfer {
  uint64_t from = 0, to = 0;
  std::string kind;  // "call", "return" or "branch"
  bool operator==(const ExternalTransfer&) const = default;
};
struct ImportCallCount {
  std::string name;
  uint64_t calls = 0, first_from = 0;
  bool operator==(const ImportCallCount&) const = default;
};
struct ProcSlot {
  uint64_t address = 0;
  std::string name;
  bool operator==(const ProcSlot&) const = default;
};

// Every field is also the key of the boot report file, in this order.
struct RunReport {
  std::string module;
  uint64_t entry = 0;
  uint64_t steps = 0, dispatches = 0, native_dispatches = 0, native_halts = 0, distinct_functions = 0;
  uint64_t calls = 0, returns = 0, branches = 0;
  uint32_t max_depth = 0;
  uint64_t final_sp = 0, stack_low = 0;
  Stop stop;
  std::vector<std::string> trace;
  std::vector<HotFunction> hot;
  std::vector<ExternalTransfer> externals;
  uint64_t memory_bytes = 0, import_count = 0;
  std::vector<ImportCallCount> import_calls;
  uint64_t bss_bytes = 0, host_calls = 0, host_implemented = 0;
  std::vector<std::string> phases;
  std::string phase;
  uint64_t relocations_changed = 0, threads = 0, switches = 0;
  std::vector<std::string> recent, host_log, thread_states, resolved;
  std::vector<ProcSlot> proc_slots;
};

// "{steps} instructions, {dispatches} function entries, {distinct} distinct functions, stopped because {reason}"
std::string run_report_line(const RunReport& report);
void write(json::Writer& w, const HotFunction& h);
void write(json::Writer& w, const ExternalTransfer& e);
void write(json::Writer& w, const ImportCallCount& c);
void write(json::Writer& w, const ProcSlot& p);
void write(json::Writer& w, const RunReport& report);

// --- Guest memory of a run -------------------------------------------------

inline constexpr uint64_t kEntryReturnAddress = 0xFFFFFFFFFFFFFFFC;  // x30 of every main-thread entry; threads: kThreadExitAddress
inline constexpr uint64_t kMainStackBytes = 0x100000;
inline constexpr uint64_t kMainStackTopOffset = 0xFFF00;  // initial sp, from the stack's start
inline constexpr uint64_t kRuntimeHostSlots = 4096;

struct GuestLayout {
  uint64_t main_extent = 0;
  std::vector<uint64_t> extra_bases;  // B_k
  uint64_t host_table = 0;            // H
  uint64_t host_table_bytes = 0;      // T
  uint64_t host_names = 0;            // n
  uint64_t trap_address = 0;          // H + 16n: unresolved jump slots land here
  uint64_t runtime_slots = 0;         // first run-time host slot, H + 16n + 16
  uint64_t stack_base = 0;            // H + T
  uint64_t initial_sp = 0;
  uint64_t arena_base = 0;  // H + T + 1 MiB
  uint64_t memory_bytes = 0;
};

// The data end, or the bss end when that lies above it.
uint64_t module_extent(const ModuleImage& image);
GuestLayout plan_guest_layout(const ModuleImage& main, const std::vector<ModuleImage>& extra, uint64_t host_names,
                              uint64_t heap_bytes);

// --- The run ---------------------------------------------------------------

struct HleRegistry;

// Lays out guest memory, binds the imports and runs the module's entries with
// its guest threads until a Stop; an error only when start-up fails.
Result<RunReport> run_module(const ModuleImage& image, const RunOptions& options, const HleRegistry& registry);

}  // namespace qv::boot
