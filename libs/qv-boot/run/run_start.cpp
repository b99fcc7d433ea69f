// Run start-up: placement of the main and extra modules in one guest memory,
// import binding, relocations, the lazy-binding trap, the exports the handlers
// see, the main thread and the queue of entries. Nothing here runs guest code.
//
// Sections: helpers; the import plan; the phases, in the order start_run calls them.

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "qv-boot/crt/pmr.h"
#include "qv-boot/env/hid.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/loader/imports.h"
#include "qv-boot/nvn/win.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-boot/run/run_world.h"
#include "qv-lift/decoder.h"

namespace qv::boot::detail {
namespace {

constexpr auto& kPmrHostNames = kPmrHostFunctionNames;

constexpr uint32_t kMainThreadPriority = 44;
constexpr uint64_t kMainThreadObjectBytes = 1024;
constexpr uint64_t kMainThreadObjectAlign = 256;
constexpr uint64_t kRuntimeSlotCapacity = 4096;

// The first export of `name` in `m`, placed at `base`.
std::optional<uint64_t> own_export(const ModuleImage& m, uint64_t base, std::string_view name) {
  const auto found = std::ranges::find(m.link.exports, name, &ExportSymbol::name);
  if (found == m.link.exports.end()) return std::nullopt;
  return base + found->address;
}


void copy_segments(lift::Interpreter& interp, const ModuleImage& m, uint64_t base) {
  // The layout sized memory for every segment, so these writes fit.
  auto place = [&](uint64_t at, const Bytes& bytes) {
    if (!bytes.empty()) (void)lift::write_guest_bytes(interp.machine.memory, base + at, bytes);
  };
  place(0, m.text);
  place(m.rodata_base, m.rodata);
  place(m.data_base, m.data);
}

void write_word_if_inside(lift::Interpreter& interp, uint64_t address, uint64_t value) {
  if (interp.machine.memory.fits(address, 8)) (void)lift::write_guest(interp, address, value, 8);
}

void add_call_targets(const Bytes& text, uint64_t base, std::vector<uint64_t>& out) {
  for (uint64_t at = 0; at + 4 <= text.size(); at += 4) {
    const auto insn = lift::decode_a64(load_le<uint32_t>(text.data() + at), at);
    if (insn.kind != lift::Kind::Bl) continue;
    if (insn.target % 4 == 0 && insn.target < text.size()) out.push_back(base + insn.target);
  }
}

void add_data_ranges(RunWorld& w, const ModuleImage& m, uint64_t base) {
  for (auto [at, bytes] : {std::pair{m.rodata_base, &m.rodata}, std::pair{m.data_base, &m.data}}) {
    if (bytes->empty()) continue;
    w.data_ranges.push_back({base + at, ByteSpan(*bytes)});
  }
}

// ---- The import plan ---------------------------------------------------------------

// The import binding: an export address, or the host slot of this name index.
struct Binding {
  std::optional<uint64_t> export_address;
  uint32_t host_index = 0;
};

// How every import of the run is bound, decided before guest memory exists.
struct ImportPlan {
  std::unordered_map<std::string, uint64_t> exports;  // the first definition of a name wins, the main module first
  std::vector<Binding> main;
  std::vector<std::vector<Binding>> extra;             // by extra module
  std::vector<std::string_view> extra_host_names;     // numbered behind the memory-resource names
  uint32_t first_extra_index = 0;
  // Served functions whose address a symbol relocation takes, by name: their host index.
  std::unordered_map<std::string, uint32_t> address_taken;
  std::vector<std::string_view> address_host_names;  // numbered behind the extra modules' names

  uint64_t host_name_count() const {
    return first_extra_index + extra_host_names.size() + address_host_names.size();
  }
};

void collect_exports(ImportPlan& plan, const ModuleImage& image, const RunOptions& options) {
  const GuestLayout draft = plan_guest_layout(image, options.extra_modules, 0, options.heap_bytes);  // bases only
  for (const auto& e : image.link.exports) plan.exports.try_emplace(e.name, e.address);
  for (uint64_t k = 0; k < options.extra_modules.size(); ++k)
    for (const auto& e : options.extra_modules[k].link.exports)
      plan.exports.try_emplace(e.name, draft.extra_bases[k] + e.address);
}

// A dynamic linker's search order: a definition in the main module, then one in the importing
// module itself, comes before the host handlers (a PLT call to one's own export must reach it);
// a name no handler serves falls to the first definition in any loaded module.
std::optional<uint64_t> loaded_definition(const ImportPlan& plan, const ModuleImage& main, const ModuleImage& importer,
                                          uint64_t base, std::string_view name, const HleRegistry& registry) {
  if (auto address = own_export(main, 0, name)) return address;
  if (&importer != &main)
    if (auto address = own_export(importer, base, name)) return address;
  if (registry_lookup(registry, name)) return std::nullopt;
  const auto found = plan.exports.find(std::string(name));
  if (found != plan.exports.end()) return found->second;
  return std::nullopt;
}

// Main import i keeps host index i whatever it binds to.
void bind_main_imports(ImportPlan& plan, const ModuleImage& image, const HleRegistry& registry) {
  const auto& imports = image.link.imports;
  plan.main.resize(imports.size());
  for (size_t i = 0; i < imports.size(); ++i)
    plan.main[i] = {loaded_definition(plan, image, image, 0, imports[i].name, registry), static_cast<uint32_t>(i)};
}

// An extra module's import that no loaded definition takes gets a host name of its own.
void bind_extra_imports(ImportPlan& plan, const ModuleImage& image, const RunOptions& options,
                        const HleRegistry& registry) {
  const GuestLayout draft = plan_guest_layout(image, options.extra_modules, 0, options.heap_bytes);  // bases only
  plan.first_extra_index = static_cast<uint32_t>(image.link.imports.size() + kPmrHostNames.size());
  plan.extra.resize(options.extra_modules.size());
  for (uint64_t k = 0; k < options.extra_modules.size(); ++k) {
    const ModuleImage& m = options.extra_modules[k];
    for (const auto& import : m.link.imports) {
      Binding b{loaded_definition(plan, image, m, draft.extra_bases[k], import.name, registry), 0};
      if (!b.export_address) {
        b.host_index = plan.first_extra_index + static_cast<uint32_t>(plan.extra_host_names.size());
        plan.extra_host_names.push_back(import.name);
      }
      plan.extra[k].push_back(b);
    }
  }
}

// A symbol relocation against a served function that no module defines takes the function's
// slot, the address a call through the pointer reaches the handler at; a name host-bound as
// an import keeps that import's slot.
void bind_taken_addresses(ImportPlan& plan, const ModuleImage& image, const RunOptions& options,
                          const HleRegistry& registry) {
  std::unordered_map<std::string_view, uint32_t> host_bound;
  for (size_t i = 0; i < image.link.imports.size(); ++i)
    if (!plan.main[i].export_address) host_bound.try_emplace(image.link.imports[i].name, static_cast<uint32_t>(i));
  for (size_t j = 0; j < plan.extra_host_names.size(); ++j)
    host_bound.try_emplace(plan.extra_host_names[j], plan.first_extra_index + static_cast<uint32_t>(j));
  auto take = [&](const ModuleImage& m) {
    for (const auto& r : m.link.symbol_relocations) {
      if (plan.exports.contains(r.name) || plan.address_taken.contains(r.name) || !registry_lookup(registry, r.name))
        continue;
      uint32_t index = 0;
      if (auto bound = host_bound.find(r.name); bound != host_bound.end()) {
        index = bound->second;
      } else {
        index = static_cast<uint32_t>(plan.first_extra_index + plan.extra_host_names.size() + plan.address_host_names.size());
        plan.address_host_names.push_back(r.name);
      }
      plan.address_taken.emplace(r.name, index);
    }
  };
  take(image);
  for (const auto& m : options.extra_modules) take(m);
}

// ---- The phases ---------------------------------------------------------------------

// The first entry must be a whole word of the main text.
Result<void> check_entry(const ModuleImage& image, uint64_t entry) {
  if (entry % 4 != 0 || entry > image.text.size() || image.text.size() - entry < 4)
    return fail("entry {:#x} is not inside the text segment", entry);
  return {};
}

ImportPlan plan_imports(const ModuleImage& image, const RunOptions& options, const HleRegistry& registry) {
  ImportPlan plan;
  collect_exports(plan, image, options);
  bind_main_imports(plan, image, registry);
  bind_extra_imports(plan, image, options, registry);
  bind_taken_addresses(plan, image, options, registry);
  return plan;
}

// The layout for the plan's host names, the guest memory it asks for, and the host names bound in order.
Result<RunWorld> create_world(const ModuleImage& image, const RunOptions& options, const HleRegistry& registry,
                              const ImportPlan& plan) {
  const GuestLayout layout = plan_guest_layout(image, options.extra_modules, plan.host_name_count(), options.heap_bytes);
  auto made = lift::Interpreter::create(layout.memory_bytes);
  if (!made) return fail(std::move(made.error()).context("reserving {:#x} bytes of guest memory", layout.memory_bytes));
  RunWorld w(std::move(*made), registry);
  w.layout = layout;
  for (const auto& import : image.link.imports) w.host_names.bind(import.name);
  for (auto name : kPmrHostNames) w.host_names.bind(name);
  for (auto name : plan.extra_host_names) w.host_names.bind(name);
  for (auto name : plan.address_host_names) w.host_names.bind(name);
  return w;
}

// The segments of the main module at 0 and of every extra module at its base, each extra
// module with its own relative relocations applied before the next one is copied.
void place_modules(RunWorld& w, const ModuleImage& image, const RunOptions& options) {
  copy_segments(w.interp, image, 0);
  for (uint64_t k = 0; k < options.extra_modules.size(); ++k) {
    const ModuleImage& m = options.extra_modules[k];
    const uint64_t base = w.layout.extra_bases[k];
    w.extra.emplace_back(&m, base);
    copy_segments(w.interp, m, base);
    apply_relative_relocations(w.interp, m, base);
  }
}

// The main module's relative relocations at base 0, once every module is in place; the report counts them.
void apply_main_relocations(RunWorld& w, const ModuleImage& image) {
  w.relocations_changed = apply_relative_relocations(w.interp, image, 0);
}

// Every import slot: its export's address, or its host slot H + 16 i.
void bind_imports(RunWorld& w, const ModuleImage& image, const ImportPlan& plan) {
  const uint64_t H = w.layout.host_table;
  const auto& main_imports = image.link.imports;
  for (size_t i = 0; i < main_imports.size(); ++i) {
    const Binding& b = plan.main[i];
    write_link_word(w.interp, main_imports[i].slot, b.export_address.value_or(H + 16 * b.host_index), main_imports[i].name);
  }
  for (size_t k = 0; k < w.extra.size(); ++k) {
    const auto& [m, base] = w.extra[k];
    const auto& imports = m->link.imports;
    for (size_t i = 0; i < imports.size(); ++i) {
      const Binding& b = plan.extra[k][i];
      write_link_word(w.interp, base + imports[i].slot, b.export_address.value_or(H + 16 * b.host_index), imports[i].name);
    }
  }
}

// Symbol relocations against the exports, else against served functions' slots; a name
// nothing defines or serves (a weak reference) keeps the word as loaded.
void apply_symbol_relocations(RunWorld& w, const ModuleImage& image, const ImportPlan& plan) {
  auto target = [&](const std::string& name) -> std::optional<uint64_t> {
    if (const auto found = plan.exports.find(name); found != plan.exports.end()) return found->second;
    if (const auto found = plan.address_taken.find(name); found != plan.address_taken.end())
      return w.layout.host_table + 16 * found->second;
    return std::nullopt;
  };
  auto relocate = [&](const ModuleImage& m, uint64_t base) {
    for (const auto& r : m.link.symbol_relocations)
      if (const auto address = target(r.name))
        write_link_word(w.interp, base + r.offset, static_cast<uint64_t>(r.addend) + *address, r.name);
  };
  relocate(image, 0);
  for (const auto& [m, base] : w.extra) relocate(*m, base);
}

// A lazily bound PLT entry jumps through GOT word 2, which leads to the trap.
void install_lazy_binding_trap(RunWorld& w, const ModuleImage& image) {
  for (const auto& [m, base] : w.extra)
    if (auto got = m->link.pltgot) write_word_if_inside(w.interp, base + *got + 16, w.layout.trap_address);
  if (auto got = image.link.pltgot) write_word_if_inside(w.interp, *got + 16, w.layout.trap_address);
}

void index_host_slots(RunWorld& w, const ImportPlan& plan) {
  for (uint32_t i = 0; i < plan.host_name_count(); ++i) w.slot_index.emplace(w.layout.host_table + 16 * i, i);
}

// The arena above the main stack, what the memory queries report, the guest clock and the
// run-time host function table.
void set_up_machine(RunWorld& w, const RunOptions& options) {
  lift::Interpreter& interp = w.interp;
  interp.machine.arena.reserve(w.layout.arena_base, w.layout.arena_base + options.heap_bytes);
  interp.machine.program_bytes = w.layout.host_table;  // every module lies below the host table
  interp.machine.stack_bytes = kMainStackBytes;
  // The guest's counters read the one guest clock that deadlines use.
  interp.execution.counter = [](lift::Interpreter&, unsigned) { return system_tick(); };
  interp.hooks.host_functions.base = w.layout.runtime_slots;
  interp.hooks.host_functions.capacity = kRuntimeSlotCapacity;
}

// The game window when the run asks for one, the files, the settings and the pad.
void connect_host(RunWorld& w, const RunOptions& options) {
  lift::Interpreter& interp = w.interp;
  if (options.window_title) enable_game_window(interp, *options.window_title);
  host(interp).romfs_source = options.romfs_path;
  host(interp).save_dir = options.save_dir;
  for (const auto& [key, value] : options.settings) host(interp).settings[key] = value;
  if (options.pad) set_pad_source(interp, options.pad);
}

// Exports for the handlers: the main module's last duplicate wins, extra modules fill gaps.
void publish_exports(RunWorld& w, const ModuleImage& image) {
  lift::Interpreter& interp = w.interp;
  for (const auto& e : image.link.exports) host(interp).values[fmt::format("export.{}", e.name)] = e.address;
  for (const auto& [m, base] : w.extra)
    for (const auto& e : m->link.exports) host(interp).values.try_emplace(fmt::format("export.{}", e.name), base + e.address);
}

void set_main_registers(RunWorld& w, const RunOptions& options) {
  w.interp.cpu.sp = w.layout.initial_sp;
  w.interp.cpu.x[30] = kEntryReturnAddress;
  w.interp.cpu.x[0] = options.initial_x0;
  w.interp.cpu.pc = options.first_entry;
}

// The text ranges, the code buffer discovery reads and the data ranges.
void collect_code(RunWorld& w, const ModuleImage& image) {
  w.texts.push_back({0, image.text.size()});
  uint64_t text_end = image.text.size();
  for (const auto& [m, base] : w.extra) {
    w.texts.push_back({base, base + m->text.size()});
    text_end = std::max(text_end, base + m->text.size());
  }
  if (w.extra.empty()) {
    w.code = image.text;
  } else {
    const auto bytes = w.interp.machine.memory.bytes().subspan(0, text_end);
    w.code.assign(bytes.begin(), bytes.end());
  }
  add_data_ranges(w, image, 0);
  for (const auto& [m, base] : w.extra) add_data_ranges(w, *m, base);
}

void collect_call_targets(RunWorld& w, const ModuleImage& image) {
  add_call_targets(image.text, 0, w.call_targets);
  for (const auto& [m, base] : w.extra) add_call_targets(m->text, base, w.call_targets);
  std::ranges::sort(w.call_targets);
  w.call_targets.erase(std::unique(w.call_targets.begin(), w.call_targets.end()), w.call_targets.end());
}

// The entry queue; the extra modules' initialisers first when asked.
void queue_entries(RunWorld& w, const RunOptions& options) {
  w.entry_queue = options.entry_queue;
  w.entry_name = options.first_entry_name;
  std::vector<NamedEntry> inits;
  if (options.run_module_inits)
    for (const auto& [m, base] : w.extra)
      if (m->link.init) inits.push_back({fmt::format("{} init", m->name), base + *m->link.init});
  if (inits.empty()) return;
  std::vector<NamedEntry> queue(inits.begin() + 1, inits.end());
  queue.push_back({options.first_entry_name, options.first_entry});
  queue.insert(queue.end(), w.entry_queue.begin(), w.entry_queue.end());
  w.entry_queue = std::move(queue);
  w.entry_name = inits.front().name;
  w.interp.cpu.pc = inits.front().address;
  w.interp.cpu.x[0] = 0;
}

// The main thread: its object, its record, its thread-local region, the scheduler.
Result<void> build_main_thread(RunWorld& w, const RunOptions& options) {
  lift::Interpreter& interp = w.interp;
  auto object = interp.machine.arena.alloc(kMainThreadObjectBytes, kMainThreadObjectAlign);
  if (!object) return fail(std::move(object.error()).context("could not create the main thread object"));
  host(interp).thread_registry[*object] = {.priority = kMainThreadPriority, .started = true};
  auto scheduler = Scheduler::create(interp, *object);
  if (!scheduler) return fail(std::move(scheduler.error()).context("could not create the main thread's thread-local region"));
  w.scheduler = std::move(*scheduler);
  w.scheduler.cancel = options.cancel.get();
  return {};
}

// The host's libc++ memory resource, its virtual functions on the slots behind the main imports.
Result<void> install_memory_resources(RunWorld& w, const ModuleImage& image, const ImportPlan& plan) {
  std::array<uint64_t, kPmrHostNames.size()> pmr_functions{};
  for (size_t k = 0; k < pmr_functions.size(); ++k)
    pmr_functions[k] = w.layout.host_table + 16 * (image.link.imports.size() + k);
  std::array<PmrExport, kPmrOperatorNames.size()> pmr_exports{};
  for (size_t k = 0; k < pmr_exports.size(); ++k) {
    const auto found = plan.exports.find(std::string(kPmrOperatorNames[k]));
    pmr_exports[k] = {kPmrOperatorNames[k], found != plan.exports.end(), found != plan.exports.end() ? found->second : 0};
  }
  if (auto installed = install_pmr_resources(w.interp, pmr_functions, pmr_exports); !installed)
    return fail(std::move(installed.error()).context("could not build the host's libc++ objects"));
  return {};
}

}  // namespace

Result<RunWorld> start_run(const ModuleImage& image, const RunOptions& options, const HleRegistry& registry) {
  QV_TRY(check_entry(image, options.first_entry));
  const ImportPlan plan = plan_imports(image, options, registry);
  RunWorld w = QV_TRY(create_world(image, options, registry, plan));
  place_modules(w, image, options);
  apply_main_relocations(w, image);
  bind_imports(w, image, plan);
  apply_symbol_relocations(w, image, plan);
  install_lazy_binding_trap(w, image);
  index_host_slots(w, plan);
  set_up_machine(w, options);
  connect_host(w, options);
  publish_exports(w, image);
  set_main_registers(w, options);
  collect_code(w, image);
  collect_call_targets(w, image);
  queue_entries(w, options);
  QV_TRY(build_main_thread(w, options));
  QV_TRY(install_memory_resources(w, image, plan));
  return w;
}

}  // namespace qv::boot::detail
