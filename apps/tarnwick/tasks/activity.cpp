/*
 * Keeps the launcher's activity lines, queues notices from other threads and holds text ready for
 * a crash report. An appended line goes into the caller's list and also into a shared list of
 * recent lines, which is formatted again at once into a fixed buffer. Notices travel apart from
 * that, in a first-in, first-out queue with its own lock, and failures to open a file or folder
 * are reported through it. The caller's activity list has no lock here, unlike the two shared
 * lists.
 */
#include "tarnwick/tasks/activity.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "qv-platform/open_folder.h"

namespace tarnwick {

std::string activity_time_of(int64_t unix_seconds) {
  // The remainder of a day's 86400 seconds is the time of day: 90061 leaves 3661, shown as
  // "01:01:01 UTC".
  const int64_t day = unix_seconds > 0 ? unix_seconds % 86400 : 0;
  return fmt::format("{:02}:{:02}:{:02} UTC", day / 3600, day % 3600 / 60, day % 60);
}

std::string activity_time_now() {
  using namespace std::chrono;
  return activity_time_of(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

void append_activity(std::vector<ActivityEntry>& activity, std::string text, Tone tone) {
  // This must come before the push below, which moves `text` away.
  note_recent_activity(text);
  // Trims to 199 entries so that the push makes 200; a list of 205 loses its oldest six.
  if (activity.size() >= kActivityLimit) activity.erase(activity.begin(), activity.end() - (kActivityLimit - 1));
  activity.push_back({activity_time_now(), std::move(text), tone});
}

namespace {

// Created on first use, safe from any thread, and never destroyed: detached
// workers (the game watch, tasks) may still post while the process exits.
struct Notices {
  std::mutex mutex;
  std::deque<std::pair<std::string, bool>> queue;
};
Notices& notices() {
  static Notices* const n = new Notices();
  return *n;
}

struct Recent {
  std::mutex mutex;
  std::deque<std::string> lines;
};
Recent& recent() {
  static Recent* const r = new Recent();
  return *r;
}

// Two buffers: a handler reads the one `current` names while the next text is
// written into the other.
struct Prepared {
  static constexpr size_t kBytes = 16 * 1024;
  std::array<std::array<char, kBytes>, 2> text{};
  std::array<std::atomic<size_t>, 2> length{};
  std::atomic<int> current{0};
};
Prepared g_prepared;

void prepare_recent_text(const std::deque<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += fmt::format("  {}\n", l);
  // The cut counts bytes, not lines, so the kept text can begin in the middle of a line.
  if (all.size() > Prepared::kBytes) all.erase(0, all.size() - Prepared::kBytes);
  // Writes to the buffer that isn't current. A relaxed load is enough because the caller holds the
  // recent lines' mutex, so there is one writer at a time.
  const int next = 1 - g_prepared.current.load(std::memory_order_relaxed);
  std::copy(all.begin(), all.end(), g_prepared.text[next].begin());
  g_prepared.length[next].store(all.size(), std::memory_order_relaxed);
  // Publishing the index last, with release order, pairs with the acquire load in
  // prepared_recent_activity: a reader that sees the new index also sees its text and length.
  g_prepared.current.store(next, std::memory_order_release);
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
  // Runs with the lock still held, which keeps the prepared text in step with `lines` and the
  // buffer switch to a single writer.
  prepare_recent_text(r.lines);
}

// Takes no lock and returns a view into the static buffer, not a copy.
std::string_view prepared_recent_activity() {
  const int i = g_prepared.current.load(std::memory_order_acquire);
  return {g_prepared.text[i].data(), g_prepared.length[i].load(std::memory_order_relaxed)};
}

std::vector<std::string> recent_activity() {
  auto& r = recent();
  std::lock_guard lock(r.mutex);
  return {r.lines.begin(), r.lines.end()};
}

std::string opener_failure_text(const std::filesystem::path& path, const qv::Error& error) {
  const std::string shown = qv::utf8_lossy(path.string());
#if !defined(_WIN32)
  // This matches the wording of the error, so a change to that message must be made here too, or
  // the general text below is shown instead.
  if (error.text().find("xdg-open was not found") != std::string::npos)
    return fmt::format("Could not open {}: this system has no xdg-open, the program that opens files and folders "
                       "(the xdg-utils package provides it)",
                       shown);
#endif
  return fmt::format("Could not open {}: {}", shown, error.text());
}

void open_folder_or_say(const std::filesystem::path& folder) {
  if (auto opened = qv::platform::open_folder(folder); !opened)
    post_game_notice(opener_failure_text(folder, opened.error()), false);
}

void open_file_or_say(const std::filesystem::path& file) {
  if (auto opened = qv::platform::open_file(file); !opened)
    post_game_notice(opener_failure_text(file, opened.error()), false);
}

void reveal_file_or_say(const std::filesystem::path& file) {
  if (auto opened = qv::platform::reveal_file(file); !opened)
    post_game_notice(opener_failure_text(file, opened.error()), false);
}

}  // namespace tarnwick
