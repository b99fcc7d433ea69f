#pragma once
// The RomFS of a plaintext NCA: the IVFC data level, its tables and its tree,
// listed as files with absolute offsets in the package.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-format/nca.h"
#include "qv-format/package_file.h"

namespace qv::format {

inline constexpr uint64_t kRomfsHeaderSize = 0x50;
inline constexpr uint64_t kRomfsDirEntrySize = 24;
inline constexpr uint64_t kRomfsFileEntrySize = 32;
inline constexpr uint32_t kRomfsNone = 0xFFFFFFFF;
inline constexpr uint64_t kRomfsMaxDirectoryVisits = 4'000'000;

// A RomFS file listing in path order. Paths are kept as links to their
// folders plus names, so the listing's memory follows the size of the tables
// whatever the depth of the tree; a row's path is built when the row is read.
class RomfsTree {
 public:
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  // Row `i` in path order, its path built now.
  PartitionEntry operator[](size_t i) const;
  std::string path(size_t i) const;
  uint64_t total_bytes() const;
  // The first row directly in the root whose name is `lower` in any ASCII case.
  std::optional<size_t> find_in_root(std::string_view lower) const;

  class Iterator {
   public:
    using value_type = PartitionEntry;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const RomfsTree* tree, size_t i) : tree_(tree), i_(i) {}
    PartitionEntry operator*() const { return (*tree_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) { return {tree_, i_++}; }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const RomfsTree* tree_ = nullptr;
    size_t i_ = 0;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, files_.size()}; }

 private:
  friend Result<RomfsTree> read_romfs_tree(const File& file, const NcaInfo& nca);
  struct Folder {
    uint32_t parent = 0;  // the root is folder 0, its own parent
    uint32_t depth = 0;
    std::string name;
  };
  struct Row {
    uint32_t folder = 0;
    std::string name;
    uint64_t offset = 0, size = 0;
  };
  void append_folder_path(uint32_t folder, std::string& out) const;
  std::vector<Folder> folders_;
  std::vector<Row> files_;
};

// All paths of one listing together may hold at most this many bytes: past it
// a tree (deep folders with long names and many files) is refused rather than
// sorted at a cost that grows with depth times files.
inline constexpr uint64_t kRomfsMaxPathBytes = 1ull << 30;

// The first section of `nca` whose file-system header holds "IVFC", or null.
const NcaSection* romfs_section(const NcaInfo& nca);

// The RomFS files of `nca`, sorted by path; empty when it has no RomFS.
Result<RomfsTree> read_romfs_tree(const File& file, const NcaInfo& nca);

}  // namespace qv::format
