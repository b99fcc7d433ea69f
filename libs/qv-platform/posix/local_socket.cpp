/*
 * Implements a client stream over a Unix domain socket: connect yields an open stream, write_all
 * sends under a deadline, drain discards what the peer has sent, and close ends it. The shared
 * state is the descriptor fd_, where a negative value means closed; write_all then fails and drain
 * does nothing. The descriptor is non-blocking, so waiting happens in poll, where it has a time
 * limit.
 */
#include "qv-platform/local_socket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv::platform {

namespace {

// Takes the error code as an argument because errno may be overwritten before the message is
// built.
Error socket_error(std::string_view what, const std::string& endpoint, int code) {
  return Error(fmt::format("{} {}: {}", what, endpoint, std::strerror(code)));
}

}  // namespace

Result<LocalStream> LocalStream::connect(const std::string& endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size must stay below that of sun_path, so that the zeroed address keeps a terminating null
  // after the copied path.
  if (endpoint.empty() || endpoint.size() >= sizeof(address.sun_path))
    return std::unexpected(Error(fmt::format("the socket path {} is too long", endpoint)));
  std::memcpy(address.sun_path, endpoint.data(), endpoint.size());
  // Non-blocking from the start: writes are bounded by poll, never by the peer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(socket_error("creating a socket for", endpoint, errno));
  LocalStream stream;
  stream.fd_ = fd;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int code = errno;
    // A local stream socket connects at once or not at all, except when the
    // listener's backlog is full: then wait briefly for it.
    if (code != EINPROGRESS && code != EAGAIN) return std::unexpected(socket_error("connecting to", endpoint, code));
    pollfd waiting{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (::poll(&waiting, 1, 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return std::unexpected(socket_error("connecting to", endpoint, err ? err : ETIMEDOUT));
  }
  return stream;
}

Result<void> LocalStream::write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::unexpected(Error("the local stream is closed"));
  // One deadline covers the whole buffer, however many partial sends it takes. A steady clock
  // keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that could
    // end the process. Since the send comes before the time check, even a limit of 0 gets one
    // attempt.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(Error(fmt::format("writing to the local stream: {}", std::strerror(errno))));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Error("writing to the local stream: timed out"));
    pollfd waiting{fd_, POLLOUT, 0};
    // A timeout or an interruption is not an error here: the loop tries to send again and then
    // measures the time left.
    if (::poll(&waiting, 1, int(left.count())) < 0 && errno != EINTR)
      return std::unexpected(Error(fmt::format("writing to the local stream: {}", std::strerror(errno))));
  }
  return {};
}

void LocalStream::drain(const std::function<bool()>& stop) {
  if (fd_ < 0) return;
  uint8_t sink[4096];
  // The limit is tested before each read, so up to 4095 bytes more than kDrainLimit may be taken.
  // An empty stop function means no early end.
  for (size_t taken = 0; taken < kDrainLimit && !(stop && stop());) {
    const ssize_t got = ::recv(fd_, sink, sizeof(sink), MSG_DONTWAIT);
    // Covers the peer's close, an error and an empty queue alike: it never waits for more data.
    if (got <= 0) return;
    taken += size_t(got);
  }
}

void LocalStream::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the stream closed, so a second close does not hit a descriptor number that has since
  // been reused.
  fd_ = -1;
}

}  // namespace qv::platform
