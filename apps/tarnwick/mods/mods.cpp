#include "tarnwick/mods/mods.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/json.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/mods/mod_files.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A manifest is a few hundred bytes; anything this large is not one.
constexpr uint64_t kMaxManifestSize = 1u << 20;

constexpr qv::json::Field<Info> kInfoFields[] = {
    qv::json::field<&Info::title>("title"),
    qv::json::field<&Info::source>("source"),
    qv::json::field<&Info::author>("author"),
    qv::json::field<&Info::version>("version"),
    qv::json::field<&Info::gamebanana_id>("gamebanana_id"),
};
constexpr qv::json::Record<Info> kInfoRecord{"Info", kInfoFields};

bool is_switch_off_mark(char c) { return c == '_' || c == '-'; }

std::string_view strip_switch_off_marks(std::string_view name) {
  while (!name.empty() && is_switch_off_mark(name.front())) name.remove_prefix(1);
  return name;
}

// Links followed, as is_folder does, but from the type the listing already
// read wherever the entry is no link: the walks here meet every file of every
// mod, and a stat for each of them is most of a listing's cost.
bool is_subfolder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

// Files below `folder` as tree_file_stats counts them: every entry that is not
// a folder (links followed) is one file; unlistable folders count nothing. A
// walk stopped by its bounds gives what it counted. FIFOs, devices and
// sockets are not counted: they go to `refused`.
uint64_t count_files(const fs::path& folder, std::vector<fs::path>& outside, std::vector<RefusedModFile>& refused) {
  uint64_t count = 0;
  (void)walk_mod_tree(
      folder,
      [&](const qv::WalkEntry& e) {
        const char* kind = nullptr;
        switch (e.type) {
          case fs::file_type::directory: return qv::WalkStep::Continue;
          case fs::file_type::fifo: kind = "a FIFO, not a regular file"; break;
          case fs::file_type::character:
          case fs::file_type::block: kind = "a device, not a regular file"; break;
          case fs::file_type::socket: kind = "a socket, not a regular file"; break;
          default: break;
        }
        if (kind)
          refused.push_back({qv::utf8_lossy(e.path.lexically_relative(folder).generic_string()), kind});
        else
          ++count;
        return qv::WalkStep::Continue;
      },
      &outside);
  return count;
}

// The manifest, read as every file of a mod is: no link out, no FIFO, bounded.
std::optional<std::string> read_manifest(const fs::path& mod) {
  auto file = open_mod_file(mod, mod / "tarnwick.json");
  if (!file) return std::nullopt;
  auto bytes = read_bounded(*file, kMaxManifestSize);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Whether `path`, links resolved, lies at or below `root` (itself resolved).
// What cannot be resolved counts as outside.
bool is_below(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  return std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first == root.end();
}

// Steps 2 to 5 of safe_folder_name: white space, dots, then switch-off marks
// and white space again.
std::string_view trim_folder_name(std::string_view s) {
  s = qv::trim_whitespace(s);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = strip_switch_off_marks(s);
  return qv::trim_whitespace(s);
}

bool is_reserved_in_names(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

char32_t decode_one(std::string_view text, size_t& pos) {
  const size_t n = qv::utf8_sequence_length(text.substr(pos));
  const auto b = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  char32_t c = 0;
  switch (n) {
    case 1: c = b(0); break;
    case 2: c = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: c = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += n;
  return c;
}

}  // namespace

// --- The manifest -----------------------------------------------------------

std::string write_info(const Info& info) {
  qv::json::Writer w(qv::json::Layout::indented);
  qv::json::write_record(w, kInfoRecord, info);
  return w.text();
}

std::optional<Info> read_info(std::string_view text) {
  auto value = qv::json::parse(text);
  if (!value || value->kind() != qv::json::Kind::Object) return std::nullopt;
  std::vector<std::string_view> keys;
  for (const qv::json::Member& m : value->members()) keys.push_back(m.key);
  std::ranges::sort(keys);
  if (std::ranges::adjacent_find(keys) != keys.end()) return std::nullopt;
  if (!std::ranges::binary_search(keys, std::string_view("title"))) return std::nullopt;
  Info info;
  if (!qv::json::read_record(*value, kInfoRecord, info)) return std::nullopt;
  return info;
}

// --- The store ----------------------------------------------------------------

std::optional<fs::path> mods_folder() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "play" / "mods";
}

std::vector<InstalledMod> list_installed_mods(const fs::path& mods) {
  std::vector<InstalledMod> out;
  FolderListing listing(mods);
  while (auto entry = listing.next()) {
    if (!is_subfolder(*entry)) continue;
    InstalledMod mod;
    mod.path = entry->path();
    const std::string folder = name_text(*entry);
    mod.enabled = folder.empty() || !is_switch_off_mark(folder.front());
    mod.name = std::string(strip_switch_off_marks(folder));
    std::error_code ec;
    if (mod_folder_is_link(mod.path)) {
      // Named and nothing more: its manifest, its files and its count lie wherever the link leads.
      mod.folder_is_link = true;
      mod.info.title = mod.name;
      out.push_back(std::move(mod));
      continue;
    }
    std::optional<Info> info;
    if (auto text = read_manifest(mod.path)) info = read_info(*text);
    if (info) {
      mod.info = std::move(*info);
    } else {
      mod.info.title = mod.name;
      mod.manifest_broken = fs::exists(fs::symlink_status(mod.path / "tarnwick.json", ec));
    }
    std::vector<fs::path> romfs, exefs;
    find_named_folders(mod.path, "romfs", 3, romfs);
    find_named_folders(mod.path, "exefs", 3, exefs);
    mod.has_romfs = !romfs.empty();
    mod.has_exefs = !exefs.empty();
    static constexpr std::string_view kCode[] = {"dll", "sites"};
    mod.has_code = std::ranges::any_of(exefs, [&](const fs::path& f) { return folder_has_extension(f, kCode, mod.path); });
    mod.has_patches = std::ranges::any_of(exefs, [&](const fs::path& f) { return find_patch_files(f, mod.path); });
    std::vector<fs::path> outside;
    mod.file_count = count_files(mod.path, outside, mod.refused);
    for (const fs::path& link : outside)
      mod.links_out.push_back(qv::utf8_lossy(link.lexically_relative(mod.path).generic_string()));
    out.push_back(std::move(mod));
  }
  // Lower-casing each name once: a listing of thousands of mods sorts in one pass.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(qv::utf8_lower(out[i].name), i);
  std::ranges::stable_sort(keys, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<InstalledMod> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

qv::Result<fs::path> set_mod_enabled(const InstalledMod& mod, bool on) {
  if (!mod.path.has_parent_path() || mod.path.parent_path() == mod.path) return qv::fail("no parent folder");
  // The name is UTF-8 text; on Windows a plain char path would read it in the ANSI code page.
  const std::string name = on ? mod.name : "_" + mod.name;
  const fs::path target = mod.path.parent_path() / fs::path(std::u8string(name.begin(), name.end()));
  if (target.compare(mod.path) == 0) return target;
  // A plain rename would replace an empty folder that holds the name already.
  if (auto moved = qv::rename_no_replace(mod.path, target); !moved)
    return qv::fail("renaming {}: {}", mod.path.string(), moved.error().message());
  return target;
}

std::optional<fs::path> removed_mods_folder() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "play" / "mods-removed";
}

std::vector<RemovedMod> list_removed_mods(const fs::path& removed) {
  std::vector<RemovedMod> out;
  FolderListing listing(removed);
  while (auto entry = listing.next()) {
    if (!is_subfolder(*entry)) continue;
    RemovedMod mod{entry->path(), name_text(*entry), {}};
    if (auto text = read_manifest(mod.path))
      if (auto info = read_info(*text)) mod.title = std::move(info->title);
    if (mod.title.empty()) mod.title = mod.name;
    out.push_back(std::move(mod));
  }
  std::ranges::sort(out, {}, &RemovedMod::name);
  return out;
}

qv::Result<fs::path> bring_back_mod(const RemovedMod& mod, const fs::path& mods) {
  const auto named = [&](std::string_view n) { return mods / fs::path(std::u8string(n.begin(), n.end())); };
  const auto taken = [&](std::string_view n) {
    std::error_code ec;
    for (const std::string& folder : {std::string(n), "_" + std::string(n), "-" + std::string(n)})
      if (fs::exists(fs::symlink_status(named(folder), ec))) return true;
    return false;
  };
  // "Name (3)" came from a removal when the name was taken in mods-removed.
  std::string_view base = strip_switch_off_marks(mod.name);
  if (base.ends_with(')')) {
    const size_t open = base.rfind(" (");
    const std::string_view digits =
        open == std::string_view::npos ? std::string_view() : base.substr(open + 2, base.size() - open - 3);
    if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
        !taken(base.substr(0, open)))
      base = base.substr(0, open);
  }
  std::string name(base);
  for (uint64_t n = 2; taken(name); ++n) name = fmt::format("{} ({})", base, n);
  std::error_code ec;
  fs::create_directories(mods, ec);
  if (ec) return qv::fail("creating {}: {}", mods.string(), ec.message());
  const fs::path target = named(name);
  if (auto moved = qv::rename_no_replace(mod.path, target); !moved)
    return qv::fail("moving {}: {}", mod.path.string(), moved.error().message());
  return target;
}

// --- Folder names ------------------------------------------------------------

std::string safe_folder_name(std::string_view title) {
  const std::string text = qv::utf8_lossy(title);
  std::string name;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = decode_one(text, pos);
    if (is_reserved_in_names(c))
      name += '_';
    else
      name.append(text, start, pos - start);
  }
  // Each step can uncover what an earlier one removes ("_ x" loses its mark,
  // then its blank; the cut can end on a dot), so they run until nothing changes.
  constexpr size_t kMaxCodePoints = 80;
  for (;;) {
    std::string next(trim_folder_name(name));
    if (next.empty()) return "mod";
    next = std::string(trim_folder_name(qv::utf8_truncate(next, kMaxCodePoints)));
    if (qv::is_windows_device_name(next)) {
      const size_t stem = std::min(next.find('.'), next.size());
      next = next.substr(0, stem) + "_" + next.substr(stem);
    }
    if (next == name) return name;
    name = std::move(next);
  }
}

// --- Folder walks ------------------------------------------------------------

qv::Result<void> walk_mod_tree(const fs::path& folder, const std::function<qv::WalkStep(const qv::WalkEntry&)>& visit,
                               std::vector<fs::path>* outside, const fs::path& mod) {
  if (mod_folder_is_link(folder)) return qv::fail("{}: {}", folder.string(), kModFolderIsLink);
  if (!mod.empty() && mod_folder_is_link(mod)) return qv::fail("{}: {}", mod.string(), kModFolderIsLink);
  qv::WalkOptions options;
  options.follow_links = true;
  options.skip_unreadable = true;
  options.max_entries = kModWalkMaxEntries;
  std::error_code ec;
  const fs::path& within = mod.empty() ? folder : mod;
  fs::path root = fs::canonical(within, ec);
  if (ec) root = within;
  return qv::walk_tree(folder, options, [&](const qv::WalkEntry& e) {
    // A dangling link reaches nothing; any other is followed only while it
    // stays below the root (links inside a mod that share a folder are fine).
    if (e.link && e.type != fs::file_type::symlink && e.type != fs::file_type::unknown &&
        !is_below(root, e.path)) {
      if (outside) outside->push_back(e.path);
      return qv::WalkStep::SkipChildren;
    }
    return visit(e);
  });
}

void find_named_folders(const fs::path& folder, std::string_view name, int depth, std::vector<fs::path>& out) {
  (void)walk_mod_tree(folder, [&](const qv::WalkEntry& e) {
    if (e.type != fs::file_type::directory) return qv::WalkStep::Continue;
    if (qv::equal_ignoring_ascii_case(qv::utf8_lossy(e.path.filename().string()), name)) {
      std::error_code ec;
      fs::path found = e.link ? fs::canonical(e.path, ec) : e.path;
      if (!ec) out.push_back(std::move(found));
      return qv::WalkStep::SkipChildren;
    }
    return e.depth > size_t(std::max(depth, 0)) ? qv::WalkStep::SkipChildren : qv::WalkStep::Continue;
  });
}

bool folder_has_extension(const fs::path& folder, std::span<const std::string_view> extensions, const fs::path& mod) {
  bool found = false;
  (void)walk_mod_tree(folder, [&](const qv::WalkEntry& e) {
    if (e.type == fs::file_type::directory) return qv::WalkStep::SkipChildren;
    if (e.type != fs::file_type::regular) return qv::WalkStep::Continue;
    const std::string name = qv::utf8_lossy(e.path.filename().string());  // the extension points into it
    const auto ext = file_extension(name);
    found = ext && std::ranges::any_of(extensions, [&](std::string_view want) {
              return qv::equal_ignoring_ascii_case(*ext, want);
            });
    return found ? qv::WalkStep::Stop : qv::WalkStep::Continue;
  }, nullptr, mod);
  return found;
}

bool find_patch_files(const fs::path& folder, const fs::path& mod) {
  static constexpr std::string_view kPatchExtensions[] = {"ips", "ips32", "pchtxt"};
  bool found = false;
  (void)walk_mod_tree(folder, [&](const qv::WalkEntry& e) {
    if (e.type != fs::file_type::regular) return qv::WalkStep::Continue;
    const std::string name = qv::utf8_lossy(e.path.filename().string());  // the extension points into it
    const auto ext = file_extension(name);
    found = ext && std::ranges::any_of(kPatchExtensions, [&](std::string_view want) {
              return qv::equal_ignoring_ascii_case(*ext, want);
            });
    return found ? qv::WalkStep::Stop : qv::WalkStep::Continue;
  }, nullptr, mod);
  return found;
}

void list_relative_files(const fs::path& folder, const fs::path& base, std::vector<std::string>& out) {
  std::string root = qv::utf8_lossy(base.string());
  std::ranges::replace(root, '\\', '/');
  (void)walk_mod_tree(folder, [&](const qv::WalkEntry& e) {
    if (e.type != fs::file_type::regular) return qv::WalkStep::Continue;
    std::string full = qv::utf8_lossy(e.path.string());
    std::ranges::replace(full, '\\', '/');
    if (!full.starts_with(root)) return qv::WalkStep::Continue;
    std::string_view rest = std::string_view(full).substr(root.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    out.push_back(qv::utf8_lower(rest));
    return qv::WalkStep::Continue;
  });
}

}  // namespace tarnwick
