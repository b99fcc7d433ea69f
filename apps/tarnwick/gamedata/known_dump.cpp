/*
 * Reads the tested-dump manifest and settles which program id the game goes by. The text is parsed
 * as JSON and mapped onto KnownDump through a field table; the id stays text until read_hex_u64
 * makes a number of it. An id of zero marks a placeholder, and the game's id then falls back to
 * the supported one.
 */
#include "tarnwick/gamedata/known_dump.h"

#include "qv-core/json_reader.h"
#include "qv-core/json_records.h"
#include "tarnwick/gamedata/checks.h"

namespace tarnwick {

namespace {

namespace json = qv::json;

// The order counts: a manifest in array form gives its values in this order.
constexpr json::Field<KnownDump> kKnownDumpFields[] = {
    json::field<&KnownDump::program_id>("program_id"),
    json::field<&KnownDump::version>("version"),
    json::field<&KnownDump::main_build_id>("main_build_id"),
    json::field<&KnownDump::sha256>("sha256"),
};
constexpr json::Record<KnownDump> kKnownDump{"KnownDump", kKnownDumpFields, /*all_required=*/true};

}  // namespace

qv::Result<KnownDump> read_known_dump(std::string_view text) {
  const json::Value doc = QV_TRY(json::parse(text));
  KnownDump dump;
  QV_TRY(json::read_record(doc, kKnownDump, dump));
  return dump;
}

std::optional<uint64_t> read_hex_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // The test looks at the value, not the number of digits: 0x0FFFFFFFFFFFFFFF still takes a
    // digit, 0x1000000000000000 does not, and leading zeros cost nothing.
    if (value >> 60) return std::nullopt;  // one more digit would not fit 64 bits
    value = value << 4 | digit;
  }
  return value;
}

std::optional<uint64_t> tested_program_id(std::string_view manifest) {
  auto dump = read_known_dump(manifest);
  if (!dump) return std::nullopt;
  // read_hex_u64 refuses an "x", so the prefix comes off first.
  std::string_view id = dump->program_id;
  while (id.starts_with("0x")) id.remove_prefix(2);
  return read_hex_u64(id);
}

std::optional<uint64_t> tested_program_id() { return tested_program_id(tested_dump_manifest()); }

bool is_placeholder_dump(const KnownDump& dump) {
  std::string_view id = dump.program_id;
  while (id.starts_with("0x")) id.remove_prefix(2);
  // An id that does not read gives nullopt, which differs from 0, so it is no placeholder;
  // game_program_id catches that case with its value_or.
  return read_hex_u64(id) == uint64_t{0};
}

bool carries_tested_dump(std::string_view manifest_text) {
  const auto dump = read_known_dump(manifest_text);
  return dump && !is_placeholder_dump(*dump);
}

bool carries_tested_dump() { return carries_tested_dump(tested_dump_manifest()); }

uint64_t game_program_id(std::string_view manifest_text) {
  if (!carries_tested_dump(manifest_text)) return kSupportedProgramId;
  return tested_program_id(manifest_text).value_or(kSupportedProgramId);
}

uint64_t game_program_id() { return game_program_id(tested_dump_manifest()); }

}  // namespace tarnwick
