// Vendor upscaler DLLs: which trees hold a set, adoption's copies and reports.

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "qv-core/format.h"
#include "qv-platform/dir_links.h"
#include "qv-platform/environment.h"
#include "tarnwick/engine/upscalers.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/folder_links.h"
#include "apps/tarnwick/engine/tests/upscaler_places.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using qv::test::read_file_text;
using qv::test::write_file;
using tarnwick::test::LauncherEnv;
using tarnwick::test::Places;
namespace fs = std::filesystem;

using tarnwick::test::kExtras;
using tarnwick::test::kFsr;
using tarnwick::test::kStreamline;

// The folder is written in the placeholder form of Places::at. Two entries may name the same
// folder, and their files then add up.
struct Tree {
  std::string folder;
  std::vector<std::string> files;
};

TEST(FindUpscalerDlls, TreeTable) {
  struct Case {
    const char* what;
    std::vector<Tree> trees;
    // Expected folders in placeholder form, empty where no set may be found; fsr_dll is the file
    // that fsr_dll_path picks inside the FSR folder.
    std::optional<std::string> fsr, streamline, xess, fsr_dll;
    bool frame_gen = false;
  };
  // A set counts only if all its files sit in one folder, at most three levels below the
  // candidate. Roots are tried in the order play, engine, game, launcher. FSR adds a rule on top:
  // the loader with its upscaler DLL is looked for in all roots before amd_fidelityfx_vk.dll
  // alone, so the pair under {launcher} beats the single DLL under {play}.
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}, {}},
      {"second FSR form alone", {{"{play}/upscalers/fsr", {"amd_fidelityfx_vk.dll"}}},
       "{play}/upscalers/fsr", {}, {}, "{play}/upscalers/fsr/amd_fidelityfx_vk.dll"},
      {"all three FSR files: the loader",
       {{"{play}/upscalers/fsr3", {kFsr[0], kFsr[1], "amd_fidelityfx_vk.dll"}}},
       "{play}/upscalers/fsr3", {}, {}, "{play}/upscalers/fsr3/amd_fidelityfx_loader_vk.dll"},
      {"the first form in a later root wins over the second in an earlier one",
       {{"{play}/upscalers/fsr", {"amd_fidelityfx_vk.dll"}}, {"{launcher}/upscalers/fsr/x", kFsr}},
       "{launcher}/upscalers/fsr/x", {}, {}, "{launcher}/upscalers/fsr/x/amd_fidelityfx_loader_vk.dll"},
      {"three levels down", {{"{engine}/upscalers/streamline/a/b/c", kStreamline}}, {},
       "{engine}/upscalers/streamline/a/b/c", {}, {}},
      {"four levels down is too deep", {{"{engine}/upscalers/streamline/a/b/c/d", kStreamline}}, {}, {}, {}, {}},
      {"subfolders in sorted order", {{"{game}/upscalers/xess/b", {"libxess.dll"}},
                                      {"{game}/upscalers/xess/a", {"libxess.dll"}}},
       {}, {}, "{game}/upscalers/xess/a", {}},
      {"the folder itself before its subfolders", {{"{game}/upscalers/xess/a", {"libxess.dll"}},
                                                   {"{game}/upscalers/xess", {"libxess.dll"}}},
       {}, {}, "{game}/upscalers/xess", {}},
      {"singular upscaler only after every plural candidate of the root",
       {{"{play}/upscaler/xess", {"libxess.dll"}}, {"{play}/upscalers/xess/deep", {"libxess.dll"}}}, {}, {},
       "{play}/upscalers/xess/deep", {}},
      {"singular upscaler of an earlier root before a later root",
       {{"{play}/upscaler/xess", {"libxess.dll"}}, {"{launcher}/upscalers/xess", {"libxess.dll"}}}, {}, {},
       "{play}/upscaler/xess", {}},
      {"an incomplete set", {{"{play}/upscalers/streamline", {kStreamline[0], kStreamline[1], kStreamline[2]}}},
       {}, {}, {}, {}},
      {"a set split over two folders",
       {{"{play}/upscalers/streamline/a", {kStreamline[0], kStreamline[1]}},
        {"{play}/upscalers/streamline/b", {kStreamline[2], kStreamline[3]}}},
       {}, {}, {}, {}},
      {"no frame generation without NvLowLatencyVk.dll",
       {{"{play}/upscalers/streamline", kStreamline},
        {"{play}/upscalers/streamline", {kExtras[0], kExtras[1], kExtras[2], kExtras[3]}}},
       {}, "{play}/upscalers/streamline", {}, {}, false},
      {"frame generation with all five", {{"{play}/upscalers/streamline", kStreamline},
                                          {"{play}/upscalers/streamline", kExtras}},
       {}, "{play}/upscalers/streamline", {}, {}, true},
      {"extras elsewhere do not count", {{"{play}/upscalers/streamline", kStreamline},
                                         {"{play}/upscalers/streamline/more", kExtras}},
       {}, "{play}/upscalers/streamline", {}, {}, false},
      {"a DLL name on a folder is no file", {{"{play}/upscalers/xess/libxess.dll", {"x"}}}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // A new set of folders for each row, so no DLL of an earlier row can be found by a later one.
    Places p;
    for (const auto& t : c.trees) p.files(t.folder, t.files);
    const UpscalerDlls got = find_upscaler_dlls();
    // Placeholders resolve against this row's temporary root, so the lambda has to be made after
    // p.
    auto want = [&](const std::optional<std::string>& s) { return s ? std::optional(p.at(*s)) : std::nullopt; };
    EXPECT_EQ(got.fsr, want(c.fsr)) << c.what;
    EXPECT_EQ(got.streamline, want(c.streamline)) << c.what;
    EXPECT_EQ(got.xess, want(c.xess)) << c.what;
    // Takes the optional folder as it is, and no folder gives no DLL path.
    EXPECT_EQ(fsr_dll_path(got.fsr), want(c.fsr_dll)) << c.what;
    // Looks at the Streamline folder that was found and nowhere below it: extras in its subfolder
    // "more" leave this false.
    EXPECT_EQ(has_dlss_frame_gen(got), c.frame_gen) << c.what;
  }
}

TEST(FindUpscalerDlls, LinksAreNeitherFilesNorEntered) {
  if (!qv::test::folder_links_work()) GTEST_SKIP() << "this system makes no folder links";
  Places p;
  // The targets lie outside the searched roots, so a hit on one of them can only have come through
  // a link.
  p.files("{home}/elsewhere", {"libxess.dll"});
  p.files("{home}/elsewhere/set", kStreamline);
  p.files("{home}/elsewhere/fsr", {"amd_fidelityfx_vk.dll"});
  // These two are real folders, so only the entry inside each is a link. No fsr folder is made,
  // because a link takes that name below.
  fs::create_directories(p.dest() / "xess");
  fs::create_directories(p.dest() / "streamline");
  std::error_code ec;
  fs::create_symlink(p.home() / "elsewhere" / "libxess.dll", p.dest() / "xess" / "libxess.dll", ec);
  // Folder links working does not mean that file links do, hence a second skip.
  if (ec) GTEST_SKIP() << "no file links here: " << ec.message();
  ASSERT_TRUE(qv::platform::create_dir_link(p.home() / "elsewhere" / "set", p.dest() / "streamline" / "linked"));
  // The candidate folder itself may be a link: a data folder kept elsewhere.
  ASSERT_TRUE(qv::platform::create_dir_link(p.home() / "elsewhere" / "fsr", p.dest() / "fsr"));
  const UpscalerDlls got = find_upscaler_dlls();
  EXPECT_EQ(got.xess, std::nullopt);
  EXPECT_EQ(got.streamline, std::nullopt);
  // The result names the link itself, not the folder it points to.
  EXPECT_EQ(got.fsr, p.dest() / "fsr");
}

TEST(UpscalerRoots, InOrderWithoutRepeats) {
  Places p;
  // This order decides which root wins when several hold a set.
  EXPECT_EQ(upscaler_roots(), (std::vector<fs::path>{p.play(), p.engine(), p.game(), p.launcher()}));
  // The launcher run from the built game's folder: that folder is searched once.
  qv::platform::override_executable_path(p.game() / "tarnwick.exe");
  // The launcher's folder now equals the game's, and the repeat is dropped at the later position.
  EXPECT_EQ(upscaler_roots(), (std::vector<fs::path>{p.play(), p.engine(), p.game()}));
  p.set_appdata(std::nullopt);
  p.vars.set("HOME", std::nullopt);
  // Without this variable there is no engine root. The game folder stays in the list below only
  // because the executable path was set to it above.
  p.vars.set("QV_ENGINE", std::nullopt);
  EXPECT_EQ(upscaler_roots(), (std::vector<fs::path>{p.game()}));
  EXPECT_EQ(upscalers_dir(), std::nullopt);
}

TEST(UpscalerLabel, EveryEngineValue) {
  // Values match exactly, case included, and anything unknown is Off. A label is no value either,
  // so "FSR 1.0" gives Off although fsr1 gives "FSR 1.0".
  const std::pair<const char*, const char*> rows[] = {
      {"fsr1", "FSR 1.0"}, {"spatial", "FSR 1.0"}, {"nis", "NVIDIA Image Scaling"}, {"fsr3", "FSR 3.1"},
      {"dlss", "DLSS"},    {"dlaa", "DLAA"},       {"xess", "XeSS"},                 {"off", "Off"},
      {"FSR 1.0", "Off"},  {"XESS", "Off"},        {"", "Off"}};
  for (const auto& [value, label] : rows) EXPECT_EQ(upscaler_label(value), label) << value;
}

TEST(AdoptUpscalers, ReportsAndCopies) {
  struct Case {
    const char* what;
    std::vector<Tree> trees;
    std::vector<std::string> adopted;  // below the upscalers folder
    std::string report;                // {from} and {dest} stand for the folders
    // The folder that the first copied file comes from; left empty in rows where nothing is
    // copied.
    std::string from = {};
  };
  // A searched folder and the folders one level below it are taken directly, so misc/libxess.dll
  // is found but misc/bin/libxess.dll is not. XeSS_SDK_2/bin is just as deep and is found through
  // the hint in its parent's name. Copies go in the order FSR, Streamline, XeSS, which is why
  // {engine} and not the Desktop is reported in the mixed row. A report says "ready" once FSR and
  // Streamline are both there; XeSS is never listed as missing. The 13 files are 3 for FSR, 4 + 5
  // for Streamline and 1 for XeSS.
  const Case cases[] = {
      {"nothing anywhere", {}, {},
       "No new upscaler files were found; still missing: AMD's FidelityFX DLLs, NVIDIA's Streamline DLLs"},
      {"XeSS deep in Downloads, found by its folder's name",
       {{"{downloads}/XeSS_SDK_2/bin", {"LIBXESS.DLL"}}}, {"xess/libxess.dll"},
       "1 upscaler file(s) copied from {from} into {dest}; found: XeSS; missing: AMD's FidelityFX DLLs, NVIDIA's "
       "Streamline DLLs",
       "{downloads}/XeSS_SDK_2/bin"},
      {"no hint word, too deep for the direct pass", {{"{downloads}/misc/bin", {"libxess.dll"}}}, {},
       "No new upscaler files were found; still missing: AMD's FidelityFX DLLs, NVIDIA's Streamline DLLs"},
      {"one level below a searched folder is direct", {{"{downloads}/misc", {"libxess.dll"}}}, {"xess/libxess.dll"},
       "1 upscaler file(s) copied from {from} into {dest}; found: XeSS; missing: AMD's FidelityFX DLLs, NVIDIA's "
       "Streamline DLLs",
       "{downloads}/misc"},
      {"everything beside the launcher",
       {{"{launcher}", kStreamline}, {"{launcher}", kExtras},
        {"{launcher}", {kFsr[0], kFsr[1], "amd_fidelityfx_vk.dll", "libxess.dll"}}},
       {"fsr/amd_fidelityfx_loader_vk.dll", "fsr/amd_fidelityfx_upscaler_vk.dll", "fsr/amd_fidelityfx_vk.dll",
        "streamline/sl.interposer.dll", "streamline/sl.common.dll", "streamline/sl.dlss.dll",
        "streamline/nvngx_dlss.dll", "streamline/sl.dlss_g.dll", "streamline/sl.reflex.dll", "streamline/sl.pcl.dll",
        "streamline/nvngx_dlssg.dll", "streamline/NvLowLatencyVk.dll", "xess/libxess.dll"},
       "13 upscaler file(s) copied from {from} into {dest}; ready: FSR 3.1, FSR 3 frame generation, DLSS, DLSS "
       "Frame Generation, XeSS",
       "{launcher}"},
      {"Streamline on the Desktop, FSR in the engine; the first copied names the folder",
       {{"{home}/Desktop/sdk", kStreamline}, {"{engine}", kFsr}},
       {"fsr/amd_fidelityfx_loader_vk.dll", "fsr/amd_fidelityfx_upscaler_vk.dll", "streamline/sl.interposer.dll",
        "streamline/sl.common.dll", "streamline/sl.dlss.dll", "streamline/nvngx_dlss.dll"},
       "6 upscaler file(s) copied from {from} into {dest}; ready: FSR 3.1, DLSS", "{engine}"},
      {"already in place: nothing copied", {{"{play}/upscalers/fsr", kFsr}, {"{play}/upscalers/streamline",
                                                                             kStreamline}},
       {}, "No new upscaler files were found; ready: FSR 3.1, DLSS"},
  };
  for (const auto& c : cases) {
    Places p;
    for (const auto& t : c.trees) p.files(t.folder, t.files);
    std::string want = c.report;
    // Six is the length of "{from}", and of "{dest}" on the next line. Reports without a copy hold
    // neither and stay as they are.
    if (auto at = want.find("{from}"); at != std::string::npos) want.replace(at, 6, p.at(c.from).string());
    if (auto at = want.find("{dest}"); at != std::string::npos) want.replace(at, 6, p.dest().string());
    // Lists what lies below the upscalers folder as sorted relative paths with forward slashes,
    // the form used in the table. The existence check comes first because iterating a missing
    // folder throws.
    const auto files_in_dest = [&] {
      std::vector<std::string> names;
      if (fs::exists(p.dest()))
        for (const auto& e : fs::recursive_directory_iterator(p.dest()))
          if (!e.is_directory()) names.push_back(fs::relative(e.path(), p.dest()).generic_string());
      std::sort(names.begin(), names.end());
      return names;
    };
    // Taken before adoption, so that files a row has put in place itself do not count as copied.
    const auto before = files_in_dest();
    auto r = adopt_upscalers();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, want) << c.what;
    // Exactly these files were copied, each holding what its source holds.
    // (no temporary is left beside them either)
    std::vector<std::string> copied;
    const auto after = files_in_dest();
    // Both lists must be sorted for this, which files_in_dest takes care of.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(copied));
    std::vector<std::string> want_copied = c.adopted;
    std::sort(want_copied.begin(), want_copied.end());
    EXPECT_EQ(copied, want_copied) << c.what;
    for (const auto& a : c.adopted) {
      const fs::path target = p.dest() / a;
      // Without this flag, an adopted name that matches no source file would pass with nothing
      // compared.
      bool matched = false;
      for (const auto& t : c.trees)
        for (const auto& f : t.files)
          if (qv::equal_ignoring_ascii_case(f, target.filename().string())) {
            // Since each source holds its own name, equal text also shows that the right file was
            // copied. Names are matched without case because LIBXESS.DLL arrives as libxess.dll.
            EXPECT_EQ(read_file_text(target), read_file_text(p.at(t.folder) / f)) << a;
            matched = true;
          }
      EXPECT_TRUE(matched) << a;
    }
  }
}

TEST(AdoptUpscalers, NeverReplacesAndNeverTakesALink) {
  Places p;
  // The content word tells the two libxess.dll files apart: "new" in Downloads, "mine" already in
  // place.
  p.files("{downloads}", {"libxess.dll", "sl.common.dll"}, "new");
  p.files("{play}/upscalers/xess", {"libxess.dll"}, "mine");
  const fs::path mine = p.dest() / "xess" / "libxess.dll";
  // Set a day back so that even a rewrite with the same bytes would show as a newer time.
  fs::last_write_time(mine, fs::file_time_type::clock::now() - std::chrono::hours(24));
  const auto stamp = fs::last_write_time(mine);  // as the file system keeps it
  ASSERT_TRUE(adopt_upscalers());
  EXPECT_EQ(read_file_text(mine), "mine libxess.dll");
  EXPECT_EQ(fs::last_write_time(mine), stamp);
  // This one had no copy yet and does arrive, which shows that Downloads was searched and
  // libxess.dll was passed over on purpose.
  EXPECT_EQ(read_file_text(p.dest() / "streamline" / "sl.common.dll"), "new sl.common.dll");

  if (!qv::test::folder_links_work()) GTEST_SKIP() << "this system makes no folder links";
  // The stash folder is not searched itself, so these two names could reach the upscalers folder
  // only through the links made below.
  p.files("{home}/stash", {"sl.interposer.dll"});
  p.files("{home}/stash/streamline-sdk/bin", {"sl.dlss.dll"});
  std::error_code ec;
  fs::create_symlink(p.home() / "stash" / "sl.interposer.dll", p.downloads() / "sl.interposer.dll", ec);
  if (ec) GTEST_SKIP() << "no file links here: " << ec.message();
  // A linked folder with a hint word is never entered, nor one in the search list.
  ASSERT_TRUE(qv::platform::create_dir_link(p.home() / "stash" / "streamline-sdk", p.downloads() / "streamline-sdk"));
  // One level below Downloads, where a real folder would be taken by the direct pass.
  ASSERT_TRUE(qv::platform::create_dir_link(p.home() / "stash" / "streamline-sdk" / "bin", p.downloads() / "bin"));
  ASSERT_TRUE(adopt_upscalers());
  EXPECT_FALSE(fs::exists(p.dest() / "streamline" / "sl.interposer.dll"));
  EXPECT_FALSE(fs::exists(p.dest() / "streamline" / "sl.dlss.dll"));
}

// With nowhere to put copies, adoption returns an error and not the report that nothing was found.
TEST(AdoptUpscalers, WithoutADataFolder) {
  Places p;
  p.files("{downloads}", {"libxess.dll"});
  p.set_appdata(std::nullopt);
  p.vars.set("HOME", std::nullopt);  // here it stands in for APPDATA too
  auto r = adopt_upscalers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "APPDATA is not set");
}

TEST(AdoptUpscalers, BothProfileVariablesNamingOneHome) {
  Places p;
  // The same home is now named twice, yet its Desktop must give one copy and one source folder in
  // the report.
  p.vars.set("USERPROFILE", p.home().string());
  p.files("{home}/Desktop/FidelityFX", {"amd_fidelityfx_vk.dll"});
  auto r = adopt_upscalers();
  ASSERT_TRUE(r);
  // The single amd_fidelityfx_vk.dll counts for FSR 3.1 and for frame generation, while the loader
  // and upscaler pair is reported as FSR 3.1 alone.
  EXPECT_EQ(*r, fmt::format("1 upscaler file(s) copied from {} into {}; found: FSR 3.1, FSR 3 frame generation; "
                            "missing: NVIDIA's Streamline DLLs",
                            (p.home() / "Desktop" / "FidelityFX").string(), p.dest().string()));
}

}  // namespace
