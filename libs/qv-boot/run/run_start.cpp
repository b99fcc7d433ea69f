// Run start-up: placement of the main and extra modules in one guest memory,
// import binding, relocations, the lazy-binding trap, the exports the handlers
// see, the main thread and the queue of entries. Nothing here runs guest code.

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "qv-boot/crt/pmr.h"
#include "qv-boot/env/hid.h"
#include "qv-boot/loader/imports.h"
#include "qv-boot/nvn/win.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-boot/run/run_world.h"
#include "qv-lift/decoder.h"

namespace qv::boot::detail {
namespace {

// Main-module imports that an extra module's export may serve.
constexpr std::array<std::string_view, 18> kExtraServedPrefixes = {
    "_ZNSt3__1",      "_ZNKSt3__1",    "_ZSt",
    "_ZTVNSt3__1",    "_ZTINSt3__1",   "_ZTSNSt3__1",
    "_ZN2nn4util",    "_ZNK2nn4util",  "qsort",
    "_ZN2nn3hid20ControllerSupportArg", "_ZN2nn5audio", "_ZNK2nn5audio",
    "_ZN2nn5codec",   "_ZNK2nn5codec", "__cxa_demangle",
    "__dynamic_cast", "_ZNSt13exception_ptr", "_ZNKSt13exception_ptr",
};

constexpr auto& kPmrHostNames = kPmrHostFunctionNames;

constexpr uint32_t kMainThreadPriority = 44;
constexpr uint64_t kMainThreadObjectBytes = 1024;
constexpr uint64_t kMainThreadObjectAlign = 256;
constexpr uint64_t kRuntimeSlotCapacity = 4096;

bool exports_name(const ModuleImage& m, std::string_view name) {
  return std::ranges::any_of(m.link.exports, [&](const ExportSymbol& e) { return e.name == name; });
}

// An exact entry, or some registered prefix that `name` starts with.
bool registry_serves(const HleRegistry& registry, std::string_view name) {
  if (registry.exact.contains(name)) return true;
  return std::ranges::any_of(registry.prefixes, [&](const HlePrefixEntry& p) { return name.starts_with(p.prefix); });
}

// The import binding: an export address, or the host slot of this name index.
struct Binding {
  std::optional<uint64_t> export_address;
  uint32_t host_index = 0;
};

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

}  // namespace

Result<RunWorld> start_run(const ModuleImage& image, const RunOptions& options, const HleRegistry& registry) {
  // 1. The first entry must be a whole word of the main text.
  if (options.first_entry % 4 != 0 || options.first_entry > image.text.size() ||
      image.text.size() - options.first_entry < 4)
    return fail("entry {:#x} is not inside the text segment", options.first_entry);

  // 3. Exports: the first definition of a name wins, the main module first.
  std::unordered_map<std::string, uint64_t> export_map;
  const uint64_t extra_count = options.extra_modules.size();
  const GuestLayout draft = plan_guest_layout(image, options.extra_modules, 0, options.heap_bytes);  // bases only
  for (const auto& e : image.link.exports) export_map.try_emplace(e.name, e.address);
  for (uint64_t k = 0; k < extra_count; ++k)
    for (const auto& e : options.extra_modules[k].link.exports)
      export_map.try_emplace(e.name, draft.extra_bases[k] + e.address);

  // 4. Main imports.
  const auto& main_imports = image.link.imports;
  std::vector<Binding> main_bindings(main_imports.size());
  for (size_t i = 0; i < main_imports.size(); ++i) {
    const std::string& name = main_imports[i].name;
    main_bindings[i].host_index = static_cast<uint32_t>(i);
    if (registry_lookup(registry, name) || exports_name(image, name)) continue;
    const bool extra_served = std::ranges::any_of(kExtraServedPrefixes, [&](std::string_view p) { return name.starts_with(p); });
    if (!extra_served) continue;
    for (uint64_t k = 0; k < extra_count && !main_bindings[i].export_address; ++k)
      for (const auto& e : options.extra_modules[k].link.exports)
        if (e.name == name) {
          main_bindings[i].export_address = draft.extra_bases[k] + e.address;
          break;
        }
  }

  // 5. Extra-module imports; the host-bound ones are numbered behind the memory-resource names.
  const uint32_t first_extra_index = static_cast<uint32_t>(main_imports.size() + kPmrHostNames.size());
  std::vector<std::vector<Binding>> extra_bindings(extra_count);
  std::vector<std::string_view> extra_host_names;
  for (uint64_t k = 0; k < extra_count; ++k) {
    for (const auto& import : options.extra_modules[k].link.imports) {
      Binding b;
      const auto found = export_map.find(import.name);
      if (!registry_serves(registry, import.name) && found != export_map.end()) {
        b.export_address = found->second;
      } else {
        b.host_index = first_extra_index + static_cast<uint32_t>(extra_host_names.size());
        extra_host_names.push_back(import.name);
      }
      extra_bindings[k].push_back(b);
    }
  }

  // 6. Host names, the layout and the memory.
  const uint64_t n = first_extra_index + extra_host_names.size();
  const GuestLayout layout = plan_guest_layout(image, options.extra_modules, n, options.heap_bytes);
  const uint64_t H = layout.host_table;
  auto made = lift::Interpreter::create(layout.memory_bytes);
  if (!made) return fail(std::move(made.error()).context("reserving {:#x} bytes of guest memory", layout.memory_bytes));
  RunWorld w(std::move(*made), registry);
  w.layout = layout;
  lift::Interpreter& interp = w.interp;
  for (const auto& import : main_imports) w.host_names.bind(import.name);
  for (auto name : kPmrHostNames) w.host_names.bind(name);
  for (auto name : extra_host_names) w.host_names.bind(name);

  // 7, 8. Segments, and the extra modules' own relative relocations.
  copy_segments(interp, image, 0);
  for (uint64_t k = 0; k < extra_count; ++k) {
    const ModuleImage& m = options.extra_modules[k];
    const uint64_t base = layout.extra_bases[k];
    w.extra.emplace_back(&m, base);
    copy_segments(interp, m, base);
    apply_relative_relocations(interp, m, base);
  }
  // 9. Main relative relocations at base 0.
  w.relocations_changed = apply_relative_relocations(interp, image, 0);

  // 10, 11. Import slots.
  for (size_t i = 0; i < main_imports.size(); ++i) {
    const Binding& b = main_bindings[i];
    write_link_word(interp, main_imports[i].slot, b.export_address.value_or(H + 16 * b.host_index), main_imports[i].name);
  }
  for (uint64_t k = 0; k < extra_count; ++k) {
    const auto& imports = options.extra_modules[k].link.imports;
    for (size_t i = 0; i < imports.size(); ++i) {
      const Binding& b = extra_bindings[k][i];
      write_link_word(interp, layout.extra_bases[k] + imports[i].slot,
                      b.export_address.value_or(H + 16 * b.host_index), imports[i].name);
    }
  }

  // 12. Symbol relocations against the exports.
  if (!export_map.empty()) {
    auto relocate = [&](const ModuleImage& m, uint64_t base) {
      for (const auto& r : m.link.symbol_relocations) {
        const auto found = export_map.find(r.name);
        if (found == export_map.end()) continue;
        write_link_word(interp, base + r.offset, static_cast<uint64_t>(r.addend) + found->second, r.name);
      }
    };
    relocate(image, 0);
    for (uint64_t k = 0; k < extra_count; ++k) relocate(options.extra_modules[k], layout.extra_bases[k]);
  }

  // 13. A lazily bound PLT entry jumps through GOT word 2, which leads to the trap.
  for (uint64_t k = 0; k < extra_count; ++k)
    if (auto got = options.extra_modules[k].link.pltgot)
      write_word_if_inside(interp, layout.extra_bases[k] + *got + 16, layout.trap_address);
  if (auto got = image.link.pltgot) write_word_if_inside(interp, *got + 16, layout.trap_address);

  // 14. Slot index map.
  for (uint32_t i = 0; i < n; ++i) w.slot_index.emplace(H + 16 * i, i);

  // 15. The arena above the main stack and the run-time host function table.
  interp.machine.arena.reserve(layout.arena_base, layout.arena_base + options.heap_bytes);
  interp.machine.program_bytes = layout.host_table;  // every module lies below the host table
  interp.machine.stack_bytes = kMainStackBytes;
  // The guest's counters read the one guest clock that deadlines use.
  interp.execution.counter = [](lift::Interpreter&, unsigned) { return system_tick(); };
  interp.host.host_functions.base = layout.runtime_slots;
  interp.host.host_functions.capacity = kRuntimeSlotCapacity;

  // 16. The game window, when the run asks for one.
  if (options.window_title) enable_game_window(interp, *options.window_title);

  // 17. Files and settings.
  interp.host.romfs_source = options.romfs_path;
  interp.host.save_dir = options.save_dir;
  for (const auto& [key, value] : options.settings) interp.host.settings[key] = value;
  if (options.pad) set_pad_source(interp, options.pad);

  // 18. Exports for the handlers: the main module's last duplicate wins, extra modules fill gaps.
  for (const auto& e : image.link.exports) interp.host.values[fmt::format("export.{}", e.name)] = e.address;
  for (const auto& [m, base] : w.extra)
    for (const auto& e : m->link.exports) interp.host.values.try_emplace(fmt::format("export.{}", e.name), base + e.address);

  // 20. Main thread registers.
  interp.cpu.sp = layout.initial_sp;
  interp.cpu.x[30] = kEntryReturnAddress;
  interp.cpu.x[0] = options.initial_x0;
  interp.cpu.pc = options.first_entry;

  // 21. Text ranges, code buffer and data ranges.
  w.texts.push_back({0, image.text.size()});
  uint64_t text_end = image.text.size();
  for (const auto& [m, base] : w.extra) {
    w.texts.push_back({base, base + m->text.size()});
    text_end = std::max(text_end, base + m->text.size());
  }
  if (w.extra.empty()) {
    w.code = image.text;
  } else {
    const auto bytes = interp.machine.memory.bytes().subspan(0, text_end);
    w.code.assign(bytes.begin(), bytes.end());
  }
  add_data_ranges(w, image, 0);
  for (const auto& [m, base] : w.extra) add_data_ranges(w, *m, base);

  // 22. Call targets.
  add_call_targets(image.text, 0, w.call_targets);
  for (const auto& [m, base] : w.extra) add_call_targets(m->text, base, w.call_targets);
  std::ranges::sort(w.call_targets);
  w.call_targets.erase(std::unique(w.call_targets.begin(), w.call_targets.end()), w.call_targets.end());

  // 24. Entry queue; module initialisers first when asked.
  w.entry_queue = options.entry_queue;
  w.entry_name = options.first_entry_name;
  std::vector<NamedEntry> inits;
  if (options.run_module_inits)
    for (const auto& [m, base] : w.extra)
      if (m->link.init) inits.push_back({fmt::format("{} init", m->name), base + *m->link.init});
  if (!inits.empty()) {
    std::vector<NamedEntry> queue(inits.begin() + 1, inits.end());
    queue.push_back({options.first_entry_name, options.first_entry});
    queue.insert(queue.end(), w.entry_queue.begin(), w.entry_queue.end());
    w.entry_queue = std::move(queue);
    w.entry_name = inits.front().name;
    interp.cpu.pc = inits.front().address;
    interp.cpu.x[0] = 0;
  }

  // 25 to 28. The main thread: its object, its record, its thread-local region, the scheduler.
  auto object = interp.machine.arena.alloc(kMainThreadObjectBytes, kMainThreadObjectAlign);
  if (!object) return fail("could not create the main thread object: {}", object.error().text());
  interp.host.thread_registry[*object] = {.priority = kMainThreadPriority, .started = true};
  auto scheduler = Scheduler::create(interp, *object);
  if (!scheduler) return fail("could not create the main thread's thread-local region: {}", scheduler.error().text());
  w.scheduler = std::move(*scheduler);
  w.scheduler.cancel = options.cancel.get();

  // 29. The host's libc++ memory resource, its virtual functions on the slots behind the imports.
  std::array<uint64_t, kPmrHostNames.size()> pmr_functions{};
  for (size_t k = 0; k < pmr_functions.size(); ++k) pmr_functions[k] = H + 16 * (main_imports.size() + k);
  std::array<PmrExport, kPmrOperatorNames.size()> pmr_exports{};
  for (size_t k = 0; k < pmr_exports.size(); ++k) {
    const auto found = export_map.find(std::string(kPmrOperatorNames[k]));
    pmr_exports[k] = {kPmrOperatorNames[k], found != export_map.end(), found != export_map.end() ? found->second : 0};
  }
  if (auto installed = install_pmr_resources(interp, pmr_functions, pmr_exports); !installed)
    return fail("could not build the host's libc++ objects: {}", installed.error().text());
  return w;
}

}  // namespace qv::boot::detail
