#pragma once
// The dump the engine was tested with: the manifest compiled into the
// launcher (tested_dump.json) and its reader.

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

// The manifest text built into the launcher.
std::string_view tested_dump_manifest();

// A hexadecimal number as a manifest id is written: an optional leading "+",
// then one or more of 0-9, a-f, A-F, fitting 64 bits.
std::optional<uint64_t> read_hex_u64(std::string_view text);

}  // namespace tarnwick
