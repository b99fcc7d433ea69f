// One all-or-nothing write of the launcher, run to the end or until the test
// that started it kills it: atomic_writer OP ROOT, with the fixture that
// atomic_writes_e2e_test.cpp laid out under ROOT. Each rename of a switch
// waits a few milliseconds first, so that kills at random times also land
// between the renames, not only in the copy before them.

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "tarnwick/data/fetch.h"
#include "tarnwick/data/tree_switch.h"
#include "qv-platform/environment.h"
#include "tarnwick/diagnostics/update.h"
#include "tarnwick/mods/patches.h"
#include "tarnwick/settings/settings_file.h"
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
  if (op == "mod-archive") {
    // As a mod install unpacks: into a staging folder of the data folder, by bsdtar.
    auto staging = StagingFolder::create(root / "data" / "play" / "mods-incoming", "");
    if (!staging) return report(staging);
    return report(tar_unpack(root / "mod.zip", staging->path() / "unpacked"));
  }
  if (op == "update-install") {
    // As install_update after its download: the launcher copies, the engine's switch, the backup kept as .old.
    const fs::path launcher = root / "launcher";
    auto copies = stage_launcher_copies(root / "release" / "tarnwick.exe", launcher / "tarnwick.exe");
    if (!copies) return report(copies);
    ReleaseSwitch release(launcher, launcher / "engine" / "ravk-recomp", "9.9.9");
    auto staged = install_engine_sources(root / "release", launcher, launcher / "engine" / "ravk-recomp", release);
    if (!staged) return report(staged);
    if (auto committed = release.commit(); !committed) return report(committed);
    std::error_code ec;
    fs::rename(copies->backup, launcher / "tarnwick.exe.old", ec);
    return ec ? 1 : 0;
  }
  if (op == "patch-apply") {
    // The audit goes below the run's root, not into the user's data folder.
    qv::platform::set_env_text("APPDATA", (root / "appdata").string());
    const fs::path main = root / "exefs" / "main";
    PatchSet set;
    set.main_size = fs::file_size(main);
    PatchRecord record;
    record.name = "Sample";
    record.file = "sample.ips";
    record.writes = {{qv::Bytes(4096, 0xAB), 0x1000}, {qv::Bytes(4096, 0xCD), 0x700000}};
    set.records.push_back(std::move(record));
    return report(apply_code_patches(set, main));
  }
  if (op == "config-save") {
    Config config;
    config.theme = Theme::Ember;
    config.paths.game_root = std::string(4000, 'g');  // a file of some size, so kills land inside the write
    return report(save_config(config, root / "data"));
  }
  return 2;
}
