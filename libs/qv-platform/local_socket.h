#pragma once
// A stream to another program's local endpoint: a named pipe on Windows
// (\\.\pipe\NAME), a Unix stream socket here (a path). Writes are bounded in
// time so a peer that stops reading cannot hold the writer; what the peer
// sends back can be drained without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "qv-core/error.h"

namespace qv::platform {

class LocalStream {
 public:
  LocalStream() = default;
  LocalStream(LocalStream&& other) noexcept;
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  ~LocalStream() { close(); }

  // Opens the endpoint for reading and writing (on Windows with read, write
  // and delete sharing). An endpoint nobody serves, a stale socket file
  // included, is an error.
  static Result<LocalStream> connect(const std::string& endpoint);

  // Writes every byte or fails: an error when the peer has gone or has not
  // taken the bytes within `limit`.
  Result<void> write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds limit);
  // Reads and drops what the peer has sent so far, never waiting, and at
  // most kDrainLimit bytes a call, so a peer that writes as fast as it is read
  // cannot hold the caller; `stop` (when given) is asked between reads.
  void drain(const std::function<bool()>& stop = {});
  static constexpr size_t kDrainLimit = 1 << 20;

  bool is_open() const;
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace qv::platform
