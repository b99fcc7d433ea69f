#pragma once
// The slot files under one save folder, each summarised for the Saves page:
// kind by name, decode and checksum problems, player fields, units, portrait.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/bytes.h"
#include "tarnwick/saves/save_ids.h"
#include "tarnwick/saves/savefile.h"

namespace tarnwick {

enum class SlotKind : uint8_t { Auto = 0, Manual = 1, Other = 2 };

struct SlotListing {
  std::filesystem::path path;
  std::string relative_name;  // below the listed folder, as display text
  std::string file_name;      // empty when none or not valid UTF-8
  // File metadata: 0 and absent when it cannot be read.
  uint64_t size = 0;
  std::optional<int64_t> modified;  // file_time_ticks
  SlotKind kind = SlotKind::Other;
  // Decoding: the decode error alone, or the checksum problems.
  std::vector<std::string> problems;
  bool decoded = false;       // the file is a slot the launcher can read (and load)
  bool checksums_ok = false;  // decoded, and both checksums match
  // Player fields, both or neither.
  std::optional<uint32_t> gold;
  std::optional<uint32_t> renown;
  // Payload bytes 13 to 15 when byte 12 is 0x0F (playthrough, -, difficulty).
  std::array<std::optional<uint8_t>, 3> tagged_bytes;
  uint64_t unit_count = 0;
  std::optional<std::string> portrait;  // of the first unit that has one
  std::optional<uint64_t> user_data_entries;  // entries in GameUserData's lists, when not 0
};

// Every slot file below `folder`, newest first. Never fails.
std::vector<SlotListing> load_save_slot(const std::filesystem::path& folder, const SaveIdTables& ids);

// The kind of a slot file by its name.
SlotKind slot_kind_of(std::string_view file_name);
// Whether the listing leaves a file of this name out (markers, temporaries,
// backups, meta files, the global save).
bool listing_skips(std::string_view file_name);
// The entries counted in the lists of the section [start, end) of `payload`.
uint64_t count_user_data_entries(qv::ByteSpan payload, const SaveSection& section);

}  // namespace tarnwick
