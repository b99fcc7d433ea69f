#pragma once
// The manage-saves modal drawn alone over a headless page window, with the
// shell's own services (zenity is a stand-in on PATH), a fixed Unix clock and
// a save root in the test's data folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/pages/saves_manage.h"
#include "tarnwick/pages/tests/card_host.h"
#include "tarnwick/saves/tests/slot_fixture.h"

namespace tarnwick::test {

struct ManageHost {
  CardHost h;
  std::filesystem::path root;  // the save root
  SaveIdTables ids;
  PendingToast toast;
  bool running = false;

  ManageHost()
      : h([this](LauncherApp& app, const Palette& p, WidgetServices&) {
          manage_saves_modal(app, p, root, ids, running, toast);
        }) {
    root = *h.app.data_dir / "save";
    h.app.unix_seconds = [] { return int64_t{1700000000}; };
  }

  std::filesystem::path profile(std::string_view name = "Main") const { return root / "profiles" / name; }
  // A readable slot whose payload is `fill` repeated.
  std::filesystem::path slot(std::string_view name, uint8_t fill = 1, std::string_view profile_name = "Main") {
    const auto path = profile(profile_name) / name;
    qv::test::write_file(path, slot_bytes(qv::Bytes(400, fill)));
    return path;
  }
  void open(std::string_view name = "Main") {
    ManageSavesState s;
    s.profile = std::string(name);
    h.app.manage_saves = std::move(s);
    h.frame();
    h.frame();
  }
  ManageSavesState& state() { return *h.app.manage_saves; }
  std::string status() const {
    const auto& s = h.app.manage_saves;
    return s && s->status ? s->status->first : std::string("none");
  }
  // Every node of `role` named `name`, in drawing order.
  std::vector<const gui::AccessNode*> all(gui::Role role, std::string_view name) const {
    std::vector<const gui::AccessNode*> out;
    for (const auto& n : h.nodes())
      if (n.role == role && n.name == name) out.push_back(&n);
    return out;
  }
  // Clicks the `index`th node named `name` through the toolkit's mouse input.
  void click(std::string_view name, size_t index = 0, gui::Role role = gui::Role::Button) {
    const auto nodes = all(role, name);
    ASSERT_GT(nodes.size(), index) << name;
    ASSERT_TRUE(h.host->click(*nodes[index], [&] { h.draw(); })) << name << " lies off the screen";
    h.frame();
  }
  bool has_label_starting(std::string_view prefix) const {
    for (const auto& n : h.nodes())
      if (n.role == gui::Role::Label && n.name.starts_with(prefix)) return true;
    return false;
  }
};

}  // namespace tarnwick::test
