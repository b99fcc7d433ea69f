// The translator's sources cloned with real git over loopback HTTPS at a
// pinned commit, its command line, and the tally of unique.tsv against
// results.tsv and the .spv files.

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/posix/overlay_fixture.h"
#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "tarnwick/engine/translator.h"
#include "tarnwick/data/engine_folder.h"
#include "tests/support/env_vars.h"
#include "tests/support/stand_ins.h"

namespace tarnwick::test {
namespace {

std::vector<std::string> lines_of(const TaskCtx& ctx) {
  std::lock_guard lock(ctx.state->mutex);
  return ctx.state->state.lines;
}

size_t lines_with(const TaskCtx& ctx, std::string_view text) {
  size_t n = 0;
  for (const auto& l : lines_of(ctx)) n += l.contains(text);
  return n;
}

// --- first_columns and the tally ---------------------------------------------------

TEST(FirstColumns, SkipsHeadersAndEmptyColumnsAndDropsCarriageReturns) {
  struct Case {
    std::string_view text;
    size_t headers;
    std::vector<std::string_view> want;
  } cases[] = {
      {"id\tx\na\t1\nb\t2\n", 1, {"a", "b"}},
      {"id\r\na\r\n\tno id\n\nc", 1, {"a", "c"}},
      {"h1\nh2\nz", 2, {"z"}},
      {"only header\n", 1, {}},
      {"", 1, {}},
      {"whole line\n", 0, {"whole line"}},
  };
  for (const auto& c : cases) EXPECT_EQ(first_columns(c.text, c.headers), c.want) << c.text;
}

class Tally : public ::testing::Test {
 protected:
  qv::test::TempDir dir;
  fs::path corpus = dir / "corpus";
  fs::path out = dir / "spirv";
  void blocks(std::string_view rows) { qv::test::write_file(corpus / "unique.tsv", fmt::format("id\tsize\n{}", rows)); }
  void results(std::string_view rows) {
    qv::test::write_file(out / "results.tsv", fmt::format("id\ta\tb\tc\tstatus\n{}", rows));
  }
  void spv(std::string_view id) { qv::test::write_file(out / fmt::format("{}.spv", id), "spv"); }
};

TEST_F(Tally, CountsTranslatedFailedAndMissingBlocks) {
  blocks("ok1\t1\nfail\t1\nlater\t1\nnospv\t1\nshort\t1\nnone\t1\n../escape\t1\n");
  results(
      "ok1\t.\t.\t.\tok\n"
      "fail\t.\t.\t.\terror\textra\n"
      "later\t.\t.\t.\tfailed\n"
      "later\t.\t.\t.\tok\r\n"  // the last line of an id counts
      "nospv\t.\t.\t.\tok\n"     // "ok" without its .spv is not translated
      "short\t.\t.\tok\n"        // four columns: ignored
      "../escape\t.\t.\t.\tok\n");
  spv("ok1");
  spv("later");
  qv::test::write_file(dir / "escape.spv", "outside the output folder");
  const auto tally = tally_translation(corpus, out);
  ASSERT_TRUE(tally) << tally.error().text();
  EXPECT_EQ(tally->blocks, 7u);
  EXPECT_EQ(tally->translated, 2u);
  EXPECT_EQ(tally->failed, 1u);
  EXPECT_EQ(tally->untranslated, (std::vector<std::string>{"nospv", "short", "none", "../escape"}));
}

TEST_F(Tally, MissingResultsLeaveEveryBlockUntranslatedAndAMissingListFails) {
  blocks("a\nb\n");
  auto t = tally_translation(corpus, out);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->untranslated, (std::vector<std::string>{"a", "b"}));

  qv::test::write_file(corpus / "unique.tsv", "id\n");
  t = tally_translation(corpus, out);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->blocks, 0u);
  EXPECT_TRUE(t->untranslated.empty());

  fs::remove(corpus / "unique.tsv");
  t = tally_translation(corpus, out);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().text().starts_with(fmt::format("reading {}: ", (corpus / "unique.tsv").string())));
}

TEST(TranslatorUrl, UserPartIsShownMasked) {
  EXPECT_EQ(url_without_user("https://me:token@host/r.git"), "https://***@host/r.git");
  EXPECT_EQ(url_without_user("https://host/a@b"), "https://host/a@b");
  EXPECT_EQ(url_without_user("https://host/r.git"), "https://host/r.git");
}

// --- the clone ------------------------------------------------------------------------

class TranslatorFetch : public ::testing::Test {
 protected:
  qv::test::TempDir dir;
  fs::path engine = dir / "engine";
  fs::path served = dir / "served";
  std::optional<qv::platform::Process> server;
  qv::test::EnvVars env;
  std::string commit, branch;
  int port = 0;
  TaskCtx ctx = task_ctx(TaskKind::Engine);
  TranslatorSource saved = translator_source();

  static std::string git(const fs::path& in, const std::string& args) {
    return shell_output(fmt::format("cd '{}' && git -c user.name=t -c user.email=t@t {} 2>&1", in.string(), args));
  }

  void SetUp() override {
    fs::create_directories(engine / "game-build");
    const fs::path work = dir / "repo";
    qv::test::write_file(work / "src/Ryujinx.Graphics.Shader/Ryujinx.Graphics.Shader.csproj", "<Project />\n");
    git(dir.path(), "init -q repo");
    git(work, "add -A");
    git(work, "commit -q -m sources");
    commit = std::string(qv::trim_whitespace(git(work, "rev-parse HEAD")));
    ASSERT_EQ(commit.size(), 40u) << commit;
    branch = std::string(qv::trim_whitespace(git(work, "symbolic-ref --short HEAD")));
    fs::create_directories(served);
    git(served, fmt::format("clone -q --bare '{}' marrowfen.git", work.string()));
    git(served / "marrowfen.git", "update-server-info");

    qv::platform::ProcessOptions o;
    o.argv = {python3(), std::string(QV_SOURCE_DIR) + "/tests/support/loopback_https.py", "--root",
              served.string(), "--certs", (dir / "certs").string(), "--log", (dir / "requests.log").string()};
    o.input_mode = qv::platform::InputMode::Null;
    auto started = qv::platform::Process::start(std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    server.emplace(std::move(*started));
    for (int ports = 0; ports < 2;) {
      auto line = server->next_line(std::chrono::seconds(60));
      ASSERT_TRUE(line) << "the loopback server did not start";
      if (line->stream == qv::platform::Stream::Stderr) continue;
      std::istringstream words(line->text);
      std::string scheme;
      int p = 0;
      words >> scheme >> p;
      if (scheme == "https") port = p;
      ++ports;
    }
    env.set("GIT_SSL_CAINFO", (dir / "certs" / "ca.pem").string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    env.set("HOME", dir.path().string());
  }
  void TearDown() override {
    set_translator_source(saved);
    server.reset();
  }
  void use(std::string path, std::string pin = {}) {
    set_translator_source({fmt::format("https://127.0.0.1:{}{}", port, path), pin.empty() ? commit : pin});
  }
  fs::path checkout() const { return translator_checkout_dir(engine); }
};

TEST_F(TranslatorFetch, ClonesThePinnedCommitAndThenReusesIt) {
  // An older checkout without its project file goes first.
  qv::test::write_file(checkout() / "leftover", "old");
  use("/marrowfen.git");
  auto fetched = fetch_translator_sources(ctx, engine);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(qv::trim_whitespace(git(checkout(), "rev-parse HEAD")), commit);
  EXPECT_FALSE(fs::exists(checkout() / "leftover"));
  EXPECT_FALSE(fs::exists(translator_partial_dir(engine)));
  EXPECT_EQ(lines_with(ctx, "is incomplete; cloning it again"), 1u);
  EXPECT_EQ(lines_with(ctx, "trying once more"), 0u);

  const size_t requests = qv::test::read_file_text(dir / "requests.log").size();
  auto again = fetch_translator_sources(ctx, engine);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(qv::test::read_file_text(dir / "requests.log").size(), requests);
}

TEST_F(TranslatorFetch, OneServerFailureIsTriedOnceMore) {
  use("/fail-once/marrowfen.git");
  auto fetched = fetch_translator_sources(ctx, engine);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(lines_with(ctx, "the shader translator checkout failed; trying once more ("), 1u);
  EXPECT_EQ(qv::trim_whitespace(git(checkout(), "rev-parse HEAD")), commit);
  EXPECT_FALSE(fs::exists(translator_partial_dir(engine)));
}

TEST_F(TranslatorFetch, TwoFailuresLeaveNeitherFolder) {
  use("/missing.git");
  auto fetched = fetch_translator_sources(ctx, engine);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().text().starts_with("cloning the shader translator's sources failed twice: "))
      << fetched.error().text();
  EXPECT_TRUE(fetched.error().text().ends_with(
      "That is usually the network or a proxy; work\\refs is clean now, so pressing Build the game again starts "
      "the clone over"));
  EXPECT_EQ(lines_with(ctx, "trying once more"), 1u);
  EXPECT_FALSE(fs::exists(checkout()));
  EXPECT_FALSE(fs::exists(translator_partial_dir(engine)));
}

TEST_F(TranslatorFetch, ThePlaceholderSaysNoSourceIsConfigured) {
  // The placeholder's own host is not asked here: a loopback address failing as it would, marked as the placeholder.
  set_translator_source({fmt::format("https://127.0.0.1:{}/missing.git", port), commit, true});
  auto fetched = fetch_translator_sources(ctx, engine);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().text().ends_with(fmt::format(
      "No translator source is configured: paths.translator_source in config.json is still the placeholder "
      "https://127.0.0.1:{}/missing.git; set it to the https address of the translator's Git repository, then press "
      "Build the game again",
      port)))
      << fetched.error().text();
  EXPECT_FALSE(fetched.error().text().contains("usually the network"));
  EXPECT_FALSE(fs::exists(checkout()));
}

TEST_F(TranslatorFetch, ACheckoutThatIsNotAtThePinFails) {
  // A branch or a short id checks out, but HEAD is then not the pinned id.
  for (const std::string& pin : {branch, commit.substr(0, 12)}) {
    use("/marrowfen.git", pin);
    auto fetched = fetch_translator_sources(ctx, engine);
    ASSERT_FALSE(fetched) << pin;
    EXPECT_TRUE(fetched.error().text().contains(fmt::format(" instead of {}", pin))) << fetched.error().text();
    EXPECT_TRUE(fetched.error().text().contains("the checkout is at ")) << fetched.error().text();
    EXPECT_FALSE(fs::exists(checkout()));
  }
}

TEST(TranslatorSetting, ConfigJsonNamesTheSourceAndThePlaceholderIsKnown) {
  Paths paths;
  EXPECT_EQ(translator_source_from(paths),
            (TranslatorSource{std::string(kTranslatorSourcePlaceholder), std::string(kTranslatorPin), true}));
  paths.translator_source = "  https://git.example.org/marrowfen.git \n";
  EXPECT_EQ(translator_source_from(paths),
            (TranslatorSource{"https://git.example.org/marrowfen.git", std::string(kTranslatorPin), false}));

  // Refused before git runs, each in words that name the setting.
  TaskCtx ctx = task_ctx(TaskKind::Engine);
  qv::test::TempDir dir;
  const TranslatorSource saved = translator_source();
  const std::pair<std::string, std::string> refused[] = {
      {"http://git.example.org/marrowfen.git",
       "paths.translator_source in config.json is http://git.example.org/marrowfen.git: the shader translator's "
       "sources are cloned only over https"},
      {"marrowfen",
       "paths.translator_source in config.json is not a web address (marrowfen); set it to the https address of the "
       "shader translator's Git repository. Its sources are cloned only over https"},
  };
  for (const auto& [url, text] : refused) {
    paths.translator_source = url;
    set_translator_source(translator_source_from(paths));
    auto fetched = fetch_translator_sources(ctx, dir / "engine");
    ASSERT_FALSE(fetched) << url;
    EXPECT_EQ(fetched.error().text(), text);
  }
  set_translator_source(saved);
  EXPECT_EQ(lines_with(ctx, "git"), 0u);
}

TEST_F(TranslatorFetch, OnlyHttpsIsClonedAndTheUserPartNeverShows) {
  set_translator_source({(served / "marrowfen.git").string(), commit});
  auto local = fetch_translator_sources(ctx, engine);
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().text().contains("cloned only over https")) << local.error().text();
  set_translator_source({fmt::format("file://{}", (served / "marrowfen.git").string()), commit});
  EXPECT_FALSE(fetch_translator_sources(ctx, engine));
  EXPECT_EQ(lines_with(ctx, "git"), 0u);  // nothing ran

  set_translator_source({fmt::format("https://me:s3cret@127.0.0.1:{}/marrowfen.git", port), commit});
  auto fetched = fetch_translator_sources(ctx, engine);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_GT(lines_with(ctx, fmt::format("-- https://127.0.0.1:{}/marrowfen.git", port)), 0u);
  EXPECT_EQ(lines_with(ctx, "s3cret"), 0u);
  EXPECT_EQ(lines_with(ctx, "me:"), 0u);
}

TEST(ShaderTranslatorCommand, PrebuiltOrDotnetWithTheSameArguments) {
  qv::test::TempDir dir;
  const fs::path tools = dir / "bin";
  qv::test::install_stand_in(tools, "dotnet");
  const fs::path prebuilt = qv::test::install_stand_in(tools, "spirv_harness");
  qv::test::EnvVars env;
  env.set("PATH", fmt::format("{}:/usr/bin:/bin", tools.string()));
  const fs::path engine = dir / "engine";
  fs::create_directories(engine);
  TaskCtx ctx = task_ctx(TaskKind::Engine);
  ASSERT_TRUE(run_shader_translator(ctx, engine, prebuilt, "ignored.dll"));
  ASSERT_TRUE(run_shader_translator(ctx, engine, std::nullopt, engine / "h.dll"));
  const auto runs = qv::test::stand_in_runs(tools);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(runs[0].argv.size(), 8u);
  ASSERT_EQ(runs[1].argv.size(), 9u);
  const std::vector<std::string> args = {"--batch", "work/shaders/corpus", "--out", "work/shaders/spirv",
                                         "--jobs",  "4",                   "--no-val"};
  EXPECT_EQ(runs[0].program, "spirv_harness");
  EXPECT_EQ(std::vector(runs[0].argv.begin() + 1, runs[0].argv.end()), args);
  EXPECT_EQ(runs[1].program, "dotnet");
  std::vector<std::string> with_dll = args;
  with_dll.insert(with_dll.begin(), (engine / "h.dll").string());
  EXPECT_EQ(std::vector(runs[1].argv.begin() + 1, runs[1].argv.end()), with_dll);
  EXPECT_EQ(fs::path(runs[1].cwd), engine);
}

}  // namespace
}  // namespace tarnwick::test
