#pragma once
// Where curl writes a carried tool's archive, and the digest of what arrived.
// On POSIX curl writes into a FIFO that a reader thread drains into the
// partial file while it hashes the bytes, so a 900 MB archive is digested as
// it downloads instead of read a second time; elsewhere curl writes the
// partial file itself and it is hashed once curl is done.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "qv-core/error.h"

namespace tarnwick {

class DownloadSink {
 public:
  // Prepares to receive into `partial` (which must not exist).
  static qv::Result<DownloadSink> open(const std::filesystem::path& partial);
  DownloadSink(DownloadSink&&) noexcept;
  DownloadSink& operator=(DownloadSink&&) = delete;
  ~DownloadSink();

  // The path to give curl's -o.
  const std::filesystem::path& curl_output() const;
  // Bytes in the partial file so far.
  uint64_t bytes() const;
  // Once curl has ended: the last bytes are in, the partial file is closed,
  // and the result is the SHA-256 (lower-case hex) of exactly its content.
  qv::Result<std::string> finish();

  struct State;

 private:
  explicit DownloadSink(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick
