// Steps 5 and 6 of the engine build against a stand-in engine: the
// translator found, staged and built with scripted pwsh and dotnet stand-ins,
// and the shaders extracted by a real Python script and translated by a
// scripted translator that leaves a given set of blocks per attempt.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/posix/step_fixture.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/engine/shader_steps.h"
#include "tarnwick/engine/translator.h"
#include "tarnwick/data/engine_folder.h"

namespace tarnwick::test {
namespace {

// In both messages the braces at the end take the original error text, so the tool's own words
// stay visible behind the advice.
TEST(ClassifyDotnetBuildError, NamesTheSdkOrTheApostrophe) {
  constexpr std::string_view kSdk =
      "the shader translator is a .NET 10 program and this PC has the .NET runtime but no 10.x SDK. Install it with "
      "`winget install --id Microsoft.DotNet.SDK.10 --exact --accept-package-agreements --accept-source-agreements`, "
      "then press Build the game again. ({})";
  constexpr std::string_view kApostrophe =
      "the shader translator could not be built: MSBuild received one of its own item transforms as a file name, "
      "which happens when the folder path has an apostrophe in it. Move the unzipped folder to a path without one "
      "and press Build the game again. ({})";
  // "SDK-Not-Found" counts in any mix of case, but the hex code does not. MSB3021 alone is an
  // ordinary copy failure; it needs the unexpanded @(...) item beside it to count as the
  // apostrophe case.
  struct Case {
    std::string_view text;
    std::string_view form;  // empty: unchanged
  } cases[] = {
      {"error: SDK-Not-Found for net10", kSdk},
      {"hostfxr said 0x8000809b", kSdk},
      {"hostfxr said 0x8000809B", ""},  // the code is matched as written
      {"A compatible .NET SDK was not found; sdk not found", kSdk},
      {"error MSB3021: cannot copy @(DebugSymbolsIntermediatePath)", kApostrophe},
      {"error MSB3021: access denied", ""},
      {"`dotnet build` failed (exit code: 1): CS0246", ""},
  };
  for (const auto& c : cases) {
    // The format is picked from the table at run time, so it goes through fmt::runtime; fmt
    // otherwise wants a format string it can check at compile time.
    const std::string want = c.form.empty() ? std::string(c.text) : fmt::format(fmt::runtime(c.form), c.text);
    EXPECT_EQ(classify_dotnet_build_error(c.text), want) << c.text;
  }
}

TEST(TranslatorBlocksNote, OnlyWhenBlocksFailed) {
  TranslationTally t;
  // The note brings its own "; " and is empty when nothing failed, so it can be appended to a
  // step's detail without a test for the count.
  EXPECT_EQ(translator_blocks_note(t), "");
  t.failed = 3;
  EXPECT_EQ(translator_blocks_note(t), "; 3 blocks are beyond the translator (listed in results.tsv)");
}

// --- step 5 ------------------------------------------------------------------------

class TranslatorStep : public EngineSteps {
 protected:
  // A complete checkout, so that no clone runs.
  void checkout() {
    qv::test::write_file(translator_checkout_dir(engine) / "src/Ryujinx.Graphics.Shader/Ryujinx.Graphics.Shader.csproj",
                         "<Project />");
  }
  // dotnet that builds: the dll appears under build/bin/Release/net10.0 of the project's source folder.
  fs::path building_dotnet() {
    // dotnet is called as "build <project> -c Release", so $2 is the project file and the output
    // lands beside that project's folder, in the engine or in staging. Two files are written, the
    // dll and its deps.json, and echo ends the dll's text with a newline.
    return script("dotnet",
                  "out=\"$(dirname \"$2\")/../build/bin/Release/net10.0\"\nmkdir -p \"$out\"\n"
                  "echo dll > \"$out/spirv_harness.dll\"\necho deps > \"$out/spirv_harness.deps.json\"");
  }
};

TEST_F(TranslatorStep, APrebuiltTranslatorIsUsedAndNothingRuns) {
  // Both tools are present and would log a run, so the empty logs below show that the step chose
  // not to call them.
  const fs::path pwsh = script("pwsh", "");
  const fs::path dotnet = script("dotnet", "");
  const fs::path prebuilt = engine_path(engine, "tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe");
  qv::test::write_file(prebuilt, "exe");
  auto found = run_translator_step(ctx, engine);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, prebuilt);
  EXPECT_EQ(step(kTranslatorStep).state, StepState::Skipped);
  EXPECT_EQ(step(kTranslatorStep).detail, fmt::format("using the one in the zip: {}", prebuilt.string()));
  EXPECT_TRUE(runs(pwsh).empty());
  EXPECT_TRUE(runs(dotnet).empty());

  // The same lookup through the build's own step, which stores the path in the state, where the
  // shader step's inputs come from.
  BuildState state;
  state.engine = engine;
  ASSERT_TRUE(shader_translator_step(ctx, state));
  EXPECT_EQ(state.translator, prebuilt);
}

TEST_F(TranslatorStep, ABuiltTranslatorIsKept) {
  qv::test::write_file(built_translator_path(engine), "dll");
  auto found = run_translator_step(ctx, engine);
  ASSERT_TRUE(found);
  // A built dll gives success without a path, unlike the prebuilt exe above, whose path is
  // returned.
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_EQ(step(kTranslatorStep).detail, "already built");
}

TEST_F(TranslatorStep, BuildsFromSourceInPlace) {
  checkout();
  const fs::path pwsh = script("pwsh", "");
  const fs::path dotnet = building_dotnet();
  auto found = run_translator_step(ctx, engine);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(step(kTranslatorStep).state, StepState::Done);
  EXPECT_EQ(step(kTranslatorStep).detail, "spirv_harness built");
  EXPECT_TRUE(fs::is_regular_file(built_translator_path(engine)));
  const fs::path shaders = engine / "tools" / "shaders";
  // Comparing the whole vector checks both the arguments and that the setup script ran exactly
  // once. It gets the checkout folder as an argument.
  EXPECT_EQ(runs(pwsh), std::vector<std::string>{fmt::format(
                            "-NoProfile -ExecutionPolicy Bypass -File {} -Marrowfen {}",
                            (shaders / "scripts" / "setup_ryujinx.ps1").string(), translator_checkout_dir(engine).string())});
  // The project path lies in the engine's own folder, which is what "in place" means here; the
  // staging test below expects another one.
  EXPECT_EQ(runs(dotnet), std::vector<std::string>{fmt::format(
                              "build {} -c Release", (shaders / "harness" / "SpirvHarness.csproj").string())});
  EXPECT_EQ(lines_starting("this engine folder has no translator at "), 1u);
}

TEST_F(TranslatorStep, AnApostropheInThePathBuildsInTheStagingFolder) {
  // The engine has to move before checkout(), which writes below the current engine path.
  use_engine(env.root() / "Kim's games" / "engine" / "ravk-recomp");
  checkout();
  script("pwsh", "");
  const fs::path dotnet = building_dotnet();
  // An old staging folder goes first.
  ASSERT_TRUE(translator_staging_dir());
  // The staging folder is an optional, checked on the line above before it is read here.
  const fs::path staging = *translator_staging_dir();
  qv::test::write_file(staging / "stale.txt", "old");

  auto found = run_translator_step(ctx, engine);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(fs::exists(staging / "stale.txt"));
  // MSBuild is handed the project's copy in the staging folder, so the apostrophe does not reach
  // its command line.
  EXPECT_EQ(runs(dotnet), std::vector<std::string>{
                              fmt::format("build {} -c Release", (staging / "harness" / "SpirvHarness.csproj").string())});
  // The dll was built in staging, so finding it at the engine's usual place proves the copy back.
  // Later runs look for it there.
  EXPECT_EQ(qv::test::read_file_text(built_translator_path(engine)), "dll\n");
  EXPECT_EQ(lines_starting(fmt::format("this folder's path cannot be handed to MSBuild (an apostrophe or non-ASCII "
                                       "character in it), so the shader translator is built from {} instead (",
                                       staging.string())),
            1u);
  // The 2 files are the dll and the deps.json that the scripted dotnet writes.
  EXPECT_TRUE(has_line(fmt::format("copied 2 translator files back into {}",
                                   built_translator_path(engine).parent_path().string())));
}

TEST_F(TranslatorStep, StagingWithoutAWorkFolderFails) {
  // The bytes c3 a9 are a UTF-8 "é", the second reason for staging besides the apostrophe.
  use_engine(env.root() / "caf\xc3\xa9" / "engine" / "ravk-recomp");
  env.set_appdata(std::nullopt);
  // Confirms the precondition: without the app data folder there is no work folder to stage in.
  // The step then has to fail, not fall back to building in a path MSBuild cannot take.
  ASSERT_FALSE(work_dir());
  auto found = run_translator_step(ctx, engine);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), kTranslatorWorkDirError);
}

TEST_F(TranslatorStep, AMissingSdkNamesItsInstallLine) {
  checkout();
  script("pwsh", "");
  // The text goes to stderr and the exit code is 1, so the step has to carry stderr into its error
  // for the classifier to recognise it.
  script("dotnet", "echo 'error: sdk-not-found: net10.0' >&2\nexit 1");
  auto found = run_translator_step(ctx, engine);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text().starts_with(
      "the shader translator is a .NET 10 program and this PC has the .NET runtime but no 10.x SDK. Install it with "
      "`winget install --id Microsoft.DotNet.SDK.10"))
      << found.error().text();
  // The closing bracket belongs to the advice, so this checks that the tool's text was put into
  // the message whole.
  EXPECT_TRUE(found.error().text().ends_with("sdk-not-found: net10.0)")) << found.error().text();
}

// --- step 6 ------------------------------------------------------------------------

class ShaderStep : public EngineSteps {
 protected:
  fs::path romfs = env.root() / "romfs";
  fs::path translator;
  fs::path extract_log = env.root() / "extract.log";

  // Base setup goes first, because the scripts are written into the engine folder. Both scripts
  // use relative paths such as blocks.txt and work/shaders, so they work only when started with
  // the engine as current folder. The extractor logs one line per run. The translator takes its
  // attempt number from the line count of its own run log and appends to results.tsv, so blocks
  // settled by an earlier attempt stay settled.
  void SetUp() override {
    EngineSteps::SetUp();
    fs::create_directories(romfs);
    // The extractor: writes unique.tsv from blocks.txt in the engine folder.
    qv::test::write_file(engine_path(engine, "tools\\shaders\\ampere\\extract_corpus.py"),
                         fmt::format("import os, sys\n"
                                     "open({:?}, 'a').write(' '.join(sys.argv[1:]) + '\\n')\n"
                                     "out = sys.argv[sys.argv.index('--out') + 1]\n"
                                     "os.makedirs(out, exist_ok=True)\n"
                                     "ids = open('blocks.txt').read().split()\n"
                                     "open(os.path.join(out, 'unique.tsv'), 'w').write("
                                     "'id\\tsize\\n' + ''.join(i + '\\t1\\n' for i in ids))\n",
                                     extract_log.string()));
    // The translator: attempt N marks the ids of attempt-N.txt "ok" (with
    // their .spv) and those of failed.txt as failed.
    translator = script("spirv_harness.exe",
                        "n=$(( $(cat \"$0.runs\" | wc -l) ))\nmkdir -p work/shaders/spirv\n"
                        "r=work/shaders/spirv/results.tsv\n[ -f \"$r\" ] || printf 'id\\ta\\tb\\tc\\tstatus\\n' > \"$r\"\n"
                        "for id in $(cat attempt-$n.txt 2>/dev/null); do printf '%s\\t.\\t.\\t.\\tok\\n' $id >> \"$r\"; "
                        ": > work/shaders/spirv/$id.spv; done\n"
                        "for id in $(cat failed.txt 2>/dev/null); do printf '%s\\t.\\t.\\t.\\tfailed\\n' $id >> \"$r\"; done\n"
                        "[ -f exit-$n ] && exit 3\nexit 0",
                        engine_path(engine, "tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe"));
  }
  // Writes "b0 b1 ..." for the extractor to list; with n = 0 the file is empty and the corpus has
  // a header and no blocks.
  void blocks(int n) {
    std::string ids;
    for (int i = 0; i < n; ++i) ids += fmt::format("b{} ", i);
    qv::test::write_file(engine / "blocks.txt", ids);
  }
  // Attempt `n` translates blocks [from, to).
  void attempt(int n, int from, int to) {
    // The upper end is left out: attempt(2, 4, 7) translates b4, b5 and b6. An attempt without
    // such a file translates nothing, since the script ignores the missing file.
    std::string ids;
    for (int i = from; i < to; ++i) ids += fmt::format("b{} ", i);
    qv::test::write_file(engine / fmt::format("attempt-{}.txt", n), ids);
  }
  qv::Result<std::optional<fs::path>> run() {
    // The inputs are gathered at each call, so a test can change `romfs` between two runs.
    const ShaderStepInputs inputs{romfs, python3(), engine / "game" / "dump" / "exefs", translator};
    return run_shader_step(ctx, engine, inputs);
  }
  size_t extractions() { return runs_of(extract_log); }
  static size_t runs_of(const fs::path& log) {
    const std::string text = qv::test::read_file_text(log);
    // The extractor ends each logged command line with a newline, so counting newlines counts
    // runs.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(ShaderStep, TranslationThatStopsGainingFailsNamingWhatIsLeft) {
  blocks(10);
  attempt(1, 0, 6);  // 10 missing, then 4, then 4
  auto done = run();
  ASSERT_FALSE(done);
  // Attempt 1 brings the missing blocks from 10 to 4. Attempt 2 has no list and leaves 4, so a
  // third is not started although three are allowed.
  EXPECT_EQ(runs(translator).size(), 2u);
  EXPECT_EQ(done.error().text(),
            fmt::format("4 of 10 shaders still have no SPIR-V (first: b6, b7, b8, b9). Without them the game links no "
                        "program, skips every draw and presents black frames with the audio still playing. The "
                        "translator's report is {}; send it with a diagnostics report.",
                        (engine / "work" / "shaders" / "spirv" / "results.tsv").string()));
  EXPECT_TRUE(has_line("10 of 10 shaders have no SPIR-V (0 translated, 0 the translator cannot handle); translating "
                       "the missing ones"));
  // The paths are relative, which holds because the translator runs in the engine folder.
  EXPECT_EQ(runs(translator)[0], "--batch work/shaders/corpus --out work/shaders/spirv --jobs 4 --no-val");
  // The extraction's command line.
  const fs::path exefs = engine / "game" / "dump" / "exefs";
  EXPECT_EQ(qv::test::read_file_text(extract_log),
            fmt::format("--romfs {} --main {} --exefs {} --out work/shaders/corpus --jobs 4\n", romfs.string(),
                        (exefs / "main").string(), exefs.string()));
  // Records which game data the corpus was taken from, so that a later build can tell whether it
  // still fits.
  EXPECT_EQ(qv::test::read_file_text(engine / "work" / "shaders" / "corpus" / ".romfs"), romfs.string());
}

TEST_F(ShaderStep, AtMostThreeAttemptsAndEarlyEndsAreNotes) {
  blocks(10);
  // The missing blocks go from 10 to 6, 3 and 1. Every attempt gains something, so it is the limit
  // of three that ends the loop, with b9 left over.
  attempt(1, 0, 4);
  attempt(2, 4, 7);
  attempt(3, 7, 9);
  // Makes attempt 1 exit with code 3 after it has written its results. Those still count, and the
  // bad exit is logged as a note while the loop goes on.
  qv::test::write_file(engine / "exit-1", "");
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(runs(translator).size(), 3u);
  EXPECT_TRUE(done.error().text().starts_with("1 of 10 shaders still have no SPIR-V (first: b9)."))
      << done.error().text();
  EXPECT_EQ(lines_starting("translator attempt 1 ended early: "), 1u);
  EXPECT_EQ(lines_starting("translator attempt 2 ended early: "), 0u);
}

TEST_F(ShaderStep, ASecondBuildWithTheSameFolderExtractsNothing) {
  blocks(5);
  attempt(1, 0, 4);
  // b4 is reported as failed and not as missing. It counts as settled, so the step succeeds after
  // one attempt where a missing block would have made it fail.
  qv::test::write_file(engine / "failed.txt", "b4");
  auto first = run();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, std::nullopt);  // a folder needs no overlay
  EXPECT_EQ(step(kShaderStep).state, StepState::Done);
  // The 5 includes b4, which the note after it then names as the one block without a translation.
  EXPECT_EQ(step(kShaderStep).detail,
            "5 shaders translated; 1 blocks are beyond the translator (listed in results.tsv)");
  EXPECT_EQ(extractions(), 1u);

  auto second = run();
  ASSERT_TRUE(second) << second.error().text();
  // The second run finds the recorded folder unchanged and no block missing, so neither the
  // extractor nor the translator starts again.
  EXPECT_EQ(extractions(), 1u);
  EXPECT_EQ(runs(translator).size(), 1u);
  EXPECT_EQ(step(kShaderStep).state, StepState::Skipped);
  EXPECT_EQ(step(kShaderStep).detail,
            "all 5 shaders translated; 1 blocks are beyond the translator (listed in results.tsv)");

  // Another archive folder: extracted again.
  romfs = env.root() / "romfs2";
  fs::create_directories(romfs);
  // The block ids are the same as before; the changed folder path alone is enough to bring on a
  // new extraction.
  ASSERT_TRUE(run());
  EXPECT_EQ(extractions(), 2u);
}

TEST_F(ShaderStep, ACorpusWithoutBlocksFails) {
  // With no blocks listed, nothing would be missing and the step could pass as complete, so an
  // empty corpus has to be an error of its own.
  blocks(0);
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            fmt::format("{} lists no shader blocks, so the dump could not be read for shaders. Send a diagnostics "
                        "report; the game cannot draw without them.",
                        (engine / "work" / "shaders" / "corpus" / "unique.tsv").string()));
  EXPECT_TRUE(runs(translator).empty());
}

TEST_F(ShaderStep, ThePackageRoadCopiesArchivesAndTheBuildStepKeepsTheOverlay) {
  qv::test::NupEntryContents base;
  // One shader archive to copy and one packed file, which is what calls for an overlay. The
  // archive is 3 << 20 bytes, or 3 MiB, which the log line rounds to 0.0 GiB.
  base.romfs = {{"Shader/a.bfsha", qv::test::byte_noise(3 << 20, 5), false},
                {"Data/big.bin", qv::test::byte_noise(1000, 6), true}};
  romfs = env.root() / "game.nup";
  qv::test::write_nup({base}).save(romfs);
  blocks(1);
  attempt(1, 0, 1);
  // This goes through the build's step and not run(), so the inputs are read from the state and
  // the overlay path is put back into it.
  BuildState state;
  state.engine = engine;
  state.game_data = romfs;
  state.interpreter_text = python3();
  state.translator = translator;
  auto done = translate_shaders_step(ctx, state);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(state.romfs_overlay, engine / "work" / "romfs-overlay");
  EXPECT_TRUE(has_line("copied 1 shader archives (0.0 GiB) out of the package: the shader extractor walks a "
                       "folder, and a .nup or .nx is a file"));
  // The extractor is given the folder of copied archives and not the .nup, since it can only walk
  // a folder.
  EXPECT_TRUE(qv::test::read_file_text(extract_log).starts_with(
      fmt::format("--romfs {} ", (engine / "work" / "shaders" / "romfs").string())));
}

}  // namespace
}  // namespace tarnwick::test
