#pragma once
// Cheat Engine tables (.ct, XML): the tree of CheatEntry elements, with each
// Auto Assembler script reduced to the pattern searches it asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pugi {
class xml_node;
}

namespace tarnwick {

struct AobScan {
  std::string symbol;                         // lower-case
  std::vector<std::optional<uint8_t>> pattern;  // none: any byte
  bool operator==(const AobScan&) const = default;
};

// VariableType codes; kNoValue for scripts, strings and anything else.
enum : uint8_t { kTypeByte, kType2Bytes, kType4Bytes, kType8Bytes, kTypeFloat, kTypeDouble, kNoValue = 255 };

struct CeEntry {
  std::string id;           // as written
  std::string description;  // trimmed, then '"' stripped at both ends
  std::string address;      // trimmed: an address expression
  std::vector<AobScan> scans;
  std::vector<CeEntry> children;
  bool show_as_signed = false;
  bool group_header = false;
  bool unsupported_script = false;  // the script does more than find patterns
  uint8_t value_type = kNoValue;
  bool operator==(const CeEntry&) const = default;
};

struct CeTable {
  std::string title;
  std::vector<CeEntry> entries;
};

// Entries nested deeper than this refuse the table.
inline constexpr int kMaxEntryDepth = 256;
// Cheat tables and code files past this size are not read: the largest real
// ones are a few megabytes, and the tree of a table costs several times its text.
inline constexpr uint64_t kCheatFileLimit = 32ull << 20;

// Reads a table's text; the error texts start "not a Cheat Engine table".
// No document type declaration is accepted, so no entity is ever expanded.
std::variant<CeTable, std::string> import_cheat_table(std::string_view title, std::string_view text);

// One CheatEntry element with its children; none when its entries nest
// deeper than kMaxEntryDepth counting this one as `depth`.
std::optional<CeEntry> parse_cheat_entry(const pugi::xml_node& entry, int depth = 1);

// The pattern searches of a script's enable part, and whether it holds
// anything else.
struct ScriptScans {
  std::vector<AobScan> scans;
  bool unsupported = false;
};
ScriptScans reduce_script(std::string_view script);

}  // namespace tarnwick
