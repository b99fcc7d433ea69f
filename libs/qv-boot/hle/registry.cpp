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
  auto& prefixes = registry.prefixes;
  std::erase_if(prefixes, [&](const HlePrefixEntry& e) { return e.prefix == prefix; });
  prefixes.push_back(HlePrefixEntry{std::string(prefix), handler, description});
  auto& order = registry.prefix_order;
  order.resize(prefixes.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return prefixes[a].prefix < prefixes[b].prefix; });
}

namespace {

// The longest entry `name` starts with, by the sorted order. The greatest prefix text not
// above a key is either a prefix of the key (and then the longest one) or shares a shorter
// start with it that bounds every matching prefix; so cut the key to that start and search
// again. Equal texts sort by insertion, so the later one is found.
const HlePrefixEntry* longest_prefix_sorted(const HleRegistry& registry, std::string_view name) {
  const auto& prefixes = registry.prefixes;
  const auto& order = registry.prefix_order;
  std::string_view key = name;
  for (;;) {
    const auto it = std::upper_bound(order.begin(), order.end(), key, [&](std::string_view k, uint32_t i) {
      return k < std::string_view(prefixes[i].prefix);
    });
    if (it == order.begin()) return nullptr;
    const HlePrefixEntry& below = prefixes[*(it - 1)];
    const std::string_view p = below.prefix;
    if (key.starts_with(p)) return &below;
    const size_t common = static_cast<size_t>(std::mismatch(p.begin(), p.end(), key.begin(), key.end()).second - key.begin());
    key = key.substr(0, common);
  }
}

}  // namespace

std::optional<HleLookup> registry_lookup(const HleRegistry& registry, std::string_view name) {
  if (auto it = registry.exact.find(name); it != registry.exact.end())
    return HleLookup{it->second.handler, it->second.description};
  const HlePrefixEntry* best = nullptr;
  if (registry.prefix_order.size() == registry.prefixes.size()) {
    best = longest_prefix_sorted(registry, name);
  } else {
    for (const auto& entry : registry.prefixes) {
      // ">=": of two equally long matches the later entry wins.
      if (name.starts_with(entry.prefix) && (!best || entry.prefix.size() >= best->prefix.size())) best = &entry;
    }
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
