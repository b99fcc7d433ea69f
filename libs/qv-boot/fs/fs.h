#pragma once
// nn::fs over the run's two host locations: the RomFS source (a folder, or a
// .nup package read in place) mounted read-only, and the save folder mounted
// writable. Every guest path goes through resolve_fs_path, which keeps it
// under its mount's folder: no "..", no drive, no name Windows would
// normalise into another one, no link that leads outside.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"
#include "qv-core/files.h"
#include "qv-core/large_buffer.h"
#include "qv-format/nup.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::fs {

// Result codes the game sees in x0.
inline constexpr uint64_t kPathNotFound = 0x202;
inline constexpr uint64_t kPathAlreadyExists = 0x402;
inline constexpr uint64_t kOutOfRange = 0x177A02;

inline constexpr uint64_t kHandleBase = 0xF500000001;
inline constexpr uint64_t kDirectoryEntryBytes = 0x310;
inline constexpr size_t kLongestName = 255;  // bytes of one path element
// A guest path is read with this bound, mount name included: no longer path reaches a file.
inline constexpr size_t kGuestPathBound = 1024;
inline constexpr uint64_t kNupCacheBudget = 0x40000000;  // decoded bytes kept, 1 GiB

enum class EntryType : uint32_t { Directory = 0, File = 1 };

// One entry of a folder listing. Listing order: name bytes (capitals before
// small letters), then files before folders, then size.
struct DirEntryInfo {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;  // 0 for a folder
  auto operator<=>(const DirEntryInfo&) const = default;
};

// A guest text as it may appear in a log line or a stop text: control
// characters (and DEL) shown as \xNN.
std::string shown(std::string_view guest_text);

// ---- Paths ------------------------------------------------------------------------

struct ResolvedPath {
  std::filesystem::path host;
  bool writable = false;
  std::filesystem::path root;               // the mount's root
  std::vector<std::filesystem::path> parts;  // host's elements below it
};

// The host path of "mount:path" below its mount's root, or the stop text. On a
// folder mount the deepest existing part of the path must resolve (links
// followed, the root's own included) to a place under the resolved root.
Result<ResolvedPath> resolve_fs_path(const std::map<std::string, FsMount>& mounts, std::string_view guest_path);

// The guest path or mount name at `address` (1024-byte bound), invalid UTF-8 replaced.
Result<std::string> read_guest_path(const lift::Interpreter& interp, uint64_t address);

// ---- .nup RomFS ---------------------------------------------------------------------

struct NupRomfs {
  std::filesystem::path root;  // the .nup file, the RomFS mount's root
  std::shared_ptr<const format::NupContainer> container;
  std::shared_ptr<const File> package;  // held open for the stored files' reads
  std::unordered_map<std::string, uint32_t> files;  // "data/sub/a.bin" -> file index
  std::unordered_map<std::string, std::vector<DirEntryInfo>> dirs;  // "" is the root, in listing order
  std::deque<std::pair<uint32_t, std::shared_ptr<const LargeBytes>>> cache;  // oldest first
  uint64_t cached_bytes = 0;
  uint64_t cache_budget = kNupCacheBudget;
  uint64_t decodes = 0;  // compressed files decoded so far
  uint64_t serial = 0;   // distinct for every package opened in this process
};

// What the RomFS index of a .nup may hold: every real package's tables fit the
// floor; past it, a bounded share per record the package stores.
inline constexpr uint64_t kNupIndexFloorBytes = uint64_t{32} << 20;
inline constexpr uint64_t kNupIndexBytesPerRecord = 128;
// Counted for each file and folder beside its key and name: its map node and list entry.
inline constexpr uint64_t kNupIndexEntryBytes = 2 * sizeof(std::string) + sizeof(DirEntryInfo) + 32;

// Opens the package and indexes the RomFS of its update, else of its base.
// Paths no guest path can name (longer than kGuestPathBound) are left out, so a
// deep folder chain costs the index one bounded key per reachable folder.
// An index that would hold more than its budget fails: "the .nup RomFS index
// would hold more than {} bytes of host memory".
Result<NupRomfs> open_nup_romfs(const std::filesystem::path& path, uint64_t cache_budget = kNupCacheBudget);

// The package key of `host_path` under `romfs.root` ("" for the root itself), or none.
std::optional<std::string> nup_romfs_key(const NupRomfs& romfs, const std::filesystem::path& host_path);

// Whether a key is a folder (wins over a file of the same name) or a file of the package.
std::optional<EntryType> nup_entry_type(const NupRomfs& romfs, const std::string& key);
std::optional<uint64_t> nup_file_size(const NupRomfs& romfs, const std::string& key);

// Fills `out` with the file's bytes from `offset` (the caller sized it to lie
// within the file); stored files are read in place, compressed ones decoded
// once into the cache. Errors read "reading {key} from the .nup: {why}".
Result<void> read_nup_file_at(NupRomfs& romfs, const std::string& key, uint64_t offset, std::span<uint8_t> out);

// ---- Shared queries (the open .nup RomFS answers for paths inside it) ---------------------

std::optional<EntryType> fs_entry_type(lift::Interpreter& interp, const std::filesystem::path& host_path);
std::optional<uint64_t> fs_file_size(lift::Interpreter& interp, const std::filesystem::path& host_path);
// The folder's entries the mode lets through (bit 0 folders, bit 1 files), in listing order.
Result<std::vector<DirEntryInfo>> list_fs_directory(lift::Interpreter& interp, const std::filesystem::path& host_path,
                                                    int32_t mode);

// Opens the regular file `resolved` names as OpenFile does: a file of the
// open .nup by its key, a file of a folder mount held open from here on, so a
// name swapped for a link later cannot redirect the handle. None when no
// regular file stands there; a link on the way stops the run.
Result<std::optional<FsOpenFile>> open_fs_file(lift::Interpreter& interp, const ResolvedPath& resolved,
                                               std::string_view guest_path, int32_t mode);

FsOpenFile* find_open_file(lift::Interpreter& interp, uint64_t handle);
Result<FsOpenFile> lookup_open_file(lift::Interpreter& interp, uint64_t handle);
// Open files hold a host descriptor each and folders their listings: a game
// that never closes them would exhaust the launcher's own descriptors. Files,
// folders and stdio streams share this budget.
inline constexpr size_t kMaxOpenHandles = 512;
// The budget's text, naming `proc`, when another open would pass it.
Result<void> check_handle_room(const lift::Interpreter& interp, std::string_view proc);
// The open file's current length (a held file's own, else by path), or none.
std::optional<uint64_t> open_file_size(lift::Interpreter& interp, const FsOpenFile& file);
// Reads up to `size` bytes at `offset` of the handle's file straight into guest
// memory at `buffer`; the count read.
Result<uint64_t> read_fs_file_at(lift::Interpreter& interp, uint64_t handle, uint64_t offset, uint64_t buffer,
                                 uint64_t size);

}  // namespace qv::boot::fs
