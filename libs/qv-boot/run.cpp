/*
 * Writes a run's report as one text line or as JSON, and plans where everything lies in guest
 * memory. The plan stacks regions upwards from the main module at 0: extra modules, the host table
 * with its import, trap and run-time slots, the main stack, then the arena. Each start derives
 * from the end of the region before, so a change in size moves all that follows.
 */
#include "qv-boot/run.h"

#include <fmt/format.h>

#include "qv-core/json_records.h"

namespace qv::boot {

namespace {

// Multiples of `to` stay as they are: 0x1000 gives 0x1000 and 0x1001 gives 0x2000 for a step of
// 0x1000. `to` must not be 0.
constexpr uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

}  // namespace

std::string run_report_line(const RunReport& r) {
  return fmt::format("{} instructions, {} function entries, {} distinct functions, stopped because {}", r.steps,
                     r.dispatches, r.distinct_functions, stop_reason_text(r.stop));
}

void write(json::Writer& w, const HotFunction& h) {
  w.begin_object();
  w.key("addr"), w.uint(h.addr);
  w.key("entries"), w.uint(h.entries);
  w.key("instructions"), w.uint(h.instructions);
  w.end_object();
}

void write(json::Writer& w, const ExternalTransfer& e) {
  w.begin_object();
  w.key("from"), w.uint(e.from);
  w.key("to"), w.uint(e.to);
  w.key("kind"), w.string(e.kind);
  w.end_object();
}

void write(json::Writer& w, const ImportCallCount& c) {
  w.begin_object();
  w.key("name"), w.string(c.name);
  w.key("calls"), w.uint(c.calls);
  w.key("first_from"), w.uint(c.first_from);
  w.end_object();
}

void write(json::Writer& w, const ProcSlot& p) {
  w.begin_object();
  w.key("address"), w.uint(p.address);
  w.key("name"), w.string(p.name);
  w.end_object();
}

void write(json::Writer& w, const RunReport& r) {
  using json::write;
  w.begin_object();
// The member name is also the JSON key, so renaming a RunReport member changes the output.
#define QV_KEY(name) \
  w.key(#name);      \
  write(w, r.name);
  QV_KEY(module) QV_KEY(entry) QV_KEY(steps) QV_KEY(dispatches) QV_KEY(native_dispatches) QV_KEY(native_halts)
  QV_KEY(distinct_functions) QV_KEY(calls) QV_KEY(returns) QV_KEY(branches) QV_KEY(max_depth) QV_KEY(final_sp)
  QV_KEY(stack_low)
  w.key("stop");
  boot::write(w, r.stop);
  QV_KEY(trace)
  w.key("hot");
  w.begin_array();
  // Keeps the report's order, which Dispatcher::report has already sorted by instruction count and
  // cut to length.
  for (const auto& h : r.hot) boot::write(w, h);
  w.end_array();
  w.key("externals");
  w.begin_array();
  for (const auto& e : r.externals) boot::write(w, e);
  w.end_array();
  QV_KEY(memory_bytes) QV_KEY(import_count)
  w.key("import_calls");
  w.begin_array();
  for (const auto& c : r.import_calls) boot::write(w, c);
  w.end_array();
  QV_KEY(bss_bytes) QV_KEY(host_calls) QV_KEY(host_implemented) QV_KEY(phases) QV_KEY(phase)
  QV_KEY(relocations_changed) QV_KEY(threads) QV_KEY(switches) QV_KEY(recent) QV_KEY(host_log)
  QV_KEY(thread_states) QV_KEY(resolved)
#undef QV_KEY
  w.key("proc_slots");
  w.begin_array();
  for (const auto& p : r.proc_slots) boot::write(w, p);
  w.end_array();
  w.end_object();
}

// The end of the module relative to its base: the end of data, or of bss when that is present and
// lies higher. Data ending at 0x5800 with bss ending at 0x7000 gives 0x7000.
uint64_t module_extent(const ModuleImage& image) {
  const uint64_t data_end = image.data_base + image.data.size();
  return image.bss_end && *image.bss_end > data_end ? *image.bss_end : data_end;
}

GuestLayout plan_guest_layout(const ModuleImage& main, const std::vector<ModuleImage>& extra, uint64_t host_names,
                              uint64_t heap_bytes) {
  GuestLayout l;
  l.main_extent = module_extent(main);
  uint64_t end = l.main_extent;
  for (const auto& m : extra) {
    // Extra modules start on 1 MiB boundaries: after an end of 0x234567 the next base is 0x300000.
    const uint64_t base = round_up(end, 0x100000);
    l.extra_bases.push_back(base);
    end = base + module_extent(m);
  }
  l.host_table = extra.empty() ? round_up(l.main_extent, 0x1000) : round_up(end, 0x100000);
  l.host_names = host_names;
  // Room for the n import slots, one trap slot and the run-time slots.
  l.host_table_bytes = (16 * host_names + 0x11000) / 0x1000 * 0x1000;
  // Slots are 16 bytes. With 300 names the trap lies at +0x12C0 and the run-time slots begin at
  // +0x12D0.
  l.trap_address = l.host_table + 16 * host_names;
  l.runtime_slots = l.trap_address + 16;
  l.stack_base = l.host_table + l.host_table_bytes;
  l.initial_sp = l.stack_base + kMainStackTopOffset;
  l.arena_base = l.stack_base + kMainStackBytes;
  l.memory_bytes = (l.arena_base + heap_bytes + 0xFFF) / 0x1000 * 0x1000;
  return l;
}

}  // namespace qv::boot
