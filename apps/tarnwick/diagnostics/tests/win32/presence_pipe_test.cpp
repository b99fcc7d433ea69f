// Rich Presence over a real named pipe: the test is the chat client's side,
// a pipe server made with the Win32 calls the client makes, and takes the
// worker's bytes: the handshake, then identical activities.

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/diagnostics/presence.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;

// Takes one connection on `name` and reads until `want` bytes have come.
std::vector<uint8_t> serve_once(const std::wstring& name, size_t want, HANDLE ready) {
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                 65536, 65536, 0, nullptr);
  SetEvent(ready);
  std::vector<uint8_t> got;
  if (pipe == INVALID_HANDLE_VALUE) return got;
  if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
    uint8_t buffer[4096];
    DWORD n = 0;
    while (got.size() < want && ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
      got.insert(got.end(), buffer, buffer + n);
  }
  CloseHandle(pipe);
  return got;
}

TEST(PresencePipe, ANamedPipeServerGetsTheHandshakeThenTheActivity) {
  const uint32_t pid = GetCurrentProcessId();
  const std::string name = fmt::format(R"(\\.\pipe\tarnwick-presence-test-{})", pid);
  const std::wstring wide(name.begin(), name.end());
  static constexpr int64_t kStart = 1'700'000'000;
  std::vector<uint8_t> expected = presence_frame_bytes(kPresenceHandshake, presence_handshake_payload("123"));
  const std::vector<uint8_t> activity = presence_frame_bytes(kPresenceCommand, presence_activity_payload(pid, kStart));
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), activity.begin(), activity.end());

  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> got;
  std::thread server([&] { got = serve_once(wide, expected.size(), ready); });
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);

  PresenceSeams seams;
  seams.waits = {100ms, 100ms, 100ms, 1000ms, 10ms};
  seams.endpoints = [name] { return std::vector<std::string>{name}; };
  seams.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kStart)); };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([&] { discord_presence_thread("123", pid, stop, seams); });
  server.join();
  stop->store(true);
  worker.join();
  CloseHandle(ready);
  EXPECT_EQ(got, expected);
}

}  // namespace
