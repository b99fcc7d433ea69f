#include "qv-boot/fs/fs.h"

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

Error io_error(std::string_view doing, const stdfs::path& path, const Error& why) {
  return Error::format("{} {}: {}", doing, path.string(), why.message());
}
Error io_error(std::string_view doing, const stdfs::path& path, const std::error_code& ec) {
  return Error::format("{} {}: {}", doing, path.string(), Error::os(ec.value()).message());
}

}  // namespace

std::string shown(std::string_view guest_text) {
  std::string out;
  out.reserve(guest_text.size());
  for (char c : guest_text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
    else out += c;
  }
  return out;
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
    elements.push_back(host_element(piece));
  }
  ResolvedPath out{mount->second.root, mount->second.writable};
  for (const auto& e : elements) out.host /= e;
  if (!stays_under_root(mount->second.root, elements))
    return fail("fs path `{}` climbs out of its mount", shown(guest_path));
  return out;
}

Result<std::string> read_guest_path(const lift::Interpreter& interp, uint64_t address) {
  auto text = QV_TRY(lift::guest_cstr_view(interp.machine.memory, address, 1024));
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
  auto files = container->path_index(chosen->romfs_root);
  if (!files) return fail(Error(files.error().text()));

  NupRomfs out;
  out.root = path;
  out.container = container;
  out.files = std::move(*files);
  out.cache_budget = cache_budget;
  out.serial = next_serial++;
  out.dirs[""];
  // Each folder enters its parent's list once, when first seen; a name that is both a file and
  // a folder keeps the folder below, as nup_entry_type answers.
  for (const auto& [file_path, index] : out.files) {
    const uint64_t size = container->files()[index].size;
    std::string parent;
    size_t pos = 0;
    while (true) {
      const size_t slash = file_path.find('/', pos);
      if (slash == std::string::npos) {
        out.dirs[parent].push_back({file_path.substr(pos), false, size});
        break;
      }
      const std::string component = file_path.substr(pos, slash - pos);
      std::string key = parent.empty() ? component : parent + "/" + component;
      if (out.dirs.try_emplace(key).second) out.dirs[parent].push_back({component, true, 0});
      parent = std::move(key);
      pos = slash + 1;
    }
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

struct CurrentListing {
  std::shared_ptr<const std::vector<DirEntryInfo>> entries;
  // A host folder's: the entries' host names, and the folder to read their sizes in.
  std::shared_ptr<const std::vector<stdfs::path>> names;
  std::shared_ptr<const platform::OpenFolder> folder;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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

}  // namespace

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

// ---------------------------------------------------------------- handlers

namespace qv::boot::fs {

namespace {

std::string host_text(const stdfs::path& path) { return shown(path.string()); }

Error read_only(std::string_view guest_path) {
  return Error::format("the guest tried to modify `{}` on a read-only mount; the user's game files are never written",
                       shown(guest_path));
}

// Whether anything (a file, a folder, a link, even a dangling one) stands at the path.
bool exists_here(const stdfs::path& path) {
  std::error_code ec;
  const auto type = stdfs::symlink_status(path, ec).type();
  return type != stdfs::file_type::not_found && type != stdfs::file_type::none;
}

uint64_t take_handle(lift::Interpreter& interp) { return kHandleBase + host(interp).fs_next_handle++; }

// Saturating: an end past 2^64 - 1 stays there instead of wrapping below the file's length.
uint64_t end_of(uint64_t offset, uint64_t size) { return size > UINT64_MAX - offset ? UINT64_MAX : offset + size; }

Result<uint64_t> set_allocator(lift::Interpreter& interp) {
  host(interp).values["fs.alloc"] = arg_u64(interp, 0);
  host(interp).values["fs.free"] = arg_u64(interp, 1);
  return 0;
}

Result<uint64_t> query_mount_rom_cache_size(lift::Interpreter& interp) {
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), 4096));
  return 0;
}

Result<uint64_t> mount_rom(lift::Interpreter& interp) {
  const auto name = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  if (!host(interp).romfs_source)
    return fail("MountRom(\"{}\"): no romfs directory is configured; set the game data folder in the launcher",
                shown(name));
  const stdfs::path source = *host(interp).romfs_source;
  std::error_code ec;
  const auto st = stdfs::status(source, ec);
  if (!ec && st.type() == stdfs::file_type::regular) {
    const bool already = with_family_state<std::optional<NupRomfs>>(
        interp, [&](std::optional<NupRomfs>& r) { return r && r->root == source; });
    if (!already) {
      auto opened = open_nup_romfs(source);
      if (!opened) return fail("MountRom: {}", opened.error().text());
      with_family_state<std::optional<NupRomfs>>(interp, [&](std::optional<NupRomfs>& r) { r = std::move(*opened); });
    }
  } else if (ec || st.type() != stdfs::file_type::directory) {
    return fail("MountRom: romfs directory {} does not exist", host_text(source));
  }
  host(interp).host_log.push_back(fmt::format("fs: mounted {}: read-only on {}", shown(name), host_text(source)));
  host(interp).fs_mounts[name] = {source, false};
  return 0;
}

Result<uint64_t> mount_save_data(lift::Interpreter& interp) {
  const auto name = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  if (!host(interp).save_dir) return fail("MountSaveData(\"{}\"): no save directory is configured", shown(name));
  std::error_code ec;
  stdfs::create_directories(*host(interp).save_dir, ec);
  if (ec) return fail(io_error("creating save directory", *host(interp).save_dir, ec));
  host(interp).fs_mounts[name] = {*host(interp).save_dir, true};
  return 0;
}

Result<uint64_t> unmount(lift::Interpreter& interp) {
  const auto name = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  host(interp).fs_mounts.erase(name);
  return 0;
}

Result<uint64_t> commit(lift::Interpreter& interp) {
  const auto name = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  if (!host(interp).fs_mounts.contains(name)) return fail("Commit(\"{}\") on a mount that does not exist", shown(name));
  return 0;
}

Result<uint64_t> add_on_content(lift::Interpreter&) {
  return fail("add-on content is not supported: the launcher has no DLC mount to offer");
}

// ---- files

Result<uint64_t> create_file(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  if (!resolved.writable) return fail(read_only(path));
  std::error_code ec;
  if (exists_here(resolved.host)) return kPathAlreadyExists;
  std::FILE* f = std::fopen(resolved.host.string().c_str(), "wxb");  // exclusive: fails if it appeared meanwhile
  if (!f) {
    const int code = errno;
    if (code == ENOENT) return kPathNotFound;
    if (code == EEXIST) return kPathAlreadyExists;
    return fail(io_error("creating file", resolved.host, std::error_code(code, std::generic_category())));
  }
  std::fclose(f);
  stdfs::resize_file(resolved.host, arg_u64(interp, 1), ec);
  if (ec) return fail(io_error("creating file", resolved.host, ec));
  return 0;
}

Result<uint64_t> open_file(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 1)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  const int32_t mode = arg_i32(interp, 2);
  if ((mode & 6) && !resolved.writable) return fail(read_only(path));
  if (fs_entry_type(interp, resolved.host) != EntryType::File) return kPathNotFound;
  const uint64_t handle = take_handle(interp);
  host(interp).host_log.push_back(
      fmt::format("fs: open {} ({} bytes, mode {})", shown(path), fs_file_size(interp, resolved.host).value_or(0), mode));
  host(interp).fs_open_files[handle] = {resolved.host, mode};
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), handle));
  return 0;
}

Result<uint64_t> close_file(lift::Interpreter& interp) {
  host(interp).fs_open_files.erase(arg_u64(interp, 0));
  return 0;
}

Result<uint64_t> read_file_counted(lift::Interpreter& interp) {
  const uint64_t n =
      QV_TRY(read_fs_file_at(interp, arg_u64(interp, 1), arg_u64(interp, 2), arg_u64(interp, 3), arg_u64(interp, 4)));
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), n));
  return 0;
}

Result<uint64_t> read_file_exact(lift::Interpreter& interp) {
  const auto file = QV_TRY(lookup_open_file(interp, arg_u64(interp, 0)));
  const uint64_t length = fs_file_size(interp, file.path).value_or(0);
  if (length < end_of(arg_u64(interp, 1), arg_u64(interp, 3))) return kOutOfRange;
  QV_TRY(read_fs_file_at(interp, arg_u64(interp, 0), arg_u64(interp, 1), arg_u64(interp, 2), arg_u64(interp, 3)));
  return 0;
}

Result<void> write_at(const stdfs::path& path, int32_t mode, uint64_t offset, std::span<const uint8_t> bytes) {
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);  // must exist; no create, no truncate
  if (!out) return fail("{}", Error::os(errno ? errno : ENOENT).message());
  out.seekg(0, std::ios::end);
  const auto length = static_cast<uint64_t>(out.tellg());
  if (!(mode & 4) && end_of(offset, bytes.size()) > length) return fail("write past the end without AllowAppend");
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail("the offset 0x{:x} is out of range", offset);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return fail("{}", Error::os(errno ? errno : EIO).message());
  return {};
}

Result<uint64_t> write_file(lift::Interpreter& interp) {
  const auto file = QV_TRY(lookup_open_file(interp, arg_u64(interp, 0)));
  if (!(file.mode & 2)) return fail("WriteFile on {} opened without write access", host_text(file.path));
  const auto bytes = QV_TRY(guest_read_view(interp.machine.memory, arg_u64(interp, 2), arg_u64(interp, 3)));
  if (auto ok = write_at(file.path, file.mode, arg_u64(interp, 1), bytes); !ok)
    return fail("writing {}: {}", host_text(file.path), ok.error().message());
  return 0;
}

Result<uint64_t> get_file_size(lift::Interpreter& interp) {
  const auto file = QV_TRY(lookup_open_file(interp, arg_u64(interp, 1)));
  const auto length = fs_file_size(interp, file.path);
  if (!length) return fail(io_error("reading size of", file.path, std::make_error_code(std::errc::no_such_file_or_directory)));
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), *length));
  return 0;
}

Result<uint64_t> set_file_size(lift::Interpreter& interp) {
  const auto file = QV_TRY(lookup_open_file(interp, arg_u64(interp, 0)));
  if (!(file.mode & 2)) return fail("SetFileSize on {} opened without write access", host_text(file.path));
  std::error_code ec;
  if (stdfs::status(file.path, ec).type() != stdfs::file_type::regular)
    return fail(io_error("resizing", file.path, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  stdfs::resize_file(file.path, arg_u64(interp, 1), ec);
  if (ec) return fail(io_error("resizing", file.path, ec));
  return 0;
}

Result<uint64_t> delete_file(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  if (!resolved.writable) return fail(read_only(path));
  std::error_code ec;
  if (stdfs::symlink_status(resolved.host, ec).type() != stdfs::file_type::regular) return kPathNotFound;
  stdfs::remove(resolved.host, ec);
  if (ec) return fail(io_error("deleting file", resolved.host, ec));
  return 0;
}

// ---- directories

Result<FsOpenDir> lookup_open_directory(lift::Interpreter& interp, uint64_t handle) {
  auto d = host(interp).fs_open_dirs.find(handle);
  if (d == host(interp).fs_open_dirs.end()) return fail("fs directory handle 0x{:x} is not open", handle);
  return d->second;
}

Result<uint64_t> get_entry_type(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 1)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  const auto type = fs_entry_type(interp, resolved.host);
  if (!type) return kPathNotFound;
  QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 0), static_cast<uint32_t>(*type)));
  return 0;
}

Result<uint64_t> create_directory(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  if (!resolved.writable) return fail(read_only(path));
  std::error_code ec;
  if (exists_here(resolved.host)) return kPathAlreadyExists;
  stdfs::create_directory(resolved.host, ec);
  if (ec == std::errc::no_such_file_or_directory) return kPathNotFound;
  if (ec == std::errc::file_exists) return kPathAlreadyExists;
  if (ec) return fail(io_error("creating directory", resolved.host, ec));
  return 0;
}

Result<uint64_t> open_directory(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 1)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  if (fs_entry_type(interp, resolved.host) != EntryType::Directory) return kPathNotFound;
  const uint64_t handle = take_handle(interp);
  host(interp).fs_open_dirs[handle] = {resolved.host, arg_i32(interp, 2), 0};
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), handle));
  return 0;
}

Result<uint64_t> get_directory_entry_count(lift::Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 1);
  const auto dir = QV_TRY(lookup_open_directory(interp, handle));
  const auto list = QV_TRY(current_listing(interp, handle, dir));
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), list.entries->size()));
  return 0;
}

Result<uint64_t> read_directory(lift::Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 2), entries = arg_u64(interp, 1), max = arg_u64(interp, 3);
  const auto dir = QV_TRY(lookup_open_directory(interp, handle));
  const auto current = QV_TRY(current_listing(interp, handle, dir));
  const auto& list = *current.entries;
  const uint64_t n = (max == 0 || dir.position >= list.size()) ? 0 : std::min<uint64_t>(max, list.size() - dir.position);
  for (uint64_t i = 0; i < n; ++i) {
    const DirEntryInfo& e = list[dir.position + i];
    uint64_t size = e.is_dir ? 0 : e.size;
    // A link, or a file gone since the listing, reads as size 0.
    if (current.folder && !e.is_dir) size = current.folder->regular_file_size((*current.names)[dir.position + i]).value_or(0);
    std::array<uint8_t, kDirectoryEntryBytes> record{};
    std::copy_n(e.name.data(), std::min<size_t>(e.name.size(), 0x300), record.data());
    record[0x304] = e.is_dir ? 0 : 1;
    for (int b = 0; b < 8; ++b) record[0x308 + b] = static_cast<uint8_t>(size >> (8 * b));
    // i * 0x310 cannot wrap: n is bounded by a listing held in memory.
    QV_TRY(write_guest_bytes(interp.machine.memory, entries + i * kDirectoryEntryBytes, record));
  }
  host(interp).fs_open_dirs[handle].position += n;
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), n));
  return 0;
}

Result<uint64_t> close_directory(lift::Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0);
  host(interp).fs_open_dirs.erase(handle);
  with_family_state<HeldListings>(interp, [&](HeldListings& h) { h.by_handle.erase(handle); });
  return 0;
}

}  // namespace

}  // namespace qv::boot::fs

namespace qv::boot {

void register_fs(HleRegistry& registry) {
  using namespace fs;
  struct Row {
    std::string_view key;
    HleHandler handler;
    std::string_view contract;
  };
  static constexpr std::string_view kCache = "a performance cache; the OS file cache serves the same role";
  static constexpr std::string_view kNoDlc = "add-on content is not offered";
  const Row rows[] = {
      {"_ZN2nn2fs12SetAllocatorEPFPvmEPFvS1_mE", hle_handler<set_allocator>,
       "records the guest allocator; the host layer allocates nothing in guest memory"},
      {"_ZN2nn2fs22QueryMountRomCacheSizeEPm", hle_handler<query_mount_rom_cache_size>,
       "the host reads romfs through the OS cache; one page is requested"},
      {"_ZN2nn2fs8MountRomEPKcPvm", hle_handler<mount_rom>, "mounts the configured romfs directory read-only"},
      {"_ZN2nn2fs7UnmountEPKc", hle_handler<unmount>, "removes the mount"},
      {"_ZN2nn2fs26DisableGlobalFileDataCacheEv", hle_return_zero, kCache},
      {"_ZN2nn2fs25EnableGlobalFileDataCacheEPvm", hle_return_zero, kCache},
      {"_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc", hle_handler<get_entry_type>,
       "directory or file from the host, ResultPathNotFound otherwise"},
      {"_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE", hle_handler<mount_save_data>,
       "mounts the launcher's save directory, separate from the game files"},
      {"_ZN2nn2fs15CreateDirectoryEPKc", hle_handler<create_directory>,
       "host mkdir on writable mounts with nn::fs result codes"},
      {"_ZN2nn2fs10CreateFileEPKcl", hle_handler<create_file>,
       "creates a zero-filled file of the given size on writable mounts"},
      {"_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci", hle_handler<open_file>,
       "opens by mode; write access is refused on read-only mounts"},
      {"_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl", hle_handler<set_file_size>, "host set_len"},
      {"_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE", hle_handler<get_file_size>, "host file length"},
      {"_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm", hle_handler<read_file_counted>,
       "reads up to size bytes and reports the count"},
      {"_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE", hle_handler<write_file>,
       "writes at offset; growth needs AllowAppend; flush is implicit"},
      {"_ZN2nn2fs9CloseFileENS0_10FileHandleE", hle_handler<close_file>, "releases the handle"},
      {"_ZN2nn2fs10DeleteFileEPKc", hle_handler<delete_file>, "host remove on writable mounts"},
      {"_ZN2nn2fs6CommitEPKc", hle_handler<commit>,
       "writes are already on disk, so a commit of an existing mount succeeds"},
      {"_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci", hle_handler<open_directory>,
       "lists the host directory in name order"},
      {"_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE", hle_handler<get_directory_entry_count>,
       "count filtered by the open mode"},
      {"_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl", hle_handler<read_directory>,
       "fills nn::fs::DirectoryEntry records, 0x310 bytes each"},
      {"_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE", hle_handler<close_directory>, "releases the handle"},
      {"_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm", hle_handler<read_file_exact>,
       "reads exactly size bytes or returns ResultOutOfRange"},
      {"_ZN2nn2fs31QueryMountAddOnContentCacheSizeEPmi", hle_handler<add_on_content>, kNoDlc},
      {"_ZN2nn2fs17MountAddOnContentEPKciPvm", hle_handler<add_on_content>, kNoDlc},
      {"_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE", hle_return_zero,
       "I/O priority has no effect with one guest thread"},
      {"_ZN2nn2fs9FlushFileENS0_10FileHandleE", hle_return_zero, "writes are not buffered by the host layer"},
  };
  for (const auto& r : rows) registry_add(registry, r.key, r.handler, r.contract);
}

}  // namespace qv::boot
