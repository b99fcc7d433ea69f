#include "tarnwick/diagnostics/presence.h"

namespace tarnwick {

void discord_presence_thread(std::string, uint32_t, PresenceStop) {}

std::optional<qv::platform::JoinableThread> start_presence(std::string, uint32_t, PresenceStop) {
  return std::nullopt;
}

void stop_presence(const PresenceStop& stop, std::optional<qv::platform::JoinableThread>& worker) {
  if (stop) stop->store(true);
  if (worker) worker->join();
  worker.reset();
}

}  // namespace tarnwick
