// The pipeline task's own decisions, without a C compiler: which module is
// main, which decoded segments count, what step 5 leaves in the C folder, and
// where a cancel stops it. The runs with real compilers are in tests/pipeline.

#include <sched.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/pipeline/tests/pipeline_run.h"
#include "qv-core/bytes.h"
#include "qv-lift/emit.h"
#include "qv-lift/runtime_header.h"
#include "qv-boot/loader/module_image.h"
#include "qv-lift/coverage.h"
#include "tarnwick/pipeline/verify.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;
using qv::test::write_file;

constexpr uint32_t kRet = 0xD65F03C0;
uint32_t add_x0(uint32_t imm) { return 0x91000000 | imm << 10; }

// A caller with one BL per function and a return, then `count` functions of
// `length` words each: adds to x0, then a return.
qv::Bytes functions_text(size_t count, size_t length) {
  const size_t first = 4 * (count + 1);
  qv::Bytes text(first + count * length * 4);
  for (size_t f = 0; f < count; ++f) {
    const uint64_t at = 4 * f, to = first + 4 * f * length;
    qv::store_le<uint32_t>(text.data() + at, 0x94000000 | static_cast<uint32_t>(((to - at) / 4) & 0x3FFFFFF));
    for (size_t w = 0; w < length; ++w)
      qv::store_le<uint32_t>(text.data() + to + 4 * w, w + 1 == length ? kRet : add_x0(w + 1));
  }
  qv::store_le<uint32_t>(text.data() + 4 * count, kRet);
  return text;
}

constexpr StepState A = StepState::Active, D = StepState::Done, S = StepState::Skipped,
                    F = StepState::Failed;

TEST(PipelineTask, OnlyTheModuleNamedExactlyMainIsTheMainModule) {
  for (std::string_view name : {"Main", "main.nso", "sdk"}) {
    PipelineRun run;
    run.job.exefs = qv::format::ExefsDir{};
    qv::format::ExefsModule module;
    module.file_name = std::string(name);
    module.module_name = "harrow";
    run.job.exefs->modules.push_back(module);
    auto s = run.run();
    EXPECT_EQ(s->state.error, "set the game folder on Game Setup first") << name;
    EXPECT_EQ(step_states(*s), (std::vector{F, S, S, S, S, S, S, S, S})) << name;
    EXPECT_EQ(s->state.steps[0].detail, "no ExeFS with a `main` module") << name;
  }
  PipelineRun run;  // no listing at all
  EXPECT_EQ(run.run()->state.error, "set the game folder on Game Setup first");
}

TEST(PipelineTask, DecodedSegmentsMustMatchTheHeader) {
  struct Case {
    std::string_view what;
    std::function<void(PipelineJob&)> change;
  };
  const Case cases[] = {
      {"text one byte longer than the header", [](PipelineJob& j) { j.segment_checks[0].actual_size = 0x101; }},
      {"data one byte shorter", [](PipelineJob& j) { j.segment_checks[2].actual_size = 0x7f; }},
      {"rodata file missing", [](PipelineJob& j) { j.segment_checks[1].actual_size.reset(); }},
      {"no header to compare with", [](PipelineJob& j) { j.segment_checks[0].expected_size.reset(); }},
      {"no decoded folder", [](PipelineJob& j) { j.decoded.reset(); }},
  };
  for (const Case& c : cases) {
    PipelineRun run;
    run.module(qv::Bytes(0x100, 0), qv::Bytes(0x40, 0), qv::Bytes(0x80, 0));
    c.change(run.job);
    auto s = run.run();
    EXPECT_EQ(s->state.error, "the main module is not decoded") << c.what;
    EXPECT_EQ(step_states(*s), (std::vector{D, F, S, S, S, S, S, S, S})) << c.what;
    EXPECT_EQ(s->state.steps[1].detail, "decode the module on Game Setup first") << c.what;
  }
  // Rows that agree with files the loader refuses: its text ends the task, step 1 stays Active.
  PipelineRun run;
  run.module(qv::Bytes(0x102, 0), {}, {});
  auto s = run.run();
  EXPECT_EQ(s->state.error, "text segment length 258 is not a multiple of 4 words");
  EXPECT_EQ(step_states(*s), (std::vector{D, A, S, S, S, S, S, S, S}));
}

// The lifted C is cut into four shards a processor: on one processor the
// count is the same on every machine. The test's own affinity is put back.
class OneProcessor {
 public:
  OneProcessor() {
    have_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; have_ && cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    if (have_) sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() {
    if (have_) sched_setaffinity(0, sizeof before_, &before_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t before_;
  bool have_ = false;
};

TEST(PipelineTask, WithoutACompilerTheTaskSucceedsAndStaleShardsGo) {
  const OneProcessor one;
  PipelineRun run;
  run.module(functions_text(3, 4), qv::Bytes(0x40, 1), qv::Bytes(0x80, 2));
  run.job.find_compiler = [] { return std::nullopt; };
  // An earlier run's leftovers: only the app_lift*.c and app_lift*.o files go.
  fs::create_directories(run.c_folder());
  for (std::string_view name : {"app_lift_007.c", "app_lift_old.o", "notes.txt", "app_lift", "qv_aarch64.h"})
    write_file(run.c_folder() / name, "earlier run");

  auto s = run.run();
  ASSERT_FALSE(s->state.error) << *s->state.error;
  EXPECT_EQ(step_states(*s), (std::vector{D, D, D, D, D, D, S, S, D}));
  const std::string folder = run.c_folder().string();
  const std::vector<std::string> texts = step_texts(*s);
  EXPECT_EQ(texts[0], "`harrow`: text 64 bytes, rodata 64, data 128");
  EXPECT_EQ(texts[1], fmt::format("{} verified against the header", run.decoded.string()));
  EXPECT_EQ(texts[2], "100.00% of 16 instruction words decode (0 unsupported)");
  // Four functions: the caller, cut into four pieces at its return points, and its three callees.
  EXPECT_EQ(texts[3], "4 functions recovered, 4 complete");
  EXPECT_EQ(texts[4], "7 blocks, 0 jump tables (0 targets), 0 indirect edges left for run time");
  EXPECT_EQ(texts[5], fmt::format("0 MiB of C in 4 shards, {}", folder));
  EXPECT_EQ(texts[6],
            "no C compiler found: install Visual Studio Build Tools with the C++ workload (or LLVM's clang, or zig via "
            "`uv pip install --python tools\\.venv ziglang`), then run the pipeline again");
  EXPECT_EQ(texts[7], "needs the native build");
  EXPECT_TRUE(texts[8].ends_with(" host services, startup: module entry")) << texts[8];
  EXPECT_TRUE(texts[8].starts_with("0 imports named, ")) << texts[8];

  ASSERT_TRUE(s->state.output);
  const auto& summary = std::get<PipelineSummary>(*s->state.output);
  EXPECT_FALSE(summary.native_build);
  EXPECT_FALSE(summary.verification);
  EXPECT_EQ(summary.c_folder, run.c_folder());
  ASSERT_TRUE(summary.lift_report);
  EXPECT_EQ(summary.lift_report->lifted_functions, 4u);
  EXPECT_EQ(summary.lift_report->pieces, 7u);
  EXPECT_TRUE(summary.lift_report->functions.empty());  // the scan does not outlive the run

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(run.c_folder())) names.insert(entry.path().filename().string());
  std::set<std::string> want = {"app_lift", "notes.txt", "qv_aarch64.h", "qv_dispatch.h"};
  for (int i = 0; i < 4; ++i) want.insert(fmt::format("app_lift_{:03}.c", i));
  EXPECT_EQ(names, want);
  EXPECT_EQ(qv::test::read_file_text(run.c_folder() / "notes.txt"), "earlier run");
  EXPECT_EQ(qv::test::read_file_text(run.c_folder() / "qv_aarch64.h"), qv::lift::runtime_header_text());
  EXPECT_EQ(qv::test::read_file_text(run.c_folder() / "qv_dispatch.h"), qv::lift::dispatch_header_text());
}

TEST(PipelineTask, WithoutADataFolderStepFiveStaysActive) {
  PipelineRun run;
  run.module(functions_text(3, 4), {}, {});
  run.env.set_appdata(std::nullopt);
  auto s = run.run();
  EXPECT_EQ(s->state.error, "APPDATA is not set");
  EXPECT_EQ(step_states(*s), (std::vector{D, D, D, D, D, A, S, S, S}));
}

TEST(PipelineTask, ACancelWhileShardsAreWrittenStopsAfterTheCurrentOne) {
  PipelineRun run;
  run.module(functions_text(4000, 16), {}, {});
  run.ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done = false;
  // Cancels as soon as the first shard is on disk, as the stop button would.
  std::thread watcher([&] {
    while (!done && !fs::exists(run.c_folder() / "app_lift_000.c")) std::this_thread::yield();
    run.ctx.cancel->store(true);
  });
  auto s = run.run();
  done = true;
  watcher.join();
  EXPECT_EQ(s->state.error, "cancelled by the user");
  EXPECT_EQ(step_states(*s), (std::vector{D, D, D, D, D, A, S, S, S}));
  // The shards written before the cancel stay, each one whole.
  size_t written = 0;
  for (const auto& entry : fs::directory_iterator(run.c_folder())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("app_lift_")) continue;
    ++written;
    const std::string text = qv::test::read_file_text(entry.path());
    EXPECT_NE(text.find("_block_count = "), std::string::npos) << name;
  }
  EXPECT_GE(written, 1u);
}

// A compiler that builds every object as an empty file and "campaign.exe" as a
// script printing out.txt, so that steps 6 and 7 run without a C compiler.
CompilerCommand stand_in_compiler(const fs::path& dir) {
  write_file(dir / "campaign.sh", fmt::format("#!/bin/sh\ncat '{}'\n", (dir / "out.txt").string()));
  write_file(dir / "cc.sh", fmt::format("#!/bin/sh\n"
                                        "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
                                        "case \"$out\" in\n"
                                        "  *.exe) cp '{}' \"$out\" && chmod +x \"$out\" ;;\n"
                                        "  ?*) : > \"$out\" ;;\n"
                                        "esac\n",
                                        (dir / "campaign.sh").string()));
  return {"/bin/sh", (dir / "cc.sh").string()};
}

TEST(PipelineTask, VerificationOutcomesAndTheStepsAfterThem) {
  struct Case {
    std::string_view what;
    uint64_t function_limit;
    size_t altered;  // lines whose x5 the program prints differently
    StepState step7;
    std::string_view text7;
    std::optional<std::pair<size_t, size_t>> verification;
  };
  const Case cases[] = {
      {"all identical", 40000, 0, D, "100 of 100 functions identical to the reference interpreter", std::pair{100, 100}},
      {"three differ: step 7 fails, the task goes on", 40000, 3, F,
       "97 of 100 functions identical to the reference interpreter", std::pair{97, 100}},
      // No function lifted: nothing to compare.
      {"0 of 0 is no verification", 0, 0, S, "no lifted function could be compared", std::nullopt},
  };
  for (const Case& c : cases) {
    PipelineRun run;
    const qv::Bytes text = functions_text(150, 3);
    run.module(text, {}, {});
    run.job.function_limit = c.function_limit;
    const CompilerCommand compiler = stand_in_compiler(run.env.root());
    run.job.find_compiler = [compiler] { return compiler; };

    // The interpreter's lines for the same scan, some of them with another x5.
    auto image = qv::boot::load_module_dir(run.decoded);
    ASSERT_TRUE(image);
    const qv::lift::Segment data[] = {{image->rodata_base, image->rodata}, {image->data_base, image->data}};
    const auto report = qv::lift::coverage_report(image->text, data, qv::lift::c_lift_options("app", c.function_limit));
    auto sample = verification_sample(report.functions);
    ASSERT_TRUE(sample);
    std::string out;
    for (size_t i = 0; i < sample->lines.size(); ++i) {
      std::string line = sample->lines[i];
      if (i < c.altered) line.insert(line.find(" x5=") + 4, "1");
      out += line + "\n";
    }
    write_file(run.env.root() / "out.txt", out);

    auto s = run.run();
    ASSERT_FALSE(s->state.error) << c.what << ": " << *s->state.error;
    EXPECT_EQ(step_states(*s), (std::vector{D, D, D, D, D, D, D, c.step7, D})) << c.what;
    EXPECT_EQ(s->state.steps[7].detail, c.text7) << c.what;
    const auto& summary = std::get<PipelineSummary>(*s->state.output);
    EXPECT_EQ(summary.verification, c.verification) << c.what;
    EXPECT_EQ(summary.native_build, true) << c.what;
  }
}

}  // namespace
