#pragma once
// Rich Presence: while the game runs, a worker tells the chat client's local
// service what is being played: the handshake with the player's application
// id, then the same activity every 15 s, over the client's IPC endpoints
// (discord-ipc-0 to -9). Nothing the client answers is used; replies are
// drained and dropped so its buffer never fills.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/local_socket.h"
#include "qv-platform/thread.h"

namespace tarnwick {

using PresenceStop = std::shared_ptr<std::atomic<bool>>;

inline constexpr uint32_t kPresenceHandshake = 0;
inline constexpr uint32_t kPresenceCommand = 1;

// The worker's pacing; tests shorten it. Every wait is cut into `poll` steps
// with the stop flag looked at before each.
struct PresenceWaits {
  std::chrono::milliseconds no_client{10000};   // no endpoint opened
  std::chrono::milliseconds announce{15000};    // between two activities
  std::chrono::milliseconds handshake{5000};    // after a failed handshake
  std::chrono::milliseconds write_limit{1000};  // a write the client does not take
  std::chrono::milliseconds poll{100};
};

struct PresenceSeams {
  PresenceWaits waits;
  // The endpoints tried in order; discord_endpoints() unless a test says otherwise.
  std::function<std::vector<std::string>()> endpoints;
  // The wall clock the start time is taken from.
  std::function<std::chrono::system_clock::time_point()> now;
};
// What start_presence hands its worker; tests change it before starting one.
PresenceSeams& presence_seams();

// \\.\pipe\discord-ipc-N on Windows; here {folder}/discord-ipc-N with the
// folder from XDG_RUNTIME_DIR, else TMPDIR, TMP, TEMP, else /tmp.
std::vector<std::string> discord_endpoints();

// Whole seconds since 1970; 0 for a clock set before it.
uint64_t presence_start_seconds(std::chrono::system_clock::time_point now);

// The compact JSON payloads, members in the order the client expects.
std::string presence_handshake_payload(std::string_view client_id);
std::string presence_activity_payload(uint32_t pid, uint64_t start);
// One frame: opcode and payload length (u32 little-endian each), then the payload.
std::vector<uint8_t> presence_frame_bytes(uint32_t opcode, std::string_view payload);

// Writes one frame in one write; the first error is the result.
qv::Result<void> discord_frame(qv::platform::LocalStream& pipe, uint32_t opcode, std::string_view payload,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

// The worker's body: publishes the game's activity for `client_id` while
// `pid` runs; looks at `stop` at least every poll step and ends once it is set.
void discord_presence_thread(std::string client_id, uint32_t pid, PresenceStop stop);
void discord_presence_thread(std::string client_id, uint32_t pid, PresenceStop stop, const PresenceSeams& seams);

// Starts the worker on a thread of its own; none when it was not started.
std::optional<qv::platform::JoinableThread> start_presence(std::string client_id, uint32_t pid, PresenceStop stop);

// Sets the flag and waits up to 200 ms for the worker; one still in a write
// after that is left to end by itself (its write gives up within 1 s).
void stop_presence(const PresenceStop& stop, std::optional<qv::platform::JoinableThread>& worker);

}  // namespace tarnwick
