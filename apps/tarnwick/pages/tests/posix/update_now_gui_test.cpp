// "Update now" end to end: a copy of the built launcher on an X server of the
// test's own, its release check pointed at the loopback HTTPS feed (real
// curl), offers v0.1.41 in a toast; xdotool clicks the toast's button where a
// headless frame of the same toast puts it. The window closes, the swap
// script moves the release's executable (a shell stub) over the copy's and
// starts it.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/own_display.h"
#include "apps/tarnwick/shell/tests/posix/program.h"
#include "qv-core/digest.h"
#include "qv-platform/process.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/shell/page_frame.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherCopy;
using tarnwick::test::OwnDisplay;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string sha(const fs::path& p) { return qv::file_sha256_hex(p).value_or("unreadable"); }

// The stub's shell makes the file before it writes the line, so the line is what is waited for.
bool wait_for_text(const fs::path& p, const std::string& text, seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (qv::test::read_file_text(p) == text) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return qv::test::read_file_text(p) == text;
}

// The release feed (release_feed.py) serving `served`; its port, 0 when it did not start.
int start_feed(std::optional<qv::platform::Process>& server, const fs::path& served, const fs::path& certs) {
  qv::platform::ProcessOptions o;
  o.argv = {"python3", std::string(QV_SOURCE_DIR) + "/apps/tarnwick/diagnostics/tests/posix/release_feed.py", "--root",
            served.string(), "--certs", certs.string()};
  o.env = {qv::platform::EnvEdit::set("QV_SUPPORT_DIR", std::string(QV_SOURCE_DIR) + "/tests/support")};
  auto started = qv::platform::Process::start(std::move(o));
  if (!started) return 0;
  server.emplace(std::move(*started));
  auto line = server->next_line(seconds(60));
  if (!line || line->stream != qv::platform::Stream::Stdout || !line->text.starts_with("https ")) return 0;
  return std::stoi(line->text.substr(6));
}

// The release zip by python3's zipfile (the release folder two deep, the stub
// as tarnwick.exe in lower case) and the feed's answer naming it with its digest.
void publish_release(const fs::path& served, int port, const fs::path& marker) {
  const fs::path zip = served / "Tarnwick-0.1.41-windows-x64.zip";
  const std::string script = fmt::format(R"(
import zipfile, sys
z = zipfile.ZipFile(sys.argv[1], "w")
def add(name, text, mode=0o644):
    i = zipfile.ZipInfo("outer/Tarnwick-0.1.41/" + name)
    i.external_attr = (0o100000 | mode) << 16
    z.writestr(i, text)
add("tarnwick.exe", "#!/bin/sh\necho ran > '{}'\n", 0o755)
add("docs/PACKAGE.md", "package")
add("engine/ravk-recomp/src/main.c", "new source")
z.close()
)",
                                         marker.string());
  qv::platform::ProcessOptions o;
  o.argv = {"python3", "-c", script, zip.string()};
  auto made = qv::platform::run(o);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->text(qv::platform::Stream::Stderr) : "");
  std::ofstream(served / "release.json") << fmt::format(
      R"({{"tag_name":"v0.1.41","html_url":"https://127.0.0.1/r","body":"Notes","assets":[{{"name":"{}",)"
      R"("browser_download_url":"https://127.0.0.1:{}/files/{}","digest":"sha256:{}"}}]}})",
      zip.filename().string(), port, zip.filename().string(), sha(zip));
}

struct Spot {
  int x = 0, y = 0;
};

// Where the launcher's 1440 x 900 window shows the toast's "Update now", and a
// point of the toast's own fill beside it, from a headless frame of the same toast.
std::optional<std::pair<Spot, Spot>> toast_button_spot() {
  auto host = gui::HeadlessHost::create(1440, 900);
  if (!host) return std::nullopt;
  (*host)->context().make_current();
  LauncherApp app;
  show_action_toast(app, "Tarnwick v0.1.41 is available", Tone::Info, ToastAction::UpdateNow);
  for (int i = 0; i < 3; ++i) (*host)->frame([&] { draw_overlays(app); });
  const gui::AccessNode* button = (*host)->context().tree().find(gui::Role::Button, "Update now");
  if (!button) return std::nullopt;
  const Spot centre{int((button->rect.left + button->rect.right) / 2), int((button->rect.top + button->rect.bottom) / 2)};
  return std::pair{centre, Spot{int(button->rect.left) - 7, centre.y}};  // inside the toast's 14-point padding
}

TEST(UpdateNowWindow, TheClickReplacesTheLauncherAndStartsTheNewOne) {
  OwnDisplay display(false);
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  const auto spot = toast_button_spot();
  ASSERT_TRUE(spot);

  LauncherCopy copy;
  const fs::path served = copy.root() / "served", marker = copy.root() / "stub-ran";
  fs::create_directories(served);
  std::optional<qv::platform::Process> server;
  const int port = start_feed(server, served, copy.root() / "certs");
  ASSERT_NE(port, 0) << "the feed did not start";
  publish_release(served, port, marker);

  // A portable copy past its first-run guide; a .curlrc the release check must not read.
  fs::create_directories(copy.launcher() / "data");
  std::ofstream(copy.launcher() / "portable.txt");
  std::ofstream(copy.launcher() / "data" / "config.json") << R"({"onboarding": {"introduced": true, "dismissed": true}})";
  fs::create_directories(copy.root() / "home");
  std::ofstream(copy.root() / "home" / ".curlrc") << "header = \"X-Extra: 1\"\ninsecure\n";
  const fs::path runtime = copy.root() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string launcher_before = sha(copy.exe());
  const fs::path out = copy.root() / "launcher-out.txt", err = copy.root() / "launcher-err.txt";

  const pid_t pid = tarnwick::test::spawn(
      {"/bin/sh", "-c", fmt::format("exec \"$0\" >'{}' 2>'{}'", out.string(), err.string()), copy.exe().string()},
      {"DISPLAY=" + display.name(), "HOME=" + (copy.root() / "home").string(), "APPDATA=" + copy.appdata().string(),
       "XDG_RUNTIME_DIR=" + runtime.string(), "QV_ENGINE=", "QV_MOD_SITE=127.0.0.1:9",
       fmt::format("QV_RELEASE_API=https://127.0.0.1:{}/ok", port),
       "CURL_CA_BUNDLE=" + (copy.root() / "certs" / "ca.pem").string()},
      copy.root());
  ASSERT_GT(pid, 0);
  const auto said = [&] {
    return fmt::format("stdout: {}\nstderr: {}\nupdate.log: {}", qv::test::read_file_text(out),
                       qv::test::read_file_text(err),
                       qv::test::read_file_text(copy.launcher() / "data" / "logs" / "update.log"));
  };
  const unsigned long window = display.window_named("Tarnwick");
  if (window == 0) tarnwick::test::stop_child(pid);
  ASSERT_NE(window, 0u) << "no launcher window\n" << said();
  EXPECT_EQ(display.geometry(window), (tarnwick::test::WindowGeometry{0, 0, 1440, 900}));

  // The toast is up once its fill shows beside the button.
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "updates";
  fs::create_directories(shots);
  const Palette p = palette_for(Config{}.theme);
  const bool offered = display.wait_for_pixel(spot->second.x, spot->second.y, p.surface, shots / "offered.png");
  if (!offered) tarnwick::test::stop_child(pid);
  ASSERT_TRUE(offered) << "no toast at " << spot->second.x << "," << spot->second.y << "\n" << said();

  display.click(spot->first.x, spot->first.y);
  const auto ended = tarnwick::test::wait_child(pid, seconds(30));
  if (!ended) {
    (void)display.screen(shots / "after-click.png");
    tarnwick::test::stop_child(pid);
  }
  ASSERT_TRUE(ended) << "the window did not close; the screen is in " << (shots / "after-click.png") << "\n" << said();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended << "\n" << said();

  // The script's first wait is two seconds; then the move and the start.
  ASSERT_TRUE(wait_for_text(marker, "ran\n", seconds(30)))
      << "the new launcher did not run: " << qv::test::read_file_text(marker) << "\n" << said();
  EXPECT_EQ(qv::test::read_file_text(copy.exe()), fmt::format("#!/bin/sh\necho ran > '{}'\n", marker.string()));
  EXPECT_EQ(sha(copy.launcher() / "tarnwick.old"), launcher_before);
  EXPECT_FALSE(fs::exists(copy.launcher() / "tarnwick.new"));
  EXPECT_EQ(qv::test::read_file_text(copy.launcher() / "docs" / "PACKAGE.md"), "package");
}

}  // namespace
