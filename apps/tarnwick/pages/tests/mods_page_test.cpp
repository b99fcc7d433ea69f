// The Mods page drawn headless and driven through the access tree: installs
// from an archive and a folder, busy buttons, the one message a frame,
// conflicts, profiles, Remove, and the mod-site rows fed through their slots.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "apps/tarnwick/pages/tests/card_host.h"
#include "apps/tarnwick/pages/tests/code_mods_fixture.h"
#include "qv-platform/background_value.h"
#include "qv-platform/process.h"
#include "qv-core/bytes.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/mod_profiles.h"
#include "tarnwick/pages/mod_browser.h"
#include "tarnwick/pages/mods.h"
#include "tarnwick/toolchain/deps.h"
#include "tests/support/env_vars.h"
#include "tests/support/nso_writer.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;
using qv::test::write_file;

struct ModsHost : CardHost {
  ModsHost() : CardHost([](LauncherApp& a, const Palette& p, WidgetServices&) { mods_page(a, p); }) {}
  fs::path mods() const { return env.per_user() / "play" / "mods"; }
  // A title adds a tarnwick.json; without one the mod has just its folder name. A folder name
  // starting with "_" makes a mod that is switched off.
  void mod(const std::string& folder, const std::string& file, std::string title = {}) {
    write_file(mods() / folder / file, "x");
    if (!title.empty()) write_file(mods() / folder / "tarnwick.json", write_info(Info{title, "", "", "", std::nullopt}));
  }
  bool has(Role role, std::string_view name) const { return node(role, name) != nullptr; }
  // A missing button fails the test and also returns false; without the first,
  // EXPECT_FALSE(enabled(...)) would pass on a button that is not drawn at all.
  bool enabled(std::string_view button) const {
    const auto* n = node(Role::Button, button);
    EXPECT_NE(n, nullptr) << button;
    return n && n->enabled;
  }
  std::string last_toast() const { return app.toasts.empty() ? std::string() : app.toasts.back().text; }
  // Frames until the page has no worker pending (each frame polls).
  void settle() {
    // At most 3000 rounds of 10 ms, about 30 seconds of sleep. The state is looked at before the
    // sleep, so a page with nothing pending returns at once and draws no extra frame. A result is
    // taken by frame(), so its toast is in place when this returns.
    for (int i = 0; i < 3000; ++i) {
      const auto& s = app.mods_view;
      if (!s.install_job && !s.feed_slot && !s.details_slot) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      frame();
    }
    ADD_FAILURE() << "the workers did not finish";
  }
};

// The 32 digits are 16 bytes: A0 to A7, as both_rebuild_prompts writes them into main's module_id,
// then zeros. The .ips file there carries this ID as its name, so the two must agree.
constexpr std::string_view kMainBuildId = "A0A1A2A3A4A5A6A70000000000000000";

// Builds an IPS patch with one record: "PATCH", the offset in 3 bytes and the length in 2, both
// high byte first, the data, then "EOF". page_ips(0x100, "ab") puts 00 01 00, 00 02 and "ab"
// between the two words. The offset must stay below 0x1000000 and the data between 1 and 65535
// bytes, as higher bits are cut off and a length of 0 means a run record in IPS.
std::string page_ips(uint32_t offset, std::string_view data) {
  std::string out = "PATCH";
  out += static_cast<char>(offset >> 16);
  out += static_cast<char>(offset >> 8);
  out += static_cast<char>(offset);
  out += static_cast<char>(data.size() >> 8);
  out += static_cast<char>(data.size());
  out += data;
  return out + "EOF";
}

TEST(ModsPage, EmptyPageAndConflicts) {
  ModsHost h;
  h.frame();
  EXPECT_TRUE(h.has(Role::Label, "No mods installed. A mod is a folder here with a romfs/ folder, an exefs/ code mod "
                                 "or an ExeFS patch, or install one from an archive below."));
  EXPECT_EQ(h.node(Role::Row, "No file is replaced twice")->value,
            "0 mods are on and none of them ships a file another one ships.");
  EXPECT_TRUE(h.has(Role::Label, "No profiles yet."));
  EXPECT_TRUE(h.has(Role::Button, "Load list"));

  // Paths are compared without regard to case: "Data/X.bin" and "data/x.BIN" are one shared file,
  // listed as "data/x.bin", while C's y.bin has no partner yet.
  h.mod("A", "romfs/Data/X.bin", "A");
  h.mod("B", "romfs/data/x.BIN", "B");
  h.mod("C", "romfs/data/y.bin", "C");
  h.frame();
  const auto* row = h.node(Role::Row, "1 shared file");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(h.has(Role::Label, "data/x.bin"));
  EXPECT_TRUE(h.has(Role::Label, "A  \u203a  B"));
  // One shared file: the card is as tall as its one row, not a fixed scroll area.
  const auto* card = h.node(Role::Card, "Conflicts");
  const auto* file = h.node(Role::Label, "data/x.bin");
  ASSERT_TRUE(card && file);
  EXPECT_LT(card->rect.bottom - file->rect.bottom, 60.0f);
  h.mod("D", "romfs/data/Y.bin", "D");
  h.frame();
  EXPECT_TRUE(h.has(Role::Row, "2 shared files"));
  // Switching B and D off through their switches ends both conflicts.
  h.click(Role::Switch, "B");
  h.click(Role::Switch, "D");
  h.frame();
  // Switching off renames the folder with a leading "_". With B and D off, A and C are left, each
  // the only one to ship its file.
  EXPECT_TRUE(fs::is_directory(h.mods() / "_B"));
  const auto* none = h.node(Role::Row, "No file is replaced twice");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->value, "2 mods are on and none of them ships a file another one ships.");
}

TEST(ModsPage, PatchesWithoutABuildSayWhereTheBuildIdComesFrom) {
  ModsHost h;
  // The patch names its target build on its @nsobid line, but this test sets up no engine folder
  // with a main to compare it with, so the page cannot decide whether the patch fits.
  write_file(h.mods() / "Fast" / "exefs" / "fast.pchtxt", "@nsobid-0123456789ABCDEF0123456789ABCDEF\n0x1000 1F2003D5\n");
  h.frame();
  const auto* row = h.node(Role::Row, "An ExeFS patch cannot be used");
  ASSERT_NE(row, nullptr);
  EXPECT_NE(row->value.find("fast.pchtxt: main's build ID is not available"), std::string::npos) << row->value;
  EXPECT_NE(row->value.find("build the game first"), std::string::npos) << row->value;
}

TEST(ModsPage, ArchiveInstallKeepsButtonsBusyThenToastsOnce) {
  QV_NEEDS_STAND_IN_TOOLS();
  ModsHost h;
  const fs::path src = h.env.root() / "Cool";
  write_file(src / "Blue" / "romfs" / "a.bin", "a");
  write_file(src / "Red" / "romfs" / "b.bin", "b");
  const fs::path zip = h.env.root() / "Cool.zip";
  auto made = qv::platform::run({.argv = {"bsdtar", "-a", "-cf", zip.string(), "-C", src.string(), "Blue", "Red"}});
  ASSERT_TRUE(made && made->status.success());
  h.stand_in("zenity", zip.string() + "\n");
  h.frame();
  h.click(Role::Button, "From archive\u2026");
  ASSERT_TRUE(h.app.mods_view.install_job);
  EXPECT_EQ(h.app.mods_view.install_job->label, "Cool.zip");
  h.frame();
  // The worker may be done by this frame, and then there are no busy buttons to look at; so the
  // checks run only while the job is still held.
  if (h.app.mods_view.install_job) {
    EXPECT_TRUE(h.has(Role::Label, "Installing Cool.zip\u2026"));
    EXPECT_FALSE(h.enabled("From archive\u2026"));
    EXPECT_FALSE(h.enabled("From folder\u2026"));
    EXPECT_TRUE(h.enabled("Open mods folder"));
  }
  const size_t toasts = h.app.toasts.size();
  h.settle();
  ASSERT_EQ(h.app.toasts.size(), toasts + 1);
  EXPECT_EQ(h.last_toast(), "Installed Cool.zip as 2 variants; only the first is switched on: Cool - Blue, Cool - Red");
  EXPECT_EQ(h.app.toasts.back().tone, Tone::Success);
  h.frame();
  EXPECT_TRUE(h.enabled("From archive\u2026"));
  EXPECT_TRUE(fs::is_directory(h.mods() / "Cool - Blue" / "romfs"));
  EXPECT_TRUE(fs::is_directory(h.mods() / "_Cool - Red" / "romfs"));
}

TEST(ModsPage, FolderInstallAndRemoveIntoNumberedNames) {
  QV_NEEDS_STAND_IN_TOOLS();
  ModsHost h;
  const fs::path src = h.env.root() / "Pick" / "Sample";
  write_file(src / "romfs" / "a.bin", "a");
  h.stand_in("zenity", src.string() + "\n");
  h.frame();
  h.click(Role::Button, "From folder\u2026");
  // A folder install is finished within the click: the toast is there without settle() and no job
  // is left, unlike an archive.
  EXPECT_EQ(h.last_toast(), "Installed Sample");
  EXPECT_FALSE(h.app.mods_view.install_job);
  // Two earlier removals of the same name: this one becomes "Sample (3)".
  const fs::path removed = h.env.per_user() / "play" / "mods-removed";
  fs::create_directories(removed / "Sample");
  fs::create_directories(removed / "Sample (2)");
  h.frame();
  // Remove asks first; Cancel keeps the mod.
  const size_t toasts = h.app.toasts.size();
  h.click(Role::Button, "Remove");
  EXPECT_TRUE(h.has(Role::Label, "Move Sample to the mods-removed folder? It can be brought back from Removed mods."));
  EXPECT_EQ(h.app.toasts.size(), toasts);
  EXPECT_TRUE(fs::is_directory(h.mods() / "Sample"));
  h.click(Role::Button, "Cancel");
  EXPECT_FALSE(h.has(Role::Button, "Move to mods-removed"));
  EXPECT_TRUE(fs::is_directory(h.mods() / "Sample"));
  h.click(Role::Button, "Remove");
  h.click(Role::Button, "Move to mods-removed");
  EXPECT_EQ(h.last_toast(), fmt::format("Moved Sample to {}", (removed / "Sample (3)").string()));
  EXPECT_TRUE(fs::is_directory(removed / "Sample (3)" / "romfs"));
  EXPECT_FALSE(fs::exists(h.mods() / "Sample"));

  // The removed mods are listed; one is brought back under its own name, switched on.
  h.frame();
  ASSERT_TRUE(h.has(Role::Card, "Removed mods"));
  EXPECT_TRUE(h.has(Role::Label, "Sample (3)"));
  // The three buttons share one name, so they are told apart by position. The pointers lead into
  // the host's current tree, so the list is gathered anew for each use and not kept across frames.
  const auto backs = [&] {
    std::vector<const gui::AccessNode*> out;
    for (const auto& n : h.host->context().tree().nodes())
      if (n.role == Role::Button && n.name == "Bring back") out.push_back(&n);
    return out;
  };
  ASSERT_EQ(backs().size(), 3u);
  // The last button belongs to "Sample (3)", the mod removed just now. request_for asks for the
  // press, and the next frame carries it out.
  ASSERT_TRUE(h.host->context().tree().request_for(*backs().back()));
  h.frame();
  EXPECT_EQ(h.last_toast(), fmt::format("Brought back Sample to {}", (h.mods() / "Sample").string()));
  EXPECT_TRUE(fs::is_directory(h.mods() / "Sample" / "romfs"));
  EXPECT_FALSE(fs::exists(removed / "Sample (3)"));
  h.frame();
  EXPECT_TRUE(h.has(Role::Switch, "Sample"));
  EXPECT_EQ(backs().size(), 2u);
  // The next one finds the name taken: it comes back numbered.
  ASSERT_TRUE(h.host->context().tree().request_for(*backs().back()));
  h.frame();
  // Two removed folders were left and mods/Sample is taken by the one just brought back, so this
  // one gets the first free number, 2.
  EXPECT_TRUE(fs::is_directory(h.mods() / "Sample (2)"));
}

TEST(ModsPage, LaterMessageOfAFrameWins) {
  ModsHost h;
  h.frame();
  ModsPageState& s = h.app.mods_view;
  // Both results are put in by hand, so no worker runs and both are ready in the same frame. The
  // failed feed would give a toast of its own, but the install message replaces it.
  s.feed_slot.emplace();
  s.feed_slot->set(qv::fail("download failed: nope"));
  s.install_job = InstallJob{"Cool.zip", {}};
  s.install_job->slot.set(InstallOutcome{{"Cool"}, false, false});
  const size_t before = h.app.toasts.size();
  h.frame();
  ASSERT_EQ(h.app.toasts.size(), before + 1);
  EXPECT_EQ(h.last_toast(), "Installed Cool");
  // Both slots are emptied, the one whose message lost included, so it cannot come up on a later
  // frame.
  EXPECT_FALSE(s.feed_slot);
  EXPECT_FALSE(s.install_job);
}

TEST(ModsPage, InstallMessages) {
  struct Case {
    qv::Result<InstallOutcome> result;
    std::string text;
    Tone tone;
  };
  // Going by the texts, the first flag marks an ExeFS patch mod and the second a mod that needs a
  // build. No names at all gives the "Nothing was installed" warning. A needed build comes before
  // the variants text, so "A" and "B" with the second flag set warn, while three names with
  // neither flag are listed as variants.
  const Case cases[] = {
      {qv::fail("boom"), "Could not install L: boom", Tone::Error},
      {InstallOutcome{{}, false, false},
       "L had an exefs folder, but no DLL, hook sites or supported patch file was found in it. Nothing was installed.",
       Tone::Warning},
      {InstallOutcome{{"A"}, true, true},
       "Installed A. It is an ExeFS patch mod: press Build the game before playing. The patch is applied to the "
       "launcher's uncompressed copy of main before recompilation, never to your game dump.",
       Tone::Warning},
      {InstallOutcome{{"A", "B"}, false, true},
       "Installed A, B. It adds hook sites or ExeFS patches: press Build the game before playing, or its code change "
       "cannot take effect.",
       Tone::Warning},
      {InstallOutcome{{"A"}, false, false}, "Installed A", Tone::Success},
      {InstallOutcome{{"Cool", "Cool - Blue", "Cool - Red"}, false, false},
       "Installed L as 3 variants; only the first is switched on: Cool, Cool - Blue, Cool - Red", Tone::Success},
  };
  for (const Case& c : cases) {
    const PageMessage m = install_result_message("L", c.result);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.tone, c.tone) << c.text;
  }
}

TEST(ModsPage, Profiles) {
  ModsHost h;
  h.mod("A", "romfs/a.bin");
  h.mod("_B", "romfs/b.bin");
  h.mod("C", "romfs/c.bin");
  // The profile names its mods without "_" and case is ignored. Of A on, B off and C on, applying
  // "a" and "B" leaves A, switches B on and C off: 2 changes, and 0 when applied again.
  h.app.config.profiles = {{"Trip", {"a", "B"}}};
  h.frame();
  EXPECT_TRUE(h.has(Role::Label, "1 of 3 mods on"));
  h.click(Role::Button, "Apply");
  EXPECT_EQ(h.last_toast(), "Applied Trip: 2 mods changed");
  EXPECT_TRUE(fs::is_directory(h.mods() / "B"));
  EXPECT_TRUE(fs::is_directory(h.mods() / "_C"));
  EXPECT_EQ(h.app.config.profile, "Trip");
  h.click(Role::Button, "Apply");
  EXPECT_EQ(h.last_toast(), "Applied Trip: 0 mods changed");
  EXPECT_EQ(h.node(Role::Badge, "applied") != nullptr, true);

  // The save button follows the trimmed field.
  h.frame();
  EXPECT_FALSE(h.enabled("Save the mods that are on"));
  h.app.mods_view.profile_name_text = "   ";
  h.frame();
  EXPECT_FALSE(h.enabled("Save the mods that are on"));
  h.app.mods_view.profile_name_text = "  Travel  ";
  h.frame();
  h.click(Role::Button, "Save the mods that are on");
  EXPECT_EQ(h.last_toast(), "Saved the mods that are on as Travel");
  ASSERT_EQ(h.app.config.profiles.size(), 2u);
  EXPECT_EQ(h.app.config.profiles[1], (ModProfile{"Travel", {"A", "B"}}));
  EXPECT_TRUE(h.app.mods_view.profile_name_text.empty());
  // "travel" counts as the same name as "Travel", so no second entry is added and the saved one
  // keeps its first spelling, while config.profile takes the spelling just typed.
  h.app.mods_view.profile_name_text = "travel";
  h.frame();
  h.click(Role::Button, "Save the mods that are on");
  ASSERT_EQ(h.app.config.profiles.size(), 2u);
  EXPECT_EQ(h.app.config.profiles[1].name, "Travel");
  EXPECT_EQ(h.app.config.profile, "travel");
}

// A code mod's status and the rebuild prompt are kept between frames, yet
// follow a build that rewrites the built game's list and a mod's site file.
TEST(ModsPage, CodeModFactsFollowTheBuildAndTheSiteFiles) {
  ModsHost h;
  const fs::path engine = h.env.root() / "engine";
  {
    qv::test::NsoContents c;
    c.text.bytes.assign(16, 0);
    c.text.memory_offset = 0x1000;
    for (size_t i = 0; i < 8; ++i) c.module_id[i] = static_cast<uint8_t>(0xA0 + i);
    qv::Bytes main = qv::test::write_nso(c);
    // Sets the text size in the NSO header to 0x4000 although 16 bytes are stored, so main's code
    // runs from 0x1000 to 0x4FFF. Counted from 0x7100000000, the sites 0x7100002000 and
    // 0x7100003000 below lie inside it and 0x7100009000 lies outside.
    qv::store_le<uint32_t>(main.data() + 0x18, 0x4000);
    write_file(engine / "game" / "dump" / "exefs" / "main", main);
  }
  write_file(base_sites_path(engine), "# base\ninline 0x7100001000\n");
  const fs::path built = built_game_exe_path(engine).parent_path() / "ravk.sites";
  // The built game's list equals the base list, so it lacks the mod's 0x7100002000 and the first
  // frame must ask for a build.
  write_file(built, "# base\ninline 0x7100001000\n");
  qv::test::EnvVars vars;
  vars.set("QV_ENGINE", engine.string());
  const fs::path sites = h.mods() / "Code" / "exefs" / "mod.sites";
  write_file(h.mods() / "Code" / "exefs" / "mod.dll", "dll");
  write_file(sites, "@nsobid A0A1A2A3A4A5A6A7\ninline 0x7100002000\n");
  constexpr std::string_view kPrompt =
      "Code mods bring hook sites the built game does not have yet: build the game again, or their code will not run.";
  // The mod has two files, mod.dll and mod.sites, so its label starts with "2 files"; the part
  // from the last "code mod" on is returned. "absent" tells a label that is not drawn from a real
  // status.
  auto status = [&] {
    for (const auto& n : h.nodes())
      if (n.role == Role::Label && n.name.starts_with("2 files")) return n.name.substr(n.name.rfind("code mod"));
    return std::string("absent");
  };
  auto problem = [&] {
    for (const auto& n : h.nodes())
      if (n.name.starts_with("A code mod's hook sites cannot be used: ")) return n.name;
    return std::string();
  };
  // Frames until the folder watch has told the listing (a moment for the change to arrive).
  auto frames_until = [&](const std::function<bool()>& done) {
    // Sleeps at most 200 times 10 ms, about 2 seconds, and does not fail by itself; the check
    // after each call does that.
    for (int i = 0; i < 200 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      h.frame();
    }
  };
  h.frame();
  EXPECT_EQ(status(), "code mod: needs Build the game");
  EXPECT_TRUE(h.has(Role::Label, kPrompt));
  h.frame();
  EXPECT_EQ(status(), "code mod: needs Build the game") << "the same from the cache";

  // A build writes the merged list beside the game: no prompt from the next frame.
  const auto merged = collect_hook_sites(engine, h.mods());
  ASSERT_TRUE(merged) << merged.error().message();
  // Copying the merged list over the built one takes the place of a build here. One frame is
  // enough to notice it, while changes to files in the mods folder come through the watch and need
  // frames_until.
  write_file(built, qv::test::read_file_text(merged->path));
  h.frame();
  EXPECT_EQ(status(), "code mod");
  EXPECT_FALSE(h.has(Role::Label, kPrompt));

  // The mod gains a site the build lacks, then one outside main's code.
  write_file(sites, "@nsobid A0A1A2A3A4A5A6A7\ninline 0x7100002000\ninline 0x7100003000\n");
  frames_until([&] { return status() != "code mod"; });
  EXPECT_EQ(status(), "code mod: needs Build the game");
  EXPECT_TRUE(h.has(Role::Label, kPrompt));
  EXPECT_EQ(problem(), "");
  write_file(sites, "@nsobid A0A1A2A3A4A5A6A7\ninline 0x7100009000\n");
  frames_until([&] { return !problem().empty(); });
  EXPECT_EQ(problem(), "A code mod's hook sites cannot be used: Code/exefs/mod.sites:2: 0x7100009000 is outside main's code");

  // The engine's base list goes: read again at once.
  write_file(sites, "@nsobid A0A1A2A3A4A5A6A7\ninline 0x7100002000\n");
  frames_until([&] { return problem().empty(); });
  EXPECT_EQ(status(), "code mod");
  fs::remove(base_sites_path(engine));
  h.frame();
  EXPECT_TRUE(problem().starts_with("A code mod's hook sites cannot be used: " + base_sites_path(engine).string()))
      << problem();
}

// As the launcher draws, no frame waits for the hook-site facts: a code mod's
// part says it is being checked until they come, then keeps what they said
// while they are worked out again, also when the mod is switched off (its
// folder renamed) and a new listing comes first.
TEST(ModsPage, CodeModPartHoldsWhileTheFactsAreWorkedOutAgain) {
  ModsHost h;
  const fs::path engine = h.env.root() / "engine";
  write_built_main_and_lists(engine);
  write_code_mod(h.mods(), "Code", 2, 50);
  qv::test::EnvVars vars;
  vars.set("QV_ENGINE", engine.string());
  // From here a frame draws without waiting for the facts, so the test can see what the page shows
  // in between.
  qv::platform::set_background_values_awaited(false);
  // The setting outlives the test, so the destructor puts it back; that also happens when an
  // ASSERT below leaves the test early.
  struct Awaited {
    ~Awaited() { qv::platform::set_background_values_awaited(true); }
  } awaited;
  auto status = [&] {
    for (const auto& n : h.nodes())
      if (n.role == Role::Label && n.name.find(" files") != std::string::npos && n.name.find("code mod") != std::string::npos)
        return n.name.substr(n.name.rfind("code mod"));
    return std::string("absent");
  };
  constexpr std::string_view kNeeds = "code mod: needs Build the game", kChecking = "code mod: checking its hook sites\u2026";
  std::set<std::string> seen;
  for (int i = 0; i < 2000 && status() != kNeeds; ++i) {
    h.frame();
    seen.insert(status());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status(), kNeeds);
  // The allowed statuses are taken out of all those drawn on the way. What is left, such as a bare
  // "code mod" shown for one frame before the facts came, fails the comparison and is printed by
  // it.
  seen.erase(std::string(kNeeds));
  seen.erase(std::string(kChecking));
  seen.erase("absent");  // before the first listing
  EXPECT_EQ(seen, std::set<std::string>{});

  h.click(Role::Switch, "Code");
  bool off = false;
  // Runs all 400 frames, at least 0.8 seconds, and does not stop when the switch shows "off": the
  // frames just after the new listing are the ones that matter.
  for (int i = 0; i < 400; ++i) {
    h.frame();
    if (const auto* s = h.node(Role::Switch, "Code"); s && s->value == "off") off = true;
    ASSERT_EQ(status(), kNeeds) << "frame " << i << " after the switch";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(off);
  EXPECT_TRUE(fs::is_directory(h.mods() / "_Code"));
}

// An engine whose built game lacks the hook site of the code mod "Code", and
// an ExeFS patch that would change main: the Installed card shows both
// rebuild prompts, each with its "Build the game now".
void both_rebuild_prompts(const fs::path& engine, const fs::path& mods) {
  qv::test::NsoContents c;
  c.text.bytes.assign(0x100, 0);
  c.text.memory_offset = 0x1000;
  for (size_t i = 0; i < 8; ++i) c.module_id[i] = static_cast<uint8_t>(0xA0 + i);
  qv::Bytes main = qv::test::write_nso(c);
  qv::store_le<uint32_t>(main.data() + 0x18, 0x4000);
  write_file(engine / "game" / "dump" / "exefs" / "main", main);
  write_file(base_sites_path(engine), "# base\ninline 0x7100001000\n");
  write_file(built_game_exe_path(engine).parent_path() / "ravk.sites", "# base\ninline 0x7100001000\n");
  // The DLL makes "Code" a code mod, and its site is in neither list, so the first prompt shows;
  // the patch in "Patch" brings the second.
  write_file(mods / "Code" / "exefs" / "mod.dll", "dll");
  write_file(mods / "Code" / "exefs" / "mod.sites", "@nsobid A0A1A2A3A4A5A6A7\ninline 0x7100002000\n");
  write_file(mods / "Patch" / "exefs" / fmt::format("{}.ips", kMainBuildId), page_ips(0x100, "ab"));
}

// Returns copies, so the nodes can still be read after later frames, as the test below does after
// its press. node() yields a single node, which is not enough where two buttons have one name.
std::vector<gui::AccessNode> all_named(const ModsHost& h, Role role, std::string_view name) {
  std::vector<gui::AccessNode> out;
  for (const auto& n : h.nodes())
    if (n.role == role && n.name == name) out.push_back(n);
  return out;
}

// Each prompt's button starts the build when the player clicks it; the lower
// one shared the upper one's toolkit id and took no click.
TEST(ModsPage, BothRebuildPromptsBuildWhenClicked) {
  // Takes the place of the engine task's body, so the press is recorded as TaskKind::Engine and no
  // real build runs. Declared before the host, it outlives it.
  RecordingBodies bodies{TaskKind::Engine};
  ModsHost h;
  const fs::path engine = h.env.root() / "engine";
  both_rebuild_prompts(engine, h.mods());
  qv::test::EnvVars vars;
  vars.set("QV_ENGINE", engine.string());
  h.app.game_report.exefs = h.env.root() / "exefs";
  h.app.game_report.romfs = h.env.root() / "romfs";
  h.frame();
  h.frame();
  const auto builds = all_named(h, Role::Button, "Build the game now");
  ASSERT_EQ(builds.size(), 2u);
  h.press(builds[1]);
  // Where the game is not built here the prompts' buttons wait, saying why.
  if (const auto refusal = engine_build_refusal()) {
    EXPECT_FALSE(builds[1].enabled);
    EXPECT_EQ(builds[1].hover, *refusal);
    EXPECT_EQ(bodies.taken(), std::vector<TaskKind>{});
  } else {
    EXPECT_EQ(bodies.taken(), std::vector<TaskKind>{TaskKind::Engine});
  }
}

TEST(ModProfiles, NamesFoldOnlyAsciiLetters) {
  // U+00FF and U+0178 are the small and capital form of one letter, yet they count as different
  // names, because only A to Z are folded.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"Trip", "tRIP", true}, {"\u00ff", "\u0178", false}, {"ab", "abc", false}, {"a-1", "A-1", true}};
  for (const auto& c : cases) EXPECT_EQ(same_mod_name(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(ModBrowser, IdsAndSizes) {
  // The limit is the 64-bit range: 18446744073709551615 is the highest id, and one more gives no
  // id instead of wrapping to 0. Spaces around, a leading "+", and a slash or a query behind the
  // number in a link are dropped.
  const struct {
    const char* text;
    std::optional<uint64_t> id;
  } ids[] = {{"12345", 12345},
             {" +12345 ", 12345},
             {"https://gamebanana.com/mods/12345", 12345},
             {"https://gamebanana.com/mods/12345/", 12345},
             {"https://gamebanana.com/mods/12345?tab=files", 12345},
             {"18446744073709551615", UINT64_MAX},
             {"18446744073709551616", std::nullopt},
             {"123456789012345678901", std::nullopt},
             {"abc", std::nullopt},
             {"", std::nullopt},
             {"+", std::nullopt},
             {"https://gamebanana.com/mods/", std::nullopt}};
  for (const auto& c : ids) EXPECT_EQ(mod_id_from_text(c.text), c.id) << c.text;
  EXPECT_EQ(mod_file_size_text(1234567), "1.2 MB");
  EXPECT_EQ(mod_file_size_text(999), "0.0 MB");
}

TEST(ModBrowser, FeedRowsPagesAndDetails) {
  ModsHost h;
  // The feed row is matched to this installed mod by id 42; the names "Have" and "Blue" differ.
  write_file(h.mods() / "Have" / "tarnwick.json", write_info(Info{"Have", "", "", "", 42}));
  h.frame();
  ModsPageState& s = h.app.mods_view;
  // Fills the slot as a finished fetch would. The page number has to be set before the frame that
  // takes the result: page 1 replaces the rows, a later page adds its rows behind them, and a
  // failure keeps what is there. The row counts below go 2, 3, 3, 1.
  auto feed = [&](uint32_t page, qv::Result<FeedPage> result) {
    s.feed_page = page;
    s.feed_slot.emplace();
    s.feed_slot->set(std::move(result));
    h.frame();
    h.frame();
  };
  feed(1, FeedPage{{{"Mod", "Blue", "ann", "1.0", "https://x/mods/42", 42, 7}, {"Tool", "Packer", "bo", "", "", 9, 0}},
                   true});
  ASSERT_EQ(s.feed.size(), 2u);
  EXPECT_TRUE(h.has(Role::Button, "Refresh"));
  EXPECT_TRUE(h.has(Role::Label, "Mod by ann, 1.0"));
  EXPECT_TRUE(h.has(Role::Label, "\u2665 7"));
  EXPECT_TRUE(h.has(Role::Badge, "Installed"));
  EXPECT_TRUE(h.has(Role::Label, "a tool, not a mod"));
  EXPECT_TRUE(h.has(Role::Button, "More"));
  feed(2, FeedPage{{{"mod", "Lower", "cy", "", "", 5, 0}}, false});
  ASSERT_EQ(s.feed.size(), 3u);
  EXPECT_EQ(s.feed[2].name, "Lower");
  EXPECT_FALSE(h.has(Role::Button, "More"));
  feed(3, qv::fail("download failed: gone"));
  EXPECT_EQ(s.feed.size(), 3u);
  EXPECT_EQ(h.last_toast(), "GameBanana: download failed: gone");
  feed(1, FeedPage{{{"Mod", "Only", "", "", "", 1, 0}}, false});
  EXPECT_EQ(s.feed.size(), 1u);
  // An installed row's badge does not push its Install button out of the column.
  feed(1, FeedPage{{{"Mod", "Blue", "ann", "", "", 42, 7}, {"Mod", "A much longer name", "bo", "", "", 43, 12}}, false});
  std::vector<float> installs;
  for (const auto& n : h.nodes())
    if (n.role == Role::Button && n.name == "Install") installs.push_back(n.rect.left);
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_NEAR(installs[0], installs[1], 0.5f);

  // Three files: the card lists them, Close drops it without a message.
  const size_t toasts = h.app.toasts.size();
  s.details_slot.emplace();
  // More than one file means the player has to choose, so a card opens instead of a download
  // starting.
  s.details_slot->set(ModDetails{"Mod", "Blue", "", "", "", 42, 0,
                                 {{"a.zip", "", "", 1234567}, {"b.zip", "", "first", 999}, {"c.zip", "", "", 0}}});
  h.frame();
  h.frame();
  EXPECT_TRUE(h.has(Role::Card, "Files of Blue"));
  EXPECT_TRUE(h.has(Role::Label, "1.2 MB"));
  EXPECT_TRUE(h.has(Role::Label, "0.0 MB"));
  EXPECT_TRUE(h.has(Role::Label, "first"));
  h.click(Role::Button, "Close");
  EXPECT_FALSE(s.pending_files);
  EXPECT_FALSE(h.has(Role::Card, "Files of Blue"));
  EXPECT_EQ(h.app.toasts.size(), toasts);

  // No file: a warning. One file: the download starts at once, no card.
  s.details_slot.emplace();
  s.details_slot->set(ModDetails{"Mod", "Empty", "", "", "", 3, 0, {}});
  h.frame();
  EXPECT_EQ(h.last_toast(), "Empty has no files to download");
  EXPECT_EQ(h.app.toasts.back().tone, Tone::Warning);
  s.details_slot.emplace();
  // The address is on another host, so the job starts but is refused, and the test needs no
  // network.
  s.details_slot->set(ModDetails{"Mod", "Solo", "", "", "", 4, 0, {{"s.zip", "http://elsewhere/s.zip", "", 0}}});
  h.frame();
  ASSERT_TRUE(s.install_job);
  EXPECT_EQ(s.install_job->label, "Solo");
  EXPECT_FALSE(s.pending_files);
  h.frame();
  if (s.install_job) {
    EXPECT_FALSE(h.enabled("Install from GameBanana"));
  }
  h.settle();
  EXPECT_EQ(h.last_toast(), fmt::format("Could not install Solo: that download is not on {}", mod_site().host));
}

// With a mod's file list open, the feed's own "Install" in its first rows
// still asks for that mod's files when clicked; both cards drew "Install"
// under the row's index in one id scope, and the file list's took the click.
TEST(ModBrowser, FeedInstallWorksWhileAFileListIsOpen) {
  ModsHost h;
  const ModSite before = mod_site();
  set_mod_site(ModSite{"127.0.0.1:9", before.game_id});  // nothing listens: the fetch fails at once
  // The mod site is shared by the whole program, so it is put back for the tests that follow,
  // however this one ends.
  struct PutBack {
    ModSite site;
    ~PutBack() { set_mod_site(site); }
  } put_back{before};
  ModsPageState& s = h.app.mods_view;
  s.feed = {{"Mod", "Blue", "ann", "1.0", "", 42, 7}, {"Mod", "Red", "bo", "", "", 43, 0}};
  s.pending_files = ModDetails{"Mod", "Blue", "", "", "", 42, 0, {{"a.zip", "", "", 1}, {"b.zip", "", "", 2}}};
  h.frame();
  h.frame();
  const auto installs = all_named(h, Role::Button, "Install");
  ASSERT_EQ(installs.size(), 4u) << "two files, then two feed rows";
  // installs[3] is the second row of the feed and installs[1] the second row of the file list, so
  // the two have the same row index.
  h.press(installs[3]);
  EXPECT_TRUE(s.details_slot) << "the second feed row asked for its files";
  // Lets the failed fetch end while the local address is still set, before put_back runs.
  h.settle();
}

}  // namespace
