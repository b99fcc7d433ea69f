#include "tarnwick/toolchain/download_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "qv-core/digest.h"
#include "qv-core/format.h"
#include "qv-platform/thread.h"

namespace tarnwick {

namespace fs = std::filesystem;

// curl writes into a FIFO; the reader thread copies each piece into the
// partial file and into the digest. The digest therefore covers exactly the
// bytes this process wrote, whatever curl does: a retry after some bytes
// would have to truncate its output, which a FIFO refuses, so curl fails
// instead of starting over behind the digest's back.
struct DownloadSink::State {
  fs::path partial, fifo;
  int read_fd = -1;
  int hold_fd = -1;  // our own writer: the reader sees the end only once this closes, after curl
  int out_fd = -1;
  std::atomic<uint64_t> written{0};
  qv::Sha256Hasher hasher;
  std::mutex error_mutex;
  std::optional<qv::Error> error;
  qv::platform::JoinableThread reader;

  void drain() {
    constexpr size_t kPiece = size_t{1} << 20;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPiece]);
    for (;;) {
      const ssize_t got = ::read(read_fd, buffer.get(), kPiece);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        set_error(qv::Error::os(errno).context("reading {}", fifo.string()));
        break;
      }
      if (got == 0) break;
      if (!write_all(buffer.get(), static_cast<size_t>(got))) break;
      hasher.update(std::span<const uint8_t>(buffer.get(), static_cast<size_t>(got)));
      written.fetch_add(static_cast<uint64_t>(got));
    }
    // Closing our end makes a curl that still writes fail at once instead of waiting.
    ::close(read_fd);
    read_fd = -1;
  }

  bool write_all(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t put = ::write(out_fd, data, size);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        set_error(qv::Error::os(errno).context("writing {}", partial.string()));
        return false;
      }
      data += put;
      size -= static_cast<size_t>(put);
    }
    return true;
  }

  void set_error(qv::Error e) {
    std::lock_guard lock(error_mutex);
    if (!error) error = std::move(e);
  }

  void stop_reader() {
    if (hold_fd >= 0) ::close(hold_fd);
    hold_fd = -1;
    reader.join();
  }

  ~State() {
    stop_reader();
    if (read_fd >= 0) ::close(read_fd);
    if (out_fd >= 0) ::close(out_fd);
    if (!fifo.empty()) ::unlink(fifo.c_str());
  }
};

qv::Result<DownloadSink> DownloadSink::open(const fs::path& partial) {
  auto state = std::make_unique<State>();
  state->partial = partial;
  const fs::path fifo = partial.parent_path() / (partial.filename().string() + ".pipe");
  ::unlink(fifo.c_str());  // left by a run that was killed
  if (::mkfifo(fifo.c_str(), 0600) != 0) return qv::fail(qv::Error::os(errno).context("creating {}", fifo.string()));
  state->fifo = fifo;
  // Both ends at once without blocking: the reader end first, then our own writer.
  state->read_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (state->read_fd < 0) return qv::fail(qv::Error::os(errno).context("opening {}", fifo.string()));
  state->hold_fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (state->hold_fd < 0) return qv::fail(qv::Error::os(errno).context("opening {}", fifo.string()));
#if defined(F_SETPIPE_SZ)
  (void)::fcntl(state->read_fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups per MB; the default stays when refused
#endif
  const int flags = ::fcntl(state->read_fd, F_GETFL);
  if (flags < 0 || ::fcntl(state->read_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return qv::fail(qv::Error::os(errno).context("opening {}", fifo.string()));
  state->out_fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (state->out_fd < 0) return qv::fail(qv::Error::os(errno).context("writing {}", partial.string()));
  State* s = state.get();
  state->reader = QV_TRY(qv::platform::JoinableThread::start("curl-sink", qv::platform::kWorkerStackSize,
                                                            [s] { s->drain(); }));
  return DownloadSink(std::move(state));
}

DownloadSink::DownloadSink(std::unique_ptr<State> state) : state_(std::move(state)) {}
DownloadSink::DownloadSink(DownloadSink&&) noexcept = default;
DownloadSink::~DownloadSink() = default;

const fs::path& DownloadSink::curl_output() const { return state_->fifo; }

uint64_t DownloadSink::bytes() const { return state_->written.load(); }

qv::Result<std::string> DownloadSink::finish() {
  state_->stop_reader();
  {
    std::lock_guard lock(state_->error_mutex);
    if (state_->error) return qv::fail(*state_->error);
  }
  const int fd = state_->out_fd;
  state_->out_fd = -1;
  if (::close(fd) != 0) return qv::fail(qv::Error::os(errno).context("writing {}", state_->partial.string()));
  return qv::hex_string(state_->hasher.finish());
}

}  // namespace tarnwick
