/*
 * Locates the folder of cheat files, reads which codes are switched on there and brings a chosen
 * file into it. The three functions share no state; the latter two take the folder as an argument.
 * Loading turns every failure it detects into an empty map, while importing hands back a text to
 * show.
 */
#include "tarnwick/cheats/enabled.h"

#include <fmt/format.h>

#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/json_reader.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::optional<fs::path> cheats_folder() {
  const auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "play" / "cheats";
}

EnabledCheats load_enabled_cheats(const fs::path& cheats) {
  // A list of names: anything this large is no file of ours.
  const auto text = qv::read_small_text_file(cheats / "enabled.json", 1 << 20);
  if (!text || !qv::utf8_valid(*text)) return {};
  const auto root = qv::json::parse(*text);
  if (!root || root->kind() != qv::json::Kind::Object) return {};
  EnabledCheats out;
  for (const auto& member : root->members()) {
    // One wrong value discards the names gathered before it too: {"a":["x"],"b":1} loads as an
    // empty map, not as a's entry.
    if (member.value.kind() != qv::json::Kind::Array) return {};
    std::vector<std::string> names;
    for (const auto& item : member.value.items()) {
      if (item.kind() != qv::json::Kind::String) return {};
      names.push_back(item.str());
    }
    out.insert_or_assign(member.key, std::move(names));
  }
  return out;
}

std::optional<std::string> import_into_cheats_folder(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  const fs::path name = file.filename();
  // A path ending in a slash has an empty file name, which would make the folder itself the
  // target.
  if (name.empty() || name == "." || name == "..") return "no file name";
  const fs::path target = folder / name;
  const fs::path temporary = qv::temporary_path(target);
  fs::copy_file(file, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, target, ec);
  if (ec) {
    // A separate code keeps `ec`, so the message tells why the copy or rename failed.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fmt::format("copying {}: {}", file.string(), ec.message());
  }
  return std::nullopt;
}

}  // namespace tarnwick
