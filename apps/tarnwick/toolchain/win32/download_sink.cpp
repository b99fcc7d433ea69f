/*
 * Keeps just the path of a partial download; its size and SHA-256 are read back from disk when
 * asked for. Opening the sink neither creates nor checks the file.
 */
#include "tarnwick/toolchain/download_sink.h"

#include <system_error>

#include "qv-core/digest.h"

namespace tarnwick {

namespace fs = std::filesystem;

// curl writes the partial file; it is hashed when curl is done.
struct DownloadSink::State {
  fs::path partial;
};

qv::Result<DownloadSink> DownloadSink::open(const fs::path& partial) {
  return DownloadSink(std::make_unique<State>(State{partial}));
}

DownloadSink::DownloadSink(std::unique_ptr<State> state) : state_(std::move(state)) {}
DownloadSink::DownloadSink(DownloadSink&&) noexcept = default;
DownloadSink::~DownloadSink() = default;

const fs::path& DownloadSink::curl_output() const { return state_->partial; }

// A file that does not exist yet, or whose size cannot be read, counts as 0 bytes.
uint64_t DownloadSink::bytes() const {
  std::error_code ec;
  const uint64_t size = fs::file_size(state_->partial, ec);
  return ec ? 0 : size;
}

qv::Result<std::string> DownloadSink::finish() { return qv::file_sha256_hex(state_->partial); }

}  // namespace tarnwick
