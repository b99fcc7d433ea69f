// Step 3: the texture transcoders' sources, fetched by the engine's script
// through scripted PowerShell stand-ins when they are missing.

#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/posix/step_fixture.h"
#include "qv-core/digest.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/engine/transcoders.h"

namespace tarnwick::test {
namespace {

class TextureStep : public EngineSteps {
 protected:
  fs::path source(size_t i) const { return engine_path(engine, kTextureSourceFiles[i].windows_form); }
  void place(size_t i, std::string_view text = "content") { qv::test::write_file(source(i), text); }
  // The shell line that makes every file but those of `skip`.
  std::string fetch_body(std::vector<size_t> skip = {}) const {
    std::string body;
    for (size_t i = 0; i < 3; ++i)
      if (std::find(skip.begin(), skip.end(), i) == skip.end())
        body += fmt::format("mkdir -p '{}' && echo content > '{}'\n", source(i).parent_path().string(),
                            source(i).string());
    return body;
  }
  static constexpr std::string_view kFetchArgs =
      "-NoProfile -ExecutionPolicy Bypass -File tools/textures/scripts/fetch_third_party.ps1";
};

TEST_F(TextureStep, CompleteSourcesRunNothing) {
  const fs::path pwsh = script("pwsh", "");
  for (size_t i = 0; i < 3; ++i) place(i);
  EXPECT_TRUE(texture_sources_complete(engine));
  ASSERT_TRUE(run_texture_step(ctx, engine));
  EXPECT_EQ(step(kTextureStep).state, StepState::Skipped);
  EXPECT_EQ(step(kTextureStep).detail, "already fetched");
  EXPECT_TRUE(runs(pwsh).empty());
}

TEST_F(TextureStep, AFolderInPlaceOfAFileCountsAsMissing) {
  place(1);
  place(2);
  fs::create_directories(source(0));
  EXPECT_FALSE(texture_sources_complete(engine));
}

TEST_F(TextureStep, AFetchThatLeavesIspcMissingFailsAfterOneRun) {
  place(0);
  place(1);
  const fs::path pwsh = script("pwsh", "");
  auto done = run_texture_step(ctx, engine);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "the texture sources were fetched but are still incomplete. tools\\textures\\third_party needs "
            "astc-encoder, bc7enc_rdo and ispc; delete that folder and press Build the game again");
  EXPECT_EQ(runs(pwsh), std::vector<std::string>{std::string(kFetchArgs)});
  EXPECT_TRUE(has_line("the texture sources are missing or incomplete; fetching the pinned versions"));
}

TEST_F(TextureStep, WithoutPwshTheFetchRunsThroughPowershell) {
  const fs::path powershell = script("powershell", fetch_body());
  ASSERT_TRUE(run_texture_step(ctx, engine));
  EXPECT_EQ(runs(powershell), std::vector<std::string>{std::string(kFetchArgs)});
  EXPECT_EQ(step(kTextureStep).state, StepState::Done);
  EXPECT_EQ(step(kTextureStep).detail, "astc-encoder, bc7enc_rdo and ispc fetched and checked");
}

TEST_F(TextureStep, AFailedFetchEndsTheBuildWithItsText) {
  script("pwsh", "echo 'error: the download stopped' >&2\nexit 4");
  auto done = run_texture_step(ctx, engine);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().contains("exit code: 4")) << done.error().text();
  EXPECT_TRUE(done.error().text().contains("the download stopped")) << done.error().text();
}

TEST_F(TextureStep, FetchedFilesMustMatchTheirPinnedDigests) {
  script("pwsh", fetch_body());
  const std::string good = qv::sha256_hex(qv::test::bytes_of("content\n"));
  const std::string wrong(64, '0');
  const TextureSourceFile pinned[] = {{kTextureSourceFiles[0].windows_form, good},
                                      {kTextureSourceFiles[1].windows_form, wrong},
                                      {kTextureSourceFiles[2].windows_form, ""}};
  auto done = run_texture_step(ctx, engine, pinned);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            fmt::format("{} is not the pinned version (SHA-256 {} instead of {}); delete "
                        "tools\\textures\\third_party and press Build the game again",
                        source(1).string(), good, wrong));

  const TextureSourceFile right[] = {{kTextureSourceFiles[0].windows_form, good},
                                     {kTextureSourceFiles[1].windows_form, good},
                                     {kTextureSourceFiles[2].windows_form, ""}};
  ASSERT_TRUE(run_texture_step(ctx, engine, right));
  EXPECT_EQ(step(kTextureStep).detail, "already fetched");
}

TEST_F(TextureStep, TheBuildStepRunsOnTheStateEngine) {
  for (size_t i = 0; i < 3; ++i) place(i);
  BuildState state;
  state.engine = engine;
  EXPECT_TRUE(texture_transcoders_step(ctx, state));
  EXPECT_EQ(step(kTextureStep).state, StepState::Skipped);
}

}  // namespace
}  // namespace tarnwick::test
