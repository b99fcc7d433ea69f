#pragma once
// The per-file unpack step with its progress and cancel hooks, and the
// running state one unpack keeps.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-core/files.h"
#include "qv-format/package_file.h"

namespace qv::format {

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

// The unpack step for one file: cancel poll, name check, the file created at
// `relative` below `out` (folders made, links refused), copy, report. The file
// is staged: it stands under its name once the caller publishes `out`. A copy
// that fails reads "writing {path}: ..." and leaves nothing under the name.
Result<void> write_unpacked_file(const UnpackHooks& hooks, UnpackState& state, const File& source,
                                 const PartitionEntry& row, OutputTree& out, std::string_view relative);

}  // namespace qv::format
