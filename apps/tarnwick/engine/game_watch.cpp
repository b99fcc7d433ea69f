/*
 * Follows a started game from its own thread and posts notices about a first frame, a window that
 * stays black and an exit with a non-zero code. spawn_game_watcher counts the watcher in and
 * starts run_game_thread, whose polls check in order: stop request, exit, new log text, time
 * limit. New text is read forward from a byte offset kept between polls, while the card name and
 * the last error line come from scans of the whole log. After its first notice the thread only
 * waits for the process to end.
 */
#include "tarnwick/engine/game_watch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/utf8.h"
#include "qv-platform/game_process.h"
#include "qv-platform/thread.h"
#include "tarnwick/tasks/activity.h"

namespace tarnwick {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

std::atomic<uint32_t> running_game_watchers{0};
std::atomic<uint32_t> watchers_awaiting_exit{0};

namespace {

// Completes "It is running on ..." in the black-window notice when the log names no card.
constexpr std::string_view kNoGpuName = "the graphics card it picked";
constexpr std::array<std::string_view, 4> kErrorWords = {"error", "ERR", "failed", "vulkan"};

// The text between the first `marker` and the next one (or the end); none without it.
std::optional<std::string_view> between_markers(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find(marker));
}

std::string_view without_cr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

bool names_an_error(std::string_view line) {
  return std::any_of(kErrorWords.begin(), kErrorWords.end(),
                     [&](std::string_view w) { return line.find(w) != std::string_view::npos; });
}

std::string trimmed_text(std::string_view raw_line) {
  return std::string(qv::trim_whitespace(qv::utf8_lossy(without_cr(raw_line))));
}

// Reads up to `size` bytes at `offset`; none on any failure.
std::optional<std::string> read_piece(const qv::File& file, uint64_t offset, uint64_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  // A read may bring fewer bytes than asked for, so the loop goes on until the piece is full. Zero
  // bytes mean the end of the file, and the result is then shorter than `size`.
  while (done < size) {
    auto n = file.read_some(offset + done, std::span(reinterpret_cast<uint8_t*>(out.data()) + done, size - done));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    done += *n;
  }
  out.resize(done);
  return out;
}

uint64_t whole_seconds(Steady::time_point since) {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - since).count());
}

}  // namespace

// ---------------------------------------------------------------- one poll

std::optional<std::string> read_new_log_text(const fs::path& log, uint64_t& offset) {
  std::error_code ec;
  const uint64_t size = fs::file_size(log, ec);
  if (ec) return std::nullopt;
  // Has to come before the unsigned subtraction below: with offset 5000 and a log of 1200 bytes,
  // size - offset would wrap to a huge number.
  if (size < offset) offset = 0;  // replaced or cut
  auto file = qv::File::open(log);
  if (!file) return std::nullopt;
  auto bytes = read_piece(*file, offset, std::min<uint64_t>(size - offset, kLogPieceBytes));
  if (!bytes) return std::nullopt;
  // Counts the raw bytes: utf8_lossy can change the length, and an offset taken from its result
  // would drift away from the file.
  offset += bytes->size();
  return qv::utf8_lossy(*bytes);
}

std::optional<float> present_pass_fps(std::string_view line) {
  if (line.find("present pass") == std::string_view::npos) return std::nullopt;
  auto piece = between_markers(line, "fps ");
  if (!piece || piece->empty()) return std::nullopt;
  // "present pass: fps +59.9, 3 late" leaves "+59.9" here. from_chars accepts no leading plus, so
  // that goes by hand, and a figure with anything after its digits, such as "60x", is refused.
  std::string_view number = qv::trim_whitespace(piece->substr(0, piece->find(',')));
  if (number.starts_with('+')) number.remove_prefix(1);
  float fps = 0;
  const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), fps);
  if (err != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
  return fps;
}

std::optional<std::string> gpu_name_in(std::string_view line) {
  // "using GPU 0: Card A (discrete): ready" narrows to "0: Card A (discrete): ready", then to
  // "Card A (discrete)" and at last to "Card A".
  auto after = between_markers(line, "using GPU ");
  if (!after) return std::nullopt;
  auto name = between_markers(*after, ": ");
  if (!name) return std::nullopt;
  std::string_view cut = name->substr(0, name->find(" ("));
  cut = qv::trim_whitespace(cut);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

// ---------------------------------------------------------------- whole-log answers

std::optional<std::string> first_gpu_name(const fs::path& log) {
  auto file = qv::File::open(log);
  if (!file) return std::nullopt;
  std::string carry;  // a line whose end lies in a later piece
  for (uint64_t pos = 0; pos < file->size(); pos += kLogPieceBytes) {
    auto piece = read_piece(*file, pos, std::min<uint64_t>(kLogPieceBytes, file->size() - pos));
    if (!piece) return std::nullopt;
    // Only lines that are complete are searched; the rest waits for the next piece. Decoding is
    // done per line, so a UTF-8 character split between two pieces is joined first.
    carry += *piece;
    size_t start = 0;
    for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1)
      if (auto name = gpu_name_in(qv::utf8_lossy(without_cr(std::string_view(carry).substr(start, nl - start)))))
        return name;
    carry.erase(0, start);
  }
  return gpu_name_in(qv::utf8_lossy(without_cr(carry)));
}

std::optional<std::string> last_error_line(const fs::path& log) {
  auto file = qv::File::open(log);
  if (!file) return std::nullopt;
  std::string tail;  // the start of a line whose beginning lies in an earlier piece
  for (uint64_t pos = file->size(); pos > 0;) {
    const uint64_t n = std::min<uint64_t>(kLogPieceBytes, pos);
    pos -= n;
    auto piece = read_piece(*file, pos, n);
    if (!piece) return std::nullopt;
    std::string buf = std::move(*piece);
    buf += tail;
    size_t end = buf.size();
    // Walks the newlines from the end, so the first match is the last error line. With "a\nb\nc"
    // it tries "c", then "b", and keeps "a", which may begin in an earlier piece.
    for (size_t nl; end > 0 && (nl = buf.rfind('\n', end - 1)) != std::string::npos; end = nl) {
      const std::string_view line = std::string_view(buf).substr(nl + 1, end - nl - 1);
      if (names_an_error(line)) return trimmed_text(line);
    }
    buf.resize(end);
    tail = std::move(buf);
  }
  // No newline comes before the log's very first line, so the loop leaves that one for here.
  if (names_an_error(tail)) return trimmed_text(tail);
  return std::nullopt;
}

// ---------------------------------------------------------------- notices

int32_t notice_exit_code(const qv::platform::ExitStatus& status, bool stopped_on_purpose) {
  // Signal 11 gives -11, or 0 after a stop on purpose, and the thread posts nothing for 0. An exit
  // without a signal keeps its own code either way.
  if (status.signal != 0) return stopped_on_purpose ? 0 : -status.signal;
  return int32_t(status.code);
}

std::string first_frame_notice(uint64_t secs, float fps) {
  return fmt::format("The game presented its first frame after {} s ({:.1f} fps).", secs, fps);
}

std::string black_window_notice(std::string_view gpu_name) {
  return fmt::format(
      "The game has been running for 90 s and has not presented a single frame: the window looks black while the "
      "sound plays. It is running on {}. Try Windowed or Borderless on Graphics, update that card's Vulkan driver, "
      "and if it stays black send the Game Log.",
      gpu_name);
}

std::string exit_notice(uint64_t secs, int32_t code, const std::optional<std::string>& last_line) {
  return fmt::format("The game exited after {} s without finishing (code {}).{} The Game Log has everything it printed.",
                     secs, code, last_line ? fmt::format(" Last line: {}", *last_line) : std::string());
}

// ---------------------------------------------------------------- the thread

void run_game_thread(GameWatchJob job) {
  const Steady::time_point began = Steady::now();
  const auto pid = uint32_t(job.child.pid());
  uint64_t offset = job.start_offset;
  bool counted = true;
  // The exchange lets only the first call subtract, so one watcher can't lower the unsigned
  // counter twice.
  auto stop_counting = [&] {
    if (std::exchange(counted, false)) running_game_watchers.fetch_sub(1);
  };
  for (;;) {
    if (!job.stop.sleep_for(job.timing.poll)) {
      stop_counting();
      return;
    }
    // Comes ahead of the log: once the game has ended, only its exit is reported, and a frame line
    // not read yet gets no notice.
    if (auto status = job.child.poll()) {
      const int32_t code = notice_exit_code(*status, qv::platform::take_stopped_on_purpose(pid));
      if (code != 0) post_game_notice(exit_notice(whole_seconds(began), code, last_error_line(job.log)), false);
      stop_counting();
      return;
    }
    std::optional<std::string> notice;
    bool success = false;
    if (auto text = read_new_log_text(job.log, offset)) {
      std::string_view rest = *text;
      while (!rest.empty() && !notice) {
        const size_t nl = rest.find('\n');
        const std::string_view line = without_cr(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (auto fps = present_pass_fps(line)) {
          notice = first_frame_notice(whole_seconds(began), *fps);
          success = true;
        }
      }
    }
    // Tested after the log, so a frame found in this same poll wins over the time limit.
    if (!notice && Steady::now() - began >= job.timing.no_frame_limit)
      notice = black_window_notice(first_gpu_name(job.log).value_or(std::string(kNoGpuName)));
    if (!notice) continue;
    post_game_notice(std::move(*notice), success);
    // The game goes on, and so does the watch for its end: a crash after the
    // first frame is as much news as one before it.
    watchers_awaiting_exit.fetch_add(1);
    // The other counter went up first, so a watcher changing over is briefly in both and never in
    // neither; a shell that looks in between keeps repainting.
    stop_counting();
    std::optional<qv::platform::ExitStatus> exited;
    // No status within one poll's time means the game still runs; the stop request is looked at
    // between the waits, so it is noticed within about one poll.
    while (!(exited = job.child.wait_for(job.timing.poll)))
      if (job.stop.stop_requested()) {
        watchers_awaiting_exit.fetch_sub(1);
        return;
      }
    const qv::platform::ExitStatus status = *exited;
    const int32_t code = notice_exit_code(status, qv::platform::take_stopped_on_purpose(pid));
    if (code != 0) post_game_notice(exit_notice(whole_seconds(began), code, last_error_line(job.log)), false);
    watchers_awaiting_exit.fetch_sub(1);
    return;
  }
}

void spawn_game_watcher(qv::platform::Process child, fs::path log, uint64_t start_offset, WatchTiming timing,
                        qv::platform::StopToken stop) {
  // Done before the thread exists: a watcher that ended at once could otherwise subtract first and
  // wrap the unsigned counter.
  running_game_watchers.fetch_add(1);
  child.release();
  // `stop` is copied into the job because the next statement moves it away. The lambda's captured
  // pointer is const but the job behind it is not, so the thread can still move the job out.
  auto job = std::make_shared<GameWatchJob>(GameWatchJob{std::move(child), std::move(log), start_offset, timing, stop});
  auto started = qv::platform::start_worker("game watch", qv::platform::kWorkerStackSize, std::move(stop),
                                            [job](const qv::platform::StopToken&) { run_game_thread(std::move(*job)); });
  if (!started) running_game_watchers.fetch_sub(1);  // the job, and the released game with it, goes on alone
}

}  // namespace tarnwick
