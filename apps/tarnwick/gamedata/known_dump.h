#pragma once
// The dump the engine was tested with: the manifest the launcher is built
// with (the file TW_TESTED_DUMP_MANIFEST names; by default the placeholder
// gamedata/tested_dump.json) and its reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "qv-core/json_value.h"

namespace tarnwick {

struct KnownDump {
  std::string program_id;     // hexadecimal
  std::string version;        // shown to the user: "update N"
  std::string main_build_id;  // lower-case hexadecimal
  qv::json::StringMap sha256;  // ExeFS file name to the digest of the stored file, 64 lower-case hex digits
  bool operator==(const KnownDump&) const = default;
};

// Every key is required and none may repeat; keys it does not know ("title",
// "main_plain_sha256") are passed over. The array form gives the four values in
// field order.
qv::Result<KnownDump> read_known_dump(std::string_view text);

// The manifest text built into the launcher; defined apart from the rest of
// the launcher, in what the build is configured with.
std::string_view tested_dump_manifest();

// The placeholder stands in for a manifest this build does not carry: its
// program id reads as 0, which names no game.
bool is_placeholder_dump(const KnownDump& dump);
bool carries_tested_dump(std::string_view manifest_text);
bool carries_tested_dump();

// The supported game's program id, fixed in the launcher: what the game's own
// id falls back to where nothing better is known.
inline constexpr uint64_t kSupportedProgramId = 0x0100F0A01F6A8000ull;
// The manifest's program id when the build carries a manifest; otherwise
// kSupportedProgramId.
uint64_t game_program_id(std::string_view manifest_text);
uint64_t game_program_id();

// A hexadecimal number as a manifest id is written: an optional leading "+",
// then one or more of 0-9, a-f, A-F, fitting 64 bits.
std::optional<uint64_t> read_hex_u64(std::string_view text);

}  // namespace tarnwick
