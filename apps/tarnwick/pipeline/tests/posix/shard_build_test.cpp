// The parallel shard build: a scripted compiler for the bookkeeping, real gcc
// and clang-14 on the lifted fixture module for the objects.

#include "tarnwick/pipeline/shards.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/pipeline/tests/posix/pipeline_task.h"
#include "qv-core/bytes.h"
#include "qv-lift/coverage.h"
#include "qv-platform/process.h"
#include "tarnwick/toolchain/compiler.h"
#include "tarnwick/pipeline/compiler_probe.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using tarnwick::test::PipelineTask;
using qv::test::write_file;
namespace fs = std::filesystem;

// Pads the index to three digits, so 3 gives app_lift_003.c. The tests look for the object under
// the same stem with .o, so a change here has to be made in those format strings too.
std::string shard_name(size_t i) { return fmt::format("app_lift_{:03}.c", i); }

// One build folder with a compiler script in place of a real one. The members are initialised in
// the order they are declared and task, folder and cc all take their paths from env.root(), so env
// has to stay first.
struct ScriptedBuild {
  LauncherEnv env;
  PipelineTask task{env.root() / "task.log"};
  fs::path folder = env.root() / "lift";
  CompilerCommand cc{tarnwick::test::write_scripted_compiler(env.root() / "cc").string()};
  std::vector<fs::path> shards;

  explicit ScriptedBuild(size_t count) {
    fs::create_directories(folder);
    for (size_t i = 0; i < count; ++i) {
      shards.push_back(folder / shard_name(i));
      // The sources can be empty because the script takes its behaviour from marker files beside a
      // shard, not from the shard's text.
      write_file(shards.back(), "");
    }
  }
  // Appends the marker to the whole file name: shard 3 with ".err" becomes app_lift_003.c.err.
  // Joining strings matters here, since the path operator / would make the marker a child of the
  // source file.
  void mark(size_t shard, std::string_view marker, std::string_view text = "") {
    write_file(fs::path(shards[shard].string() + std::string(marker)), text);
  }
};

TEST(CompileShards, RejectionsAndTheSystemicStop) {
  struct Case {
    const char* what;
    size_t shards;
    std::vector<size_t> failing;  // each prints "bad {index}"
    size_t workers;
    std::optional<std::string> error;  // else the result below
    ShardBuildResult result{};
  };
  // The rows place the stop above half of all shards: 3 of 4 and 6 of 10 end the build with an
  // error, while exactly 5 of 10 runs on and returns counts. Two of two is above half as well, yet
  // it still gives a result. The row of six marks seven shards as failing, so a message that says
  // 6 shows the seventh was not waited for. A result reads compiled, failed, workers, first
  // reason.
  const std::vector<Case> cases = {
      {"three of four stop at the third",
       4, {0, 1, 2}, 1,
       "the compiler rejected 3 of 4 shards before finishing, so the cause is systemic (app_lift_000.c: bad 0)"},
      {"six of ten stop at the sixth",
       10, {0, 1, 2, 3, 4, 5, 6}, 1,
       "the compiler rejected 6 of 10 shards before finishing, so the cause is systemic (app_lift_000.c: bad 0)"},
      {"five of ten run to the end", 10, {1, 3, 5, 7, 9}, 1, std::nullopt, {5, 5, 1, "app_lift_001.c: bad 1"}},
      // One worker: the first reason is the first rejection seen, which two at once could swap.
      {"two of two are no systemic stop", 2, {0, 1}, 1, std::nullopt, {0, 2, 1, "app_lift_000.c: bad 0"}},
      {"every shard compiles", 6, {}, 3, std::nullopt, {6, 0, 3, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedBuild b(c.shards);
    // The text opens with an empty line, yet the expected reason is "bad 0": the reason is the
    // first line that has text, not simply the first line.
    for (size_t i : c.failing) b.mark(i, ".err", fmt::format("\nbad {}\nsecond\nthird\n", i));
    const auto built = compile_shards(b.task.ctx, b.cc, b.folder, b.shards, c.workers);
    if (c.error) {
      // A systemic stop returns an error in place of counts, so the checks of objects and closing
      // log lines below do not apply to it.
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(*built, c.result);
    // An object has to exist for exactly the shards that were not marked, which ties the counts
    // above to what is really on disk.
    for (size_t i = 0; i < c.shards; ++i) {
      const bool failed = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
      EXPECT_EQ(fs::exists(b.folder / fmt::format("app_lift_{:03}.o", i)), !failed) << i;
    }
    const auto lines = b.task.lines();
    ASSERT_GE(lines.size(), 2u);
    // Only the two opening lines and the last one have fixed places; the notes about rejected
    // shards fall between them.
    EXPECT_EQ(lines[0], fmt::format("compiler: {}", b.cc[0]));
    EXPECT_EQ(lines[1], "version: scripted cc 1.0");
    EXPECT_EQ(lines.back(), c.failing.empty() ? fmt::format("compiled {0} of {0} shards", c.shards)
                                              : fmt::format("{} of {} shards failed with `{}`", c.failing.size(),
                                                            c.shards, b.cc[0]));
    // Each rejection: a note with the reason, then its second and later lines.
    EXPECT_EQ(b.task.log_lines_starting("  second"), c.failing.size());
    EXPECT_EQ(b.task.log_lines_starting("  third"), c.failing.size());
    EXPECT_EQ(b.task.log_text().find(", running"), std::string::npos);  // progress texts are never logged
  }
}

// The .err marker rejects the shard by being there, even with nothing in it, so the result needs a
// reason of its own. With a single rejection the first reason does not depend on timing, and two
// workers can be used.
TEST(CompileShards, AnEmptyErrorTextIsNoOutput) {
  ScriptedBuild b(5);
  b.mark(3, ".err", "");
  const auto built = compile_shards(b.task.ctx, b.cc, b.folder, b.shards, 2);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(*built, (ShardBuildResult{4, 1, 2, "app_lift_003.c: no output"}));
  const auto lines = b.task.lines();
  // The task line names the shard by its full path, while the reason in the result has the file
  // name alone.
  EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("{}: no output", b.shards[3].string())), lines.end());
}

// A child that writes more than a pipe holds blocks until someone reads it. The build therefore
// has to keep draining a compiler's errors even after it has stopped keeping them, or this test
// would hang. The first kept line becomes the reason, which leaves kKeptErrorLines - 1 for the
// log.
TEST(CompileShards, EightMegabytesOfErrorsDoNotStallTheBuild) {
  ScriptedBuild b(3);
  b.mark(1, ".flood");
  const auto built = compile_shards(b.task.ctx, b.cc, b.folder, b.shards, 3);
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(*built, (ShardBuildResult{2, 1, 3, "app_lift_001.c: error: flood line"}));
  // Lines 2 to 200 of what was kept.
  EXPECT_EQ(b.task.log_lines_starting("  error: flood line"), kKeptErrorLines - 1);
}

// Ten shards hang but only eight workers run, so exactly eight compilers can start and the last
// two shards stay waiting. The cancel then has to end the running ones and keep the waiting ones
// from starting.
TEST(CompileShards, CancelStopsEveryRunningCompiler) {
  ScriptedBuild b(10);
  for (size_t i = 0; i < 10; ++i) b.mark(i, ".hang");
  // Cancels once eight compilers have written their pids (the shell creates
  // the file before it writes the line: an empty one is not yet a start).
  std::vector<int64_t> pids;
  // compile_shards blocks the test's own thread, so the cancel has to come from another one.
  std::thread canceller([&] {
    for (;;) {
      // Every round counts afresh; keeping the pids of the round before would count the same
      // compiler twice.
      pids.clear();
      for (const auto& s : b.shards) {
        std::error_code ec;
        // The error_code form does not throw, which matters because an exception that leaves a
        // thread's function ends the whole test program.
        if (!fs::exists(s.string() + ".started", ec)) continue;
        const std::string text = qv::test::read_file_text(s.string() + ".started");
        if (text.ends_with('\n')) pids.push_back(std::stoll(text));
      }
      if (pids.size() == 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    b.task.ctx.cancel->store(true);
  });
  const auto built = compile_shards(b.task.ctx, b.cc, b.folder, b.shards, 8);
  // Only the other thread writes pids until this join, so the checks below can read them without a
  // lock.
  canceller.join();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "cancelled by the user");
  EXPECT_TRUE(built.error().is_cancelled());
  ASSERT_EQ(pids.size(), 8u);
  for (int64_t pid : pids) EXPECT_FALSE(qv::platform::process_alive(pid)) << pid;
  // Searches whole command lines for the script's path, which also finds a compiler whose pid was
  // never collected. pgrep exits with 1 when nothing matches, so the test looks at the output and
  // not at the exit status.
  auto left = qv::platform::run({.argv = {"pgrep", "-f", b.cc[0]}});
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->text(qv::platform::Stream::Stdout), "");
}

// With no shards the compiler is still named and asked for its version, the worker count is
// returned as given, and no closing "compiled" line follows. A compiler that cannot start is an
// error of the build, not a rejection of each shard; its message shows the whole command, the
// version line only the first word.
TEST(CompileShards, NoShardsAndACompilerThatCannotStart) {
  {
    ScriptedBuild b(0);
    const auto built = compile_shards(b.task.ctx, b.cc, b.folder, {}, 5);
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, (ShardBuildResult{0, 0, 5, std::nullopt}));
    EXPECT_EQ(b.task.lines(), (std::vector<std::string>{fmt::format("compiler: {}", b.cc[0]), "version: scripted cc 1.0"}));
  }
  {
    ScriptedBuild b(2);
    const std::string missing = (b.env.root() / "no-cc").string();
    const auto built = compile_shards(b.task.ctx, {missing, "cc"}, b.folder, b.shards, 2);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().text().starts_with(fmt::format("starting the C compiler ({} cc): ", missing)))
        << built.error().text();
    const auto lines = b.task.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with(fmt::format("version: could not run {}: ", missing))) << lines[1];
  }
}

// The fixture module's text, lifted.
qv::lift::LiftReport lifted_fixture(const fs::path& work) {
  // objcopy writes the bare bytes of .text, so offset 0 of the file is the start of the section
  // and the lifted entries count from there. gtest's ASSERT macros need a void function, hence
  // EXPECT here; on a failed read the empty report makes the caller's check of the plan's size end
  // the test.
  const fs::path module = fs::path(QV_BINARY_DIR) / "fixtures" / "fixture_relr";
  const fs::path text = work / "text.bin";
  auto cut = qv::platform::run({.argv = {"llvm-objcopy-14", "-O", "binary", "--only-section=.text", module.string(),
                                         text.string()}});
  EXPECT_TRUE(cut && cut->status.success());
  const auto bytes = qv::read_file(text);
  EXPECT_TRUE(bytes);
  if (!bytes) return {};
  return qv::lift::coverage_report(*bytes, {}, {.name = "app", .function_limit = 100000, .instruction_limit = 4096});
}

TEST(CompileShards, RealCompilersBuildLiftedShardsIntoObjects) {
  if (!fs::exists(fs::path(QV_BINARY_DIR) / "fixtures" / "fixture_relr")) GTEST_SKIP() << "the fixture modules are not built";
  LauncherEnv env;
  const auto report = lifted_fixture(env.root());
  const auto plan = plan_shards(report.functions, 1);
  ASSERT_GE(plan.size(), 2u);

  // clang as discovery finds it on a search path of its own, and gcc given as it is.
  const fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/clang-14", bin / "clang");
  const auto clang = find_c_compiler({{}, bin.string()});
  ASSERT_TRUE(clang);
  for (const CompilerCommand& cc : {CompilerCommand{"gcc"}, *clang}) {
    SCOPED_TRACE(command_text(cc));
    // A folder for each compiler, gcc/lift for the first, keeps the objects of one run from
    // satisfying the checks of the next.
    const fs::path folder = env.root() / fs::path(cc[0]).filename() / "lift";
    tarnwick::test::write_generated_headers(folder);
    std::vector<fs::path> shards;
    for (size_t i = 0; i < plan.size(); ++i) {
      // A planned shard is a first index and a count into report.functions, so the functions must
      // stay in the order they were planned in.
      const auto functions = std::span(report.functions).subspan(plan[i].first, plan[i].count);
      const auto text = qv::lift::emit_c_module(fmt::format("app_{:03}", i), functions);
      ASSERT_TRUE(text) << text.error().text();
      shards.push_back(folder / shard_name(i));
      write_file(shards.back(), *text);
    }
    PipelineTask task(env.root() / "task.log");
    EXPECT_EQ(probe_c_compiler(task.ctx, cc, folder, shards[0]), std::nullopt);
    const auto built = compile_shards(task.ctx, cc, folder, shards, 3);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(*built, (ShardBuildResult{plan.size(), 0, 3, std::nullopt}));
    for (size_t i = 0; i < plan.size(); ++i) {
      // An object that merely exists could be empty or of another kind; readelf has to accept its
      // header and call it relocatable.
      auto header = qv::platform::run({.argv = {"readelf", "-h", (folder / fmt::format("app_lift_{:03}.o", i)).string()}});
      ASSERT_TRUE(header && header->status.success());
      EXPECT_NE(header->text(qv::platform::Stream::Stdout).find("REL (Relocatable file)"), std::string::npos);
    }
  }
}

}  // namespace
