// The Mods page and the Overview in a real window (Xvfb in CI), with a game
// set and built, over mods a player or a hostile author could leave: a mod
// folder linked to "/" or to a folder outside the data folder, and a code
// mod whose .sites is a FIFO, a 3 GiB sparse file, a link to /dev/zero or a
// link to a file outside the mod, or whose IPS patch is a link out. Drawn as the launcher draws (no frame
// waits for a worker), each page keeps drawing, names what it refused, keeps
// its peak memory small and opens nothing outside the mod (inotify sees every
// open there). The pictures go below the build folder (screenshots/mod-refusals).

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "apps/tarnwick/pages/tests/code_mods_fixture.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/requirement_checks.h"
#include "qv-platform/background_value.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/gui/window.h"
#include "tests/support/child_process.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::write_file;
namespace fs = std::filesystem;

constexpr int kWidth = 1440, kHeight = 1000;

// Every open of a file in the watched folders (and of the folders
// themselves), by anyone: only this test touches them.
class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // `folder` and every folder below it.
  bool watch_tree(const fs::path& folder) {
    if (!watch(folder)) return false;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (!e.is_symlink() && e.is_directory() && !watch(e.path())) return false;
    return true;
  }
  bool watch(const fs::path& path) {
    const int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    names_.emplace(wd, path);
    return true;
  }
  // What was opened or read since the last call: "{watched}/{name}".
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        out.push_back((names_[e->wd] / (e->len ? e->name : "")).string());
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
  std::map<int, fs::path> names_;
};

// The process's peak resident size since the last reset, in KiB.
uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A file read whole would grow the peak by gigabytes; the sanitizers' own
// shadow and quarantine add a few hundred megabytes to any run.
#ifdef QV_TEST_SANITIZED_HEAP
constexpr uint64_t kPeakGrowthKib = uint64_t{768} << 10;
#else
constexpr uint64_t kPeakGrowthKib = uint64_t{256} << 10;
#endif

// Ends the test program when a case has not ended this long after it was
// armed: a page stuck in a read is a failure, not a hang.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : limit_(limit), thread_([this] {
          std::unique_lock lock(m_);
          while (!done_) {
            if (cv_.wait_until(lock, deadline_, [&] { return done_ || armed_; })) {
              armed_ = false;
              continue;
            }
            std::fprintf(stderr, "%s: no end after %llds; the page stopped drawing\n", what_.c_str(),
                         static_cast<long long>(limit_.count()));
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void arm(std::string what) {
    {
      std::lock_guard lock(m_);
      what_ = std::move(what);
      deadline_ = std::chrono::steady_clock::now() + limit_;
      armed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::chrono::seconds limit_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, armed_ = false;
  std::string what_ = "mod refusals";
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + limit_;
  std::thread thread_;
};

// The button named `name` on the same line as the text `beside`.
const gui::AccessNode* button_beside(const gui::AccessTree& tree, std::string_view name, std::string_view beside) {
  const gui::AccessNode* text = nullptr;
  for (const gui::AccessNode& n : tree.nodes())
    if (n.name == beside && n.role != gui::Role::Switch) text = &n;
  if (!text) return nullptr;
  const gui::AccessNode* best = nullptr;
  for (const gui::AccessNode& n : tree.nodes())
    if (n.role == gui::Role::Button && n.name == name &&
        (!best || std::abs(n.rect.top - text->rect.top) < std::abs(best->rect.top - text->rect.top)))
      best = &n;
  return best;
}

std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

enum class Odd : uint8_t { FolderToRoot, FolderOutside, SitesFifo, SitesSparse, SitesDevZero, SitesOutside, PatchOutside };

struct Case {
  std::string_view key;
  Odd odd;
  // What the Mods page names: each list is found within one text of the page.
  std::vector<std::vector<std::string_view>> mods_page;
  // ... and the Overview (its hook-site warning).
  std::vector<std::vector<std::string_view>> overview;
};

// A text of the access tree holding every one of `parts`.
const gui::AccessNode* text_with(const gui::AccessTree& tree, std::span<const std::string_view> parts) {
  for (const gui::AccessNode& n : tree.nodes())
    if (std::ranges::all_of(parts, [&](std::string_view p) { return n.name.find(p) != std::string::npos; })) return &n;
  return nullptr;
}

// The odd mod of a case in `mods`, its outside parts below `outside`.
void make_odd_mod(Odd odd, const fs::path& mods, const fs::path& outside) {
  const fs::path code = mods / "Code" / "exefs";
  const fs::path sites = code / "mod.sites";
  switch (odd) {
    case Odd::FolderToRoot:
      fs::create_directories(mods);
      fs::create_directory_symlink("/", mods / "rootx");
      return;
    case Odd::FolderOutside:
      write_file(outside / "exefs" / "mod.dll", "dll");
      write_file(outside / "exefs" / "mod.sites", code_mod_sites(3));
      write_file(outside / "exefs" / fmt::format("{}.ips", std::string(kCodeModsNsobid) + std::string(16, '0')),
                 "PATCH\x00\x01\x00\x00\x02" "abEOF");
      write_file(outside / "romfs" / "Data" / "a.bin", "a");
      write_file(outside / "tarnwick.json", R"({"title": "Away"})");
      fs::create_directories(mods);
      fs::create_directory_symlink(outside, mods / "away");
      return;
    default:
      break;
  }
  write_file(code / "mod.dll", "dll");
  switch (odd) {
    case Odd::SitesFifo:
      ASSERT_EQ(mkfifo(sites.c_str(), 0600), 0);
      break;
    case Odd::SitesSparse: {
      std::ofstream(sites, std::ios::binary) << code_mod_sites(2);
      fs::resize_file(sites, uint64_t{3} << 30);
      break;
    }
    case Odd::SitesDevZero:
      fs::create_symlink("/dev/zero", sites);
      break;
    case Odd::SitesOutside:
      // Its first word would be quoted in a parse error if it were read.
      write_file(outside / "secret.sites", "SECRETWORD 0x7100002000\n");
      fs::create_symlink(outside / "secret.sites", sites);
      break;
    case Odd::PatchOutside:
      // An IPS patch for this main, outside the data folder.
      write_file(outside / "secret.ips", std::string("PATCH\x00\x01\x00\x00\x02", 10) + "abEOF");
      fs::create_symlink(outside / "secret.ips", code / (std::string(kCodeModsNsobid) + std::string(16, '0') + ".ips"));
      break;
    default:
      break;
  }
}

TEST(ModRefusalsWindow, PagesDrawAndNameWhatTheyRefuse) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  // The good mod's row and the hero's warning about it say the look ended.
  constexpr std::string_view kFineRow = "code mod: needs Build the game";
  constexpr std::string_view kLacks = "Code mods bring hook sites the built game does not have yet: press Rebuild";
  constexpr std::string_view kCannot = "A code mod's hook sites cannot be used: Code/exefs/mod.sites: ";
  const Case kCases[] = {
      {"folder-to-root",
       Odd::FolderToRoot,
       {{"2 files", kFineRow}, {"rootx"}, {"The mod folder is a link to /: nothing in it is read or built"}},
       {{kLacks}}},
      {"folder-outside",
       Odd::FolderOutside,
       {{"2 files", kFineRow}, {"The mod folder is a link to ", "/outside: nothing in it is read or built"}},
       {{kLacks}}},
      {"sites-fifo",
       Odd::SitesFifo,
       {{"2 files", kFineRow}, {"Not read: exefs/mod.sites (a FIFO, not a regular file)"}, {kCannot, "a FIFO"}},
       {{kCannot, "a FIFO, not a regular file"}}},
      {"sites-sparse",
       Odd::SitesSparse,
       {{"2 files", kFineRow},
        {"Not read: exefs/mod.sites (the file is 3221225472 bytes; .sites files over 1 MiB are refused)"},
        {kCannot, "3221225472 bytes"}},
       {{kCannot, "the file is 3221225472 bytes"}}},
      {"sites-dev-zero",
       Odd::SitesDevZero,
       {{"2 files", kFineRow}, {"Links out of the mod, not followed: exefs/mod.sites"}, {kCannot, "links out"}},
       {{kCannot, "links out of the mod, not followed"}}},
      {"sites-outside",
       Odd::SitesOutside,
       {{"2 files", kFineRow}, {"Links out of the mod, not followed: exefs/mod.sites"}, {kCannot, "links out"}},
       {{kCannot, "links out of the mod, not followed"}}},
      {"patch-outside",
       Odd::PatchOutside,
       {{"2 files", kFineRow}, {"Links out of the mod, not followed: exefs/A0A1A2A3A4A5A6A70000000000000000.ips"}},
       {{kLacks}}},
  };
  auto window = open_picture_window("Tarnwick mod refusals", kWidth, kHeight);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;
  win.move_pointer(kWidth - 1, kHeight - 1);
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "mod-refusals";
  fs::create_directories(shots);
  // As the launcher draws: the workers' values come when they are ready.
  qv::platform::set_background_values_awaited(false);
  struct Awaited {
    ~Awaited() { qv::platform::set_background_values_awaited(true); }
  } awaited;
  auto checks = all_found_checks();
  set_dependency_checker([checks] { return checks; });
  run_dependency_check();
  Watchdog watchdog(std::chrono::seconds(120));
  const bool clicks = std::system("command -v xdotool >/dev/null") == 0;
  ASSERT_TRUE(clicks) << "xdotool is needed";
  const std::string window_id =
      without_line_end(qv::test::command_output("xdotool search --name '^Tarnwick mod refusals$' | head -1"));
  ASSERT_FALSE(window_id.empty());

  for (const Case& c : kCases) {
    for (const Page page : {Page::Mods, Page::Overview}) {
      const std::string name = fmt::format("{}-{}", c.key, page == Page::Mods ? "mods" : "overview");
      SCOPED_TRACE(name);
      watchdog.arm(name);
      LauncherEnv env;
      std::ofstream(env.launcher() / "portable.txt");
      const fs::path data = env.launcher() / "data";
      const fs::path engine = make_stand_in_engine(env.launcher() / "engine" / "ravk-recomp", {.built = true});
      write_built_main_and_lists(engine);
      write_file(data / "play" / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
      const fs::path mods = data / "play" / "mods";
      write_code_mod(mods, "Fine", 1, 3);  // a good code mod beside the odd one
      const fs::path outside = env.root() / "outside";
      make_odd_mod(c.odd, mods, outside);
      OpenWatch watch;
      ASSERT_TRUE(watch.ok());
      if (fs::exists(outside)) {
        ASSERT_TRUE(watch.watch_tree(outside));
      }
      (void)watch.opened();  // the watch's own walk

      LauncherApp app;
      app.data_dir = data;
      app.page = page;
      app.config.interface_mode = InterfaceMode::Advanced;
      app.game_report.exefs = env.root() / "game" / "exefs";
      app.game_report.romfs = env.root() / "game" / "romfs";
      app.game_report.title = GameTitle{"Brasswind: Harrowmere", "1.0.3"};
      auto draw = [&] { draw_page_area(app); };
      const auto& wanted = page == Page::Mods ? c.mods_page : c.overview;
      auto named = [&] {
        return std::ranges::all_of(wanted, [&](const auto& parts) { return text_with(win.context().tree(), parts); });
      };
      reset_peak();
      const uint64_t peak_before = peak_kib();
      // Frames until the page has looked at the good mod and names the odd
      // one, at most kFrames; then the same texts hold in each of 30 more.
      constexpr int kFrames = 1500;
      int frames = 0;
      for (; frames < kFrames && (frames == 0 || !named()); ++frames) {
        glfwPollEvents();
        win.frame(draw);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_LT(frames, kFrames) << "the page did not name what it refused";
      for (const auto& parts : wanted)
        EXPECT_NE(text_with(win.context().tree(), parts), nullptr) << fmt::format("{}", fmt::join(parts, " + "));
      // Over 2.4 s: the workers look again (the hero's every 2 s) and nothing blinks.
      for (int i = 0; i < 30; ++i) {
        glfwPollEvents();
        win.frame(draw);
        for (const auto& parts : wanted)
          EXPECT_NE(text_with(win.context().tree(), parts), nullptr) << "frame " << i << " lost it";
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
      }
      // The player removes the linked folder with the mouse: the link moves
      // to mods-removed as it is, and what it leads to is neither touched
      // nor read (the Removed mods card lists it by name).
      if ((c.odd == Odd::FolderToRoot || c.odd == Odd::FolderOutside) && page == Page::Mods) {
        const std::string linked = c.odd == Odd::FolderToRoot ? "rootx" : "away";
        const fs::path target = c.odd == Odd::FolderToRoot ? fs::path("/") : outside;
        auto press = [&](const gui::AccessNode* n) {
          ASSERT_NE(n, nullptr);
          qv::test::command_output(fmt::format("xdotool windowfocus --sync {0} mousemove --window {0} {1} {2} click 1",
                                               window_id, int((n->rect.left + n->rect.right) / 2),
                                               int((n->rect.top + n->rect.bottom) / 2)));
        };
        press(button_beside(win.context().tree(), "Remove", linked));
        for (int i = 0; i < 200 && !win.context().tree().find(gui::Role::Button, "Move to mods-removed"); ++i) {
          glfwPollEvents();
          win.frame(draw);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        press(win.context().tree().find(gui::Role::Button, "Move to mods-removed"));
        for (int i = 0; i < 500 && text_with(win.context().tree(), std::vector<std::string_view>{"The mod folder is a link"});
             ++i) {
          glfwPollEvents();
          win.frame(draw);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(text_with(win.context().tree(), std::vector<std::string_view>{"The mod folder is a link"}), nullptr);
        const fs::path moved = data / "play" / "mods-removed" / linked;
        EXPECT_TRUE(fs::is_symlink(moved));
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(moved, ec), target);
        EXPECT_FALSE(fs::exists(fs::symlink_status(mods / linked)));
        EXPECT_NE(button_beside(win.context().tree(), "Bring back", linked), nullptr);
        EXPECT_TRUE(fs::is_directory(mods / "Fine"));
      }
      auto picture = win.capture_frame(draw);
      ASSERT_TRUE(picture) << picture.error().text();
      ASSERT_TRUE(gui::write_png(shots / fmt::format("{}.png", name), *picture));
      // The outside file's first word would show in a parse error.
      EXPECT_EQ(text_with(win.context().tree(), std::vector<std::string_view>{"SECRETWORD"}), nullptr);
      EXPECT_EQ(watch.opened(), std::vector<std::string>{}) << "files outside the mod were opened";
      // A reset peak may read lower than before it: no growth, not a wrap.
      const uint64_t peak_after = peak_kib();
      EXPECT_LT(peak_after > peak_before ? peak_after - peak_before : 0, kPeakGrowthKib) << "KiB of peak growth";
    }
  }
  set_dependency_checker({});
}

}  // namespace
