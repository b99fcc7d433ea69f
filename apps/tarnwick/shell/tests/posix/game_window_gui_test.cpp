// The running game's window and the in-game menu on the test display: Play
// starts the stand-in game, which opens real X windows; the launcher's step
// styles them, reads the hotkeys, and its menu window (a real second window)
// pauses, captures, restarts and stops the game.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <xcb/xcb.h>

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "qv-core/bytes.h"
#include "qv-platform/game_process.h"
#include "qv-platform/tests/posix/virtual_pad.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/game_watch.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/gui/headless.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/page_bodies.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_in_game.h"

namespace {

using namespace tarnwick;
using gui::Role;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using qv::test::command_output;
using qv::test::write_file;

constexpr std::string_view kMenu = "tarnwick-ingame-menu";

char process_state(uint32_t pid) {
  const std::string stat = qv::test::read_file_text(fmt::format("/proc/{}/stat", pid));
  // The process name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one to count from. In "123 (game) S 1" it is at index 9 and the state letter at 11. A
  // process that has gone gives an empty text, and so 0.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The state once the signal has landed (stopping is asynchronous), at most a second later.
char settled_state(uint32_t pid, char want) {
  char state = process_state(pid);
  // The last state seen is returned even when it is not the wanted one, so a failed expectation
  // prints what the process was really doing.
  for (int i = 0; i < 100 && state != want; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    state = process_state(pid);
  }
  return state;
}

std::string title_of(qv::platform::WindowId w) {
  // Asks for both properties in a fixed order, one line each: the UTF-8 title first, then the
  // older one.
  return command_output(fmt::format("xprop -id {} _NET_WM_NAME WM_NAME", w));
}

// A launcher with a built stand-in game that Play starts with `script`.
struct LiveGame {
  // Declared first because the paths below are built from it, and members are initialised in the
  // order they are declared.
  tarnwick::test::LauncherEnv env;
  qv::test::EnvVars vars;
  fs::path engine = env.launcher() / "engine" / "ravk-recomp";
  fs::path play = env.per_user() / "play";
  fs::path record = env.root() / "record.txt";
  fs::path pictures = env.root() / "home" / "Pictures" / "Tarnwick";
  // Copied before the constructor's body replaces a seam, so the destructor can put back what was
  // there.
  GameWindowSeams saved = game_window_seams();
  LauncherApp app;

  explicit LiveGame(std::string_view script) {
    tarnwick::test::make_stand_in_engine(engine, {.stand_in_game = true});
    write_file(play / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
    vars.set("RAVK_STAND_IN_SCRIPT", (env.root() / "script.txt").string());
    vars.set("RAVK_STAND_IN_RECORD", record.string());
    // Moves the home folder into the test's own root, so that screenshots land in `pictures` and
    // not in the real user's folder.
    vars.set("HOME", (env.root() / "home").string());
    vars.set("USERPROFILE", std::nullopt);
    write_file(env.root() / "script.txt", script);
    app.data_dir = env.per_user();
    // No chat service to talk to, and the host pad only where a test attaches one.
    game_window_seams().start_presence = [](std::string, uint32_t, PresenceStop) {
      return std::optional<qv::platform::JoinableThread>();
    };
  }
  ~LiveGame() {
    // A test may end with the game still paused. It is resumed first because a stopped process
    // does not handle ordinary signals until it continues.
    if (auto pid = find_game_process()) {
      (void)qv::platform::suspend_process(*pid, false);
      (void)qv::platform::stop_game_process(*pid);
    }
    // Waits up to 5 s for the watchers before emptying the notices: one still running could add
    // another afterwards, and the next test would find it.
    for (int i = 0; i < 1000 && running_game_watchers.load() != 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    while (take_game_notice()) {
    }
    game_window_seams() = saved;
  }
  // Play, then the stand-in's "ready" point.
  uint32_t start() {
    // Both files may be left from an earlier run, and the waits would then end at once on the old
    // ones. This returns when the record is there, which can be before the game has a window;
    // window() waits for "ready". The result is 0 when no process is found.
    std::error_code ec;
    fs::remove(play / "ready", ec);
    fs::remove(record, ec);
    play_game(app);
    EXPECT_TRUE(qv::test::wait_for_file(record));
    auto pid = find_game_process();
    EXPECT_TRUE(pid);
    return pid.value_or(0);
  }
  qv::platform::WindowId window(uint32_t pid) {
    // The scripts touch "ready" after their window command, so the search below does not run ahead
    // of the window. A script without that line makes this wait fail.
    EXPECT_TRUE(qv::test::wait_for_file(play / "ready"));
    auto w = qv::platform::find_game_window(pid);
    EXPECT_TRUE(w);
    return w.value_or(0);
  }
  void append_log(std::string_view line) {
    // Rewrites the whole file with one more line. The old text stays in front, so to the launcher
    // the log has simply grown.
    std::string text = qv::test::read_file_text(play / "ravk.log");
    write_file(play / "ravk.log", text + std::string(line) + "\n");
  }
  size_t toasts_with(std::string_view text) const {
    return size_t(std::ranges::count_if(app.toasts, [&](const Toast& t) { return t.text == text; }));
  }
  std::vector<fs::path> pictures_taken() const {
    std::vector<fs::path> out;
    // With the error code, a folder that does not exist yet gives an empty list and no exception,
    // which the test of a failed capture relies on.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pictures, ec)) out.push_back(e.path());
    return out;
  }
};

TEST(GameWindowStyling, TitleIconsAndTheFrameRateFromTheLog) {
  // The script holds the window back until the file "show" exists, so the first check meets a
  // running game that has no window to style.
  LiveGame g("log boot\nawait show\nwindow 800 600 fill 3366cc\ntouch ready\nhang\n");
  const uint32_t pid = g.start();
  check_running_game(g.app);
  EXPECT_TRUE(g.app.game_running);
  EXPECT_FALSE(g.app.game_window_styled) << "no window yet";
  write_file(g.play / "show", "");  // the window appears late
  const auto w = g.window(pid);
  check_running_game(g.app);
  ASSERT_TRUE(g.app.game_window_styled);
  EXPECT_EQ(g.app.game_window_pid, pid);
  EXPECT_EQ(title_of(w), "_NET_WM_NAME(UTF8_STRING) = \"Brasswind: Harrowmere (FPS: --)\"\n"
                         "WM_NAME(STRING) = \"Brasswind: Harrowmere (FPS: --)\"\n");
  const std::string icons = command_output(fmt::format("xprop -id {} _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'", w));
  EXPECT_EQ(icons, "Icon (32 x 32)\nIcon (16 x 16)\n");
  const qv::ByteSpan embedded = launcher_icon();
  EXPECT_EQ(qv::test::read_file_text(g.env.per_user() / "icon.ico"),
            std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()));

  // Only the first of xprop's two lines, the UTF-8 title.
  const auto shown = [&] { return title_of(w).substr(0, title_of(w).find('\n')); };
  g.append_log("gfx: fps 59.9");
  check_running_game(g.app);
  EXPECT_EQ(shown(), "_NET_WM_NAME(UTF8_STRING) = \"Brasswind: Harrowmere (FPS: 60)\"");
  // The marker makes a title write visible: if it is still there after a check, the launcher did
  // not set the title.
  ASSERT_TRUE(qv::platform::set_window_title(w, "marker"));
  g.append_log("gfx: fps 59.9");
  check_running_game(g.app);
  EXPECT_EQ(shown(), "_NET_WM_NAME(UTF8_STRING) = \"marker\"") << "the same figure sets no new title";
  // 60.4 is not the 59.9 read before, so the title is set again, although both are shown as 60.
  g.append_log("gfx: fps 60.4");
  check_running_game(g.app);
  EXPECT_EQ(shown(), "_NET_WM_NAME(UTF8_STRING) = \"Brasswind: Harrowmere (FPS: 60)\"") << "another figure does";
  ASSERT_TRUE(qv::platform::set_window_title(w, "marker"));
  // The log held at least three lines of 14 bytes and now holds 12. The read position moves to the
  // new end at 12, while the 10 in the new text is not taken: the rate stays 60.4.
  write_file(g.play / "ravk.log", "gfx: fps 10\n");  // shorter than before
  check_running_game(g.app);
  EXPECT_EQ(shown(), "_NET_WM_NAME(UTF8_STRING) = \"marker\"") << "a shorter log keeps the title";
  EXPECT_EQ(g.app.game_log_offset, 12u);
  EXPECT_EQ(g.app.game_fps, 60.4f);
}

// The launcher's real window with the step in its frame, and the menu window beside it.
struct WindowRig {
  // A reference only, so the LiveGame has to be declared before the rig and outlive it.
  LiveGame& g;
  std::unique_ptr<gui::Window> window;
  explicit WindowRig(LiveGame& game) : g(game) {
    gui::WindowOptions o;
    o.width = 1120;
    o.height = 720;
    // Frames do not wait for the display's refresh, so frames(n) takes little real time; where a
    // delay matters, frames_for is used.
    o.vsync = false;
    window = gui::Window::open(o, gui::standard_font_definitions()).value();
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      // Events are polled after the frame, so what arrives here is seen by the next frame at the
      // earliest. That is why tests run a few frames after each input.
      window->frame([&] { watch_running_game(g.app, window->context()); });
      glfwPollEvents();
    }
  }
  // Frames for about `ms` of real time (the menu's delays are real).
  void frames_for(milliseconds ms) {
    const auto end = Clock::now() + ms;
    while (Clock::now() < end) {
      frames(1);
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // Null while the menu has no window; node() passes that on as "not found".
  gui::GuiContext* menu() { return window->second_windows().context_of(kMenu); }
  const gui::AccessNode* node(Role role, std::string_view name) {
    gui::GuiContext* c = menu();
    return c ? c->tree().find(role, name) : nullptr;
  }
  void activate(Role role, std::string_view name) {
    // Looks the control up again on each call, as the tree changes between frames. The request
    // goes through the tree without a pointer, and the frames after it let the menu act. A failed
    // assertion here leaves only this helper, and the test goes on.
    const gui::AccessNode* n = node(role, name);
    ASSERT_TRUE(n) << name;
    ASSERT_TRUE(menu()->tree().request_for(*n)) << name;
    frames(3);
  }
  // Ask again after the menu has been closed and opened: an id kept from before may belong to a
  // window no longer in use.
  uint64_t menu_x_window() { return window->second_windows().native_id_of(kMenu); }
  void reopen() {
    // The frames between the two changes matter. Without them the flag would be true again before
    // a frame had seen it false, and the menu would not close at all.
    g.app.ingame_menu_open = false;
    frames(3);
    g.app.ingame_menu_open = true;
    frames(3);
  }
};

// What a window manager sends when the user closes a window.
void send_delete_window(uint64_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto atom = [&](const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet. The reply belongs to the
    // caller, hence the free.
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
  };
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  // Format 32 means the data is read as 32-bit values, which is why data32 is filled. The protocol
  // puts WM_PROTOCOLS in the type and the wanted action in the first value. Sent with an empty
  // event mask, the message goes to the client that created the window.
  e.format = 32;
  e.window = xcb_window_t(window);
  e.type = atom("WM_PROTOCOLS");
  e.data.data32[0] = atom("WM_DELETE_WINDOW");
  e.data.data32[1] = XCB_CURRENT_TIME;
  // Answered before the connection goes: a server that sees the hang-up
  // before it has read the request drops the request with the connection
  // (the message went missing whenever the server was slow).
  const xcb_void_cookie_t sent =
      xcb_send_event_checked(c, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  // The check waits for the server's answer. It gives null when there was no error, and freeing
  // null does nothing.
  free(xcb_request_check(c, sent));
  xcb_disconnect(c);
}

TEST(IngameMenuWindow, ItsWindowPauseResumeScreenshotAndStop) {
  LiveGame g("window 640 360 fill 3366cc\ntouch ready\nhang\n");
  WindowRig rig(g);
  const uint32_t pid = g.start();
  const auto w = g.window(pid);
  rig.frames(2);
  ASSERT_TRUE(g.app.game_running);
  EXPECT_EQ(g.toasts_with(kGameStartedToast), 1u);

  g.app.ingame_menu_open = true;
  rig.frames(3);
  ASSERT_TRUE(rig.menu());
  const uint64_t menu = rig.menu_x_window();
  const std::string info = command_output(fmt::format("xwininfo -id {}", menu));
  EXPECT_NE(info.find("Width: 560"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 680"), std::string::npos) << info;
  EXPECT_NE(command_output(fmt::format("xprop -id {} _NET_WM_NAME", menu)).find("\"Tarnwick \u2014 in-game menu\""),
            std::string::npos);

  // Pause, closed and reopened: still paused, and no capture while it is.
  rig.activate(Role::Button, "\u23F8 Pause");
  EXPECT_TRUE(g.app.game_paused);
  // 'T' is the kernel's letter for a stopped process, so this shows the pause in the game itself
  // and not only in the launcher's flag.
  EXPECT_EQ(settled_state(pid, 'T'), 'T');
  rig.reopen();
  ASSERT_TRUE(rig.node(Role::Button, "\u25B6 Resume"));
  EXPECT_TRUE(rig.node(Role::Label, "Paused: the game and its sound are frozen until you resume."));
  ASSERT_TRUE(rig.node(Role::Button, "\U0001F4F7 Screenshot"));
  EXPECT_FALSE(rig.node(Role::Button, "\U0001F4F7 Screenshot")->enabled);
  // The paused menu as the server shows it: the theme's background around the controls.
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "ingame";
  fs::create_directories(shots);
  const fs::path paused_menu = shots / "menu-paused.png";
  // A picture left by an earlier run would pass the check below even if the import failed.
  fs::remove(paused_menu);
  (void)command_output(fmt::format("import -window {} '{}'", menu, paused_menu.string()));
  const Color background = palette_for(g.app.config.theme).background;
  // Reads the one pixel at 3, 676, near the lower left corner of the 680-high menu and clear of
  // its controls. The doubled braces are fmt's escape, so grep receives \{6\}.
  EXPECT_EQ(command_output(fmt::format("convert '{}' -crop 1x1+3+676 -depth 8 txt:- | grep -o '#[0-9A-F]\\{{6\\}}'",
                                       paused_menu.string())),
            fmt::format("#{:02X}{:02X}{:02X}\n", background.r, background.g, background.b));
  rig.activate(Role::Button, "\u25B6 Resume");
  EXPECT_FALSE(g.app.game_paused);
  EXPECT_EQ(settled_state(pid, 'S'), 'S');
  EXPECT_EQ(command_output("xdotool getwindowfocus"), fmt::format("{}\n", w)) << "the game is in front again";

  // The capture, once its instant has passed, equals the server's own picture of the window.
  rig.activate(Role::Button, "\U0001F4F7 Screenshot");
  EXPECT_FALSE(g.app.ingame_menu_open) << "out of the picture";
  // The capture waits for a moment of real time so that the menu can leave the screen; a fixed
  // number of frames could end before it.
  rig.frames_for(milliseconds(500));
  EXPECT_TRUE(g.app.ingame_menu_open) << "back after the capture";
  const auto taken = g.pictures_taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].filename().string().starts_with("Harrowmere-")) << taken[0];
  EXPECT_EQ(g.toasts_with(fmt::format("Screenshot saved to {}", taken[0].string())), 1u);
  g.app.ingame_menu_open = false;  // the server's picture would show the menu over the game
  rig.frames(3);
  const fs::path reference = g.env.root() / "import.png";
  (void)command_output(fmt::format("import -window {} {}", w, reference.string()));
  // The AE metric counts the pixels that differ, so "0" means identical. ImageMagick prints the
  // figure on the error stream, hence the redirection.
  EXPECT_EQ(command_output(fmt::format("compare -metric AE {} {} null: 2>&1", taken[0].string(), reference.string())),
            "0");

  // The window manager's close clears the flag.
  g.app.ingame_menu_open = true;
  rig.frames(3);
  // Closed for the capture above, the menu is a new window now.
  const uint64_t reopened = rig.menu_x_window();
  ASSERT_NE(reopened, 0u);
  send_delete_window(reopened);
  for (int i = 0; i < 200 && g.app.ingame_menu_open; ++i) rig.frames_for(milliseconds(10));  // the server's delivery
  EXPECT_FALSE(g.app.ingame_menu_open);

  // Stop asks first, and the question survives closing and reopening.
  g.app.ingame_menu_open = true;
  rig.frames(3);
  rig.activate(Role::Button, "\u23F9 Stop");
  EXPECT_TRUE(rig.node(Role::Label, "Stop the game? Unsaved progress is lost."));
  rig.reopen();
  ASSERT_TRUE(rig.node(Role::Button, "Stop and return"));
  // Set to another page first, so that finding Overview afterwards proves that stopping changed
  // it.
  g.app.page = Page::Controls;
  rig.activate(Role::Button, "Stop and return");
  EXPECT_FALSE(g.app.ingame_menu_open);
  EXPECT_EQ(g.app.page, Page::Overview);
  EXPECT_EQ(g.toasts_with("The game was stopped"), 1u);
  for (int i = 0; i < 200 && find_game_process(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(find_game_process());
}

// A frame that would paint what the menu window already shows is left out;
// a change, and a window shown again, are painted, and the server's picture
// is the menu's current one.
TEST(IngameMenuWindow, PaintsOnlyFramesThatChangeThePicture) {
  LiveGame g("window 640 360 fill 3366cc\ntouch ready\nhang\n");
  WindowRig rig(g);
  (void)g.window(g.start());
  rig.frames(2);
  g.app.ingame_menu_open = true;
  g.app.overlay_tab = 2;  // Display
  rig.frames(20);         // the toolkit's fades have ended
  ASSERT_TRUE(rig.menu());
  const auto paints = [&] { return rig.window->second_windows().paints_of(kMenu); };
  // The count is taken after the fades, so that only a real change can raise it from here on.
  const uint64_t settled = paints();
  EXPECT_GE(settled, 1u);
  rig.frames(10);
  EXPECT_EQ(paints(), settled) << "nothing changed";

  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "ingame";
  fs::create_directories(shots);
  auto shown = [&](std::string_view name) {
    const fs::path file = shots / fmt::format("{}.png", name);
    (void)command_output(fmt::format("import -window {} '{}'", rig.menu_x_window(), file.string()));
    return file;
  };
  const fs::path display = shown("menu-display");
  g.app.overlay_tab = 3;  // Controls
  rig.frames(20);
  EXPECT_GT(paints(), settled) << "another tab";
  const fs::path controls = shown("menu-controls");
  // Compares pictures taken from the server, because the paint count alone would not show that the
  // new tab reached the screen.
  EXPECT_NE(command_output(fmt::format("compare -metric AE '{}' '{}' null: 2>&1", display.string(), controls.string())),
            "0")
      << "the server shows the tab now chosen";

  const uint64_t before_hide = paints();
  rig.reopen();
  EXPECT_GT(paints(), before_hide) << "shown again";
  rig.frames(20);
  // The new picture must equal the Controls picture from before the menu was hidden, which shows
  // that the window was painted in full and not left blank or old.
  EXPECT_EQ(command_output(fmt::format("compare -metric AE '{}' '{}' null: 2>&1", shown("menu-reopened").string(),
                                       controls.string())),
            "0")
      << "the picture after hiding and showing";
}

// The Game Log page in the launcher's window pops out into a real window of
// its own, 980 by 620 as the server gives it, showing the same log; "Bring it
// back" and the window manager's close both return it to the page.
TEST(GameLogWindow, PopsOutIntoItsOwnWindowAndComesBack) {
  LiveGame g("hang\n");  // the log alone: no game runs
  write_file(g.play / "ravk.log", "12:00:00 I boot done\n12:00:01 W shader cache cold\n12:00:02 E audio device lost\n");
  WindowRig rig(g);
  // WindowRig's own frames draw no page, so this one also draws the log's body, in an undecorated
  // window that fills the launcher's.
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      rig.window->frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        game_log_body(g.app, palette_for(g.app.config.theme));
        ImGui::End();
        watch_running_game(g.app, rig.window->context());
      });
      glfwPollEvents();
    }
  };
  constexpr std::string_view kLog = "tarnwick-game-log";
  const auto main_tree = [&]() -> gui::AccessTree& { return rig.window->context().tree(); };
  const auto pop_out = [&] {
    // The button has to be laid out before it can be found, also after the log has come back to
    // the page.
    frames(2);
    const gui::AccessNode* pop = main_tree().find(Role::Button, "\u2197 Pop out");
    ASSERT_TRUE(pop);
    ASSERT_TRUE(main_tree().request_for(*pop));
    frames(3);
    ASSERT_TRUE(g.app.log_view.popped_out);
  };
  pop_out();
  const uint64_t id = rig.window->second_windows().native_id_of(kLog);
  ASSERT_NE(id, 0u);
  const std::string info = command_output(fmt::format("xwininfo -id {}", id));
  EXPECT_NE(info.find("Width: 980"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 620"), std::string::npos) << info;
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
  EXPECT_NE(command_output(fmt::format("xprop -id {} _NET_WM_NAME", id)).find("\"Tarnwick \u2014 Game Log\""),
            std::string::npos);
  gui::GuiContext* log = rig.window->second_windows().context_of(kLog);
  ASSERT_TRUE(log);
  for (std::string_view line : {"12:00:00 I boot done", "12:00:01 W shader cache cold", "12:00:02 E audio device lost"})
    EXPECT_TRUE(log->tree().find(Role::Label, line)) << line;
  // One of the three lines written above is marked E, hence the 1.
  EXPECT_TRUE(log->tree().find(Role::Switch, "Errors (1)"));
  EXPECT_FALSE(log->tree().find(Role::Button, "\u2197 Pop out")) << "not inside the pop-out";
  EXPECT_TRUE(main_tree().find(Role::Label, "The log is in its own window."));
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "ingame";
  fs::create_directories(shots);
  (void)command_output(fmt::format("import -window {} '{}'", id, (shots / "game-log-window.png").string()));

  const gui::AccessNode* back = main_tree().find(Role::Button, "Bring it back");
  ASSERT_TRUE(back);
  ASSERT_TRUE(main_tree().request_for(*back));
  frames(3);
  EXPECT_FALSE(g.app.log_view.popped_out);
  // The X window still exists under the same id and is only unmapped, so xwininfo can still
  // describe it.
  EXPECT_EQ(command_output(fmt::format("xwininfo -id {} | grep -o IsUnMapped", id)), "IsUnMapped\n") << "hidden";

  pop_out();
  const uint64_t again = rig.window->second_windows().native_id_of(kLog);
  ASSERT_NE(again, 0u);
  send_delete_window(again);
  for (int i = 0; i < 200 && g.app.log_view.popped_out; ++i) frames(1);  // the server's delivery
  EXPECT_FALSE(g.app.log_view.popped_out);
  frames(2);
  EXPECT_TRUE(main_tree().find(Role::Button, "\u2197 Pop out"));
}

// The menu window reads the pointer and its buttons from its own events: a
// click pressed and released between two frames, as xdotool makes it, acts.
TEST(IngameMenuWindow, ARealClickBetweenTwoFramesActs) {
  LiveGame g("window 640 360 fill 3366cc\ntouch ready\nhang\n");
  WindowRig rig(g);
  const uint32_t pid = g.start();
  (void)g.window(pid);
  rig.frames(2);
  g.app.ingame_menu_open = true;
  rig.frames(5);
  const gui::AccessNode* pause = rig.node(Role::Button, "\u23F8 Pause");
  ASSERT_TRUE(pause);
  // The middle of the button in the menu window's coordinates, as `mousemove --window` expects
  // them.
  const int x = int((pause->rect.left + pause->rect.right) / 2), y = int((pause->rect.top + pause->rect.bottom) / 2);
  (void)command_output(fmt::format("xdotool mousemove --window {} {} {}", rig.menu_x_window(), x, y));
  rig.frames(3);
  // Checked before the click, so that the pause below can only come from the button press and not
  // from the pointer's arrival.
  EXPECT_FALSE(g.app.game_paused) << "resting on the button";
  (void)command_output("xdotool click 1");
  rig.frames(3);
  EXPECT_TRUE(g.app.game_paused);
  EXPECT_EQ(settled_state(pid, 'T'), 'T');
}

TEST(IngameMenuWindow, RestartOnAPausedGameStartsItAgainWithoutBlocking) {
  LiveGame g("window 640 360 fill 3366cc\ntouch ready\nhang\n");
  WindowRig rig(g);
  const uint32_t first = g.start();
  (void)g.window(first);
  rig.frames(2);
  g.app.ingame_menu_open = true;
  rig.frames(3);
  rig.activate(Role::Button, "\u23F8 Pause");
  ASSERT_EQ(settled_state(first, 'T'), 'T');
  std::error_code ec;
  // With the first run's record gone, a record that appears later can only come from the second
  // start.
  fs::remove(g.record, ec);
  rig.activate(Role::Button, "\u27F2 Restart");
  EXPECT_FALSE(g.app.game_paused);
  // Restart only notes a time at which to play again. The record is still missing after the
  // activation's frames, so the new start is left to later ones.
  ASSERT_TRUE(g.app.restart_play_at);
  EXPECT_FALSE(fs::exists(g.record));
  for (int i = 0; i < 300 && !fs::exists(g.record); ++i) rig.frames_for(milliseconds(20));
  ASSERT_TRUE(fs::exists(g.record)) << "started again";
  const auto second = find_game_process();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  // The count may be 2 for a moment while the stopped game's watcher ends beside the new one.
  for (int i = 0; i < 100 && running_game_watchers.load() != 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(running_game_watchers.load(), 1u) << "the old watcher ended";
  // Notices become toasts only when drained, so without this call the check below could pass while
  // an error was still waiting.
  drain_game_notices(g.app);
  EXPECT_TRUE(std::ranges::none_of(g.app.toasts, [](const Toast& t) { return t.tone == Tone::Error; }))
      << "the stopped game's watcher says nothing";
}

TEST(IngameMenuWindow, ABlackWindowGivesTheCaptureFailure) {
  // The fill is black, and the launcher reports such a capture as failed and keeps no file.
  LiveGame g("window 640 360 fill 000000\ntouch ready\nhang\n");
  const uint32_t pid = g.start();
  (void)g.window(pid);
  capture_game_window(g.app);
  EXPECT_EQ(g.toasts_with(kCaptureFailedToast), 1u);
  EXPECT_TRUE(g.pictures_taken().empty());
}

TEST(IngameMenuWindow, ExitResumesAGameThePauseLeftFrozen) {
  LiveGame g("window 640 360 fill 3366cc\ntouch ready\nhang\n");
  const uint32_t pid = g.start();
  (void)g.window(pid);
  check_running_game(g.app);
  // Does by hand what the menu's Pause does, stopping the process and setting the flag, so the
  // exit step is tested without a menu window.
  ASSERT_GT(qv::platform::suspend_process(pid, true), 0u);
  g.app.game_paused = true;
  ASSERT_EQ(settled_state(pid, 'T'), 'T');
  app_on_exit(g.app);
  EXPECT_EQ(settled_state(pid, 'S'), 'S');
  EXPECT_FALSE(g.app.game_paused);
}

TEST(GameWindowHotkeys, HeldF10AndTheBackRbChordToggleOnce) {
  LiveGame g("window 640 360 fill 208040\ntouch ready\nhang\n");
  const uint32_t pid = g.start();
  const auto w = g.window(pid);
  qv::platform::testing::VirtualPad pad;
  // attach() returns the reason for a failure, so the empty text means that the pad is there.
  ASSERT_EQ(pad.attach(), "");
  // A headless launcher has no X window to take the focus, so the key has to be noticed while the
  // game is in front.
  auto host = gui::HeadlessHost::create(1440, 900).value();
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) host->frame([&] { watch_running_game(g.app, host->context()); });
  };
  frames(2);
  ASSERT_TRUE(g.app.game_running);
  ASSERT_TRUE(qv::platform::raise_window(w));
  EXPECT_EQ(command_output("xdotool getwindowfocus"), fmt::format("{}\n", w)) << "the game has the focus";

  (void)command_output("xdotool keydown F10");
  // A toggle on each frame would make ten changes and leave the menu closed, so an open menu shows
  // that holding the key counts once.
  frames(10);
  (void)command_output("xdotool keyup F10");
  frames(2);
  EXPECT_TRUE(g.app.ingame_menu_open) << "held over ten frames: once";
  (void)command_output("xdotool keydown F10");  // pressed again
  frames(2);
  (void)command_output("xdotool keyup F10");
  frames(1);
  EXPECT_FALSE(g.app.ingame_menu_open);

  struct Step {
    std::vector<SDL_GameControllerButton> held;
    bool open_after;
  };
  // Each step is held for five frames. If the chord toggled on every frame, five changes would
  // still end open, but the repeated step would bring them to ten and end closed; that is why the
  // chord appears twice. The last step shows that letting go does not close the menu.
  const Step steps[] = {
      {{SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}, false},  // RB alone never
      {{}, false},
      {{SDL_CONTROLLER_BUTTON_BACK}, false},
      {{SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}, true},
      {{SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER}, true},
      {{}, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    pad.set(steps[i].held);
    frames(5);
    EXPECT_EQ(g.app.ingame_menu_open, steps[i].open_after) << "step " << i;
  }
}

}  // namespace
