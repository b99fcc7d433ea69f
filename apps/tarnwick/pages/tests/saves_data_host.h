#pragma once
// The "Save data" card drawn alone in a headless page window, with the
// shell's own services (zenity is a stand-in on PATH), a seamed input clock
// and Unix clock, and the emulators' folders under the test's APPDATA and
// LOCALAPPDATA.

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <string_view>

#include "tarnwick/pages/saves_data.h"
#include "tarnwick/pages/tests/card_host.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/saves/tests/slot_fixture.h"

namespace tarnwick::test {

struct DataCardHost {
  CardHost h;
  qv::test::EnvVars local_vars;
  std::filesystem::path root;  // the save root
  uint64_t owner = 0x0100ABCD12340000;
  bool running = false;
  double now = 0;       // the card's input time
  int64_t unix = 1700000000;  // each stamp taken moves it on a second
  PendingToast toast;

  DataCardHost()
      : h([this](LauncherApp& app, const Palette& p, WidgetServices&) {
          app.game_running = running;
          if (auto t = save_data_card(app, p, root, owner)) toast = std::move(t);
        }) {
    root = *h.app.data_dir / "save";
    h.app.emulator_scan.clock = [this] { return now; };
    h.app.unix_seconds = [this] { return unix++; };
    local_vars.set("LOCALAPPDATA", local().string());
  }

  std::filesystem::path roaming() const { return h.env.appdata(); }
  std::filesystem::path local() const { return h.env.root() / "local"; }
  // <base>\<emulator>\nand\user\save\<below>\<title id>, holding 000\<slot>.
  std::filesystem::path emulator_save(const std::filesystem::path& base, std::string_view emulator,
                                      const std::filesystem::path& below, std::string_view slot = "save01",
                                      uint8_t fill = 1) const {
    const auto title = base / emulator / "nand" / "user" / "save" / below / title_id_text(owner);
    qv::test::write_file(title / "000" / slot, slot_bytes(qv::Bytes(300, fill)));
    return title;
  }
  std::filesystem::path account() const { return save_user_dir(root); }
  void current_save(std::string_view slot = "old", uint8_t fill = 9) const {
    qv::test::write_file(account() / "000" / slot, slot_bytes(qv::Bytes(200, fill)));
  }
  const gui::AccessNode* node(gui::Role role, std::string_view name) const { return h.node(role, name); }
  std::string row_value(std::string_view key) const {
    const gui::AccessNode* n = node(gui::Role::Row, key);
    return n ? n->value : "absent";
  }
  bool label_starting(std::string_view prefix) const {
    for (const auto& n : h.nodes())
      if (n.role == gui::Role::Label && n.name.starts_with(prefix)) return true;
    return false;
  }
  // Clicks the `index`th button named `name` through the toolkit's mouse input.
  void click(std::string_view name, size_t index = 0) {
    size_t seen = 0;
    for (const auto& n : h.nodes())
      if (n.role == gui::Role::Button && n.name == name && seen++ == index) {
        ASSERT_TRUE(h.host->click(n, [&] { h.draw(); })) << name << " lies off the screen";
        h.frame();
        // An import runs on a worker: frames until the card has taken its outcome.
        for (int i = 0; i < 2000 && h.app.saves_view.work; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          h.frame();
        }
        return;
      }
    FAIL() << "no button " << name;
  }
};

}  // namespace tarnwick::test
