/*
 * Runs the decode task end to end against modules built on the spot, with a real Python venv or a
 * shell script in the bridge's place. DecodeRun sets up the folders and starts the task; each test
 * then reads the finished shared state, the step states and the files under work/decoded/main. The
 * tests cover a whole decode, failures that must leave an earlier result alone, odd bridge output
 * and a missing data folder. The venv needs python3 on the machine.
 */
#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/digest.h"
#include "qv-platform/process.h"
#include "tarnwick/jobs/decode.h"
#include "tests/support/byte_noise.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nso_writer.h"
#include "tests/support/stand_in_rude.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::test::read_file_text;
using qv::test::write_file;


// The folders of one test and the task context of its latest run. env must stay the first member,
// because exefs and venv are built from its root as the members are initialised.
struct DecodeRun {
  test::LauncherEnv env;
  fs::path exefs = env.root() / "exefs";
  fs::path venv = env.root() / "venv";
  TaskCtx ctx;
  std::vector<std::string> python;

  // A venv whose site-packages holds the stand-in (or nothing, without `rude`).
  explicit DecodeRun(bool with_rude = true) {
    // A venv has a site-packages of its own, so with_rude alone decides whether `rude` can be
    // imported, whatever the machine's Python has installed. Nothing is installed through pip
    // here, so it is left out.
    auto made = qv::platform::run({.argv = {"python3", "-m", "venv", "--without-pip", venv.string()}});
    EXPECT_TRUE(made && made->status.success());
    if (with_rude) {
      // The folder under lib carries the Python version in its name, so it is found by listing
      // instead of being spelled out.
      for (const auto& entry : fs::directory_iterator(venv / "lib"))
        write_file(entry.path() / "site-packages" / "rude" / "__init__.py", qv::test::kStandInRude);
    }
    python = {(venv / "bin" / "python").string()};
    fs::create_directories(exefs);
  }

  // Each call builds a fresh context, so steps, lines and errors of an earlier run cannot show up
  // in the next one. The task body is called directly on this thread and has ended when this
  // returns, which is why the tests read the state without its lock.
  std::shared_ptr<SharedTaskState> run() {
    ctx.state = std::make_shared<SharedTaskState>();
    for (auto label : task_step_labels(TaskKind::Decode)) { TaskStep step; step.label = std::string(label); ctx.state->state.steps.push_back(std::move(step)); }
    ctx.log = std::make_shared<TaskLog>();
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.progress = std::make_shared<std::atomic<uint64_t>>(0);
    // The callback reads the member when the task asks, so a test can swap `python` between two
    // runs of the same object.
    decode_task_thread(DecodeJob{exefs, [this] { return python; }}, ctx);
    return ctx.state;
  }
  fs::path decoded() const { return env.per_user() / "work" / "decoded" / "main"; }
};

// Builds a module whose segments follow one another: the last number of each is the sum of the
// sizes before it. Sizes 0x3000, 0x1234 and 0x800 give 0, 0x3000 and 0x4234. The data segment is
// stored uncompressed whatever `lz4` says, so one module can cover both ways of storing.
qv::test::NsoContents module_of(size_t text, size_t rodata, size_t data, bool rude, bool lz4) {
  qv::test::NsoContents c;
  c.module_name = "harrow";
  c.bss_size = 0x4000;
  c.rude = rude;
  c.text = {qv::test::byte_noise(text, 1, 30), lz4, 0};
  c.rodata = {qv::test::byte_noise(rodata, 2, 30), lz4, static_cast<uint32_t>(text)};
  c.data = {qv::test::byte_noise(data, 3, 30), false, static_cast<uint32_t>(text + rodata)};
  return c;
}

// Reduces the steps to their states, so a test can compare the whole list at once.
std::vector<StepState> states(const SharedTaskState& s) {
  std::vector<StepState> out;
  for (const auto& step : s.state.steps) out.push_back(step.state);
  return out;
}

TEST(DecodeTask, SegmentsComeOutWholeAndTheScriptIsKept) {
  DecodeRun run;
  // Three different sizes, so segments written under each other's names could not pass.
  const auto module = module_of(0x3000, 0x1234, 0x800, true, true);
  const qv::Bytes nso = qv::test::write_nso(module);
  write_file(run.exefs / "main", std::string_view(reinterpret_cast<const char*>(nso.data()), nso.size()));
  write_file(run.exefs / "main.npdm", "META");
  // A neighbour that is no module must not disturb the run: only main is decoded.
  write_file(run.exefs / "sdk", "not a module");

  auto s = run.run();
  ASSERT_FALSE(s->state.error) << *s->state.error;
  ASSERT_TRUE(s->state.output);
  EXPECT_EQ(std::get<DecodeOutput>(*s->state.output).folder, run.decoded());
  EXPECT_EQ(states(*s), (std::vector{StepState::Done, StepState::Done, StepState::Done}));
  const std::pair<std::string_view, const qv::Bytes*> segments[] = {
      {"text", &module.text.bytes}, {"rodata", &module.rodata.bytes}, {"data", &module.data.bytes}};
  for (const auto& [name, bytes] : segments) {
    const std::string got = read_file_text(run.decoded() / fmt::format("{}.bin", name));
    EXPECT_EQ(got, std::string(bytes->begin(), bytes->end())) << name;
  }

  // The bridge's lines as Python prints them, stdout first.
  const auto& lines = s->state.lines;
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("main: module='harrow' flags=0x83 rude=True bss=0x4000"));
  // The stored size depends on the compressor, so it is worked out here instead of written down.
  // The sizes are padded to nine columns: 0x3000 appears as 12288 after four spaces. For the
  // uncompressed data segment, stored and decoded are both 2048.
  const uint32_t text_stored = qv::test::lz4_compress(module.text.bytes).size();
  EXPECT_TRUE(has(fmt::format("  text   stored={:9} decoded={:9} (declared {:9}) OK", text_stored, 0x3000, 0x3000)));
  EXPECT_TRUE(has(fmt::format("  data   stored={:9} decoded={:9} (declared {:9}) OK", 0x800, 0x800, 0x800)));

  // The carried script is on disk byte for byte, and not written again.
  const fs::path script = run.env.per_user() / "work" / "tools" / "rude_extract.py";
  EXPECT_EQ(read_file_text(script), rude_bridge_script());
  // Pinned: a change to the bridge is a change to what every player runs.
  const auto script_bytes = rude_bridge_script();
  EXPECT_EQ(qv::sha256_hex({reinterpret_cast<const uint8_t*>(script_bytes.data()), script_bytes.size()}),
            "bdb68a3cd90603ce888b56dd0649592496d2a37ee0ad53245499d890b7bfa7a6");
  // The script carries CRLF line ends, so a conversion to bare line feeds would be caught here as
  // well as by the digest.
  EXPECT_NE(script_bytes.find("\r\n"), std::string_view::npos);
  // Moving the time five hours back makes a rewrite visible even on a file system with coarse
  // times. It is then read back, since the stored value may be rounded.
  fs::last_write_time(script, fs::file_time_type::clock::now() - std::chrono::hours(5));
  const auto before = fs::last_write_time(script);
  run.run();
  EXPECT_EQ(fs::last_write_time(script), before);
}

TEST(DecodeTask, FailuresKeepTheLastGoodSegments) {
  // `failure` is a format string that gets the Python path as its argument; texts without a
  // placeholder come out unchanged. `steps` shows that the failure falls in the second step and
  // the third never runs.
  struct Case {
    std::string what;
    bool with_rude;
    bool rude_flag;
    bool main_present;
    std::string failure;
    std::vector<StepState> steps;
  };
  // Here pip belongs in the engine's environment, and there is no engine folder.
  const std::string package =
      "the decoder needs Python's `rude` package, not importable by `{} -I`, the Python that decodes. It goes into "
      "the engine folder's tools/.venv, and no engine folder was found; then decode again";
  const std::string lz4 =
      "`main` keeps its segments LZ4-compressed, not RUDE: it is not the module this decoder (and the engine) is made "
      "for, and no Python package decodes it. Choose a dump of Brasswind: Harrowmere itself";
  const std::string bridge = "decoding failed; the log has the bridge's own message";
  const std::vector<Case> cases = {
      {"no rude package", false, true, true, package, {StepState::Done, StepState::Failed, StepState::Skipped}},
      // "rude=False" is on the module line: the word alone is not the package message.
      {"an LZ4 segment", true, false, true, lz4, {StepState::Done, StepState::Failed, StepState::Skipped}},
      {"no NSO0 module", true, true, false, bridge, {StepState::Done, StepState::Failed, StepState::Skipped}},
  };
  for (const auto& c : cases) {
    DecodeRun run(c.with_rude);
    fs::create_directories(run.decoded());
    // An earlier result is put in place first. After the failure it must still read "last good",
    // and no rodata.bin may have joined it from the failed attempt.
    write_file(run.decoded() / "text.bin", "last good");
    if (c.main_present) {
      const qv::Bytes nso = qv::test::write_nso(module_of(0x400, 0x200, 0x100, c.rude_flag, true));
      write_file(run.exefs / "main", std::string_view(reinterpret_cast<const char*>(nso.data()), nso.size()));
    } else {
      write_file(run.exefs / "main", "MOD0 but not a module");
    }
    auto s = run.run();
    EXPECT_EQ(s->state.error, fmt::format(fmt::runtime(c.failure), run.python[0])) << c.what;
    EXPECT_EQ(states(*s), c.steps) << c.what;
    EXPECT_EQ(read_file_text(run.decoded() / "text.bin"), "last good") << c.what;
    EXPECT_FALSE(fs::exists(run.decoded() / "rodata.bin")) << c.what;
  }
}

TEST(DecodeTask, SizesAndTheModuleNamedMain) {
  // A bridge that exits 0 but prints what it was told: stands in for odd output.
  DecodeRun run;
  const fs::path fake = run.env.root() / "fake_bridge.sh";
  // Each call rewrites the script with a new body and runs the task again in the same folders.
  // With `sh` and the script as the program, `$1` is -I, `$2` the bridge script, `$3` the ExeFS
  // folder and `$4` the output root.
  auto with_output = [&](std::string_view body) {
    write_file(fake, fmt::format("#!/bin/sh\n# args: -I script exefs root main\nroot=\"$4\"\n{}\nexit 0\n", body));
    run.python = {"sh", fake.string()};
    return run.run();
  };
  // The script exits 0, so the printed line has to fail the last step: 2 bytes decoded against 3
  // declared.
  auto mismatch = with_output("mkdir -p \"$root/main\"; echo '  rodata stored=1 decoded=2 (declared 3) MISMATCH'");
  EXPECT_EQ(mismatch->state.error, "decoded sizes do not match the module header");
  EXPECT_EQ(states(*mismatch), (std::vector{StepState::Done, StepState::Done, StepState::Failed}));
  EXPECT_EQ(mismatch->state.steps[2].detail, "a decoded size differs from the module header");

  // A bridge that succeeds without making a main folder is reported as an ExeFS folder without
  // that module.
  auto nothing = with_output("true");
  EXPECT_EQ(nothing->state.error,
            fmt::format("the ExeFS folder {} holds no module named main", run.exefs.string()));

  // After a success the segments are in decoded/main and no main.decoding is left beside it.
  auto fine = with_output("mkdir -p \"$root/main\"; echo x > \"$root/main/text.bin\"; echo '  text   OK'");
  EXPECT_FALSE(fine->state.error);
  EXPECT_EQ(read_file_text(run.decoded() / "text.bin"), "x\n");
  EXPECT_FALSE(fs::exists(run.decoded().parent_path() / "main.decoding"));

  // The middle of the message is the system's own reason, so only its start and end are compared.
  run.python = {(run.env.root() / "no-such-python").string()};
  auto missing = run.run();
  ASSERT_TRUE(missing->state.error);
  EXPECT_TRUE(missing->state.error->starts_with(fmt::format("starting {}: ", run.python[0]))) << *missing->state.error;
  EXPECT_TRUE(missing->state.error->ends_with("`py -3 -m pip install rude`"));
}

TEST(DecodeTask, NoDataFolder) {
  DecodeRun run;
  // Unset after the constructor has made its folders, so only the task itself meets the missing
  // variable.
  run.env.set_appdata(std::nullopt);
  auto s = run.run();
  EXPECT_EQ(s->state.error, "APPDATA is not set");
}

}  // namespace
