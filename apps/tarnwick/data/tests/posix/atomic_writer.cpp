// One all-or-nothing write of the launcher, run to the end or until the test
// that started it kills it: atomic_writer OP ROOT, with the fixture that
// atomic_writes_e2e_test.cpp laid out under ROOT. Each rename of a switch
// waits a few milliseconds first, so that kills at random times also land
// between the renames, not only in the copy before them.

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "tarnwick/data/tree_switch.h"
#include "tarnwick/diagnostics/update.h"
#include "tarnwick/mods/mod_install.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/saves/save_load.h"
#include "tarnwick/saves/save_profiles.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

constexpr uint64_t kOwner = 0x0100ABCD12340000;

template <typename T>
int report(const qv::Result<T>& r) {
  if (r) return 0;
  std::fprintf(stderr, "%s\n", r.error().text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view op = argv[1];
  const fs::path root = argv[2];
  const fs::path save_root = root / "data" / "save";
  set_switch_step_hook([](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); });
  if (op == "save-import")
    return report(install_save_tree(root / "source", save_root, kOwner, "1700000000"));
  if (op == "profile-load") {
    const fs::path p = save_root / "profiles" / "Next";
    const TreeStats s = tree_file_stats(p);
    const LoadOutcome done = load_profile_files(save_root, {"Next", p, s.files, s.newest}, kOwner, std::nullopt, false);
    if (!done.loaded) std::fprintf(stderr, "%s\n", done.message.text.c_str());
    return done.loaded ? 0 : 1;
  }
  if (op == "profile-create")
    return report(create_profile(save_root, "New", root / "source", kOwner));
  if (op == "mod-install")
    return report(install_mod_folder(root / "source", root / "data" / "play" / "mods", Info{"Sample", "", "", "", {}})
                      );
  if (op == "update-install") {
    const fs::path launcher = root / "launcher";
    ReleaseSwitch release(launcher, launcher / "engine" / "ravk-recomp", "9.9.9");
    auto staged = install_engine_sources(root / "release", launcher, launcher / "engine" / "ravk-recomp", release);
    if (!staged) return report(staged);
    return report(release.commit());
  }
  return 2;
}
