#pragma once
// The HLE registry: host implementations ("handlers") of the guest's imports,
// supervisor calls and run-time host functions, found by exact name or by the
// longest registered prefix. One registry is built per run and only read
// while the run goes; HleSlotCache resolves each call slot's name once.
//
// Sections: handler and result types; the registry and its lookup; the slot
// cache; the shared trivial handlers; rows; the builder and its family registrars.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv-lift/interpreter.h"

namespace qv::boot {

// ---- Handlers and their results ---------------------------------------------

struct HleResult;
// A host implementation: reads its arguments from the interpreter's registers
// and guest memory and stores its answer in the result slot.
using HleHandler = void (*)(HleResult& result, lift::Interpreter& interp);

struct HleResult {
  // The call completes and the caller receives `value` in x0.
  struct Ok {
    uint64_t value;
  };
  // The run stops with a host fault carrying this text.
  struct Err {
    std::string text;
  };
  // Guest code continues at `address`, registers as the handler left them.
  struct Jump {
    uint64_t address;
  };
  // The calling guest thread waits; the scheduler polls `wake` until it stops
  // answering Block. `timed`: host time alone can end the wait.
  struct Block {
    HleHandler wake;
    bool timed;
  };

  std::variant<Ok, Err, Jump, Block> value;

  HleResult() : value(Ok{0}) {}
  HleResult(Ok v) : value(v) {}
  HleResult(Err v) : value(std::move(v)) {}
  HleResult(Jump v) : value(v) {}
  HleResult(Block v) : value(v) {}
  // The common answer into a slot that already holds one, in place: every host call
  // passes here, and the variant's converting assignment would rebuild the slot.
  HleResult& operator=(Ok v) {
    if (auto* ok = std::get_if<Ok>(&value)) [[likely]]
      *ok = v;
    else
      value.emplace<Ok>(v);
    return *this;
  }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(value);
  }
};

// ---- The registry -----------------------------------------------------------

struct HleEntry {
  HleHandler handler = nullptr;
  std::string_view description;  // static text: how the host serves the function
};

struct HlePrefixEntry {
  std::string prefix;
  HleHandler handler = nullptr;
  std::string_view description;
};

struct HleRegistry {
  std::vector<HlePrefixEntry> prefixes;               // insertion order
  std::map<std::string, HleEntry, std::less<>> exact;  // byte-wise name order
  // Indices into `prefixes` by prefix text, equal texts in insertion order, kept by
  // registry_add_prefix; prefixes assembled by hand (sizes differ) are scanned instead.
  std::vector<uint32_t> prefix_order;

  // Exact entries plus prefix entries: the number of host services.
  size_t size() const { return exact.size() + prefixes.size(); }
};

// Inserts or replaces the exact entry of `name`.
void registry_add(HleRegistry& registry, std::string_view name, HleHandler handler, std::string_view description);
// Drops every prefix entry equal to `prefix`, then appends the new one.
void registry_add_prefix(HleRegistry& registry, std::string_view prefix, HleHandler handler,
                         std::string_view description);

struct HleLookup {
  HleHandler handler = nullptr;
  std::string_view description;
};

// The exact entry of `name`; else the longest prefix it starts with, the later
// of equally long prefixes winning; else nothing.
std::optional<HleLookup> registry_lookup(const HleRegistry& registry, std::string_view name);

// ---- Lookups cached by call slot ----------------------------------------------

// A run's host names (import slots, then run-time host functions) bound to the
// frozen registry: each name is looked up once, when its slot is bound, so a
// host call through a slot index costs no string search.
class HleSlotCache {
 public:
  explicit HleSlotCache(const HleRegistry& registry) : registry_(&registry) {}

  // Binds the next slot to `name` and returns its index.
  uint32_t bind(std::string_view name);

  size_t size() const { return slots_.size(); }
  std::string_view name(uint32_t slot) const { return slots_[slot].name; }
  // The handler bound to `slot`; nothing when the registry does not serve its name.
  const std::optional<HleLookup>& lookup(uint32_t slot) const { return slots_[slot].lookup; }

 private:
  struct Slot {
    std::string name;
    std::optional<HleLookup> lookup;
  };
  const HleRegistry* registry_;
  std::vector<Slot> slots_;
};

// ---- Shared trivial handlers --------------------------------------------------

void hle_return_zero(HleResult& result, lift::Interpreter& interp);
void hle_return_one(HleResult& result, lift::Interpreter& interp);
void hle_return_page_size(HleResult& result, lift::Interpreter& interp);
// Zero 4 or 8 bytes at the guest address in x0; outside guest memory, the write text.
void hle_zero_u32_at_x0(HleResult& result, lift::Interpreter& interp);
void hle_zero_u64_at_x0(HleResult& result, lift::Interpreter& interp);

// ---- Rows --------------------------------------------------------------------------

// One registration: exact unless `prefix`. Each family keeps its rows in a
// table beside its handlers and adds them with registry_add_rows.
struct HleTableRow {
  std::string_view name;
  HleHandler handler;
  std::string_view description;
  bool prefix = false;
};

// Adds the rows in table order, exact and prefix rows alike.
void registry_add_rows(HleRegistry& registry, std::span<const HleTableRow> rows);

// ---- The builder ----------------------------------------------------------------

// The run's registry: the family registrars in the fixed order of
// registry_build_steps() (later registrations win).
HleRegistry build_registry();

// One step of build_registry: a family registrar and its name.
struct RegistryBuildStep {
  std::string_view source;
  void (*add)(HleRegistry& registry);
};
// The steps in the order build_registry performs them.
std::span<const RegistryBuildStep> registry_build_steps();

// The family registrars, each adding its rows to the registry; they live in
// their families' files (threads, services, fs, libc, nvn, hid...).
void register_c_strings(HleRegistry& registry);
void register_ro(HleRegistry& registry);
void register_exit(HleRegistry& registry);
void register_os_single(HleRegistry& registry);
void register_libm(HleRegistry& registry);
void register_cxx(HleRegistry& registry);
void register_mem(HleRegistry& registry);
void register_pmr(HleRegistry& registry);
void register_fs(HleRegistry& registry);
void register_lmem(HleRegistry& registry);
void register_os_threads(HleRegistry& registry);
void register_system(HleRegistry& registry);
void register_numbers(HleRegistry& registry);
void register_printf(HleRegistry& registry);
void register_stdio(HleRegistry& registry);
void register_pthread(HleRegistry& registry);
void register_vi(HleRegistry& registry);
void register_nvn_device(HleRegistry& registry);
void register_nvn_mem(HleRegistry& registry);
void register_nvn_tex(HleRegistry& registry);
void register_nvn_win(HleRegistry& registry);
void register_nvn_cmd(HleRegistry& registry);
void register_nvn_state(HleRegistry& registry);
void register_nvn_prog(HleRegistry& registry);
void register_hid(HleRegistry& registry);
void register_svc(HleRegistry& registry);
void register_audio(HleRegistry& registry);
void register_opus(HleRegistry& registry);
void register_prepo(HleRegistry& registry);
void register_movie(HleRegistry& registry);

}  // namespace qv::boot
