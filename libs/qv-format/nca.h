#pragma once
// Headers of plaintext NCAs stored inside a card image or package, and the
// NCA selection that both package readers offer. Encrypted NCAs are refused:
// nothing here decrypts or asks for keys.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-format/package_file.h"

namespace qv::format {

inline constexpr uint64_t kNcaHeaderAreaSize = 0xC00;  // an NCA entry is at least this large
inline constexpr uint64_t kNcaSectorSize = 512;
inline constexpr size_t kNcaFsHeaderSize = 0x200;

enum class ContentKind : uint8_t {
  Program = 0,
  Meta = 1,
  Control = 2,
  Manual = 3,
  Data = 4,
  PublicData = 5,
  Unknown = 6,
};

std::string_view content_kind_text(ContentKind kind);

// The fields of a section's 512-byte file-system header that the readers use
// (little-endian; the rest is not read).
struct NcaFsHeader {
  struct IvfcLevel {
    uint64_t offset = 0;  // relative to the section start
    uint64_t size = 0;
  };
  static constexpr uint32_t kMaxIvfcLevels = 8;

  uint16_t version = 0;              // 0x00: an ExeFS section has 2
  bool holds_ivfc = false;           // 0x08: "IVFC" in a RomFS section
  uint32_t ivfc_level_count = 0;     // 0x14
  std::array<IvfcLevel, kMaxIvfcLevels> ivfc_levels = {};  // 0x18 + 24 * k (8 bytes after each not read)
  uint64_t pfs0_offset = 0;          // 0x40, relative to the section start (ExeFS)
  uint64_t pfs0_size = 0;            // 0x48 (ExeFS)

  static NcaFsHeader read(std::span<const uint8_t, kNcaFsHeaderSize> bytes);
};

struct NcaSection {
  std::array<uint8_t, kNcaFsHeaderSize> fs_header{};  // as stored
  uint64_t offset = 0;                                // absolute, in the package file
  uint64_t size = 0;
};

struct NcaInfo {
  std::string name;  // the entry's name in the package
  std::vector<NcaSection> sections;  // present sections, in section-table order
  uint64_t offset = 0;               // absolute, in the package file
  uint64_t size = 0;                 // the entry's size
  uint64_t program_id = 0;
  ContentKind kind = ContentKind::Unknown;
  uint8_t content_type = 0;  // raw byte
};

Result<NcaInfo> read_nca_header(const File& file, std::string_view name, uint64_t offset, uint64_t size);

// Which package an NCA selection runs over; the two differ in the name test
// and in their texts.
enum class PackageKind { CardImage, Package };

// An entry that is read as an NCA: named *.nca (any case in a card image)
// and at least as large as the header area.
bool is_nca_entry(const PartitionEntry& entry, PackageKind kind);

// The selection operations; each opens the package by its path for the call.
Result<std::vector<NcaInfo>> list_ncas(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                                       PackageKind kind);
Result<NcaInfo> program_nca(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                            PackageKind kind);
Result<std::optional<NcaInfo>> control_nca(const std::filesystem::path& package,
                                           const std::vector<PartitionEntry>& entries, PackageKind kind);
Result<std::vector<NcaInfo>> data_ncas(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                                       PackageKind kind);
Result<std::string> describe(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                             PackageKind kind);

}  // namespace qv::format
