/*
 * Shows a game activity in a local Discord client from a worker thread. start_presence launches
 * the thread, which connects to the first endpoint that answers, sends a handshake and then
 * repeats the activity until a write fails or the stop flag is set. Each failure leads back to a
 * new connection attempt, so a client started or restarted later is picked up. stop_presence sets
 * the shared flag and waits briefly for the thread.
 */
#include "tarnwick/diagnostics/presence.h"

#include <thread>

#include <fmt/format.h>

#include "qv-core/json_writer.h"
#include "qv-platform/environment.h"

namespace tarnwick {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kEndpointCount = 10;
constexpr milliseconds kStopJoinLimit{200};

// Waits `length` in poll steps; false once the stop flag is set.
bool wait_unless_stopped(const std::atomic<bool>& stop, milliseconds length, milliseconds poll) {
  const auto deadline = Clock::now() + length;
  for (;;) {
    // The flag is tested before the deadline, so a stop wins even when the wait is already over.
    if (stop.load()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return true;
    // The last sleep is cut to the time left: 250 ms in steps of 100 sleeps about 100, 100 and 50.
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
}

std::optional<qv::platform::LocalStream> open_first(const std::vector<std::string>& endpoints) {
  for (const std::string& endpoint : endpoints)
    if (auto stream = qv::platform::LocalStream::connect(endpoint)) return std::move(*stream);
  return std::nullopt;
}

}  // namespace

// Returned by reference so that the seams can be replaced; a thread already started by
// start_presence works on its own copy and doesn't notice.
PresenceSeams& presence_seams() {
  static PresenceSeams seams{{}, [] { return discord_endpoints(); }, [] { return std::chrono::system_clock::now(); }};
  return seams;
}

std::vector<std::string> discord_endpoints() {
  std::vector<std::string> out;
#ifdef _WIN32
  for (int n = 0; n < kEndpointCount; ++n) out.push_back(fmt::format("\\\\.\\pipe\\discord-ipc-{}", n));
#else
  std::string folder = "/tmp";
  // The first variable that is set and not empty decides the folder, and the later ones are not
  // tried even if no client listens there.
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"})
    if (auto value = qv::platform::env_text(name); value && !value->empty()) {
      folder = *value;
      break;
    }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  for (int n = 0; n < kEndpointCount; ++n) out.push_back(fmt::format("{}/discord-ipc-{}", folder, n));
#endif
  return out;
}

uint64_t presence_start_seconds(std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return since > 0 ? uint64_t(since) : 0;
}

std::string presence_handshake_payload(std::string_view client_id) {
  qv::json::Writer w;
  w.begin_object();
  w.key("v");
  w.uint(1);
  w.key("client_id");
  w.string(client_id);
  w.end_object();
  return w.text();
}

std::string presence_activity_payload(uint32_t pid, uint64_t start) {
  qv::json::Writer w;
  w.begin_object();
  w.key("cmd");
  w.string("SET_ACTIVITY");
  w.key("args");
  w.begin_object();
  w.key("pid");
  w.uint(pid);
  w.key("activity");
  w.begin_object();
  w.key("details");
  w.string("Playing the campaign");
  w.key("state");
  w.string("Brasswind: Harrowmere");
  w.key("timestamps");
  w.begin_object();
  w.key("start");
  w.uint(start);
  w.end_object();
  w.end_object();
  w.end_object();
  w.key("nonce");
  // Start and pid make up the nonce, so the repeated announcements of one run carry the same one.
  w.string(fmt::format("{}-{}", start, pid));
  w.end_object();
  return w.text();
}

std::vector<uint8_t> presence_frame_bytes(uint32_t opcode, std::string_view payload) {
  // Eight header bytes come before the payload: opcode and length, each little-endian whatever the
  // processor. Opcode 1 with a 5-byte payload starts 01 00 00 00 05 00 00 00.
  std::vector<uint8_t> out(8 + payload.size());
  const uint32_t length = uint32_t(payload.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = uint8_t(opcode >> (8 * i));
    out[4 + i] = uint8_t(length >> (8 * i));
  }
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  return out;
}

qv::Result<void> discord_frame(qv::platform::LocalStream& pipe, uint32_t opcode, std::string_view payload,
                               milliseconds limit) {
  const std::vector<uint8_t> frame = presence_frame_bytes(opcode, payload);
  return pipe.write_all(frame, limit);
}

void discord_presence_thread(std::string client_id, uint32_t pid, PresenceStop stop, const PresenceSeams& seams) {
  if (!stop) return;
  const PresenceWaits& w = seams.waits;
  // Read once before the loop, so reconnecting doesn't restart the elapsed time the client shows.
  const uint64_t start = presence_start_seconds(seams.now ? seams.now() : std::chrono::system_clock::now());
  const std::string handshake = presence_handshake_payload(client_id);
  const std::string activity = presence_activity_payload(pid, start);
  while (!stop->load()) {
    // Endpoints are looked up again on every attempt. The stream lives for one pass of this loop,
    // so leaving the pass drops it before the next connection.
    auto pipe = open_first(seams.endpoints ? seams.endpoints() : discord_endpoints());
    if (!pipe) {
      if (!wait_unless_stopped(*stop, w.no_client, w.poll)) return;
      continue;
    }
    // The handshake must be the first frame on a new connection, ahead of any activity.
    if (!discord_frame(*pipe, kPresenceHandshake, handshake, w.write_limit)) {
      if (!wait_unless_stopped(*stop, w.handshake, w.poll)) return;
      continue;
    }
    while (!stop->load()) {
      // The client's replies are never used, but left unread they would fill
      // its side and stall our writes.
      pipe->drain([&] { return stop->load(); });
      // A failed write means the connection is of no more use; the break goes straight to a new
      // attempt, and the longer wait comes only if that fails.
      if (!discord_frame(*pipe, kPresenceCommand, activity, w.write_limit)) break;
      if (!wait_unless_stopped(*stop, w.announce, w.poll)) break;
    }
  }
}

void discord_presence_thread(std::string client_id, uint32_t pid, PresenceStop stop) {
  discord_presence_thread(std::move(client_id), pid, std::move(stop), presence_seams());
}

std::optional<qv::platform::JoinableThread> start_presence(std::string client_id, uint32_t pid, PresenceStop stop) {
  if (!stop) return std::nullopt;
  // The thread gets its own copy of the seams along with the id and stop handle, so it refers to
  // nothing in this call and may outlive it.
  PresenceSeams seams = presence_seams();
  auto thread = qv::platform::JoinableThread::start(
      "presence", qv::platform::kWorkerStackSize,
      [id = std::move(client_id), pid, stop = std::move(stop), seams = std::move(seams)]() mutable {
        discord_presence_thread(std::move(id), pid, std::move(stop), seams);
      });
  if (!thread) return std::nullopt;
  return std::move(*thread);
}

void stop_presence(const PresenceStop& stop, std::optional<qv::platform::JoinableThread>& worker) {
  if (stop) stop->store(true);
  // A thread still busy after 200 ms, perhaps in a slow write, is detached so that the caller
  // isn't held up; it ends by itself when it next sees the flag.
  if (worker && !worker->join_for(kStopJoinLimit)) worker->detach();
  worker.reset();
}

}  // namespace tarnwick
