#include "qv-boot/hle/registry.h"

#include <algorithm>
#include <array>

#include "qv-boot/hle/abi.h"

namespace qv::boot {

void registry_add(HleRegistry& registry, std::string_view name, HleHandler handler, std::string_view description) {
  auto it = registry.exact.find(name);
  if (it == registry.exact.end()) {
    registry.exact.emplace(std::string(name), HleEntry{handler, description});
  } else {
    it->second = HleEntry{handler, description};
  }
}

void registry_add_prefix(HleRegistry& registry, std::string_view prefix, HleHandler handler,
                         std::string_view description) {
  std::erase_if(registry.prefixes, [&](const HlePrefixEntry& e) { return e.prefix == prefix; });
  registry.prefixes.push_back(HlePrefixEntry{std::string(prefix), handler, description});
}

std::optional<HleLookup> registry_lookup(const HleRegistry& registry, std::string_view name) {
  if (auto it = registry.exact.find(name); it != registry.exact.end())
    return HleLookup{it->second.handler, it->second.description};
  const HlePrefixEntry* best = nullptr;
  for (const auto& entry : registry.prefixes) {
    // ">=": of two equally long matches the later entry wins.
    if (name.starts_with(entry.prefix) && (!best || entry.prefix.size() >= best->prefix.size())) best = &entry;
  }
  if (!best) return std::nullopt;
  return HleLookup{best->handler, best->description};
}

void registry_add_rows(HleRegistry& registry, std::span<const HleTableRow> rows) {
  for (const auto& row : rows) {
    if (row.prefix) registry_add_prefix(registry, row.name, row.handler, row.description);
    else registry_add(registry, row.name, row.handler, row.description);
  }
}

uint32_t HleSlotCache::bind(std::string_view name) {
  slots_.push_back(Slot{std::string(name), registry_lookup(*registry_, name)});
  return static_cast<uint32_t>(slots_.size() - 1);
}

void hle_return_zero(HleResult& result, lift::Interpreter&) { result = HleResult::Ok{0}; }
void hle_return_one(HleResult& result, lift::Interpreter&) { result = HleResult::Ok{1}; }
void hle_return_page_size(HleResult& result, lift::Interpreter&) { result = HleResult::Ok{4096}; }

namespace {

template <size_t N>
void zero_at_x0(HleResult& result, lift::Interpreter& interp) {
  static constexpr std::array<uint8_t, N> kZeros{};
  if (auto written = write_guest_bytes(interp.machine.memory, interp.cpu.x[0], kZeros); !written) {
    result = hle_error(written.error());
    return;
  }
  result = HleResult::Ok{0};
}

}  // namespace

void hle_zero_u32_at_x0(HleResult& result, lift::Interpreter& interp) { zero_at_x0<4>(result, interp); }
void hle_zero_u64_at_x0(HleResult& result, lift::Interpreter& interp) { zero_at_x0<8>(result, interp); }

}  // namespace qv::boot
