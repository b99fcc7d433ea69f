// The Game Log viewer: ravk.log grown by the test between refreshes (partial
// lines, line endings, a new run, a cut character, 20 MiB, the line limit),
// the level rule, and the page driven through the access tree.

#include <fstream>

#include <gtest/gtest.h>
#include <imgui.h>

#include "apps/tarnwick/pages/tests/card_host.h"
#include "qv-core/utf8.h"
#include "tarnwick/pages/log.h"
#include "tarnwick/tasks/activity.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// ofstream does not make folders, so the parent folder is created first. Binary mode keeps "\r\n"
// and cut characters byte for byte, and the temporary stream closes at the end of its statement,
// so the bytes are in the file before the next read.
void append(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::app).write(bytes.data(), std::streamsize(bytes.size()));
}
void rewrite(const fs::path& file, std::string_view bytes) {
  fs::remove(file);
  append(file, bytes);
}
std::vector<std::string> texts(const LogView& view) {
  std::vector<std::string> out;
  for (const LogLine& l : view.lines) out.push_back(l.text);
  return out;
}

using Lines = std::vector<std::string>;

TEST(LogTail, StagedAppendsGiveTheCompleteLinesOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // one refresh after each; "!" + bytes rewrites the file
    Lines lines;
  };
  // In the new-run case "new\n" is 4 bytes against an offset of 16, so reading starts over from
  // byte 0. The rewrite that is not noticed has 15 bytes against an offset of 8: reading goes on
  // at byte 8, which is the "i" of "abcdefghi", and gives "i" and "next" behind the old line.
  const Case cases[] = {
      {"a line waits for its line feed", {"first part", " and the rest\n"}, {"first part and the rest"}},
      {"CR LF ends a line, a lone CR stays", {"a\r\nb\n", "a\rb\n"}, {"a", "b", "a\rb"}},
      {"three line feeds are no line", {"\n\n\n"}, {}},
      {"a shorter file is a new run", {"old one\nold two\n", "!new\n"}, {"new"}},
      {"a rewrite as long as the offset is not noticed", {"0123456\n", "!abcdefghi\nnext\n"}, {"0123456", "i", "next"}},
      {"a character cut by a read's end", {"caf\xC3", "\xA9 ok\n"}, {"caf\u00e9 ok"}},
      {"a cut four-byte character", {"x\xF0\x9F", "\x94", "\x8D\n"}, {"x\U0001F50D"}},
      {"bad bytes become U+FFFD", {"a\xFF" "b\xC3(\n"}, {"a\uFFFDb\uFFFD("}},
  };
  for (const Case& c : cases) {
    LauncherEnv env;
    const std::optional<fs::path> data = env.per_user();
    const fs::path file = *log_view_path(data, false);
    // A fresh view per case, so no offset or half line carries over. Within a case the same view
    // goes through all its reads, which is what lets it join the pieces.
    LogView view;
    for (const std::string& w : c.writes) {
      if (w.starts_with('!'))
        rewrite(file, w.substr(1));
      else
        append(file, w);
      read_log_tail(view, data);
    }
    EXPECT_EQ(texts(view), c.lines) << c.name;
  }
}

TEST(LogTail, MissingFilesAndNoDataFolderChangeNothing) {
  LauncherEnv env;
  const std::optional<fs::path> data = env.per_user();
  LogView view;
  append(*log_view_path(data, false), "kept\n");
  read_log_tail(view, data);
  view.previous_run = true;  // ravk.log.prev is not there
  read_log_tail(view, data);
  read_log_tail(view, std::nullopt);
  EXPECT_EQ(texts(view), Lines{"kept"});
  EXPECT_EQ(view.offset, 5u);
  EXPECT_EQ(log_view_path(std::nullopt, false), std::nullopt);
  EXPECT_EQ(log_view_path(data, true), *data / "play" / "ravk.log.prev");
}

TEST(LogTail, TwentyMebibytesArriveOverThreeRefreshesAndTheOldestLinesGo) {
  LauncherEnv env;
  const std::optional<fs::path> data = env.per_user();
  const fs::path file = *log_view_path(data, false);
  // 20 MiB of 64-byte lines, numbered: 327,680 lines, of which the last 50,000 stay.
  std::string bytes;
  // Each line is 8 bytes of time, 1 of level, 6 of " line ", 48 digits and the line feed, 64 in
  // all; 327,680 of them make exactly 20 MiB.
  for (int i = 0; i < 20 * 16384; ++i) bytes += fmt::format("[00:00] {} line {:048}\n", i % 7 ? "I" : "W", i);
  ASSERT_EQ(bytes.size(), 20u << 20);
  append(file, bytes);
  LogView view;
  std::vector<uint64_t> offsets;
  // One read takes at most 8 MiB, so the offset goes 8, 16, 20; the fourth read finds nothing new
  // and must leave it at 20.
  for (int i = 0; i < 4; ++i) {
    read_log_tail(view, data);
    offsets.push_back(view.offset);
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{8u << 20, 16u << 20, 20u << 20, 20u << 20}));
  ASSERT_EQ(view.lines.size(), kLogLinesKept);
  EXPECT_EQ(view.lines.front().text, fmt::format("[00:00] {} line {:048}", 327680 % 7 ? "I" : "W", 327680 - 50000));
  EXPECT_TRUE(view.pending.empty());
}

TEST(LogTail, TheFiftyThousandAndFirstLineDropsTheFirst) {
  LauncherEnv env;
  const std::optional<fs::path> data = env.per_user();
  std::string bytes;
  for (int i = 0; i <= 50000; ++i) bytes += fmt::format("{} {}\n", i, i == 0 ? "E" : i % 2 ? "W" : "x");
  append(*log_view_path(data, false), bytes);
  LogView view;
  read_log_tail(view, data);
  ASSERT_EQ(view.lines.size(), 50000u);
  EXPECT_EQ(view.lines.front().text, "1 W");
  EXPECT_EQ(std::count_if(view.lines.begin(), view.lines.end(), [](auto& l) { return l.level == LogLevel::Error; }), 0);
  EXPECT_EQ(std::count_if(view.lines.begin(), view.lines.end(), [](auto& l) { return l.level == LogLevel::Warning; }),
            25000);
}

TEST(LogLevel, TheSecondWordDecides) {
  // The second word must be exactly W, E or F in capitals; "WX" and "e" stay plain. Leading
  // brackets are no word of their own, so in the fourth case "t" is the first word and "E" the
  // second. "E W" is a warning because the first word does not count.
  const std::pair<const char*, LogLevel> cases[] = {
      {"[12:00:01] W something odd", LogLevel::Warning},
      {"[12:00:01] E it broke", LogLevel::Error},
      {"[12:00:01] F fatal", LogLevel::Error},
      {"[[[  \u3000t\u2003E", LogLevel::Error},       // brackets, then Unicode white space
      {"[12:00:01]\u00a0W\u00a0x", LogLevel::Warning},  // no-break spaces part words
      {"WARN: disk", LogLevel::Plain},
      {"[t] warn", LogLevel::Plain},
      {"[t] WX", LogLevel::Plain},
      {"[t] e", LogLevel::Plain},
      {"[t]", LogLevel::Plain},
      {"[[[", LogLevel::Plain},
      {"", LogLevel::Plain},
      {"E W", LogLevel::Warning},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(log_line_level(text), level) << text;
}

TEST(LogSearch, LowerCasesBothSidesByUnicode) {
  LogView view;
  for (const char* t : {"[1] E error one", "[2] I Error", "[3] I ERROR", "[4] I \u0130stanbul \u03a3\u039f\u03a3",
                        "[5] I \u00c9T\u00c9"})
    view.lines.push_back({t, log_line_level(t), qv::utf8_lower(t)});
  const std::pair<const char*, Lines> cases[] = {
      {"ERROR", {"[1] E error one", "[2] I Error", "[3] I ERROR"}},
      {"\u03c3\u03bf\u03c2", {"[4] I \u0130stanbul \u03a3\u039f\u03a3"}},  // the final sigma on both sides
      {"I\u0307STANBUL", {"[4] I \u0130stanbul \u03a3\u039f\u03a3"}},
      {"\u00e9t\u00e9", {"[5] I \u00c9T\u00c9"}},
      {"", {"[1] E error one", "[2] I Error", "[3] I ERROR", "[4] I \u0130stanbul \u03a3\u039f\u03a3",
            "[5] I \u00c9T\u00c9"}},
  };
  for (const auto& [search, want] : cases) {
    view.search = search;
    Lines got;
    for (const LogLine* l : shown_log_lines(view)) got.push_back(l->text);
    EXPECT_EQ(got, want) << search;
  }
  view.search = "error";
  view.show_errors = false;
  EXPECT_EQ(shown_log_text(view), "[2] I Error\n[3] I ERROR");
}

// The viewer on a card, its clock the test's.
struct LogHost : CardHost {
  Clock::time_point clock = Clock::now();
  fs::path file = *log_view_path(data_dir(), false);
  LogHost() : CardHost([](LauncherApp& a, const Palette& p, WidgetServices&) { log_page(a, p, false); }) {
    // The page gets the member's present value each time it asks, so a test moves time by changing
    // clock. The lambda holds this, so the host must stay where it was built.
    app.now = [this] { return clock; };
  }
  // Past the refresh interval, then a frame (which reads) and one more for the requests.
  void refresh() {
    clock += std::chrono::milliseconds(401);
    frame();
  }
  // Walks the nodes in tree order and takes the labels behind the Pop out button, which comes
  // before the log lines. Without that button, as in the popped-out view, the result is empty.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    bool in_area = false;
    for (const auto& n : nodes()) {
      if (n.role == Role::Button && n.name == "\u2197 Pop out") in_area = true;
      if (in_area && n.role == Role::Label) out.push_back(n.name);
    }
    return out;
  }
};

TEST(LogPage, CountsSwitchesSearchAndCopy) {
  LogHost h;
  append(h.file, "[1] E error one\n[2] W Error two is a warning\n[3] I plain ERROR\n[4] I \u0130stanbul \u03a3\u039f\u03a3\n[5] I calm\n");
  h.refresh();
  // Counts go by level, not by words: "[2]" says "Error" but is a warning, and "[3]" says "ERROR"
  // but is neither.
  EXPECT_NE(h.node(Role::Switch, "Warnings (1)"), nullptr);
  EXPECT_NE(h.node(Role::Switch, "Errors (1)"), nullptr);
  EXPECT_EQ(h.shown().size(), 5u);

  h.click(Role::TextField, "search");
  h.host->type_text("ERROR");
  h.frame();
  h.frame();
  EXPECT_EQ(h.shown(), (Lines{"[1] E error one", "[2] W Error two is a warning", "[3] I plain ERROR"}));
  h.click(Role::Switch, "Warnings (1)");
  EXPECT_EQ(h.shown(), (Lines{"[1] E error one", "[3] I plain ERROR"}));
  // Counts cover hidden lines too.
  EXPECT_NE(h.node(Role::Switch, "Warnings (1)"), nullptr);
  h.click(Role::Button, "Copy shown");
  EXPECT_STREQ(ImGui::GetClipboardText(), "[1] E error one\n[3] I plain ERROR");

  // Every switch off: no rows, no empty text, and an empty clipboard.
  h.click(Role::Switch, "Info");
  h.click(Role::Switch, "Errors (1)");
  EXPECT_TRUE(h.shown().empty());
  // The empty text speaks of a log without lines; here five lines are still held, and only the
  // switches and the search hide them.
  EXPECT_EQ(h.node(Role::Label, "The log is empty. It fills in while the game runs (the game writes ravk.log in its run folder)."),
            nullptr);
  h.click(Role::Button, "Copy shown");
  EXPECT_STREQ(ImGui::GetClipboardText(), "");
}

TEST(LogPage, ClearRunsOpenAndPopOut) {
  QV_NEEDS_STAND_IN_TOOLS();
  LogHost h;
  h.stand_in("xdg-open");
  const std::string empty =
      "The log is empty. It fills in while the game runs (the game writes ravk.log in its run folder).";
  h.frame();
  EXPECT_NE(h.node(Role::Label, empty), nullptr);
  EXPECT_FALSE(h.node(Role::Button, "Clear view")->enabled);
  append(h.file, "one\n");
  h.refresh();
  EXPECT_EQ(h.shown(), Lines{"one"});

  // Clear view keeps the offset: only what comes later shows.
  h.click(Role::Button, "Clear view");
  EXPECT_NE(h.node(Role::Label, empty), nullptr);
  append(h.file, "two\n");
  h.refresh();
  EXPECT_EQ(h.shown(), Lines{"two"});

  // The chosen run again: nothing read, nothing cleared, even past the timer.
  append(h.file, "three\n");
  h.click(Role::Button, "This run");
  EXPECT_EQ(h.shown(), Lines{"two"});
  EXPECT_TRUE(h.node(Role::Button, "This run")->selected);
  // Another run reads at once, without the timer; a missing one shows the empty text.
  h.click(Role::Button, "Previous run");
  EXPECT_TRUE(h.app.log_view.previous_run);
  EXPECT_NE(h.node(Role::Label, empty), nullptr);
  h.click(Role::Button, "This run");
  // Choosing another run starts the offset over, so coming back reads the file from byte 0: "one",
  // cleared earlier, returns, and "three", not read until now, comes with it.
  EXPECT_EQ(h.shown(), (Lines{"one", "two", "three"}));

  // Through the platform's opener (xdg-open here, Notepad on Windows), never a program found by name.
  h.click(Role::Button, "Open log file");
  const auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", h.file.string()}));
  // A system without one: the press says so in a toast.
  {
    qv::test::EnvVars path;
    path.set("PATH", h.bin.path().string() + "/none");
    h.click(Role::Button, "Open log file");
    const auto notice = take_game_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->first, fmt::format("Could not open {}: this system has no xdg-open, the program that opens "
                                         "files and folders (the xdg-utils package provides it)",
                                         h.file.string()));
    EXPECT_FALSE(notice->second);
  }

  EXPECT_EQ(h.host->context().tree().find(Role::Button, "\u2197 Pop out")->hover, "Open the log in a window of its own");
  h.click(Role::Button, "\u2197 Pop out");
  EXPECT_TRUE(h.app.log_view.popped_out);
  // Inside the pop-out window the button is not drawn.
  h.body = [](LauncherApp& a, const Palette& p, WidgetServices&) { log_page(a, p, true); };
  h.frame();
  EXPECT_EQ(h.node(Role::Button, "\u2197 Pop out"), nullptr);
  // The notice takes the flag by reference, so "Bring it back" can clear it without the page being
  // drawn.
  h.body = [](LauncherApp& a, const Palette& p, WidgetServices&) { log_popped_out_notice(p, a.log_view.popped_out); };
  h.frame();
  h.click(Role::Button, "Bring it back");
  EXPECT_FALSE(h.app.log_view.popped_out);
}

}  // namespace
