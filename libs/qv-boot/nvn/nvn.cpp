// NVN proc binding, the setter recorder, recorded getters and debug labels.

#include "qv-boot/nvn/nvn.h"

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-core/utf8.h"

namespace qv::boot {

namespace {

// Connects NVN procedure names to host function slots and keeps the setter words that the NVN
// handlers share. When the game asks for a procedure it gets a slot named with this prefix; when
// it calls that slot, the handler recovers the name from the pc, so one handler can serve many
// procedures. nvn_record_setter stores the argument registers by object and name, and recorded
// getters or initialize handlers read them back later. The adopt functions carry those records
// from a builder to the object made from it.
constexpr std::string_view kSlotPrefix = "nvn:";

// Loops because the loaders add the prefix to whatever the game passes: a request for
// "nvn:nvnSyncWait" makes the slot "nvn:nvn:nvnSyncWait", which must still come out as
// "nvnSyncWait".
std::string_view strip_slot_prefix(std::string_view name) {
  while (name.starts_with(kSlotPrefix)) name.remove_prefix(kSlotPrefix.size());
  return name;
}

template <typename Work>
decltype(auto) with_records(lift::Interpreter& interp, Work&& work) {
  return with_family_state<NvnRecords>(interp, std::forward<Work>(work));
}

// A procedure name or label: NUL-terminated within 256 bytes, invalid UTF-8 replaced.
Result<std::string> read_nvn_name(const lift::Interpreter& interp, uint64_t address) {
  return utf8_lossy(QV_TRY(read_guest_cstr(interp.machine.memory, address, kNvnNameBound)));
}

}  // namespace

// ---- Shared operations ------------------------------------------------------------------

std::string_view nvn_proc_name_view(const lift::Interpreter& interp) {
  const auto& table = interp.hooks.host_functions;
  const uint64_t pc = interp.cpu.pc;
  // The lower bound is tested first because the unsigned subtraction would wrap for a pc below the
  // table. The division then accepts a pc anywhere inside a slot.
  if (pc < table.base || (pc - table.base) / lift::HostFunctionTable::kSlotBytes >= table.names.size()) return {};
  return strip_slot_prefix(table.names[(pc - table.base) / lift::HostFunctionTable::kSlotBytes]);
}

std::string nvn_proc_name_at_pc(const lift::Interpreter& interp) { return std::string(nvn_proc_name_view(interp)); }

std::string nvn_member_name(const lift::Interpreter& interp, uint32_t slot) {
  const auto& names = interp.hooks.host_functions.names;
  return slot < names.size() ? std::string(strip_slot_prefix(names[slot])) : std::string();
}

// "nvnMemoryPoolGetFlags" becomes "nvnMemoryPoolSetFlags". A name without "Get" comes back
// unchanged.
std::string setter_name_for(std::string_view getter) {
  std::string name(getter);
  if (const size_t at = name.find("Get"); at != std::string::npos) name.replace(at, 3, "Set");
  return name;
}

std::optional<SetterWords> nvn_recorded_call(lift::Interpreter& interp, uint64_t object, std::string_view name) {
  return recorded_setter_args(interp, object, name);
}

std::optional<SetterWords> recorded_setter_args(lift::Interpreter& interp, uint64_t object, std::string_view name) {
  return with_records(interp, [&](NvnRecords& records) -> std::optional<SetterWords> {
    const auto calls = records.calls.find(object);
    if (calls == records.calls.end()) return std::nullopt;
    // The map's transparent comparison lets a string_view be looked up without building a string.
    const auto call = calls->second.find(name);
    if (call == calls->second.end()) return std::nullopt;
    return call->second;
  });
}

// Word 0 is x1, the first argument after the object. A setter whose value is a float keeps it from
// word 7 on, so its callers need the full words.
std::optional<uint64_t> nvn_recorded_value(lift::Interpreter& interp, uint64_t object, std::string_view name) {
  const auto words = nvn_recorded_call(interp, object, name);
  if (!words) return std::nullopt;
  return (*words)[0];
}

void adopt_builder_state(lift::Interpreter& interp, uint64_t object, uint64_t builder, std::string_view kind) {
  with_records(interp, [&](NvnRecords& records) {
    const auto from = records.calls.find(builder);
    // Copied by value, so setters called on the builder afterwards do not change the object. An
    // unknown builder yields an empty map, which also wipes records left by an earlier object at
    // the same address.
    auto copy = from == records.calls.end() ? SetterRecords::mapped_type{} : from->second;
    records.calls[object] = std::move(copy);
    // Touches "kind" alone; other properties already held for the object are kept.
    records.properties[object]["kind"] = kind == "queue" ? 1 : 0;
  });
}

void adopt_setter_records(lift::Interpreter& interp, uint64_t object, uint64_t builder) {
  with_records(interp, [&](NvnRecords& records) {
    const auto from = records.calls.find(builder);
    records.calls[object] = from == records.calls.end() ? SetterRecords::mapped_type{} : from->second;
  });
}

void set_nvn_property(lift::Interpreter& interp, uint64_t object, std::string_view key, uint64_t value) {
  with_records(interp, [&](NvnRecords& records) {
    auto& properties = records.properties[object];
    // Searches first so that a key string is built only when the property is new.
    if (auto it = properties.find(key); it != properties.end()) it->second = value;
    else properties.emplace(std::string(key), value);
  });
}

std::optional<uint64_t> nvn_property(lift::Interpreter& interp, uint64_t object, std::string_view key) {
  return with_records(interp, [&](NvnRecords& records) -> std::optional<uint64_t> {
    const auto properties = records.properties.find(object);
    if (properties == records.properties.end()) return std::nullopt;
    const auto value = properties->second.find(key);
    if (value == properties->second.end()) return std::nullopt;
    return value->second;
  });
}

std::optional<uint64_t> nvn_object_flags(lift::Interpreter& interp, uint64_t object) {
  return nvn_property(interp, object, "flags");
}

// ---- Shared handlers ------------------------------------------------------------------------

Result<uint64_t> nvn_bootstrap_loader(lift::Interpreter& interp) {
  // A failed name read returns here, before any slot is made or logged.
  const std::string name = QV_TRY(read_nvn_name(interp, arg_u64(interp, 0)));
  const uint64_t slot = QV_TRY(interp.hooks.host_functions.host_function_for(fmt::format("{}{}", kSlotPrefix, name)));
  host(interp).host_log.push_back(fmt::format("gfx: nvnBootstrapLoader(\"{}\")", name));
  return slot;
}

Result<uint64_t> nvn_device_get_proc_address(lift::Interpreter& interp) {
  const std::string name = QV_TRY(read_nvn_name(interp, arg_u64(interp, 1)));
  // Answered before the slot table is asked; otherwise an empty name would request a slot called
  // just "nvn:".
  if (name.empty()) return 0;
  return interp.hooks.host_functions.host_function_for(fmt::format("{}{}", kSlotPrefix, name));
}

void nvn_record_setter(HleResult& result, lift::Interpreter& interp) {
  const std::string_view name = nvn_proc_name_view(interp);
  const auto& cpu = interp.cpu;
  // Every register is captured whatever the setter's real argument count, so words beyond its
  // arguments hold leftovers and readers must pick by signature. Words 0 to 6 are x1 to x7; words
  // 7 to 10 are v0 to v3, with a float in the low 32 bits.
  const SetterWords words{cpu.x[1], cpu.x[2], cpu.x[3], cpu.x[4], cpu.x[5], cpu.x[6],
                          cpu.x[7], cpu.v[0][0], cpu.v[1][0], cpu.v[2][0], cpu.v[3][0]};
  with_records(interp, [&](NvnRecords& records) {
    auto& calls = records.calls[cpu.x[0]];
    // Clearing comes before the insertion below, so afterwards the object holds exactly one
    // record, that of the SetDefaults call itself.
    if (name.size() > 10 && name.ends_with("SetDefaults")) calls.clear();
    if (auto it = calls.find(name); it != calls.end()) it->second = words;
    else calls.emplace(std::string(name), words);
  });
  result = HleResult::Ok{0};
}

Result<uint64_t> nvn_recorded_getter(lift::Interpreter& interp) {
  const std::string_view getter = nvn_proc_name_view(interp);
  const std::string setter = setter_name_for(getter);
  // A setter that was not called is an error instead of a guessed default.
  if (auto value = nvn_recorded_value(interp, arg_u64(interp, 0), setter)) return *value;
  return fail("{} read state the game never set with {}", getter, setter);
}

Result<uint64_t> nvn_set_debug_label(lift::Interpreter& interp) {
  const uint64_t address = arg_u64(interp, 1);
  // A null label address stores an empty string, replacing an earlier label. The guest read
  // happens before with_records, so a failed read leaves the old label in place.
  std::string label = address ? QV_TRY(read_nvn_name(interp, address)) : std::string();
  with_records(interp, [&](NvnRecords& records) { records.labels[arg_u64(interp, 0)] = std::move(label); });
  return 0;
}

void register_nvn_rows(HleRegistry& registry, std::span<const HleTableRow> rows) {
  for (const auto& row : rows) registry_add(registry, fmt::format("{}{}", kSlotPrefix, row.name), row.handler, row.description);
}

}  // namespace qv::boot
