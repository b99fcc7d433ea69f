#include "tarnwick/tasks/activity.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

namespace tarnwick {

std::string activity_time_of(int64_t unix_seconds) {
  const int64_t day = unix_seconds > 0 ? unix_seconds % 86400 : 0;
  return fmt::format("{:02}:{:02}:{:02} UTC", day / 3600, day % 3600 / 60, day % 60);
}

std::string activity_time_now() {
  using namespace std::chrono;
  return activity_time_of(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

void append_activity(std::vector<ActivityEntry>& activity, std::string text, Tone tone) {
  note_recent_activity(text);
  if (activity.size() >= kActivityLimit) activity.erase(activity.begin(), activity.end() - (kActivityLimit - 1));
  activity.push_back({activity_time_now(), std::move(text), tone});
}

namespace {

// Function-local statics: created on first use, safe from any thread.
struct Notices {
  std::mutex mutex;
  std::deque<std::pair<std::string, bool>> queue;
};
Notices& notices() {
  static Notices n;
  return n;
}

struct Recent {
  std::mutex mutex;
  std::deque<std::string> lines;
};
Recent& recent() {
  static Recent r;
  return r;
}

}  // namespace

void post_game_notice(std::string text, bool success) {
  auto& n = notices();
  std::lock_guard lock(n.mutex);
  n.queue.emplace_back(std::move(text), success);
}

std::optional<std::pair<std::string, bool>> take_game_notice() {
  auto& n = notices();
  std::lock_guard lock(n.mutex);
  if (n.queue.empty()) return std::nullopt;
  auto front = std::move(n.queue.front());
  n.queue.pop_front();
  return front;
}

void note_recent_activity(std::string_view text) {
  auto& r = recent();
  std::lock_guard lock(r.mutex);
  if (r.lines.size() >= kRecentActivityLimit) r.lines.pop_front();
  r.lines.emplace_back(text);
}

std::vector<std::string> recent_activity() {
  auto& r = recent();
  std::lock_guard lock(r.mutex);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace tarnwick
