#pragma once
// Rich Presence: a worker that tells the chat client's local service what is
// being played while the game runs. The worker of this build talks to no
// service yet: start_presence starts nothing and the shell asks again at its
// next check.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qv-platform/thread.h"

namespace tarnwick {

using PresenceStop = std::shared_ptr<std::atomic<bool>>;

// The worker's body: publishes the game's activity for `client_id` while
// `pid` runs; looks at `stop` at least every 100 ms and ends once it is set.
void discord_presence_thread(std::string client_id, uint32_t pid, PresenceStop stop);

// Starts the worker on a thread of its own; none when it was not started.
std::optional<qv::platform::JoinableThread> start_presence(std::string client_id, uint32_t pid, PresenceStop stop);

// Sets the flag and waits for the worker, when there is one.
void stop_presence(const PresenceStop& stop, std::optional<qv::platform::JoinableThread>& worker);

}  // namespace tarnwick
