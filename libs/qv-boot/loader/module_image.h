#pragma once
// A loaded AArch64 guest module: its three segments at fixed module-relative
// addresses, the bss range of its MOD0 header and its dynamic-link facts.
// Images come from a folder of segment files (text.bin, rodata.bin, data.bin)
// or from segments already in memory (a decoded NSO module).

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-boot/loader/link_info.h"
#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::boot {

inline constexpr uint64_t kSegmentAlign = 4096;

struct ModuleImage {
  std::string name;
  Bytes text;
  Bytes rodata;
  Bytes data;
  uint64_t rodata_base = 0;  // text length rounded up to 4 KiB
  uint64_t data_base = 0;    // rodata end rounded up to 4 KiB
  std::optional<uint64_t> bss_start;  // from the MOD0 header, once linked
  std::optional<uint64_t> bss_end;
  LinkInfo link;

  // The segment read rule: `n` (>= 1) bytes at module address `address`,
  // from the first of text, rodata, data that holds all of them; nothing when
  // none does (a read never straddles segments, never wraps past 2^64).
  std::optional<ByteSpan> read(uint64_t address, uint64_t n) const;

  template <typename T>
  std::optional<T> read_le(uint64_t address) const {
    auto bytes = read(address, sizeof(T));
    if (!bytes) return std::nullopt;
    return load_le<T>(bytes->data());
  }
};

// Builds the image (bases computed, bss absent, link empty); does not link.
ModuleImage new_module_image(std::string_view name, Bytes text, Bytes rodata, Bytes data);

// Checks the text length, builds the image and links it.
Result<ModuleImage> image_from_segments(std::string_view name, Bytes text, Bytes rodata, Bytes data);

// Reads text.bin (required), rodata.bin and data.bin (empty when missing) from
// `folder`, then builds and links the image, named after the folder.
Result<ModuleImage> load_module_dir(const std::filesystem::path& folder);

struct EntryPoint {
  std::string name;
  uint64_t address = 0;
};

// The run's entry candidates in order: "nninitStartup" when exported, always
// "module entry", then "nnMain" when exported.
std::vector<EntryPoint> entry_points(const ModuleImage& image);

}  // namespace qv::boot
