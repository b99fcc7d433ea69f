/*
 * Follows a growing log file and draws it as a filtered, coloured list. Once a frame log_page
 * checks whether a read is due; read_log_tail then takes the bytes past view.offset and sends them
 * through two waiting buffers, undecoded for a cut UTF-8 sequence and pending for a cut line,
 * before append_lines stores whole lines with their level and a lower-case copy. shown_log_lines
 * picks from those by the switches and the search, and log_area draws the result. The offset, both
 * buffers and the lines all describe one file, so a change of run has to clear them together.
 */
#include "tarnwick/pages/log.h"

// Index: reading the file | lines and levels | the viewer's widgets | the page

#include <algorithm>
#include <functional>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <imgui.h>

#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "tarnwick/app/app.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/text_field.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace fs = std::filesystem;
using ui::Family;

// ---------------------------------------------------------------- reading the file

namespace {

// The game writes (and on a new run replaces) the file while we read it, so
// it is opened sharing everything and never written.
class SharedReader {
 public:
  // A failed open is not reported here: the handle keeps its invalid value, and the caller must
  // ask is_open() before using the other methods.
  explicit SharedReader(const fs::path& path) {
#ifdef _WIN32
    // Without FILE_SHARE_WRITE the open fails while the game holds the file for writing; without
    // FILE_SHARE_DELETE the game could not rename or delete it while this handle is open.
    handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
#else
    // O_CLOEXEC keeps the descriptor from leaking into programs the launcher starts.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  }
  ~SharedReader() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  // The object owns its handle; a copy would close the same one a second time.
  SharedReader(const SharedReader&) = delete;
  SharedReader& operator=(const SharedReader&) = delete;

#ifdef _WIN32
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  // A failed query gives 0, the same answer as for an empty file.
  uint64_t length() const {
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_, &size) ? uint64_t(size.QuadPart) : 0;
  }
  bool seek(uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(offset);
    return SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN);
  }
  // Bytes read into `out`, 0 at the end; negative on failure.
  int64_t read(char* out, size_t size) {
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a larger size_t is capped at 1 GiB instead of being cut
    // off by the cast. A short read is fine, since the caller loops until it gets 0.
    if (!ReadFile(handle_, out, DWORD(std::min<size_t>(size, 1u << 30)), &got, nullptr)) return -1;
    return got;
  }
#else
  bool is_open() const { return fd_ >= 0; }
  uint64_t length() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  bool seek(uint64_t offset) { return ::lseek(fd_, off_t(offset), SEEK_SET) == off_t(offset); }
  int64_t read(char* out, size_t size) {
    for (;;) {
      ssize_t got = ::read(fd_, out, size);
      // EINTR means a signal came before any byte was read, which is no failure: the read is
      // simply tried again.
      if (got >= 0 || errno != EINTR) return got;
    }
  }
#endif

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// How many bytes at the end of `bytes` are the start of a well-formed UTF-8
// sequence that the next read will finish; they wait instead of becoming U+FFFD.
size_t unfinished_tail(std::string_view bytes) {
  // Walks back over at most three bytes to find the lead byte. With the bytes E2 82 at the end,
  // k=1 meets the continuation 82, k=2 meets E2, which needs 3 bytes, so 2 are held back. With E2
  // 82 AC the lead is met at k=3, nothing is missing and the result is 0.
  for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto lead = uint8_t(bytes[bytes.size() - k]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // A byte that can start no multi-byte sequence, ASCII included, gives 0 here and so leaves at
    // the next line: malformed bytes are passed on to the lossy decoder at once rather than
    // waiting for more.
    const size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    if (need <= k) return 0;
    // Only the second byte needs this check. A third one, if present, was already seen to be a
    // continuation byte on the way back.
    if (k >= 2) {
      // The second byte's range depends on the lead (no overlong forms, surrogates or values past U+10FFFF).
      const auto second = uint8_t(bytes[bytes.size() - k + 1]);
      const uint8_t lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      const uint8_t hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      if (second < lo || second > hi) return 0;
    }
    return k;
  }
  return 0;
}

bool is_space(std::string_view code_point) { return qv::trim_whitespace(code_point).empty(); }

// The next word of `text` from `at`, skipping white space before it; empty at the end.
std::string_view next_word(std::string_view text, size_t& at) {
  while (at < text.size()) {
    // At least one byte is taken per step, so the loop moves on even when the length helper gives
    // 0 for a malformed byte.
    const size_t n = std::max<size_t>(qv::utf8_sequence_length(text.substr(at)), 1);
    if (!is_space(text.substr(at, n))) break;
    at += n;
  }
  const size_t start = at;
  while (at < text.size()) {
    const size_t n = std::max<size_t>(qv::utf8_sequence_length(text.substr(at)), 1);
    if (is_space(text.substr(at, n))) break;
    at += n;
  }
  return text.substr(start, at - start);
}

// `complete` must be empty or end in '\n': the search for a line's end is not checked for npos,
// and a last line without its newline would set `start` back to 0 and loop forever. Empty lines
// are dropped, and so is the '\r' of a CRLF ending.
void append_lines(LogView& view, std::string_view complete) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < complete.size()) {
    size_t end = complete.find('\n', start);
    std::string_view line = complete.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // These are views into `complete`; text is copied and lower-cased further down, for the kept
    // lines only.
    if (!line.empty()) lines.push_back(line);
  }
  // Lines this read would push out again at once are not kept at all.
  const size_t skip = lines.size() > kLogLinesKept ? lines.size() - kLogLinesKept : 0;
  for (size_t i = skip; i < lines.size(); ++i)
    view.lines.push_back({std::string(lines[i]), log_line_level(lines[i]), qv::utf8_lower(lines[i])});
}

}  // namespace

std::optional<fs::path> log_view_path(const std::optional<fs::path>& data_dir, bool previous) {
  if (!data_dir) return std::nullopt;
  return *data_dir / "play" / (previous ? "ravk.log.prev" : "ravk.log");
}

// Every early return before the offset moves leaves the position as it was, so a missing or
// unreadable file is simply tried again on the next call.
void read_log_tail(LogView& view, const std::optional<fs::path>& data_dir) {
  const auto path = log_view_path(data_dir, view.previous_run);
  if (!path) return;
  SharedReader file(*path);
  if (!file.is_open()) return;
  const uint64_t length = file.length();
  // Clearing sets the offset to 0, so the rest of this call reads the new file from its start. For
  // a file of length 0 the next check then returns.
  if (length < view.offset) clear_log_view(view);  // a new run rewrote the file
  if (length == view.offset) return;
  if (!file.seek(view.offset)) return;
  std::string bytes(size_t(std::min<uint64_t>(length - view.offset, kLogReadLimit)), '\0');
  size_t got = 0;
  // The file may have grown since its length was taken: read on to the limit.
  for (;;) {
    // A full buffer means there may be more: it grows by 64 KiB a time up to the limit, and
    // whatever lies beyond that waits for the next call.
    if (got == bytes.size()) {
      if (bytes.size() >= kLogReadLimit) break;
      bytes.resize(std::min<size_t>(bytes.size() + 65536, kLogReadLimit));
    }
    const int64_t n = file.read(bytes.data() + got, bytes.size() - got);
    // Nothing in the view has taken these bytes yet, so the next call reads the same range again.
    if (n < 0) return;
    if (n == 0) break;
    got += size_t(n);
  }
  bytes.resize(got);
  // The offset counts raw bytes read, including those still waiting in `undecoded` and `pending`,
  // which are therefore not read twice.
  view.offset += got;

  // The bytes held back last time go in front of the new ones, so a character split across two
  // reads is decoded whole.
  std::string undecoded = std::move(view.undecoded);
  undecoded += bytes;
  const size_t wait = unfinished_tail(undecoded);
  view.undecoded = undecoded.substr(undecoded.size() - wait);
  undecoded.resize(undecoded.size() - wait);
  view.pending += qv::utf8_lossy(undecoded);

  // Without a newline the text keeps waiting in `pending`; a line is never shown half-written.
  const size_t last = view.pending.rfind('\n');
  if (last == std::string::npos) return;
  // The part after the last newline must be copied out before the resize cuts it off. What stays
  // ends in '\n', as append_lines requires.
  std::string rest = view.pending.substr(last + 1);
  view.pending.resize(last + 1);
  append_lines(view, view.pending);
  view.pending = std::move(rest);
  while (view.lines.size() > kLogLinesKept) view.lines.pop_front();
}

// Resets only what was read from the file; the switches, the search text and the chosen run stay.
void clear_log_view(LogView& view) {
  view.lines.clear();
  view.pending.clear();
  view.undecoded.clear();
  view.offset = 0;
}

// ---------------------------------------------------------------- lines and levels

LogLevel log_line_level(std::string_view text) {
  // Leading brackets are stripped so that they don't count as part of a word: "[12.5 E gpu] lost"
  // has the words "12.5" and "E" and is an error, and "[ 12.5 W" works too, as white space before
  // a word is skipped. Empty text, or text of brackets alone, is Plain.
  const size_t brackets = text.find_first_not_of('[');
  if (brackets == std::string_view::npos) return LogLevel::Plain;
  text.remove_prefix(brackets);
  size_t at = 0;
  if (next_word(text, at).empty()) return LogLevel::Plain;
  const std::string_view second = next_word(text, at);
  if (second == "E" || second == "F") return LogLevel::Error;
  if (second == "W") return LogLevel::Warning;
  return LogLevel::Plain;
}

bool log_line_shown(const LogView& view, const LogLine& line, std::string_view search_lower) {
  // Lines that are neither warning nor error follow the Info switch.
  const bool on = line.level == LogLevel::Warning ? view.show_warnings
                  : line.level == LogLevel::Error ? view.show_errors
                                                  : view.show_info;
  return on && (search_lower.empty() || line.lower.find(search_lower) != std::string::npos);
}

// The pointers lead into view.lines and hold only until lines are dropped or cleared, so the
// result is meant for the current frame.
std::vector<const LogLine*> shown_log_lines(const LogView& view) {
  // The typed text is made valid UTF-8 and then lowered by the same function as each line's
  // `lower` copy, so the two compare byte for byte.
  const std::string search = qv::utf8_lower(qv::utf8_lossy(view.search));
  std::vector<const LogLine*> shown;
  shown.reserve(view.lines.size());
  if (search.empty()) {
    for (const LogLine& line : view.lines)
      if (log_line_shown(view, line, {})) shown.push_back(&line);
    return shown;
  }
  // Every frame walks all 50,000 lines: one prepared searcher instead of a naive find per line.
  const std::boyer_moore_horspool_searcher searcher(search.begin(), search.end());
  // An empty search is passed on purpose: log_line_shown then checks the level alone and the
  // prepared searcher does the text.
  for (const LogLine& line : view.lines)
    if (log_line_shown(view, line, {}) && std::search(line.lower.begin(), line.lower.end(), searcher) != line.lower.end())
      shown.push_back(&line);
  return shown;
}

std::string shown_log_text(const LogView& view) {
  std::string text;
  bool first = true;
  for (const LogLine* line : shown_log_lines(view)) {
    if (!first) text += '\n';
    text += line->text;
    first = false;
  }
  return text;
}

// ---------------------------------------------------------------- the viewer's widgets

namespace {

Color level_color(const Palette& p, LogLevel level) {
  return tone_color(p, level == LogLevel::Error ? Tone::Error : level == LogLevel::Warning ? Tone::Warning : Tone::Plain);
}

// A label that can be chosen; the chosen one is drawn filled.
bool selectable_label(const Palette& p, std::string_view text, bool selected) {
  const ImVec2 size = ui::text_size(Family::Proportional, 13.0f, text);
  ui::Response r = ui::allocate(ImVec2(size.x + 16, 26), ui::Sense::Click, ui::make_id(fmt::format("run-{}", text)));
  ImDrawList* dl = ui::painter();
  if (selected || r.hovered) ui::fill_rect(dl, r.rect, 6, selected ? with_alpha(p.accent, 90) : with_alpha(p.control, 160));
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 8, r.rect.GetCenter().y), Family::Proportional, 13.0f,
                 selected ? p.text : p.text_secondary, text);
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 8, 1.5f, p.highlight);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, text, gui::Action::Click, true, {}, selected);
  return r.clicked;
}

// A check box bound to `on`; its name in the access tree is the label.
void check_box(const Palette& p, std::string_view label, bool& on, Color label_color) {
  const ImVec2 size = ui::text_size(Family::Proportional, 13.0f, label);
  ui::Response r = ui::allocate(ImVec2(size.x + 26, 26), ui::Sense::Click, ui::make_id(fmt::format("check-{}", label)));
  // Toggled before anything is painted, so the box and the recorded state show the new value in
  // the same frame.
  if (r.clicked) on = !on;
  ImDrawList* dl = ui::painter();
  const ImRect box(r.rect.Min.x, r.rect.GetCenter().y - 8, r.rect.Min.x + 16, r.rect.GetCenter().y + 8);
  ui::fill_rect(dl, box, 4, on ? p.accent : p.control);
  ui::stroke_inside(dl, box, 4, 1.0f, r.hovered ? p.accent_light : p.border);
  if (on) {
    const ImVec2 tick[] = {{box.Min.x + 3.5f, box.Min.y + 8.5f}, {box.Min.x + 6.5f, box.Min.y + 11.5f},
                           {box.Min.x + 12.5f, box.Min.y + 4.5f}};
    ui::polyline(dl, tick, 2.0f, p.on_accent);
  }
  ui::paint_text(dl, ImVec2(box.Max.x + 8, r.rect.GetCenter().y), Family::Proportional, 13.0f, label_color, label);
  if (r.focused) ui::stroke_outside(dl, ui::grow(box, 2), 6, 1.5f, p.highlight);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Switch, label, gui::Action::Toggle, true, on ? "on" : "off", on);
}

void separator(const Palette& p) {
  ui::Response r = ui::allocate(ImVec2(13, 26), ui::Sense::Hover);
  ui::line(ui::painter(), ImVec2(r.rect.Min.x + 6, r.rect.Min.y + 4), ImVec2(r.rect.Min.x + 6, r.rect.Max.y - 4), 1.0f,
           p.border);
}

// A click on the run already shown must not throw its lines away. The flag is set first because
// read_log_tail picks the file by it, and the immediate read spares the page an empty frame until
// the next read is due.
void choose_run(LogView& view, bool previous, const std::optional<fs::path>& data_dir) {
  if (view.previous_run == previous) return;
  view.previous_run = previous;
  clear_log_view(view);
  read_log_tail(view, data_dir);
}

// The lines in a scroll area of both directions; only the rows in view are laid out.
void log_area(const Palette& p, const LogView& view, std::span<const LogLine* const> shown, bool popped_out) {
  constexpr float kRowHeight = 17.0f;
  ui::Frame frame({.fill = p.surface, .stroke = kTransparent, .stroke_width = 0, .radius = 10, .margin_left = 10,
                   .margin_right = 10, .margin_top = 10, .margin_bottom = 10, .full_width = true, .underlay = {}});
  const float avail = ImGui::GetContentRegionAvail().y - 10;
  // The page card is at least 460 high whatever room is left, the window of its own only 40: with
  // 300 available the card takes 460 and the window 300.
  const float height = popped_out ? std::max(avail, 40.0f) : std::max(avail, 460.0f);
  ImGui::BeginChild("##game-log", ImVec2(ui::avail_width(), height), false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground);
  ImGuiListClipper clipper;
  // The clipper works out the visible rows from this height, so it has to equal a row's real
  // advance: the allocated 17 plus the style's spacing.
  clipper.Begin(int(shown.size()), kRowHeight + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const LogLine& line = *shown[size_t(i)];
      const float width = ui::text_size(Family::Monospace, 12.0f, line.text).x;
      ui::Response r = ui::allocate(ImVec2(std::max(width, 1.0f), kRowHeight), ui::Sense::Hover);
      ui::paint_text(ui::painter(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y), Family::Monospace, 12.0f,
                     level_color(p, line.level), line.text);
      ui::record(r, gui::Role::Label, line.text, gui::Action::None);
    }
  // Must come after the last row and before EndChild: it scrolls so that the current position, the
  // end of the list, sits at the bottom edge.
  if (view.follow) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  frame.end();
}

}  // namespace

// ---------------------------------------------------------------- the page

void log_page(LauncherApp& app, const Palette& p, bool popped_out) {
  LogView& view = app.log_view;
  const auto now = app.now();
  // The first test keeps a `now` that is not later than the last read from counting as due.
  if (now > view.last_read && now - view.last_read > std::chrono::milliseconds(400)) {
    // Set before the read, so a file that cannot be opened is also tried just once per interval.
    view.last_read = now;
    read_log_tail(view, app.data_dir);
  }
  // New log lines bring no input event, so the page asks for its own next frame. 500 ms is longer
  // than the 400 ms above, so that frame finds a read due.
  gui::GuiContext::current().request_repaint(std::chrono::milliseconds(500));

  size_t warnings = 0, errors = 0;
  // Counted over all kept lines, not the shown ones, so the numbers do not change with the
  // switches or the search.
  for (const LogLine& line : view.lines) {
    warnings += line.level == LogLevel::Warning;
    errors += line.level == LogLevel::Error;
  }
  {
    ui::Row row(true);
    if (selectable_label(p, "This run", !view.previous_run)) choose_run(view, false, app.data_dir);
    if (selectable_label(p, "Previous run", view.previous_run)) choose_run(view, true, app.data_dir);
    separator(p);
    check_box(p, "Info", view.show_info, p.text);
    check_box(p, fmt::format("Warnings ({})", warnings), view.show_warnings, tone_color(p, Tone::Warning));
    check_box(p, fmt::format("Errors ({})", errors), view.show_errors, tone_color(p, Tone::Error));
    separator(p);
    ui::text_field(p, view.search, {.name = "search", .hint = "search", .width = 180});
    check_box(p, "Follow", view.follow, p.text);
  }
  // Taken after the row above, whose labels may swap the lines and whose boxes change the filter:
  // earlier pointers could dangle.
  const std::vector<const LogLine*> shown = shown_log_lines(view);
  {
    ui::Row row(false);
    // Through the toolkit: the window's own clipboard (GLFW's on the desktop).
    if (action_button(p, "Copy shown", !view.lines.empty(), false).clicked)
      ImGui::SetClipboardText(shown_log_text(view).c_str());
    if (action_button(p, "Open log file", true, false).clicked)
      if (const auto path = log_view_path(app.data_dir, view.previous_run)) open_file_or_say(*path);
    // Only the lines go; the offset stays, so cleared lines do not come back and new ones follow
    // on. This leaves `shown` with dangling pointers, and the return for an empty view below keeps
    // log_area from using them.
    if (action_button(p, "Clear view", !view.lines.empty(), false).clicked) view.lines.clear();
    if (!popped_out) {
      ui::Response pop = action_button(p, "\u2197 Pop out", true, false);
      ui::tooltip(pop, "Open the log in a window of its own");
      if (pop.clicked) view.popped_out = true;
    }
  }
  ui::space(6);
  if (view.lines.empty()) {
    ui::label("The log is empty. It fills in while the game runs (the game writes ravk.log in its run folder).",
              {Family::Proportional, 13.0f, p.text_muted});
    return;
  }
  log_area(p, view, shown, popped_out);
}

void log_popped_out_notice(const Palette& p, bool& popped_out) {
  status_row(p, Tone::Plain, "Popped out", "The log is in its own window.");
  ui::space(6);
  if (action_button(p, "Bring it back", true, false).clicked) popped_out = false;
}

}  // namespace tarnwick
