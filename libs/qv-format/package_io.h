#pragma once
// What every package reader shares: positioned reads, copying a byte range of
// a package into a file, the rule for names that become output paths, and the
// per-file unpack step with its progress and cancel hooks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <string>
#include <string_view>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-core/utf8.h"

namespace qv::format {

// One file stored in a package: a partition entry or a RomFS file.
struct PartitionEntry {
  std::string name;     // file name, or a RomFS path with '/' separators
  uint64_t offset = 0;  // absolute offset of the data in the package file
  uint64_t size = 0;
  bool operator==(const PartitionEntry&) const = default;
};

// The cancel error: an error of kind Cancelled, which callers test for
// instead of comparing texts (a cancel is not a failure).
struct UnpackCancelled {
  static constexpr std::string_view kMessage = "the unpack was cancelled";
  static Error error() { return Error::cancelled(std::string(kMessage)); }
  static bool is(const Error& e) { return e.is_cancelled(); }
};

// Hooks supplied by the caller of an unpack; both run on the unpacking thread.
struct UnpackHooks {
  std::function<void(uint64_t done, uint64_t total)> progress;  // may be empty
  std::function<bool()> cancelled;                              // may be empty
};

// Size of the copy buffer; an unpack never holds more of a file in memory.
inline constexpr uint64_t kCopyBufferSize = 4 * 1024 * 1024;
// A progress report comes at least every this many bytes (counted in whole files).
inline constexpr uint64_t kProgressStep = 0xFFFFFF;

// The running state of one unpack.
class UnpackState {
 public:
  explicit UnpackState(uint64_t total) : total_(total) {}
  uint64_t total() const { return total_; }
  uint64_t done() const { return done_; }
  // The opening report (0, total).
  void start(const UnpackHooks& hooks) const;
  // Counts a finished file and reports when due.
  void add(const UnpackHooks& hooks, uint64_t bytes);
  // One copy buffer for the whole unpack, made on first use.
  std::span<uint8_t> buffer();

 private:
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t last_reported_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
};

// Exactly `len` bytes at absolute `offset` of an open package file, with the
// "reading {} bytes at {:#x}" context. Refuses ranges past the end of the file
// before allocating anything.
inline Result<Bytes> read_at(const File& file, uint64_t offset, uint64_t len) { return file.read_at(offset, len); }

// Creates (or truncates) `destination` and copies `size` bytes of `source`
// starting at `offset` into it. `buffer` (optional) is the copy buffer to use.
Result<void> copy_range_to_file(const File& source, uint64_t offset, uint64_t size,
                                const std::filesystem::path& destination, std::span<uint8_t> buffer = {});

// Succeeds when `name` (a name taken from a package) may be joined under an
// output folder; else "{} names an unsafe path".
Result<void> check_safe_path(std::string_view name);

// The output path for a package name under `root`, backslashes read as separators.
std::filesystem::path unpack_destination(const std::filesystem::path& root, std::string_view name);

// The unpack step for one file: cancel poll, name check, parent folders, copy, report.
Result<void> write_unpacked_file(const UnpackHooks& hooks, UnpackState& state, const File& source,
                                 const PartitionEntry& row, const std::filesystem::path& destination);

// True when the file at `path` opens and begins with `magic`; checks nothing else.
bool file_starts_with(const std::filesystem::path& path, std::string_view magic);

// Bytes from a package table as UTF-8, invalid sequences replaced by U+FFFD.
inline std::string utf8_lossy(ByteSpan bytes) {
  return qv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// True when `text` is `lower` (ASCII, lower case) in any ASCII case.
inline bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower[i]) return false;
  }
  return true;
}

// The OS error of a failed std::filesystem call.
Error os_error(const std::error_code& ec);

}  // namespace qv::format
