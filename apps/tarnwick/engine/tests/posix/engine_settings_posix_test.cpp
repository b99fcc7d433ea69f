// The engine settings files against outside readers (configparser, Python's
// json) and writes cut short by the file-size limit.

#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/play_folder.h"
#include "qv-core/json.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/ini.h"
#include "tests/support/child_process.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using qv::test::command_output;
using qv::test::read_file_text;
using qv::test::write_file;
using tarnwick::test::PlayFolder;
namespace fs = std::filesystem;

TEST(WriteEngineIni, ConfigparserReadsEveryKeyBack) {
  PlayFolder f;
  AppliedKeys applied;
  // Holds only if the write succeeded and its value is true; an error or a false stops the test
  // here.
  ASSERT_EQ(f.write(Graphics{}, applied), true);
  // The expected pairs come from the launcher's own function, so this test covers routing and
  // reading back, not whether the values are the right ones.
  const EngineKeys keys = graphics_ini_keys(Graphics{}, 1.0f, {});
  // configparser reads back every key from the file it is routed to.
  const std::string script =
      "import configparser,json,sys\n"
      "out={}\n"
      "for f in sys.argv[1:]:\n"
      "  p=configparser.ConfigParser(delimiters=('=',),interpolation=None,strict=False)\n"
      "  p.read(f,encoding='utf-8')\n"
      "  out[f]={s+'.'+k:v for s in p.sections() for k,v in p.items(s)}\n"
      "print(json.dumps(out))\n";
  // Only "=" separates key and value, "%" is left alone with interpolation off, and strict=False
  // lets repeated sections and keys through. Each file's pairs are printed under the path given as
  // its argument, with keys as "section.key".
  write_file(f.root() / "read.py", script);
  auto doc = qv::json::parse(command_output(fmt::format("python3 '{}' '{}' '{}'", (f.root() / "read.py").string(),
                                                        f.ravk().string(), f.controls().string())));
  ASSERT_TRUE(doc);
  // The lookup needs the very string passed on the command line, since the script uses it as the
  // key.
  const auto* ravk_read = doc->find(f.ravk().string());
  const auto* controls_read = doc->find(f.controls().string());
  ASSERT_TRUE(ravk_read && controls_read);
  for (const auto& [key, value] : keys) {
    // display and audio keys belong in controls.ini, upscale keys in both files, and the rest in
    // ravk.ini. So display.vsync gives in_controls true and in_ravk false, while upscale.fsr_dll
    // gives true for both.
    const bool in_controls = key.starts_with("display.") || key.starts_with("audio.") || key.starts_with("upscale.");
    const bool in_ravk = !key.starts_with("display.") && !key.starts_with("audio.");
    if (in_controls) {
      // A missing key reads as "-", so it fails as a mismatch that names the key instead of
      // dereferencing null.
      EXPECT_EQ(controls_read->find(key) ? controls_read->find(key)->str() : "-", value) << key;
    }
    if (in_ravk) {
      EXPECT_EQ(ravk_read->find(key) ? ravk_read->find(key)->str() : "-", value) << key;
    }
  }

}

// Writes cut short by the file-size limit leave every file as it was.
TEST(WriteEngineIni, AWriteFailingHalfWayLeavesTheFilesAsTheyWere) {
  // Longer than the 4096-byte limit set below, so a file that holds it cannot be written out
  // whole.
  const std::string padding(6000, 'x');
  struct Case {
    const char* what;
    bool big_ravk;
    const char* failing;  // the file named in the error
  };
  // In the first case both files are too long and the error must name ravk.ini, so that one is
  // tried first. In the second ravk.ini is short and the failure has to come from controls.ini.
  const Case cases[] = {{"ravk.ini", true, "ravk.ini"}, {"controls.ini", false, "controls.ini"}};
  for (const auto& c : cases) {
    PlayFolder f;
    if (c.big_ravk) write_file(f.ravk(), std::string(PlayFolder::kRavk) + "[notes]\nlong = " + padding + "\n");
    write_file(f.controls(), "[pad]\ndeadzone = 0.2\nnotes = " + padding + "\n");
    write_applied_keys({{"display.vsync", "0"}});
    const std::string ravk = read_file_text(f.ravk()), controls = read_file_text(f.controls()),
                      applied_text = read_file_text(f.applied_json());
    // The limit is for the child alone, and its exit code tells what happened: 2 if the write
    // succeeded, 3 if the error named another file, 0 if it failed as expected.
    const int code = qv::test::run_in_child({.file_size = 4096}, [&] {
      AppliedKeys applied = read_applied_keys();
      auto r = f.write(Graphics{}, applied);
      if (r) return 2;
      if (!r.error().text().starts_with(fmt::format("writing {}: ", (f.play() / c.failing).string()))) return 3;
      write_applied_keys({{"display.vsync", "1"}, {"notes", padding}});  // cut short as well
      return 0;
    });
    EXPECT_EQ(code, 0) << c.what;
    // With a short ravk.ini the failure comes at controls.ini, when ravk.ini may already have been
    // replaced, so it is compared only in the first case.
    if (c.big_ravk) {
      EXPECT_EQ(read_file_text(f.ravk()), ravk) << c.what;
    }
    EXPECT_EQ(read_file_text(f.controls()), controls) << c.what;
    EXPECT_EQ(read_file_text(f.applied_json()), applied_text) << c.what;
    // A write that was cut short must not leave its temporary file behind in either folder.
    for (const auto& dir : {f.play(), f.per_user()})
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().string().ends_with("tmp")) << e.path();
  }
}

TEST(AppliedKeys, TheFileIsWhatPythonWrites) {
  PlayFolder f;
  struct Case {
    const char* what;
    AppliedKeys keys;
  };
  const Case cases[] = {
      {"empty", {}},
      {"two keys", {{"audio.volume", "1.00"}, {"display.aspect", "16:9"}}},
      {"texts to escape and not to", {{"display.aspect", "\"16:9\" \\ \t \x7f \u00e9\u00d7 \u2028 \U0001F600"},
                                      {"upscale.fsr_dll", "C:/Users/Zo\u00eb/fsr"},
                                      {"\u00e9.key", "last by code point"}}},
  };
  const std::string dump =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "sys.stdout.write(json.dumps(d, sort_keys=True, indent=2, ensure_ascii=False))\n";
  write_file(f.root() / "dump.py", dump);
  for (const auto& c : cases) {
    write_applied_keys(c.keys);
    const std::string text = read_file_text(f.applied_json());
    // Python loads the launcher's file and prints it again, so equality proves the layout, not
    // that the keys survived. The read_applied_keys comparison below covers that.
    EXPECT_EQ(text, command_output(fmt::format("python3 '{}' '{}'", (f.root() / "dump.py").string(),
                                               f.applied_json().string())))
        << c.what;
    EXPECT_EQ(read_applied_keys(), c.keys) << c.what;
  }

}

}  // namespace
