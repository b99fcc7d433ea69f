/*
 * Client end of a local byte stream, opened by name and peeked as a named pipe. The handle is
 * opened for overlapped I/O, so writing and draining each pass an OVERLAPPED with an event of
 * their own. Both live on the stack, so a started transfer must be over before the function
 * returns. A null handle means closed: writing then fails, while draining just returns.
 */
#include "qv-platform/local_socket.h"

#include <algorithm>

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

Result<LocalStream> LocalStream::connect(const std::string& endpoint) {
  const std::wstring wide = qv::utf8_to_wide(endpoint);
  // Overlapped, so a write the peer does not take can be given up on.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  LocalStream stream;
  stream.handle_ = h;
  return stream;
}

Result<void> LocalStream::write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds limit) {
  if (!handle_) return std::unexpected(Error("the local stream is closed"));
  win32::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(win32::last_error());
  // One deadline covers all chunks: with a limit of 500 ms, a first chunk that takes 300 leaves
  // 200 for the rest. Once it has passed, the wait is 0, which still accepts a write that has
  // already finished.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED io{};
    io.hEvent = event.get();
    DWORD written = 0;
    // At most 1 MiB per write, so 2.5 MiB goes out as 1, 1 and 0.5, and the size fits a DWORD.
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(handle_, bytes.data() + done, chunk, &written, &io)) {
      if (GetLastError() != ERROR_IO_PENDING) return std::unexpected(win32::last_error());
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const DWORD wait = left.count() > 0 ? DWORD(left.count()) : 0;
      if (WaitForSingleObject(event.get(), wait) != WAIT_OBJECT_0) {
        CancelIo(handle_);
        GetOverlappedResult(handle_, &io, &written, TRUE);  // the cancelled write is over before io goes
        return std::unexpected(Error("writing to the local stream: timed out"));
      }
      if (!GetOverlappedResult(handle_, &io, &written, FALSE)) return std::unexpected(win32::last_error());
    }
    done += written;
  }
  return {};
}

void LocalStream::drain(const std::function<bool()>& stop) {
  if (!handle_) return;
  win32::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  uint8_t sink[4096];
  // Each round counts as a full 4096 bytes even if it read 10, so the limit bounds the number of
  // rounds.
  for (size_t taken = 0; taken < kDrainLimit && !(stop && stop()); taken += sizeof(sink)) {
    DWORD available = 0;
    // Peeking first avoids starting a read on an empty pipe, which the blocking wait below would
    // sit on without limit.
    if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    OVERLAPPED io{};
    io.hEvent = event.get();
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(available, sizeof(sink));
    if (!ReadFile(handle_, sink, want, &got, &io)) {
      if (GetLastError() != ERROR_IO_PENDING) return;
      // The bytes were announced, so the read completes at once.
      if (!GetOverlappedResult(handle_, &io, &got, TRUE)) return;
    }
    if (got == 0) return;
  }
}

void LocalStream::close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace qv::platform
