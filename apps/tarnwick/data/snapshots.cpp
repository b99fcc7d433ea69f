/*
 * Keeps dated copies of the settings files and changes single keys in an ini file. A settings
 * change first checks its texts, then takes a snapshot unless the newest one is under five minutes
 * old, and only then reads, edits and writes the ini. Snapshots are folders named by the second
 * they were taken, and that name gives both their order and the right to prune them. The ini edit
 * itself works on text alone and touches no file.
 */
#include "tarnwick/data/snapshots.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/data/tree_copy.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kTicksTo1970 = 116'444'736'000'000'000;
constexpr int64_t kFiveMinutesTicks = 3'000'000'000;

// On the same scale as file_time_ticks, so the clock can be compared directly with a snapshot
// folder's write time.
int64_t now_ticks() {
  using namespace std::chrono;
  return duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(system_clock::now().time_since_epoch()).count() +
         kTicksTo1970;
}

// A label becomes part of a folder name: nothing that could name another folder.
bool safe_label(std::string_view label) {
  if (label.empty() || label == "." || label == ".." || !qv::utf8_valid(label)) return false;
  return std::none_of(label.begin(), label.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ':';
  });
}

// "{digits}-{something}": the names this launcher gives its snapshots.
bool snapshot_form(std::string_view name) {
  // The first dash decides: "1700000000-before-engine-settings" passes, while "-x", "170-" and
  // "old-1" do not.
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void prune_snapshots() {
  // The list comes newest first, so what lies past the first kSnapshotsKept entries is the oldest.
  // Folders with names of another form are left alone even there.
  auto all = list_snapshots();
  for (size_t i = kSnapshotsKept; i < all.size(); ++i) {
    if (!snapshot_form(all[i].name)) continue;
    std::error_code ec;
    // A link planted among the snapshots is never followed into.
    if (fs::symlink_status(all[i].path, ec).type() != fs::file_type::directory) continue;
    (void)qv::remove_tree(all[i].path);
  }
}

}  // namespace

std::optional<fs::path> take_snapshot(std::string_view label) {
  const auto data = data_dir();
  if (!data || !safe_label(label)) return std::nullopt;
  // Whole seconds since 1970. A clock set before 1970 is held at 0, since a minus sign would put a
  // dash first and snapshot_form would then reject the name.
  const int64_t seconds = std::max<int64_t>(0, (now_ticks() - kTicksTo1970) / 10'000'000);
  const fs::path folder = *data / "snapshots" / fmt::format("{}-{}", seconds, label);
  std::error_code ec;
  // An existing folder is no error: a second snapshot with the same label in the same second goes
  // into the same folder and replaces its files.
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const fs::path sources[] = {*data / "config.json", *data / "play" / "controls.ini", *data / "play" / "ravk.ini"};
  bool copied = false;
  for (const auto& source : sources) {
    if (!is_regular(source)) continue;
    // The copy returns an error code, so "!" means success. It stands left of "||" so that it
    // still runs once an earlier file has been copied. One failed file does not give up the
    // snapshot.
    copied = !copy_file_replacing(source, folder / source.filename()) || copied;
  }
  if (!copied) {
    fs::remove(folder, ec);  // only removes an empty folder
    return std::nullopt;
  }
  // Reached only after something was copied, so a failed attempt never costs an older snapshot.
  prune_snapshots();
  return folder;
}

std::vector<SettingsSnapshot> list_snapshots() {
  std::vector<SettingsSnapshot> out;
  const auto data = data_dir();
  if (!data) return out;
  FolderListing listing(*data / "snapshots");
  while (auto entry = listing.next()) {
    std::error_code ec;
    if (!fs::is_directory(entry->path(), ec)) continue;
    SettingsSnapshot snap;
    snap.path = entry->path();
    snap.name = qv::utf8_lossy(entry->path().filename().string());
    FolderListing inside(entry->path());
    while (auto file = inside.next()) {
      std::string name = file->path().filename().string();
      // Names that are not valid UTF-8 are left out of the list, though the files stay in the
      // folder.
      if (qv::utf8_valid(name)) snap.files.push_back(std::move(name));
    }
    auto t = fs::last_write_time(entry->path(), ec);
    if (!ec) snap.modified = file_time_ticks(t);
    out.push_back(std::move(snap));
  }
  // Compared as text, which matches time order while the second counts have equally many digits:
  // "1700000100-a" comes before "1700000000-b". Pruning and the five-minute check rely on the
  // newest being in front.
  std::sort(out.begin(), out.end(), [](const SettingsSnapshot& a, const SettingsSnapshot& b) { return a.name > b.name; });
  return out;
}

// Copies the lines through and replaces or adds one. Setting y to 2 in section a of "[a]", "x =
// 1", "[b]" gives "[a]", "x = 1", "y = 2", "[b]". The result uses "\n" throughout and ends with
// one, whatever the line endings were.
std::string set_ini_key_text(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  const std::string key_line = fmt::format("{} = {}", key, value);
  std::vector<std::string> out;
  bool in_section = false, written = false, section_seen = false;
  for (std::string_view line : lines) {
    std::string_view t = qv::trim_whitespace(line);
    if (!t.empty() && t.front() == '[') {
      // The wanted section ends here without the key, so the key goes in before the next header.
      if (in_section && !written) {
        out.push_back(key_line);
        written = true;
      }
      while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
      in_section = qv::equal_ignoring_ascii_case(t, section);
      section_seen = section_seen || in_section;
      out.emplace_back(line);
    } else if (in_section && !written && t.find('=') != std::string_view::npos &&
               qv::equal_ignoring_ascii_case(qv::trim_whitespace(t.substr(0, t.find('='))), key)) {
      // Only the first match is replaced; later lines with the same key are kept. A commented line
      // such as "; key = 1" does not match, because its name part is "; key".
      out.push_back(key_line);
      written = true;
    } else {
      out.emplace_back(line);
    }
  }
  // Either the section is the last one in the text, and the key joins its end, or it was not found
  // and gets a new header. Empty text becomes just the header and the key line.
  if (!written) {
    if (!section_seen) out.push_back(fmt::format("[{}]", section));
    out.push_back(key_line);
  }
  std::string joined;
  for (const auto& l : out) {
    joined += l;
    joined += '\n';
  }
  return joined;
}

qv::Result<void> snapshot_before_engine_settings(const fs::path& ini, std::string_view section, std::string_view key,
                                                 std::string_view value) {
  // Texts that would add lines or change which line they land on are refused.
  auto has_line_break = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (has_line_break(section) || has_line_break(key) || has_line_break(value) ||
      section.find_first_of("[]") != std::string_view::npos || key.find('=') != std::string_view::npos)
    return qv::fail("the setting {}.{} cannot be written to {}: its name or value would change other lines",
                    section, key, ini.string());

  const auto snapshots = list_snapshots();
  const int64_t now = now_ticks();
  // A folder time ahead of the clock does not count as recent; its negative difference would
  // otherwise pass the limit test and hold back snapshots until the clock caught up. Four minutes
  // is 2,400,000,000 ticks and recent, exactly five is not.
  const bool recent = !snapshots.empty() && snapshots.front().modified && now >= *snapshots.front().modified &&
                      now - *snapshots.front().modified < kFiveMinutesTicks;
  // The result is dropped: the setting is still written when no snapshot could be made, for
  // instance when there was nothing to copy.
  if (!recent) (void)take_snapshot("before-engine-settings");

  std::string text;
  std::error_code ec;
  // A missing file sets no error and leaves `text` empty, so the ini starts with this one setting.
  // A failed query is reported below instead of being taken for a missing file.
  if (fs::exists(ini, ec)) {
    // A file we cannot read whole is left alone rather than replaced by one key.
    auto read = qv::read_small_text_file(ini, kEngineSettingsFileLimit);
    if (!read) return qv::fail("reading {}: {}", ini.string(), read.error().message());
    text = std::move(*read);
    if (!qv::utf8_valid(text)) return qv::fail("reading {}: the file is not UTF-8 text", ini.string());
  } else if (ec) {
    return qv::fail("reading {}: {}", ini.string(), ec.message());
  }
  const std::string updated = set_ini_key_text(text, section, key, value);
  if (auto r = qv::write_file_atomic(ini, std::string_view(updated)); !r)
    return qv::fail("writing {}: {}", ini.string(), r.error().message());
  return {};
}

}  // namespace tarnwick
