#pragma once
// .nup containers: package entries (base, update, add-on) with ExeFS and
// RomFS trees whose files are stored plain or as one Zstandard frame, each
// with the SHA-256 of its decoded bytes. Read in place.
//
// Names are used as they are stored. A caller that writes listed paths as
// files must pass them through `check_safe_path` first.

#include <cstdint>
#include <deque>
#include <memory>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/error.h"
#include "qv-core/large_buffer.h"

namespace qv::format {

enum class NupEntryKind : uint8_t { Base, Update, AddOn, Other };

struct NupEntry {
  uint64_t title_id = 0;
  uint64_t metadata_offset = 0;  // absolute
  uint32_t uninterpreted_u32 = 0;  // kept as stored
  uint32_t exefs_root = 0, romfs_root = 0;
  uint32_t version = 0;
  uint32_t metadata_size = 0;
  NupEntryKind kind = NupEntryKind::Base;
  uint8_t raw_kind = 0;  // the stored byte, meaningful for Other
};

struct NupChild {
  bool is_directory = false;
  uint32_t index = 0;  // into directories or files
};

// Names are views into the container's own store of decoded names (each
// distinct name kept once, however many rows share it); they live as long as
// the container or a copy of it.
struct NupDirectory {
  std::string_view name;
  // The directory's children are this range of the container's child list;
  // directories may share or overlap ranges.
  uint32_t first_child = 0, child_count = 0;
};

inline constexpr uint8_t kNupCodecStored = 0;
inline constexpr uint8_t kNupCodecZstd = 1;

struct NupFile {
  std::string_view name;
  uint64_t size = 0;  // decoded length
  uint64_t data_offset = 0, stored_size = 0;
  Sha256 sha256 = {};
  uint8_t codec = 0;
};

struct NupMetadataRecord {
  uint32_t key = 0;
  Bytes bytes;
};

struct NupListedFile {
  std::string path;
  uint32_t file_index = 0;
  bool operator==(const NupListedFile&) const = default;
};

struct NupTocHeader;  // nup.cpp
class NupNameStore;  // nup.cpp

class NupContainer {
 public:
  static Result<NupContainer> open(const std::filesystem::path& path);

  // The decoded bytes, returned only once their SHA-256 matched.
  Result<LargeBytes> read_file(uint32_t file_index) const;
  // The same bytes handed to `sink` in order through buffers of a few MiB,
  // whatever the file's size. The SHA-256 can only be checked once the last
  // byte is out, so a sink must hold what it was given until the read
  // succeeds (a NewFile committed only then, for one).
  Result<void> read_file_to(uint32_t file_index, const ByteSink& sink) const;
  // Every file below a directory, sorted by path bytes then file index. Refuses
  // a directory index out of range, a directory that contains itself, a
  // listing that would take more than kNupMaxListingBytes (shared folders and
  // long names can make a small container name a huge amount of path text),
  // and one that walks more than kNupListedPerStoredChild entries per child
  // the container stores. `cancelled`, polled as it walks, ends it with a
  // cancel error.
  Result<std::vector<NupListedFile>> list_files(uint32_t directory,
                                                const std::function<bool()>& cancelled = {}) const;
  // Path -> file index over the same files; for a repeated path the largest index wins.
  Result<std::unordered_map<std::string, uint32_t>> path_index(uint32_t directory,
                                                               const std::function<bool()>& cancelled = {}) const;
  Result<std::vector<NupMetadataRecord>> metadata(const NupEntry& entry) const;

  std::span<const NupChild> children(const NupDirectory& d) const {
    return std::span(child_list_).subspan(d.first_child, d.child_count);
  }
  const std::filesystem::path& path() const { return path_; }
  const std::vector<NupEntry>& entries() const { return entries_; }
  const std::vector<NupDirectory>& directories() const { return directories_; }
  const std::vector<NupFile>& files() const { return files_; }
  uint64_t container_length() const { return container_length_; }

 private:
  NupContainer() = default;
  // The regions of a TOC whose digest and magic were checked, in the order they are tested.
  Result<void> load_toc(ByteSpan toc, const NupTocHeader& header);
  void load_child_list(ByteSpan list, uint64_t directory_count);
  Result<void> load_directories(ByteSpan rows, NupNameStore& names);
  Result<void> load_files(ByteSpan rows, NupNameStore& names);
  // Every child value a directory's range covers names an existing directory or file.
  Result<void> check_children() const;

  std::filesystem::path path_;
  std::vector<NupEntry> entries_;
  std::vector<NupDirectory> directories_;
  std::vector<NupChild> child_list_;  // decoded child values
  std::vector<NupFile> files_;
  std::shared_ptr<const std::deque<std::string>> names_;  // what the rows' names view
  uint64_t container_length_ = 0;
};

bool is_nup(const std::filesystem::path& path);
// The entry rows of a table of contents whose layout was checked.
std::vector<NupEntry> parse_nup_entries(ByteSpan toc, uint32_t entry_count);
// The text of the first record with `key`, without trailing NULs; nullopt when none has it.
std::optional<std::string> nup_metadata_text(const std::vector<NupMetadataRecord>& records, uint32_t key);

// Bounds on what a container may make us hold: the distinct names it stores,
// and one listing's paths (each counted with its row's keeping). Both lie far
// above any game's needs.
inline constexpr uint64_t kNupMaxNameBytes = 64ull << 20;
inline constexpr uint64_t kNupMaxListingBytes = 256ull << 20;
// A listing walks at most this many entries per stored child value (shared
// folders repeat theirs), or kNupMinListingBudget when that is more.
inline constexpr uint64_t kNupListedPerStoredChild = 4;
inline constexpr uint64_t kNupMinListingBudget = 4096;

inline constexpr uint32_t kNupDisplayVersion = 4;
inline constexpr uint32_t kNupTitleName = 5;

}  // namespace qv::format
