// The build refuses the same mod files the Mods listing names: one table of
// planted files (a FIFO, a 3 GiB sparse file, links to /dev/zero and out of
// the mod, a link that stays inside, a mod folder that is a link) run through
// the listing's reads and through the build's patch and hook-site steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/build_steps.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/mod_listing.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/mods/patches.h"
#include "tests/support/build_rig.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::test::write_file;

// A step that blocked on a FIFO would never return: the run fails instead.
template <typename T>
T step_without_hanging(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  std::thread([promise, work = std::move(work)] { promise->set_value(work()); }).detach();
  if (result.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    ADD_FAILURE() << "the step never returned";
    std::_Exit(1);
  }
  return result.get();
}

enum class Plant { File, Fifo, Sparse, DevZero, OutsideFile, InsideLink, LinkedModFolder };

// Puts `name` into the mod M's exefs folder the way `how` says; `body` is
// what a regular file holds.
void plant(Plant how, const fs::path& mods, const fs::path& outside, const std::string& name, std::string_view body) {
  const fs::path exefs = mods / "M" / "exefs";
  fs::create_directories(exefs);
  switch (how) {
    case Plant::File: write_file(exefs / name, body); break;
    case Plant::Fifo: ASSERT_EQ(::mkfifo((exefs / name).c_str(), 0600), 0); break;
    case Plant::Sparse: {
      const int fd = ::open((exefs / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
      ::close(fd);
      break;
    }
    case Plant::DevZero: fs::create_symlink("/dev/zero", exefs / name); break;
    case Plant::OutsideFile:
      write_file(outside / name, body);
      fs::create_symlink(outside / name, exefs / name);
      break;
    case Plant::InsideLink:
      write_file(mods / "M" / "kept" / name, body);
      fs::create_symlink(fs::path("..") / "kept" / name, exefs / name);
      break;
    case Plant::LinkedModFolder:
      fs::remove_all(mods / "M");
      write_file(outside / "exefs" / name, body);
      fs::create_directory_symlink(outside, mods / "M");
      break;
  }
}

TEST(ModRefusals, TheBuildRefusesWhatTheModsListingNames) {
  tarnwick::test::BuildRig rig;
  rig.make_venv();
  BuildState state;
  state.engine = rig.engine;
  state.exefs = rig.dir / "exefs";
  state.game_data = rig.dir / "romfs";
  state.work = rig.engine / "work" / "build";
  state.interpreter = rig.interpreter();
  state.interpreter_text = rig.interpreter().string();
  state.clang_cl = rig.toolchain->clang_cl;
  state.services = &rig.services;
  fs::create_directories(state.work);
  write_file(base_sites_path(rig.engine), "# the engine's own sites\n");
  const fs::path mods = *play_dir() / "mods";
  const fs::path outside = rig.dir / "outside";
  const fs::path main = rig.engine / "game" / "dump" / "exefs" / "main";
  const std::string patch_name = fmt::format("{}.ips", *read_main_build_id(state.exefs / "main"));
  const std::string patch = std::string("PATCH\x00\x01\x00\x00\x01\x41", 11) + "EOF";  // one byte at 0x100
  const std::string sites = "@nsobid 5A00000000000000\ninline 0x7100000010\n";

  const std::string fifo = "a FIFO, not a regular file";
  const std::string out(kLinksOutOfMod);
  struct Case {
    std::string name;
    Plant how;
    std::string refusal;          // of the .sites file; empty: its site is taken
    std::string patch_refusal;    // of the patch file; empty: applied (or, linked out, not taken)
    bool patch_linked_out = false;  // the listing names the patch file among the links out
  };
  const std::vector<Case> cases = {
      {"a regular file", Plant::File, "", ""},
      {"a FIFO", Plant::Fifo, fifo, fifo},
      {"a 3 GiB sparse file", Plant::Sparse, "the file is 3221225472 bytes; .sites files over 1 MiB are refused",
       "the file is 3221225472 bytes; patches over 16 MiB are refused"},
      {"a link to /dev/zero", Plant::DevZero, out, "", true},
      {"a link to a file outside the mod", Plant::OutsideFile, out, "", true},
      {"a link that stays inside the mod", Plant::InsideLink, "", ""},
      {"a mod folder that is a link", Plant::LinkedModFolder, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mods);
    fs::remove_all(outside);
    fs::create_directories(outside);
    plant(c.how, mods, outside, "x.sites", sites);
    if (c.how == Plant::LinkedModFolder)
      write_file(outside / "exefs" / patch_name, patch);  // what the linked folder holds, never read
    else
      plant(c.how, mods, outside, patch_name, patch);
    const bool taken = c.refusal.empty() && c.how != Plant::LinkedModFolder;

    // What the Mods listing reads and shows, off the window's thread as the page has it done.
    const ModListing listing = step_without_hanging<ModListing>([&] { return read_mod_listing(mods); });
    ASSERT_EQ(listing.installed.size(), 1u);
    EXPECT_EQ(listing.installed[0].folder_is_link, c.how == Plant::LinkedModFolder);
    std::vector<RefusedModFile> named;
    if (!c.refusal.empty()) named.push_back({"exefs/x.sites", c.refusal});
    EXPECT_EQ(listing.refused_sites[0], named);
    const auto problem = step_without_hanging<std::optional<std::string>>(
        [&] { return hook_sites_problem(rig.engine, listing.installed, listing.site_files); });
    EXPECT_EQ(problem.value_or(""), c.refusal.empty() ? "" : "M/exefs/x.sites: " + c.refusal);
    const auto& links_out = listing.installed[0].links_out;
    EXPECT_EQ(std::ranges::count(links_out, "exefs/" + patch_name), c.patch_linked_out ? 1 : 0);
    const PatchSet shown = step_without_hanging<PatchSet>(
        [&] { return load_exefs_patches(mods, read_main_build_id(main), fs::file_size(main)); });
    const auto invalid = invalid_patch_records(shown.records);
    EXPECT_EQ(invalid.size(), c.patch_refusal.empty() ? 0u : 1u);
    if (!invalid.empty()) {
      EXPECT_EQ(invalid[0]->error.value_or(""), c.patch_refusal);
    }

    // The build's patch step: the same file refused with the same reason, or applied.
    const auto patched = step_without_hanging<StepResult>([&] { return prepare_exefs_step(rig.ctx, state); });
    if (c.patch_refusal.empty()) {
      ASSERT_TRUE(patched) << patched.error();
      const bool applied = !c.patch_linked_out && c.how != Plant::LinkedModFolder;
      EXPECT_EQ(state.patch_result->write_count, applied ? 1u : 0u);
    } else {
      ASSERT_FALSE(patched);
      EXPECT_TRUE(patched.error().ends_with(fmt::format("\nM / {}: {}", patch_name, c.patch_refusal))) << patched.error();
    }

    // The build's hook-site step: the same .sites file refused with the same reason, or taken.
    state.mods = mods;
    const auto built = step_without_hanging<StepResult>([&] { return recompile_step(rig.ctx, state); });
    if (c.refusal.empty()) {
      ASSERT_TRUE(built) << built.error();
      const auto notes = rig.lines_starting("hook sites: ");
      ASSERT_FALSE(notes.empty());
      EXPECT_EQ(notes.back(), taken ? "hook sites: main.sites plus 1 from mods (M/exefs/x.sites)"
                                    : "hook sites: main.sites (no installed mod adds any)");
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), "M/exefs/x.sites: " + c.refusal);
    }
  }
}

}  // namespace
