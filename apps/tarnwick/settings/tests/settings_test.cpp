/*
 * Checks the settings record from its JSON texts to the files on disk. Most reading tests are
 * tables: a JSON text goes through config_from_json, and either the exact error message or a
 * condition on the resulting record is compared. The save, autosave and load tests work on real
 * folders made by fresh_dir and often put an obstacle there first, such as a folder in the file's
 * place. Within one test the order of steps matters, because later checks build on the files and
 * the `last` text that earlier ones left. Texts are compared to the byte, so a changed field
 * order, default or message shows up here.
 */
#include "tarnwick/settings/settings_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tarnwick/settings/names.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// The default graphics section, byte for byte: key order follows the struct, and whole floats keep
// their point (1.0, 0.0). A new field in `Graphics` has to be added here too, and it is also
// compared inside whole records, as the `graphics` section and as the preset's `previous`.
constexpr std::string_view kDefaultGraphicsCompact =
    R"({"resolution":"Native display","display_mode":"Borderless window","vsync":true,"frame_limit":60,)"
    R"("aspect":"16:9","render_scale":1.0,"upscaling":"Off","sharpening":"Default","quality":"Original",)"
    R"("shader_precompile":true,"upscale_quality":"Native","scene_scale":100,"frame_gen":"Off","re_shade":true,)"
    R"("dlss_upscaler":"Automatic","astc_quality":"High","gpu":"Automatic","compile_threads":2,)"
    R"("compile_priority":"Idle","compile_eco":true,"picture_width":0,"picture_height":0,"picture_scale":0.0,)"
    R"("picture_set_by":""})";

// Takes the value without asking, so it suits records that have a text; one holding a NaN has
// none.
std::string compact(const Config& c) { return config_to_json(c).value(); }

// The error text of reading `text`, or "ok".
std::string read_error(std::string_view text) {
  auto r = config_from_json(text);
  return r ? std::string("ok") : r.error().message();
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not fit a function that
// returns one. A text that fails to read is reported here, and the caller goes on with a default
// record.
Config read_ok(std::string_view text) {
  auto r = config_from_json(text);
  EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().message());
  return r ? *r : Config{};
}

// Binary mode keeps line ends as they are on disk, which the byte comparisons rely on.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes on return, so the whole text is in the file before the next call reads it. The
// folder must already exist.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Gives an empty folder of that name under the process's own temporary root. Asking again for the
// same name deletes what was there, so tests that must not disturb each other use different names.
fs::path fresh_dir(std::string_view name) {
  // This process's own: two runs of the program at once (a whole-program run
  // beside single tests) must not empty each other's folders.
  static const qv::test::TempDir root;
  fs::path dir = root / name;
  std::error_code ec;
  // Gives the owner rights back in case an earlier use took them away, since remove_all could not
  // empty the folder without them. On a first call the folder does not exist yet; that error goes
  // into `ec` and is ignored.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---------------------------------------------------------------- writing

TEST(ConfigWrite, DefaultGraphicsCompactTextIsExact) {
  json::Writer w;
  write_graphics_settings(default_graphics_settings(), w);
  EXPECT_EQ(w.text(), kDefaultGraphicsCompact);
  // The same text must also sit inside the whole record, directly between the `graphics` key and
  // `audio`, so the section alone and the section in a record cannot drift apart.
  std::string whole = compact(default_config());
  EXPECT_NE(whole.find(fmt::format("\"graphics\":{},\"audio\"", kDefaultGraphicsCompact)), std::string::npos);
}

// Ties the two layouts together: the file form must read back to the defaults, and taking out its
// white space must give the compact text. Python's json module then acts as an independent judge
// of both.
TEST(ConfigWrite, DefaultFileFormReadsBackAndPythonAgrees) {
  std::string file = config_to_file_json(default_config()).value();
  EXPECT_EQ(read_ok(file), default_config());
  EXPECT_TRUE(file.starts_with("{\n  \"paths\": {\n    \"game_root\": \"\",\n"));
  EXPECT_TRUE(file.ends_with("\n  \"reuse_dismissed\": [],\n  \"tool_hosts\": {\n    \"clang\": \"https://github.com\",\n"
                             "    \"cmake\": \"https://github.com\",\n    \"ninja\": \"https://github.com\",\n"
                             "    \"python\": \"https://www.python.org\"\n  }\n}"));
  for (std::string_view line : {"\n  \"profiles\": [],\n", "\n  \"slot_names\": {},\n",
                                "\n  \"profile_portraits\": {},\n",
                                "\n    \"collapsed\": [\n      \"system\",\n      \"settings\"\n    ]\n"})
    EXPECT_NE(file.find(line), std::string::npos) << line;

  // The compact text is the file form without the white space outside strings.
  std::string stripped;
  // A small scanner that drops blanks and line breaks only outside strings. "Native display"
  // therefore keeps its space, while the one after a key's colon goes.
  bool in_string = false;
  for (size_t i = 0; i < file.size(); ++i) {
    char c = file[i];
    if (in_string) {
      stripped += c;
      // Copies the character after a backslash along with it, so an escaped quote does not end the
      // string early.
      if (c == '\\') stripped += file[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      stripped += c;
    } else if (c != ' ' && c != '\n') {
      stripped += c;
    }
  }
  EXPECT_EQ(stripped, compact(default_config()));

  // The skip leaves the test here, after the C++ checks have run, so a machine without Python
  // loses only the comparison below.
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  fs::path dir = fresh_dir("python");
  spit(dir / "config.json", file);
  spit(dir / "compact.txt", compact(default_config()));
  // Python loads the file form, writes it again without spaces and compares that with our compact
  // text. This works because its dictionaries keep key order and ensure_ascii=False leaves letters
  // such as é unescaped. The 20 is the number of fields in `Config`, so a new one means a new
  // count here.
  std::string cmd = fmt::format(
      "python3 -c \"import json,sys; v=json.load(open(sys.argv[1],encoding='utf-8')); "
      "c=open(sys.argv[2],encoding='utf-8').read(); "
      "sys.exit(0 if json.dumps(v,separators=(',',':'),ensure_ascii=False)==c and len(v)==20 else 1)\" '{}' '{}'",
      (dir / "config.json").string(), (dir / "compact.txt").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Puts the awkward values into one record: backslashes, letters outside ASCII, a tab, quotes, a
// control character, floats, nested maps and a filled optional. Each must have its exact text and
// survive the way back through both layouts.
TEST(ConfigWrite, TextsAndNumbersInBothForms) {
  Config c;
  c.paths.game_root = "C:\\Games\\Brasswind \xc3\xa9t\xc3\xa9\\game.nsp";
  c.paths.decoded = "tab\there \"quoted\" \x01";
  c.audio.master = 3.0f;
  // Has to come out as 0.333, without the extra digits that widening the float to a double would
  // show.
  c.audio.music = 0.333f;
  c.graphics.render_scale = 1.25f;
  c.graphics.compile_threads = 5;
  // Given as b, a, B but written as B, a, b: the map sorts by byte value, and capitals come before
  // small letters.
  c.profile_portraits = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  c.slot_names = {{"Main", {{"slot1", "Chapter 3"}}}};
  c.theme = Theme::Frost;
  c.interface_mode = InterfaceMode::Advanced;
  c.graphics_preset.previous = Graphics{};
  std::string text = compact(c);
  for (std::string_view piece :
       {R"("game_root":"C:\\Games\\Brasswind )" "\xc3\xa9t\xc3\xa9" R"(\\game.nsp")",
        R"("decoded":"tab\there \"quoted\" \u0001")", R"("master":3.0,"music":0.333,)",
        R"("render_scale":1.25,)", R"("compile_threads":5,)",
        R"("slot_names":{"Main":{"slot1":"Chapter 3"}},"profile_portraits":{"B":"0","a":"1","b":"2"})",
        R"("theme":"frost")", R"("interface_mode":"advanced")"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  EXPECT_NE(text.find(fmt::format("\"previous\":{},\"applied\":null", kDefaultGraphicsCompact)), std::string::npos);
  EXPECT_EQ(read_ok(text), c);
  std::string file = config_to_file_json(c).value();
  EXPECT_EQ(read_ok(file), c);
  EXPECT_NE(file.find("\n  \"profile_portraits\": {\n    \"B\": \"0\",\n    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n"),
            std::string::npos);
  EXPECT_NE(file.find("\n    \"previous\": {\n      \"resolution\": \"Native display\",\n"), std::string::npos);
  // Starting at 1 skips the root's own brace, so the search stops at index 9, just after
  // `{"paths":`. Cutting from there to `,"system"` leaves the paths object alone, which must match
  // write_paths_json because the autosave compares paths by that text.
  size_t paths_at = text.find('{', 1);
  EXPECT_EQ(write_paths_json(c.paths), text.substr(paths_at, text.find(",\"system\"") - paths_at));
}

// JSON has no number for NaN, so the writer reports an error instead of inventing a text, and a
// save passes that error on.
TEST(ConfigWrite, NonFiniteFloatHasNoText) {
  Config c;
  c.audio.voice = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(config_to_json(c));
  EXPECT_FALSE(save_config(c, fresh_dir("nan")));
}

// ---------------------------------------------------------------- reading errors

TEST(ConfigRead, HandEditedFilesGiveTheReadersMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Lines and columns count from 1. A bad value is reported where it begins, a repeated key at its
  // opening quote, a missing field at the closing brace, and an early end one past the last
  // character. For the unescaped path, `{"paths": {"game_root": "` takes 25 columns and `C:\` runs
  // to 28, so the error stands at 29, on the G after the backslash.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\n  \"theme\": \"velkin\",\n  \"hud\": {\n", "EOF while parsing an object at line 4 column 1"},
      {"{\n  \"reuse_dismissed\": [\"a\",", "EOF while parsing a value at line 2 column 27"},
      {"{\n  \"reuse_dismissed\": [\"a\"", "EOF while parsing a list at line 2 column 26"},
      {"{\n  \"profile\": \"abc", "EOF while parsing a string at line 2 column 18"},
      {"{\n  \"theme\" \"velkin\"\n}", "expected `:` at line 2 column 11"},
      {"{\n  \"hud\": {\"fps\": true \"graph\": false}\n}", "expected `,` or `}` at line 2 column 23"},
      {"{\n  \"reuse_dismissed\": [\"a\" \"b\"]\n}", "expected `,` or `]` at line 2 column 27"},
      {"{\n  \"theme\": velkin\n}", "expected value at line 2 column 12"},
      {"{\n  theme: \"velkin\"\n}", "key must be a string at line 2 column 3"},
      {"{\n  \"theme\": \"velkin\",\n}", "trailing comma at line 3 column 1"},
      {"{\n  \"theme\": \"velkin\"\n}\n}", "trailing characters at line 4 column 1"},
      {"{\"paths\": {\"game_root\": \"C:\\Games\"}}", "invalid escape at line 1 column 29"},
      {"{\"audio\": {\"master\": 1.}}", "invalid number at line 1 column 24"},
      {"{\"audio\": {\"master\": 1e999}}", "number out of range at line 1 column 22"},
      {"{\"profile\": \"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"{\"theme\": \"velkin\", \"theme\": \"velkin\"}", "duplicate field `theme` at line 1 column 21"},
      {"{\"hud\": {\"fps\": true,\n  \"fps\": true}}", "duplicate field `fps` at line 2 column 3"},
      {"{\"input\": {\"bindings\": [{\"action\": \"Map\", \"key\": \"M\"}]}}",
       "missing field `pad` at line 1 column 53"},
      {"{\"input\": {\"bindings\": [[\"Map\", \"M\"]]}}",
       "invalid length 2, expected struct Binding with 3 elements at line 1 column 36"},
      {"{\"graphics\": {\"vsync\": \"true\"}}", "invalid type: string \"true\", expected a boolean at line 1 column 24"},
      {"{\"graphics\": {\"frame_limit\": -1}}", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {"{\"hud\": null}", "invalid type: null, expected struct Hud at line 1 column 9"},
      {"{\"theme\": \"Ember\"}",
       "unknown variant `Ember`, expected one of `velkin`, `arcade`, `brasswind`, `bw`, `ember`, `verdant`, "
       "`frost` at line 1 column 11"},
      {"{\"interface_mode\": \"Advanced\"}",
       "unknown variant `Advanced`, expected `standard` or `advanced` at line 1 column 20"},
      {"null", "invalid type: null, expected struct Config at line 1 column 1"},
      {"\"config\"", "invalid type: string \"config\", expected struct Config at line 1 column 1"},
      {"{\"theme\": \"velkin\"} x", "trailing characters at line 1 column 21"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

  // 128 open levels are allowed. Here the root, the list and the profile object take three, so the
  // 126th bracket is the 129th level. The first bracket is in column 34, which puts that one in
  // column 34 + 125 = 159. The nesting sits under an unknown key, so the limit holds for skipped
  // values as well.
  std::string deep = "{\"profiles\": [{\"name\": \"a\", \"x\": " + std::string(127, '[') + std::string(127, ']') + "}]}";
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 159");
  // The root plus 127 brackets makes exactly 128 levels, the deepest text that still passes.
  std::string ok_depth = "{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_error(ok_depth), "ok");
}

// ---------------------------------------------------------------- reading: what comes out

// Each case reads one text and checks one consequence on the record.
struct Outcome {
  // `holds` looks at the finished record, so a case can state just the consequence it is about.
  std::string_view text;
  std::function<bool(const Config&)> holds;
};

// The ASSERT leaves this helper at the first text that does not read, since there is no record to
// look at. The calling test still goes on to its later checks.
void check_outcomes(std::span<const Outcome> cases) {
  for (const auto& c : cases) {
    auto r = config_from_json(c.text);
    ASSERT_TRUE(r) << c.text << "\n" << r.error().message();
    EXPECT_TRUE(c.holds(*r)) << c.text;
  }
}

TEST(ConfigRead, RootRecordForms) {
  Config changed_theme;
  changed_theme.theme = Theme::Bw;
  // Unknown keys are skipped however deep their values go. The old key "brasswind" is accepted but
  // written back as "bw". In the two maps a repeated name is allowed and the last one wins, unlike
  // a repeated field of a struct, which is an error.
  const Outcome cases[] = {
      {"{}", [](const Config& c) { return c == default_config(); }},
      {" \n{\"newer_key\": {\"deep\": [1, 2, {\"x\": null}]}, \"other\": 5}\r\n\t ",
       [](const Config& c) { return c == default_config(); }},
      {"{\"theme\": \"brasswind\"}",
       [](const Config& c) { return c.theme == Theme::Bw && compact(c).find("\"theme\":\"bw\"") != std::string::npos; }},
      {"{\"theme\": {\"arcade\": null}}", [](const Config& c) { return c.theme == Theme::Arcade; }},
      {"{\"interface_mode\": \"advanced\"}", [](const Config& c) { return c.interface_mode == InterfaceMode::Advanced; }},
      {"{\"profile_portraits\": {\"A\": \"x\", \"A\": \"y\"}}",
       [](const Config& c) { return c.profile_portraits == StringMap{{"A", "y"}}; }},
      {"{\"slot_names\": {\"P\": {\"1\": \"a\"}, \"P\": {\"2\": \"b\"}}}",
       [](const Config& c) { return c.slot_names == SlotNames{{"P", {{"2", "b"}}}}; }},
      {"[{\"game_root\": \"g\"}, [\"fr-FR\"]]",
       [](const Config& c) {
         // In array form the elements fill the fields in declaration order: the first is `paths`,
         // the second `system`. The inner array holds only the language, so `user_name` keeps
         // "Player", and `runtime`, which the root array never reaches, keeps its defaults.
         return c.paths.game_root == "g" && c.system.language == "fr-FR" && c.system.user_name == "Player" &&
                c.runtime == Runtime{};
       }},
      {"{\"paths\": {\"game_root\": \"C:\\\\Spiele\\\\\xc3\xa9\"}}",
       [](const Config& c) { return c.paths.game_root == "C:\\Spiele\\\xc3\xa9"; }},
  };
  check_outcomes(cases);

  // Twenty elements, one for each field of `Config` in order, then a 1 that has no field. The
  // message points at that 1, in column 96. A new field in `Config` needs its own element before
  // it.
  std::string one_too_many =
      "[{}, {}, {}, {}, {}, {}, \"velkin\", {}, {}, {}, {}, {}, [], \"\", {}, {}, {}, \"standard\", [], {}, 1]";
  EXPECT_EQ(read_error(one_too_many), "trailing characters at line 1 column 96");
  EXPECT_EQ(read_error("[{}, ]"), "trailing comma at line 1 column 6");
  EXPECT_EQ(read_error("{\"slot_names\": null}"), "invalid type: null, expected a map at line 1 column 16");
  EXPECT_EQ(read_error("{\"profile\": null}"), "invalid type: null, expected a string at line 1 column 13");
  EXPECT_EQ(read_error("{\"paths\": null}"), "invalid type: null, expected struct Paths at line 1 column 11");
  EXPECT_EQ(read_error("{\"theme\": \"Frost\"}"),
            "unknown variant `Frost`, expected one of `velkin`, `arcade`, `brasswind`, `bw`, `ember`, `verdant`, "
            "`frost` at line 1 column 11");
}

TEST(ConfigRead, SectionsDefaultWhatIsMissing) {
  // A missing list and an empty one differ: without `collapsed` or `bindings` the defaults stay,
  // while [] really empties them. The same goes for texts, where "" is kept as given. A key the
  // section does not know may even be repeated. Integers are accepted for floats, so `master` 1
  // reads as 1.0 and is written back that way.
  const Outcome cases[] = {
      {"{\"hud\": {}}", [](const Config& c) { return c == default_config(); }},
      {"{\"hud\": {\"fps\": true}}", [](const Config& c) { return c.hud.fps && c.hud.graph; }},
      {"{\"hud\": {\"scale\": 2, \"scale\": 3}}",
       [](const Config& c) { return c == default_config(); }},
      {"{\"nav\": {\"rail\": true}}",
       [](const Config& c) { return c.nav.rail && c.nav.collapsed == default_collapsed_groups(); }},
      {"{\"nav\": {\"collapsed\": []}}", [](const Config& c) { return !c.nav.rail && c.nav.collapsed.empty(); }},
      {"{\"input\": {\"profile\": \"Mine\"}}",
       [](const Config& c) { return c.input.profile == "Mine" && c.input.bindings == default_bindings(); }},
      {"{\"input\": {\"bindings\": []}}", [](const Config& c) { return c.input.bindings.empty(); }},
      {"{\"input\": {\"bindings\": [[\"Map\", \"M\", \"Minus / View\"], {\"pad\": \"p\", \"key\": \"k\", \"action\": \"a\"}]}}",
       [](const Config& c) {
         // A binding may be an array in the order action, key, pad, or an object with its keys in
         // any order; one list can mix both forms.
         return c.input.bindings == std::vector<Binding>{{"Map", "M", "Minus / View"}, {"a", "k", "p"}};
       }},
      {"{\"profiles\": [{}, [\"Speedrun\"]]}",
       [](const Config& c) { return c.profiles == std::vector<ModProfile>{{"", {}}, {"Speedrun", {}}}; }},
      {"{\"onboarding\": {\"step\": 255}}", [](const Config& c) { return c.onboarding.step == 255; }},
      {"{\"runtime\": {\"heap_mib\": 8192}}",
       [](const Config& c) { return c.runtime.heap_mib == 8192 && c.runtime.max_steps == 50000000; }},
      {"{\"runtime\": {\"max_steps\": 18446744073709551615}}",
       [](const Config& c) { return c.runtime.max_steps == UINT64_MAX; }},
      {"{\"audio\": {\"master\": 1}}",
       [](const Config& c) {
         Audio a;
         return c.audio == a && compact(c).find("\"master\":1.0,") != std::string::npos;
       }},
      {"{\"audio\": {\"master\": 3.0, \"device\": \"\"}, \"system\": {\"language\": \"\"}}",
       [](const Config& c) { return c.audio.master == 3.0f && c.audio.device.empty() && c.system.language.empty(); }},
      {"{\"system\": {\"user_name\": \"Ada\"}}",
       [](const Config& c) { return c.system.language == "en-US" && c.system.user_name == "Ada"; }},
      {"{\"graphics_preset\": {\"previous\": null}}", [](const Config& c) { return !c.graphics_preset.previous; }},
      {"{\"graphics_preset\": {\"previous\": {}}}",
       [](const Config& c) { return c.graphics_preset.previous == default_graphics_settings(); }},
      {"{\"graphics_preset\": {\"applied\": {\"scene_scale\": 50}, \"previous\": {\"vsync\": false}}}",
       [](const Config& c) {
         // An object for `previous` or `applied` is read like the graphics section itself: fields
         // it leaves out take the graphics defaults, not values from the other snapshot. So
         // `previous` has scene_scale 100 although `applied` says 50.
         return c.graphics_preset.previous->scene_scale == 100 && !c.graphics_preset.previous->vsync &&
                c.graphics_preset.applied->scene_scale == 50;
       }},
  };
  check_outcomes(cases);

  struct Bad {
    std::string_view text;
    std::string_view message;
  };
  // The step must fit eight bits, so 256 fails where 255 passed above, and 4.0 is refused because
  // it is not written as an integer. An empty array is fine for `nav`, whose fields all have
  // defaults, whereas an empty object is not enough for a binding.
  const Bad bad[] = {
      {"{\"onboarding\": {\"step\": 256}}", "invalid value: integer `256`, expected u8 at line 1 column 25"},
      {"{\"onboarding\": {\"step\": 4.0}}", "invalid type: floating point `4.0`, expected u8 at line 1 column 25"},
      {"{\"runtime\": {\"max_steps\": -1}}", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {"{\"hud\": {\"fps\": true, \"fps\": true}}", "duplicate field `fps` at line 1 column 23"},
      {"{\"hud\": 1}", "invalid type: integer `1`, expected struct Hud at line 1 column 9"},
      {"{\"nav\": []}", "ok"},
      {"{\"nav\": \"x\"}", "invalid type: string \"x\", expected struct NavState at line 1 column 9"},
      {"{\"profiles\": [1]}", "invalid type: integer `1`, expected struct ModProfile at line 1 column 15"},
      {"{\"profiles\": {}}", "invalid type: map, expected a sequence at line 1 column 14"},
      {"{\"input\": {\"bindings\": [[\"a\", \"b\", \"c\", \"d\"]]}}", "trailing characters at line 1 column 41"},
      {"{\"input\": {\"bindings\": [{}]}}", "missing field `action` at line 1 column 26"},
      {"{\"slot_names\": {\"P\": \"x\"}}", "invalid type: string \"x\", expected a map at line 1 column 22"},
      {"{\"profile_portraits\": {\"P\": 1}}", "invalid type: integer `1`, expected a string at line 1 column 29"},
      // The first value read fails before the repeated key is met.
      {"{\"profile_portraits\": {\"P\": 1}, \"profile_portraits\": {}}",
       "invalid type: integer `1`, expected a string at line 1 column 29"},
  };
  for (const auto& b : bad) EXPECT_EQ(read_error(b.text), b.message) << b.text;
}

TEST(GraphicsRead, FieldRules) {
  // Wraps one section text into a whole record. The doubled braces are fmt's way of writing a
  // literal one.
  auto graphics = [](std::string_view section) {
    return config_from_json(fmt::format("{{\"graphics\": {}}}", section));
  };
  struct Good {
    std::string_view section;
    std::function<bool(const Graphics&)> holds;
  };
  // The reader checks types, not meaning. "Exclusive full screen" is not on the page's list and is
  // kept, as are a frame limit of 0 and a render scale of 7.5, both outside the page's ranges. Key
  // names are matched exactly, so "VSync" and "reshade" count as unknown keys and change nothing.
  const Good good[] = {
      {"{}", [](const Graphics& g) { return g == default_graphics_settings(); }},
      {"{\"reshade\": false, \"VSync\": false}", [](const Graphics& g) { return g == default_graphics_settings(); }},
      {"{\"display_mode\": \"Exclusive full screen\"}",
       [](const Graphics& g) {
         Graphics d;
         d.display_mode = "Exclusive full screen";
         return g == d;
       }},
      {"{\"frame_limit\": 4294967295}", [](const Graphics& g) { return g.frame_limit == 4294967295u; }},
      {"{\"frame_limit\": 0, \"render_scale\": 7.5, \"resolution\": \"\"}",
       [](const Graphics& g) { return g.frame_limit == 0 && g.render_scale == 7.5f && g.resolution.empty(); }},
      {"{\"render_scale\": 1}", [](const Graphics& g) { return g.render_scale == 1.0f; }},
      {"{\"render_scale\": -0.0}", [](const Graphics& g) { return g == default_graphics_settings() ? false : g.render_scale == 0.0f; }},
      {"{\"compile_threads\": 5}", [](const Graphics& g) { return g.compile_threads == 5; }},
      {"{\"x\": 1, \"x\": 2}", [](const Graphics& g) { return g == default_graphics_settings(); }},
      {"[\"1920 \xc3\x97 1080\", \"Windowed\"]",
       [](const Graphics& g) {
         Graphics d;
         d.resolution = "1920 \xc3\x97 1080";
         d.display_mode = "Windowed";
         return g == d;
       }},
  };
  for (const auto& c : good) {
    auto r = graphics(c.section);
    ASSERT_TRUE(r) << c.section << "\n" << r.error().message();
    EXPECT_TRUE(c.holds(r->graphics)) << c.section;
  }
  // The page shows 5 threads as "Automatic" because it does not offer that number, yet the record
  // still writes the 5, so the value is not lost on a save.
  Graphics five;
  five.compile_threads = 5;
  Config with_five;
  with_five.graphics = five;
  EXPECT_NE(compact(with_five).find("\"compile_threads\":5,"), std::string::npos);

  // The section starts at column 14, after {"graphics": .
  struct Bad {
    std::string_view section;
    std::string_view message;
  };
  // A number with a point or an exponent counts as floating point even when it is whole, so 6e1 is
  // refused and shown as 60.0. 4294967296 is one more than a u32 holds; the value just below it
  // passed above. 1e39 fits a double but not a float, whose largest value is about 3.4e38, so it
  // fails at the field and not in the parser as 1e999 does.
  const Bad bad[] = {
      {"{\"frame_limit\": 60.0}", "invalid type: floating point `60.0`, expected u32 at line 1 column 30"},
      {"{\"frame_limit\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {"{\"frame_limit\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"{\"frame_limit\": 6e1}", "invalid type: floating point `60.0`, expected u32 at line 1 column 30"},
      {"{\"vsync\": \"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 24"},
      {"{\"vsync\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 24"},
      {"{\"gpu\": null}", "invalid type: null, expected a string at line 1 column 22"},
      {"{\"vsync\": true, \"vsync\": true}", "duplicate field `vsync` at line 1 column 30"},
      {"null", "invalid type: null, expected struct Graphics at line 1 column 14"},
      {"\"Graphics\"", "invalid type: string \"Graphics\", expected struct Graphics at line 1 column 14"},
      {"true", "invalid type: boolean `true`, expected struct Graphics at line 1 column 14"},
      {"{\"render_scale\": 1e39}", "invalid value: floating point `1e+39`, expected f32 at line 1 column 31"},
  };
  for (const auto& b : bad) {
    auto r = graphics(b.section);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), b.message) << b.section;
  }
  EXPECT_EQ(graphics("\"x\"").error().message(),
            "invalid type: string \"x\", expected struct Graphics at line 1 column 14");
  std::string twenty_one = "[";
  for (int i = 0; i < 21; ++i) twenty_one += i ? ",\"x\"" : "\"x\"";
  EXPECT_FALSE(graphics(twenty_one + "]"));  // the 4th element is already a text for a bool
  // Every field in order, then one element too many.
  std::string one_too_many =
      R"(["a","b",true,60,"c",1.0,"d","e","f",true,"g",100,"h",true,"i","j","k",2,"l",true,0,0,0.0,"m",true])";
  // The section starts in column 14 and the 25th element at its 95th character, so the error is in
  // column 13 + 95 = 108.
  EXPECT_EQ(graphics(one_too_many).error().message(), "trailing characters at line 1 column 108");
  // Cutting the last six characters, `,true]`, and closing the array again leaves exactly the 24
  // fields of `Graphics`, which must read.
  EXPECT_TRUE(graphics(one_too_many.substr(0, one_too_many.size() - 6) + "]"));
}

TEST(GraphicsOptions, PageTextsAndLabels) {
  EXPECT_EQ(graphics_options::kResolution[1], "1280 \xc3\x97 720");
  EXPECT_EQ(graphics_options::kDisplayMode[2], "Exclusive fullscreen");
  EXPECT_EQ(graphics_options::kUpscalingStandard.size(), 2u);
  struct Case {
    uint32_t threads;
    std::string_view label;
  };
  // 5 lies between offered values and 64 beyond them; both get the label of 0.
  for (auto c : {Case{0, "Automatic"}, Case{1, "1"}, Case{8, "8"}, Case{5, "Automatic"}, Case{64, "Automatic"}})
    EXPECT_EQ(compile_threads_label(c.threads), c.label);
}

// ---------------------------------------------------------------- saving and loading

TEST(ConfigSave, WritesTheFileFormThroughATemporaryFile) {
  // Neither `nested` nor `data` exists yet, so the save has to create both levels.
  fs::path dir = fresh_dir("save") / "nested" / "data";
  Config c;
  c.profile = "Hard mode";
  ASSERT_TRUE(save_config(c, dir));
  EXPECT_EQ(slurp(dir / "config.json"), config_to_file_json(c).value());
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  auto loaded = load_config(dir);
  EXPECT_EQ(loaded.config, c);
  EXPECT_FALSE(loaded.warning);
}

TEST(ConfigSave, FailuresNameTheStepAndKeepTheOldFile) {
  Config c;
  EXPECT_EQ(save_config(c, std::nullopt).error().message(), "APPDATA is not set");
  // An empty path is not the same as none: joined with "config.json" it has no parent folder, and
  // the save stops there.
  EXPECT_EQ(save_config(c, fs::path()).error().message(), "config path has no parent");

  // `data` is a plain file, so creating `sub` below it fails. The error names the step and the
  // folder, and its kind stays Os.
  fs::path file_in_way = fresh_dir("blocked");
  spit(file_in_way / "data", "a file where the folder should be");
  auto r = save_config(c, file_in_way / "data" / "sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(fmt::format("creating {}: ", (file_in_way / "data" / "sub").string())))
      << r.error().text();
  EXPECT_EQ(r.error().kind(), qv::ErrorKind::Os);

  // A folder (or anything else) left at config.json.tmp no longer blocks a save:
  // each save writes a temporary of its own.
  fs::path dir = fresh_dir("tmp_blocked");
  spit(dir / "config.json", "old");
  fs::create_directory(dir / "config.json.tmp");
  ASSERT_TRUE(save_config(c, dir));
  EXPECT_EQ(slurp(dir / "config.json"), config_to_file_json(c).value());
  EXPECT_TRUE(fs::is_directory(dir / "config.json.tmp"));

  // The rename fails: the old entry is untouched and no temporary is left behind.
  dir = fresh_dir("rename_blocked");
  // A file cannot be renamed over a folder, so the save gets as far as its last step and fails
  // there. `inside` shows afterwards that the old entry was left alone.
  fs::create_directories(dir / "config.json" / "inside");
  r = save_config(c, dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(fmt::format("replacing {}: ", (dir / "config.json").string())))
      << r.error().text();
  EXPECT_EQ(r.error().kind(), qv::ErrorKind::Os);
  EXPECT_TRUE(fs::is_directory(dir / "config.json" / "inside"));
  // Counts the entries: only the config.json folder may remain, so a forgotten temporary would
  // make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(ConfigSave, AutosaveTriesAgainOnlyAfterAChange) {
  fs::path dir = fresh_dir("autosave");
  fs::create_directories(dir / "config.json" / "inside");  // every save fails at the rename
  Config c;
  // Stands for a record that was just saved, so the first step finds equal texts and does nothing.
  std::string last = compact(c);
  EXPECT_FALSE(settings_autosave_step(last, c, dir).saved);

  // Only the theme changes, so a save is tried and fails, but the paths count as unchanged. `last`
  // still takes the new text, which is why the next call stays silent.
  c.theme = Theme::Ember;
  auto first = settings_autosave_step(last, c, dir);
  EXPECT_TRUE(first.saved);
  ASSERT_TRUE(first.error_toast);
  EXPECT_TRUE(first.error_toast->starts_with("Settings could not be saved: replacing ")) << *first.error_toast;
  EXPECT_FALSE(first.paths_changed);
  EXPECT_EQ(last, compact(c));
  auto again = settings_autosave_step(last, c, dir);  // no change: no second toast
  EXPECT_FALSE(again.saved);
  EXPECT_FALSE(again.error_toast);

  // With the obstacle gone the next change can be saved. The file must then hold both the new
  // romfs path and the theme whose save failed before, since each save writes the whole record.
  fs::remove_all(dir / "config.json");
  c.paths.romfs = "R:\\romfs";
  auto moved = settings_autosave_step(last, c, dir);
  EXPECT_TRUE(moved.saved && !moved.error_toast && moved.paths_changed);
  EXPECT_EQ(read_ok(slurp(dir / "config.json")), c);
  // A `last_saved` that cannot be read gives no old paths to compare, so the step reports them as
  // changed.
  std::string unreadable = "not json";
  EXPECT_TRUE(settings_autosave_step(unreadable, c, dir).paths_changed);
}

TEST(ConfigLoad, StartUpOutcomes) {
  // Without a data folder there is nothing to read, so the launcher runs on the defaults and says
  // that settings will not last.
  auto none = load_config(std::nullopt);
  EXPECT_EQ(none.warning, "the launcher's data folder is not set; settings will not persist");

  fs::path dir = fresh_dir("load");
  // A first start is not a problem: no warning, the defaults, and nothing written to the folder.
  auto missing = load_config(dir);
  EXPECT_FALSE(missing.warning);
  EXPECT_EQ(missing.config, default_config());
  EXPECT_TRUE(fs::is_empty(dir));

  // A rejected file is kept aside; a second one never overwrites the first.
  spit(dir / "config.json", "{\"theme\": \"velkin\", \"theme\": \"bw\"}");
  auto first = load_config(dir);
  EXPECT_EQ(first.warning, "config.json could not be read (duplicate field `theme` at line 1 column 21); "
                           "it was kept as config.json.bad");
  EXPECT_EQ(first.config, default_config());
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  // A byte order mark is valid UTF-8, so this file passes the encoding check and fails in the
  // parser. That is why the warning says "read" here and "opened" for the text below, which is not
  // UTF-8. config.json.bad is taken by now, so the file goes to config.json.1.bad.
  spit(dir / "config.json", "\xef\xbb\xbf{}");
  auto second = load_config(dir);
  EXPECT_EQ(second.warning,
            "config.json could not be read (expected value at line 1 column 1); it was kept as config.json.1.bad");
  EXPECT_EQ(slurp(dir / "config.json.bad"), "{\"theme\": \"velkin\", \"theme\": \"bw\"}");
  EXPECT_EQ(slurp(dir / "config.json.1.bad"), "\xef\xbb\xbf{}");

  // Text that is not UTF-8 is moved aside too, so that the next save cannot destroy it.
  spit(dir / "config.json", "{\"profile\": \"\xff\"}");
  auto not_utf8 = load_config(dir);
  EXPECT_EQ(not_utf8.warning,
            "config.json could not be opened: stream did not contain valid UTF-8; it was kept as config.json.2.bad");
  // The bad file has left config.json, so this save writes a new one and the rejected bytes stay
  // as they were.
  ASSERT_TRUE(save_config(default_config(), dir));
  EXPECT_EQ(slurp(dir / "config.json.2.bad"), "{\"profile\": \"\xff\"}");

  // A file far larger than settings can be is set aside unread, so the next start is a normal one.
  {
    std::ofstream(dir / "config.json") << "[0";
  }
  // Extends the file to 16777217 bytes, one more than the limit. The warning gives the two sizes
  // and no parser message, which shows that the unfinished `[0` was never parsed.
  fs::resize_file(dir / "config.json", kConfigFileLimit + 1);
  auto huge = load_config(dir);
  EXPECT_EQ(huge.warning, fmt::format("config.json could not be read ({} is {} bytes, more than the {} bytes it may "
                                      "hold); it was kept as config.json.3.bad",
                                      (dir / "config.json").string(), kConfigFileLimit + 1, kConfigFileLimit));
  EXPECT_EQ(huge.config, default_config());
  EXPECT_EQ(fs::file_size(dir / "config.json.3.bad"), kConfigFileLimit + 1);
  EXPECT_FALSE(fs::exists(dir / "config.json"));

  // A bad value of megabytes is cut in the warning; the file keeps it whole.
  const std::string long_value(4'000'000, 'x');
  spit(dir / "config.json", "{\"theme\": \"" + long_value + "\"}");
  // Four million bytes are under the file limit, so this one is read and parsed, and the message
  // quotes the whole value. The warning keeps 300 characters of it: 31 bytes of wording before, 3
  // for the ellipsis and 35 after make 369, well under 600.
  auto cut = load_config(dir);
  ASSERT_TRUE(cut.warning);
  EXPECT_LT(cut.warning->size(), 600u) << cut.warning->substr(0, 600);
  EXPECT_TRUE(cut.warning->starts_with("config.json could not be read (")) << cut.warning->substr(0, 200);
  EXPECT_TRUE(cut.warning->ends_with("\u2026); it was kept as config.json.4.bad")) << cut.warning->substr(0, 600);
  // The 13 bytes are the text around the value: `{"theme": "` has 11 and `"}` has 2.
  EXPECT_EQ(fs::file_size(dir / "config.json.4.bad"), long_value.size() + 13);
}

TEST(Onboarding, StartUpDecision) {
  struct Case {
    std::string_view game_root, exefs;
    bool introduced_before, completed_before;
    bool completed_after;
  };
  // A path of blanks counts as not set, and either the game root or the exefs folder alone is
  // enough to skip the guide. Once `introduced` is set the decision stands: the fourth case names
  // a game but `completed` stays false, and the last keeps its true without any path.
  const Case cases[] = {
      {"   ", "", false, false, false},
      {"D:\\game.nsp", "", false, false, true},
      {"", "D:\\exefs", false, false, true},
      {"D:\\game.nsp", "", true, false, false},  // decided once per record
      {"", "", true, true, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.paths.game_root = c.game_root;
    cfg.paths.exefs = c.exefs;
    cfg.onboarding.introduced = c.introduced_before;
    cfg.onboarding.completed = c.completed_before;
    introduce_onboarding(cfg);
    // Must hold in each case, whether or not the guide was skipped, or the decision would be made
    // again at the next start.
    EXPECT_TRUE(cfg.onboarding.introduced);
    EXPECT_EQ(cfg.onboarding.completed, c.completed_after) << c.game_root << "|" << c.exefs;
  }
}

// ---------------------------------------------------------------- dump and names

TEST(ConfigDump, IndentedByName) {
  // Fills one path, one optional and one map entry, so the dump shows both forms of each: a filled
  // map next to an empty one, and Some next to None.
  Config c;
  c.paths.game_root = "C:\\Games";
  c.graphics_preset.previous = Graphics{};
  c.profile_portraits = {{"Main", "knight"}};
  std::string d = config_dump(c);
  EXPECT_TRUE(d.starts_with("Config {\n    paths: Paths {\n        game_root: \"C:\\\\Games\",\n"));
  EXPECT_TRUE(d.ends_with("    interface_mode: Standard,\n    reuse_dismissed: [],\n    tool_hosts: ToolHosts {\n"
                          "        clang: \"https://github.com\",\n        cmake: \"https://github.com\",\n"
                          "        ninja: \"https://github.com\",\n        python: \"https://www.python.org\",\n    },\n}"));
  // The dump is not JSON: enum values and type names stand without quotes, and the last item of a
  // list or struct has a comma too. The contents of an optional go one level deeper inside
  // `Some(`, so the fields of `previous` are indented by 16 spaces.
  for (std::string_view piece : {
           "\n    theme: Velkin,\n",
           "\n        master: 1.0,\n        music: 0.85,\n",
           "\n        previous: Some(\n            Graphics {\n                resolution: \"Native display\",\n",
           "\n                compile_eco: true,\n                picture_width: 0,\n",
           "\n                picture_set_by: \"\",\n            },\n        ),\n        applied: None,\n    },\n",
           "\n    nav: NavState {\n        rail: false,\n        collapsed: [\n            \"system\",\n"
           "            \"settings\",\n        ],\n    },\n",
           "\n    profiles: [],\n    profile: \"\",\n    slot_names: {},\n",
           "\n    profile_portraits: {\n        \"Main\": \"knight\",\n    },\n",
           "\n            Binding {\n                action: \"Camera\",\n                key: \"Mouse drag\",\n"
           "                pad: \"Right stick\",\n            },\n        ],\n",
       })
    EXPECT_NE(d.find(piece), std::string::npos) << piece;
}

TEST(DisplayNames, InValueOrder) {
  EXPECT_EQ(display_name(StepState::Pending), "Pending");
  EXPECT_EQ(display_name(StepState::Failed), "Failed");
  EXPECT_EQ(display_name(TaskKind::Detect), "Detect");
  EXPECT_EQ(display_name(TaskKind::Repair), "Repair");
  EXPECT_EQ(display_name(Severity::Ok), "Ok");
  EXPECT_EQ(display_name(Severity::Error), "Error");
  // The name is for display and the key for the file, so they differ in case. "brasswind" still
  // reads as Bw, but "Frost" is not found: keys are matched exactly and this is the display form.
  EXPECT_EQ(theme_name(Theme::Bw), "Bw");
  EXPECT_EQ(theme_key(Theme::Bw), "bw");
  EXPECT_EQ(theme_from_str("brasswind"), Theme::Bw);
  EXPECT_EQ(theme_from_str("Frost"), std::nullopt);
}

}  // namespace
