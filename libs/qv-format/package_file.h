#pragma once
// Reading a package in place: the file rows the readers list, positioned
// reads, the reopen of a package for one operation, and the first-bytes probe.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::format {

// One file stored in a package: a partition entry or a RomFS file.
struct PartitionEntry {
  std::string name;     // file name, or a RomFS path with '/' separators
  uint64_t offset = 0;  // absolute offset of the data in the package file
  uint64_t size = 0;
  bool operator==(const PartitionEntry&) const = default;
};

// Exactly `len` bytes at absolute `offset` of an open package file, with the
// "reading {} bytes at {:#x}" context. Refuses ranges past the end of the file
// before allocating anything.
inline Result<Bytes> read_at(const File& file, uint64_t offset, uint64_t len) { return file.read_at(offset, len); }

// Reopens a package that was opened before, for one operation; a failure is
// the OS error itself, without the "opening {}" context of a first open.
Result<File> open_package(const std::filesystem::path& package);

// True when the file at `path` opens and begins with `magic`; checks nothing else.
bool file_starts_with(const std::filesystem::path& path, std::string_view magic);

// The OS error of a failed std::filesystem call.
Error os_error(const std::error_code& ec);

}  // namespace qv::format
