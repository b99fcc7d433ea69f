// The self-update of a Linux launcher, end to end: a copy of the built
// program (a real ELF file) on an X server of the test's own, its release
// check pointed at the loopback HTTPS feed (real curl), which publishes
// v0.1.41 with a Windows zip and its digest. The launcher offers the release
// page, not an install: a click where the Windows toast has "Update now"
// changes nothing, and the copy is still its own program when it is stopped.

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
[[maybe_unused]] bool wait_for_text(const fs::path& p, const std::string& text, seconds limit) {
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

// From a headless frame of the same toasts: a point of the release-page
// toast's own fill, and where the Windows launcher's toast puts "Update now".
std::optional<std::pair<Spot, Spot>> toast_spots() {
  auto host = gui::HeadlessHost::create(1440, 900);
  if (!host) return std::nullopt;
  (*host)->context().make_current();
  Spot fill, button;
  {
    LauncherApp app;
    show_toast(app, "Tarnwick v0.1.41 is available from its release page", Tone::Info);
    for (int i = 0; i < 3; ++i) (*host)->frame([&] { draw_overlays(app); });
    const gui::AccessNode* text =
        (*host)->context().tree().find(gui::Role::Label, "Tarnwick v0.1.41 is available from its release page");
    if (!text) return std::nullopt;
    fill = {int(text->rect.left) - 7, int((text->rect.top + text->rect.bottom) / 2)};  // inside the 14-point padding
  }
  {
    LauncherApp app;
    show_action_toast(app, "Tarnwick v0.1.41 is available", Tone::Info, ToastAction::UpdateNow);
    for (int i = 0; i < 3; ++i) (*host)->frame([&] { draw_overlays(app); });
    const gui::AccessNode* b = (*host)->context().tree().find(gui::Role::Button, "Update now");
    if (!b) return std::nullopt;
    button = {int((b->rect.left + b->rect.right) / 2), int((b->rect.top + b->rect.bottom) / 2)};
  }
  return std::pair{fill, button};
}

TEST(UpdateOnLinux, TheReleaseIsOfferedByItsPageAndNothingReplacesTheLauncher) {
  OwnDisplay display(false);
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  const auto spots = toast_spots();
  ASSERT_TRUE(spots);

  LauncherCopy copy;
  const fs::path served = copy.root() / "served", marker = copy.root() / "stub-ran";
  fs::create_directories(served);
  std::optional<qv::platform::Process> server;
  const int port = start_feed(server, served, copy.root() / "certs");
  ASSERT_NE(port, 0) << "the feed did not start";
  publish_release(served, port, marker);

  fs::create_directories(copy.launcher() / "data");
  std::ofstream(copy.launcher() / "portable.txt");
  std::ofstream(copy.launcher() / "data" / "config.json") << R"({"onboarding": {"introduced": true, "dismissed": true}})";
  fs::create_directories(copy.root() / "home");
  const fs::path runtime = copy.root() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string launcher_before = sha(copy.exe());
  {
    std::ifstream exe(copy.exe(), std::ios::binary);
    char magic[4] = {};
    exe.read(magic, 4);
    ASSERT_EQ(std::string(magic, 4), "\x7f" "ELF") << "the copy is the built program";
  }
  const fs::path out = copy.root() / "launcher-out.txt", err = copy.root() / "launcher-err.txt";

  const pid_t pid = tarnwick::test::spawn(
      {"/bin/sh", "-c", fmt::format("exec \"$0\" >'{}' 2>'{}'", out.string(), err.string()), copy.exe().string()},
      {"DISPLAY=" + display.name(), "HOME=" + (copy.root() / "home").string(), "APPDATA=" + copy.appdata().string(),
       "XDG_RUNTIME_DIR=" + runtime.string(), "TMPDIR=" + runtime.string(), "QV_ENGINE=", "QV_MOD_SITE=127.0.0.1:9",
       fmt::format("QV_RELEASE_API=https://127.0.0.1:{}/ok", port),
       "CURL_CA_BUNDLE=" + (copy.root() / "certs" / "ca.pem").string()},
      copy.root());
  ASSERT_GT(pid, 0);
  const auto said = [&] {
    return fmt::format("stdout: {}\nstderr: {}", qv::test::read_file_text(out), qv::test::read_file_text(err));
  };
  const unsigned long window = display.window_named("Tarnwick");
  if (window == 0) tarnwick::test::stop_child(pid);
  ASSERT_NE(window, 0u) << "no launcher window\n" << said();

  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "updates";
  fs::create_directories(shots);
  const Palette p = palette_for(Config{}.theme);
  const bool offered =
      display.wait_for_pixel(spots->first.x, spots->first.y, p.surface, shots / "linux-release-page-toast.png");
  if (!offered) tarnwick::test::stop_child(pid);
  ASSERT_TRUE(offered) << "no release-page toast at " << spots->first.x << "," << spots->first.y << "\n" << said();

  // Where Windows' toast takes the install; here the toast has no button. The
  // window stays open: a launcher about to be replaced closes itself.
  display.click(spots->second.x, spots->second.y);
  const auto ended = tarnwick::test::wait_child(pid, seconds(5));
  EXPECT_FALSE(ended) << "the launcher closed after the click\n" << said();
  if (!ended) tarnwick::test::stop_child(pid);

  // Past the swap script's first two-second wait, had one been started.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_FALSE(fs::exists(marker)) << "the release's program ran";
  EXPECT_EQ(sha(copy.exe()), launcher_before) << "the launcher was replaced";
  EXPECT_FALSE(fs::exists(copy.launcher() / "tarnwick.new"));
  EXPECT_FALSE(fs::exists(copy.launcher() / "tarnwick.old"));
  EXPECT_FALSE(fs::exists(copy.launcher() / "docs" / "PACKAGE.md")) << "release files were copied in";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(runtime, ec))
    EXPECT_EQ(e.path().filename().string().find("tarnwick-update"), std::string::npos) << e.path();
}

}  // namespace
