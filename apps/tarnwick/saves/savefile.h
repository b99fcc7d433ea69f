#pragma once
// The game's save-slot files: a header, then one Zstandard frame holding the
// payload. Reading, checking, the section index and the player fields, and
// writing an edited payload back.
//
//   Reading            decode_save_slot, verify_save_checksums
//   Sections           save_section_names, list_save_sections, index_save_sections
//   Player fields      player_data_start, read_player_fields
//   Writing            encode_save_slot, write_save_slot

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace tarnwick {

inline constexpr uint32_t kSlotMagic = 0xCDEFBCDD;
inline constexpr uint32_t kZstdMagic = 0xFD2FB528;
// Files of this many bytes or fewer are not slots.
inline constexpr uint64_t kSlotMinimumExclusive = 291;
// A payload past this is refused rather than held in memory.
inline constexpr uint64_t kSlotPayloadLimit = 64ull * 1024 * 1024;
// A slot file past this cannot hold a payload within the limit (a zstd frame
// is never much larger than what it holds): refused before it is read.
inline constexpr uint64_t kSlotFileLimit = kSlotPayloadLimit + 1024 * 1024;
// Header checksum region: h bytes from here, h from offset 4 (0 meaning 224).
inline constexpr uint64_t kHeaderChecksumStart = 31;
inline constexpr uint32_t kDefaultHeaderLength = 224;
// The writer sets the fields at 256 to 276.
inline constexpr uint64_t kWrittenFieldsEnd = 276;
inline constexpr uint64_t kRawBlockSize = 131072;

struct SaveSlot {
  std::filesystem::path path;  // as passed in
  qv::Bytes raw;               // the whole file
  qv::Bytes payload;           // the decompressed frame
  uint64_t frame_offset = 0;   // of the frame magic in `raw`
};

struct SaveSection {
  std::string name;  // known name, or "#" and the key as 8 upper-case hex digits
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  bool operator==(const SaveSection&) const = default;
};
using SaveSections = std::vector<SaveSection>;

// --- Reading

qv::Result<SaveSlot> decode_save_slot(const std::filesystem::path& path);
// The checksum problems, header first; empty when both match.
std::vector<std::string> verify_save_checksums(const SaveSlot& slot);

// --- Sections

// FNV-1 32 key of each of the 20 section names; a fresh map each call.
std::map<uint32_t, std::string> save_section_names();
// A 24-bit payload pointer as an offset: low 24 bits minus 32, wrapping in
// 64 bits so that pointers below 32 fail every range test.
inline uint64_t payload_pointer(uint32_t value) { return uint64_t{value & 0xFFFFFFu} - 32; }
// Every valid section table entry, sorted by start (stable).
SaveSections list_save_sections(qv::ByteSpan payload);
// The "GameUserData" section with the lowest start.
std::optional<SaveSection> index_save_sections(qv::ByteSpan payload);

// --- Player fields

struct PlayerFields {
  bool present = false;  // gold and renown mean nothing without it
  uint32_t gold = 0;
  uint32_t renown = 0;
  bool operator==(const PlayerFields& o) const {
    return present == o.present && (!present || (gold == o.gold && renown == o.renown));
  }
};
inline constexpr uint64_t kGoldOffset = 10;
inline constexpr uint64_t kRenownOffset = 14;
// The GameUserData start when the slot has player data: s + 4 < n, the byte
// at s + 4 is 0x17 and s + 23 <= n. The one rule of listing, loader and writer.
std::optional<uint64_t> player_data_start(qv::ByteSpan payload);
PlayerFields read_player_fields(qv::ByteSpan payload);

// --- Writing

// The file for `slot.payload` under the header of `slot.raw`: raw blocks, the
// header fields at 256 to 276 set, the header checksum last. Refused when the
// header cannot hold those fields (frame before 276, or 31 + h past the end).
qv::Result<qv::Bytes> encode_save_slot(const SaveSlot& slot);
// Writes `slot.payload` back to `slot.path`: "{path}.orig" made once (a whole
// copy or none), then the new file through a temporary. On success `raw` is
// the new file. Errors are the save's step texts ("keeping the original: ...",
// "writing ...", "replacing ...").
qv::Result<void> write_save_slot(SaveSlot& slot);

}  // namespace tarnwick
