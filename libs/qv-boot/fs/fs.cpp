#include "qv-boot/fs/fs.h"
#include "qv-boot/fs/held_file.h"
#include "qv-boot/fs/internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/folder_listing.h"
#include "qv-platform/system.h"

namespace qv::boot::fs {

namespace stdfs = std::filesystem;

namespace {

// A path element as text, whatever the host cannot say in UTF-8 replaced.
std::string element_text(const stdfs::path& element) {
#if defined(_WIN32)
  return wide_to_utf8(element.native());
#else
  return utf8_lossy(element.native());
#endif
}

stdfs::path host_element(std::string_view text) {
#if defined(_WIN32)
  return stdfs::path(utf8_to_wide(text));
#else
  return stdfs::path(std::string(text));
#endif
}

// Whether `inner` is `outer` or lies below it, element by element.
bool is_within(const stdfs::path& outer, const stdfs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The deepest existing part of `path` below `root` must resolve under the
// resolved root: a link planted in a mount may not lead out of it. A link
// that cannot be resolved (dangling, looping) could be written through, so it
// is refused too.
bool stays_under_root(const stdfs::path& root, const std::vector<stdfs::path>& elements) {
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return true;  // a .nup mount: its paths are package keys
  auto real_root = platform::resolved_path(root);
  if (!real_root) return true;  // nothing exists below a root that is not there
  stdfs::path deepest = root, walk = root;
  bool any = false;
  for (const auto& e : elements) {
    walk /= e;
    auto st = stdfs::symlink_status(walk, ec);
    if (ec || st.type() == stdfs::file_type::not_found) break;
    deepest = walk;
    any = true;
  }
  if (!any) return true;
  auto real = platform::resolved_path(deepest);
  return real && is_within(*real_root, *real);
}


}  // namespace

// The cause's kind and OS code travel with the text, so callers can still tell a full disk.
Error io_error(std::string_view doing, const stdfs::path& path, const Error& why) {
  return Error(fmt::format("{} {}: {}", doing, path.string(), why.message()), why.kind(), why.os_code());
}
Error io_error(std::string_view doing, const stdfs::path& path, const std::error_code& ec) {
  const Error why = Error::os(ec.value());
  return Error(fmt::format("{} {}: {}", doing, path.string(), why.message()), why.kind(), why.os_code());
}

std::string shown(std::string_view guest_text) { return escape_controls(guest_text); }

Error link_met(std::string_view guest_path) {
  return Error::format("fs path `{}` climbs out of its mount", shown(guest_path));
}

Result<ResolvedPath> resolve_fs_path(const std::map<std::string, FsMount>& mounts, std::string_view guest_path) {
  const size_t colon = guest_path.find(':');
  if (colon == std::string_view::npos) return fail("fs path `{}` has no mount name", shown(guest_path));
  const std::string name(guest_path.substr(0, colon));
  const auto mount = mounts.find(name);
  if (mount == mounts.end())
    return fail("fs path `{}` uses mount `{}`, which is not mounted", shown(guest_path), shown(name));
  const std::string_view rest = guest_path.substr(colon + 1);
  std::vector<stdfs::path> elements;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = rest.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece == ".") continue;
    // Windows drops a trailing dot or space (".. " is "..") and opens device
    // names anywhere: either would leave the folder, so both count as climbing out.
    if (piece == ".." || piece.back() == '.' || piece.back() == ' ' || is_windows_device_name(piece))
      return fail("fs path `{}` climbs out of its mount", shown(guest_path));
    if (piece.find(':') != std::string_view::npos) return fail("fs path `{}` has a drive component", shown(guest_path));
    // No host takes a longer name; refused here rather than by whichever call meets it first.
    if (piece.size() > kLongestName)
      return fail("fs path `{}` has a name longer than {} bytes", shown(guest_path), kLongestName);
    elements.push_back(host_element(piece));
  }
  ResolvedPath out{mount->second.root, mount->second.writable, mount->second.root, {}};
  for (const auto& e : elements) out.host /= e;
  out.parts = std::move(elements);
  if (!stays_under_root(mount->second.root, out.parts))
    return fail("fs path `{}` climbs out of its mount", shown(guest_path));
  return out;
}

Result<std::string> read_guest_path(const lift::Interpreter& interp, uint64_t address) {
  auto text = QV_TRY(lift::guest_cstr_view(interp.machine.memory, address, kGuestPathBound));
  return utf8_lossy(text);
}

// ---------------------------------------------------------------- .nup RomFS

Result<NupRomfs> open_nup_romfs(const stdfs::path& path, uint64_t cache_budget) {
  auto opened = format::NupContainer::open(path);
  if (!opened) return fail(Error(opened.error().text()));
  auto container = std::make_shared<const format::NupContainer>(std::move(*opened));
  static std::atomic<uint64_t> next_serial{1};
  const format::NupEntry* chosen = nullptr;
  for (const auto& e : container->entries())
    if (e.kind == format::NupEntryKind::Update) {
      chosen = &e;
      break;
    }
  if (!chosen)
    for (const auto& e : container->entries())
      if (e.kind == format::NupEntryKind::Base) {
        chosen = &e;
        break;
      }
  if (!chosen) return fail("the .nup has no base or update package");
  auto listed = container->list_files(chosen->romfs_root);
  if (!listed) return fail(Error(listed.error().text()));
  const uint64_t records = container->directories().size() + container->files().size() +
                           [&] {
                             uint64_t children = 0;
                             for (const auto& d : container->directories()) children += d.child_count;
                             return children;
                           }();
  const uint64_t budget = std::min(format::kNupMaxListingBytes, std::max(kNupIndexFloorBytes, kNupIndexBytesPerRecord * records));

  NupRomfs out;
  out.root = path;
  out.container = container;
  out.cache_budget = cache_budget;
  out.serial = next_serial++;
  // The listing is sorted, so everything below a folder comes together: a
  // path's folders that the previous path also has are already indexed, and
  // only the levels past them are new. A deep chain costs one walk of each
  // path, not one key per level per file; every key and entry is charged
  // against the budget, so a package whose shared folders name a vast tree is
  // refused instead of held.
  struct Level {
    const std::string* key;
    std::vector<DirEntryInfo>* list;
  };
  const auto root = out.dirs.try_emplace("").first;
  std::vector<Level> levels{{&root->first, &root->second}};
  uint64_t held = 0;
  const auto& list = *listed;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& file_path = list[i].path;
    // Paths longer than a guest path can be are left out: no guest can open them.
    if (file_path.size() > kGuestPathBound) continue;
    // The same path twice: the later file wins, as it did in the path index.
    if (i + 1 < list.size() && list[i + 1].path == file_path) continue;
    while (levels.size() > 1) {
      const std::string& key = *levels.back().key;
      if (file_path.size() > key.size() && file_path[key.size()] == '/' && file_path.starts_with(key)) break;
      levels.pop_back();
    }
    const uint32_t index = list[i].file_index;
    size_t pos = levels.size() == 1 ? 0 : levels.back().key->size() + 1;
    while (true) {
      const size_t slash = file_path.find('/', pos);
      if (slash == std::string::npos) {
        levels.back().list->push_back({file_path.substr(pos), false, container->files()[index].size});
        out.files.insert_or_assign(file_path, index);
        held += file_path.size() + (file_path.size() - pos) + kNupIndexEntryBytes;
        break;
      }
      const auto [folder, fresh] = out.dirs.try_emplace(file_path.substr(0, slash));
      // A name that is both a file and a folder keeps the folder, as nup_entry_type answers.
      if (fresh) {
        levels.back().list->push_back({file_path.substr(pos, slash - pos), true, 0});
        held += slash + (slash - pos) + kNupIndexEntryBytes;
      }
      levels.push_back({&folder->first, &folder->second});
      pos = slash + 1;
    }
    if (held > budget) return fail("the .nup RomFS index would hold more than {} bytes of host memory", budget);
  }
  for (auto& [key, list] : out.dirs) {
    std::sort(list.begin(), list.end());
    // Files sort before a folder of the same name: keep the last of each name.
    auto kept = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (std::next(it) != list.end() && std::next(it)->name == it->name) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    list.erase(kept, list.end());
  }
  return out;
}

std::optional<std::string> nup_romfs_key(const NupRomfs& romfs, const stdfs::path& host_path) {
  auto r = romfs.root.begin(), p = host_path.begin();
  for (; r != romfs.root.end(); ++r, ++p)
    if (p == host_path.end() || *r != *p) return std::nullopt;
  std::string key;
  for (; p != host_path.end(); ++p) {
    if (p->empty()) continue;
    if (!key.empty()) key += '/';
    key += element_text(*p);
  }
  return key;
}

std::optional<EntryType> nup_entry_type(const NupRomfs& romfs, const std::string& key) {
  if (romfs.dirs.contains(key)) return EntryType::Directory;
  if (romfs.files.contains(key)) return EntryType::File;
  return std::nullopt;
}

std::optional<uint64_t> nup_file_size(const NupRomfs& romfs, const std::string& key) {
  if (romfs.dirs.contains(key)) return std::nullopt;
  const auto f = romfs.files.find(key);
  if (f == romfs.files.end()) return std::nullopt;
  return romfs.container->files()[f->second].size;
}

Result<void> read_nup_file_at(NupRomfs& romfs, const std::string& key, uint64_t offset, std::span<uint8_t> out) {
  auto fail_read = [&](const std::string& why) { return fail("reading {} from the .nup: {}", shown(key), why); };
  const auto f = romfs.files.find(key);
  if (f == romfs.files.end()) return fail_read(fmt::format("{} is not in the .nup", shown(key)));
  const format::NupFile& row = romfs.container->files()[f->second];
  // Saturating: a huge offset plus size must not wrap below the end.
  const uint64_t want = out.size();
  if (want == 0) return {};
  if (offset >= row.size || want > row.size - offset) return fail_read("the read passes the end of the file");
  if (row.codec == format::kNupCodecStored) {
    if (!romfs.package) {
      auto file = File::open(romfs.root);
      if (!file) return fail_read(file.error().text());
      romfs.package = std::make_shared<const File>(std::move(*file));
    }
    if (row.data_offset > UINT64_MAX - offset) return fail_read("the file's data offset is out of range");
    if (auto ok = romfs.package->read_into(row.data_offset + offset, out); !ok) return fail_read(ok.error().text());
    return {};
  }
  std::shared_ptr<const LargeBytes> bytes;
  for (const auto& [index, data] : romfs.cache)
    if (index == f->second) {
      bytes = data;
      break;
    }
  if (!bytes) {
    auto decoded = romfs.container->read_file(f->second);
    if (!decoded) return fail_read(decoded.error().text());
    ++romfs.decodes;
    bytes = std::make_shared<const LargeBytes>(std::move(*decoded));
    romfs.cache.emplace_back(f->second, bytes);
    romfs.cached_bytes += bytes->size();
    while (romfs.cache.size() > 1 && romfs.cached_bytes > romfs.cache_budget) {
      romfs.cached_bytes -= romfs.cache.front().second->size();
      romfs.cache.pop_front();
    }
  }
  if (bytes->size() != row.size) return fail_read("the decoded size differs from the file table");
  std::copy_n(bytes->data() + offset, want, out.data());
  return {};
}

// ---------------------------------------------------------------- shared queries

namespace {

// Runs `work(const NupRomfs&, key)` when the path lies in the open .nup RomFS;
// none when it does not.
template <typename Work>
auto with_nup_key(lift::Interpreter& interp, const stdfs::path& host_path, Work&& work)
    -> std::optional<decltype(work(std::declval<NupRomfs&>(), std::declval<const std::string&>()))> {
  using Answer = decltype(work(std::declval<NupRomfs&>(), std::declval<const std::string&>()));
  return with_family_state<std::optional<NupRomfs>>(interp, [&](std::optional<NupRomfs>& romfs) -> std::optional<Answer> {
    if (!romfs) return std::nullopt;
    auto key = nup_romfs_key(*romfs, host_path);
    if (!key) return std::nullopt;
    return work(*romfs, *key);
  });
}

}  // namespace

bool inside_nup_romfs(lift::Interpreter& interp, const stdfs::path& host_path) {
  return with_nup_key(interp, host_path, [](NupRomfs&, const std::string&) { return true; }).has_value();
}

std::optional<EntryType> fs_entry_type(lift::Interpreter& interp, const stdfs::path& host_path) {
  if (auto inside = with_nup_key(interp, host_path, [](NupRomfs& r, const std::string& k) { return nup_entry_type(r, k); }))
    return *inside;
  std::error_code ec;
  const auto st = stdfs::status(host_path, ec);
  if (ec) return std::nullopt;
  if (st.type() == stdfs::file_type::directory) return EntryType::Directory;
  if (st.type() == stdfs::file_type::regular) return EntryType::File;
  return std::nullopt;
}

std::optional<uint64_t> fs_file_size(lift::Interpreter& interp, const stdfs::path& host_path) {
  if (auto inside = with_nup_key(interp, host_path, [](NupRomfs& r, const std::string& k) { return nup_file_size(r, k); }))
    return *inside;
  std::error_code ec;
  const auto st = stdfs::status(host_path, ec);
  if (ec || st.type() != stdfs::file_type::regular) return std::nullopt;
  const uint64_t size = stdfs::file_size(host_path, ec);
  if (ec) return std::nullopt;
  return size;
}

namespace {

bool mode_keeps(int32_t mode, const DirEntryInfo& e) { return e.is_dir ? (mode & 1) != 0 : (mode & 2) != 0; }

std::vector<DirEntryInfo> nup_listing(const NupRomfs& romfs, const std::string& key, int32_t mode) {
  std::vector<DirEntryInfo> out;
  if (auto d = romfs.dirs.find(key); d != romfs.dirs.end())
    for (const auto& e : d->second)
      if (mode_keeps(mode, e)) out.push_back(e);
  return out;
}

// A host folder's entries with the host name of each, in listing order.
struct HostListing {
  std::vector<DirEntryInfo> entries;
  std::vector<stdfs::path> names;
};

Result<HostListing> list_host_folder(const stdfs::path& host_path, int32_t mode,
                                     platform::ListSizes sizes = platform::ListSizes::Read) {
  auto listed = platform::list_folder(host_path, sizes);
  if (!listed) return fail(io_error("listing", host_path, listed.error()));
  std::vector<std::pair<DirEntryInfo, stdfs::path>> found;
  found.reserve(listed->size());
  for (auto& entry : *listed) {
    // A link counts as a file of size 0 and is never followed, so its target is never read.
    DirEntryInfo e{element_text(entry.name), entry.kind == platform::EntryKind::Folder, entry.size};
    if (mode_keeps(mode, e)) found.emplace_back(std::move(e), std::move(entry.name));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  HostListing out;
  out.entries.reserve(found.size());
  out.names.reserve(found.size());
  for (auto& [e, name] : found) {
    out.entries.push_back(std::move(e));
    out.names.push_back(std::move(name));
  }
  return out;
}

// An open folder's listing, kept between calls on its handle so that reading a big folder one
// entry at a time does not list it once per entry. A host folder's listing is reused only while
// the folder's change time is what it was and lies well before the listing was made (a change
// within the file system's time granularity could otherwise go unseen). Its sizes are read when
// the entries are returned, as a file's writes do not touch its folder's time.
struct HeldListing {
  std::shared_ptr<const std::vector<DirEntryInfo>> entries;
  std::shared_ptr<const std::vector<stdfs::path>> names;  // host folders only
  std::shared_ptr<const platform::OpenFolder> folder;     // to read those names' sizes in
  uint64_t nup_serial = 0;                                // the package listed, 0 for a host folder
  std::optional<platform::FolderStamp> stamp;
  bool settled = false;
};
struct HeldListings {
  std::map<uint64_t, HeldListing> by_handle;
};

constexpr auto kSettleTime = std::chrono::seconds(2);

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<CurrentListing> current_listing(lift::Interpreter& interp, uint64_t handle, const FsOpenDir& dir) {
  const auto nup_serial = with_nup_key(interp, dir.path, [](NupRomfs& r, const std::string&) { return r.serial; });
  auto held = with_family_state<HeldListings>(interp, [&](HeldListings& h) -> std::optional<CurrentListing> {
    auto it = h.by_handle.find(handle);
    if (it == h.by_handle.end()) return std::nullopt;
    const HeldListing& l = it->second;
    if (nup_serial) {
      if (l.nup_serial == *nup_serial) return CurrentListing{l.entries, nullptr, nullptr};
    } else if (l.nup_serial == 0 && l.settled && l.folder && l.folder->stamp() == l.stamp) {
      return CurrentListing{l.entries, l.names, l.folder};
    }
    return std::nullopt;
  });
  if (held) return std::move(*held);

  HeldListing fresh;
  if (nup_serial) {
    auto entries = with_nup_key(interp, dir.path, [&](NupRomfs& r, const std::string& k) { return nup_listing(r, k, dir.mode); });
    fresh.entries = std::make_shared<const std::vector<DirEntryInfo>>(entries ? std::move(*entries) : std::vector<DirEntryInfo>{});
    fresh.nup_serial = *nup_serial;
  } else {
    auto folder = platform::OpenFolder::open(dir.path);
    if (!folder) return fail(io_error("listing", dir.path, folder.error()));
    // The stamp before the listing: a change while listing shows as a new stamp next time.
    fresh.stamp = folder->stamp();
    auto listed = QV_TRY(list_host_folder(dir.path, dir.mode, platform::ListSizes::Skip));
    fresh.entries = std::make_shared<const std::vector<DirEntryInfo>>(std::move(listed.entries));
    fresh.names = std::make_shared<const std::vector<stdfs::path>>(std::move(listed.names));
    fresh.folder = std::make_shared<const platform::OpenFolder>(std::move(*folder));
    fresh.settled =
        fresh.stamp && now_ns() - fresh.stamp->modified_ns > std::chrono::nanoseconds(kSettleTime).count();
  }
  CurrentListing out{fresh.entries, fresh.names, fresh.folder};
  with_family_state<HeldListings>(interp, [&](HeldListings& h) { h.by_handle[handle] = std::move(fresh); });
  return out;
}

void forget_listing(lift::Interpreter& interp, uint64_t handle) {
  with_family_state<HeldListings>(interp, [&](HeldListings& h) { h.by_handle.erase(handle); });
}


Result<std::vector<DirEntryInfo>> list_fs_directory(lift::Interpreter& interp, const stdfs::path& host_path,
                                                    int32_t mode) {
  if (auto inside = with_nup_key(interp, host_path, [&](NupRomfs& r, const std::string& k) { return nup_listing(r, k, mode); }))
    return std::move(*inside);
  auto listed = QV_TRY(list_host_folder(host_path, mode));
  return std::move(listed.entries);
}

FsOpenFile* find_open_file(lift::Interpreter& interp, uint64_t handle) {
  auto f = host(interp).fs_open_files.find(handle);
  return f == host(interp).fs_open_files.end() ? nullptr : &f->second;
}

Result<std::optional<FsOpenFile>> open_fs_file(lift::Interpreter& interp, const ResolvedPath& resolved,
                                               std::string_view guest_path, int32_t mode) {
  if (fs_entry_type(interp, resolved.host) != EntryType::File) return std::nullopt;
  if (inside_nup_romfs(interp, resolved.host)) return FsOpenFile{resolved.host, mode, nullptr};
  auto opened = HeldFile::open(resolved.root, resolved.parts, (mode & 6) != 0);
  if (!opened) {
    if (met_a_link(opened.error())) return fail(link_met(guest_path));
    if (is_not_found(opened.error())) return std::nullopt;
    return fail(io_error("opening", resolved.host, opened.error()));
  }
  return FsOpenFile{resolved.host, mode, std::make_shared<HeldFile>(std::move(*opened))};
}

std::optional<uint64_t> open_file_size(lift::Interpreter& interp, const FsOpenFile& file) {
  if (!file.held) return fs_file_size(interp, file.path);
  auto n = file.held->size();
  if (!n) return std::nullopt;
  return *n;
}

Result<FsOpenFile> lookup_open_file(lift::Interpreter& interp, uint64_t handle) {
  if (auto* f = find_open_file(interp, handle)) return *f;
  return fail("fs file handle 0x{:x} is not open", handle);
}

Result<uint64_t> read_fs_file_at(lift::Interpreter& interp, uint64_t handle, uint64_t offset, uint64_t buffer,
                                 uint64_t size) {
  auto file = QV_TRY(lookup_open_file(interp, handle));
  if (!(file.mode & 1)) return fail("ReadFile on {} opened without read access", file.path.string());
  auto in_nup = with_nup_key(interp, file.path, [&](NupRomfs& r, const std::string& key) -> Result<uint64_t> {
    auto length = nup_file_size(r, key);
    if (!length) return fail("reading {} from the .nup: {} is not in the .nup", shown(key), shown(key));
    const uint64_t n = offset >= *length ? 0 : std::min(size, *length - offset);
    auto dest = QV_TRY(guest_write_view(interp.machine.memory, buffer, n));
    QV_TRY(read_nup_file_at(r, key, offset, dest));
    return n;
  });
  if (in_nup) return std::move(*in_nup);
  if (file.held) {
    const auto length = file.held->size();
    if (!length) return fail(io_error("reading size of", file.path, length.error()));
    const uint64_t n = offset >= *length ? 0 : std::min(size, *length - offset);
    auto dest = QV_TRY(guest_write_view(interp.machine.memory, buffer, n));
    if (n == 0) return 0;
    if (auto ok = file.held->read_at(offset, dest); !ok) return fail(io_error("reading", file.path, ok.error()));
    return n;
  }
  auto opened = File::open(file.path);
  if (!opened) return fail(io_error("opening", file.path, opened.error()));
  const uint64_t length = opened->size();
  const uint64_t n = offset >= length ? 0 : std::min(size, length - offset);
  auto dest = QV_TRY(guest_write_view(interp.machine.memory, buffer, n));
  if (n == 0) return 0;
  if (auto ok = opened->read_into(offset, dest); !ok) return fail(io_error("reading", file.path, ok.error()));
  return n;
}

}  // namespace qv::boot::fs
