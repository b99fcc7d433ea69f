/*
 * Turns a finished run's report into a summary line or JSON, and computes where everything lies in
 * the flat guest address space. The small record types are written through constexpr field tables,
 * while RunReport is written by a macro that takes its keys from the member names. The layout is
 * pure arithmetic that stacks regions upwards: main module, extra modules, host table, main stack,
 * arena. Each region starts from the end of the one before, so the order of the assignments
 * matters.
 */
#include "qv-boot/run/run.h"

#include <fmt/format.h>

#include "qv-core/json_records.h"

namespace qv::boot {

namespace {

// A multiple of `to` stays as it is: 0x100000 rounds to itself and 0x100001 to 0x200000. `to` must
// not be 0, and v + to - 1 must not overflow.
constexpr uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

}  // namespace

std::string run_report_line(const RunReport& r) {
  return fmt::format("{} instructions, {} function entries, {} distinct functions, stopped because {}", r.steps,
                     r.dispatches, r.distinct_functions, stop_reason_text(r.stop));
}

namespace {

// The strings are the keys in the report file, so a member can be renamed without changing the
// format as long as its string stays.
constexpr json::Field<HotFunction> kHotFields[] = {json::field<&HotFunction::addr>("addr"),
                                                   json::field<&HotFunction::entries>("entries"),
                                                   json::field<&HotFunction::instructions>("instructions")};
constexpr json::Field<ExternalTransfer> kExternalFields[] = {json::field<&ExternalTransfer::from>("from"),
                                                             json::field<&ExternalTransfer::to>("to"),
                                                             json::field<&ExternalTransfer::kind>("kind")};
constexpr json::Field<ImportCallCount> kImportCallFields[] = {json::field<&ImportCallCount::name>("name"),
                                                              json::field<&ImportCallCount::calls>("calls"),
                                                              json::field<&ImportCallCount::first_from>("first_from")};
constexpr json::Record<HotFunction> kHotRecord{"HotFunction", kHotFields};
constexpr json::Record<ExternalTransfer> kExternalRecord{"ExternalTransfer", kExternalFields};
constexpr json::Record<ImportCallCount> kImportCallRecord{"ImportCallCount", kImportCallFields};

}  // namespace

void write(json::Writer& w, const HotFunction& h) { json::write_record(w, kHotRecord, h); }
void write(json::Writer& w, const ExternalTransfer& e) { json::write_record(w, kExternalRecord, e); }
void write(json::Writer& w, const ImportCallCount& c) { json::write_record(w, kImportCallRecord, c); }
// The report file writes a slot as the pair [address, name].
void write(json::Writer& w, const ProcSlot& p) {
  w.begin_array();
  w.uint(p.address);
  w.string(p.name);
  w.end_array();
}

// Every field under its own name, in the report's order; lists of records go
// through the writes above, the stop through its own.
void write(json::Writer& w, const RunReport& r) {
  using boot::write;  // Stop is a std::variant: argument lookup does not reach this namespace
  using json::write;
  w.begin_object();
// The key is the member's own spelling, so renaming a RunReport member changes the report file.
#define QV_KEY(name) \
  w.key(#name);      \
  write(w, r.name);
  // The order here is the order of keys in the file; a new RunReport member does not appear until
  // it is listed.
  QV_KEY(module) QV_KEY(entry) QV_KEY(steps) QV_KEY(dispatches) QV_KEY(native_dispatches) QV_KEY(native_halts)
  QV_KEY(distinct_functions) QV_KEY(calls) QV_KEY(returns) QV_KEY(branches) QV_KEY(max_depth) QV_KEY(final_sp)
  QV_KEY(stack_low) QV_KEY(stop) QV_KEY(trace) QV_KEY(hot) QV_KEY(externals) QV_KEY(memory_bytes)
  QV_KEY(import_count) QV_KEY(import_calls) QV_KEY(bss_bytes) QV_KEY(host_calls) QV_KEY(host_implemented)
  QV_KEY(phases) QV_KEY(phase) QV_KEY(relocations_changed) QV_KEY(threads) QV_KEY(switches) QV_KEY(recent)
  QV_KEY(host_log) QV_KEY(thread_states) QV_KEY(resolved) QV_KEY(proc_slots)
#undef QV_KEY
  w.end_object();
}

// With data_base 0x5000 and 0x800 bytes of data, the extent is 0x5800, or 0x7000 if bss_end is
// 0x7000. A bss_end missing or lower changes nothing.
uint64_t module_extent(const ModuleImage& image) {
  const uint64_t data_end = image.data_base + image.data.size();
  return image.bss_end && *image.bss_end > data_end ? *image.bss_end : data_end;
}

// The extra modules' bases must not depend on host_names: start-up first plans with 0 names to
// learn the bases, then again with the real count.
GuestLayout plan_guest_layout(const ModuleImage& main, const std::vector<ModuleImage>& extra, uint64_t host_names,
                              uint64_t heap_bytes) {
  GuestLayout l;
  l.main_extent = module_extent(main);
  uint64_t end = l.main_extent;
  for (const auto& m : extra) {
    // A main extent of 0x234000 puts the first extra module at 0x300000; if that one is 0x50000
    // long, the next starts at 0x400000.
    const uint64_t base = round_up(end, 0x100000);
    l.extra_bases.push_back(base);
    end = base + module_extent(m);
  }
  l.host_table = extra.empty() ? round_up(l.main_extent, 0x1000) : round_up(end, 0x100000);
  l.host_names = host_names;
  // Room for the n import slots, one trap slot and the run-time slots.
  l.host_table_bytes = (16 * host_names + 0x11000) / 0x1000 * 0x1000;
  // Slots are 16 bytes each. For 100 names the trap is at H + 0x640 and the run-time slots fill H
  // + 0x650 to H + 0x10650, inside a table of 0x11000 bytes.
  l.trap_address = l.host_table + 16 * host_names;
  l.runtime_slots = l.trap_address + 16;
  l.stack_base = l.host_table + l.host_table_bytes;
  // The stack grows down from 0x100 bytes below its end.
  l.initial_sp = l.stack_base + kMainStackTopOffset;
  l.arena_base = l.stack_base + kMainStackBytes;
  // arena_base is already a multiple of 0x1000, so the rounding only extends the heap: a heap of 1
  // byte still takes 0x1000.
  l.memory_bytes = (l.arena_base + heap_bytes + 0xFFF) / 0x1000 * 0x1000;
  return l;
}

}  // namespace qv::boot
