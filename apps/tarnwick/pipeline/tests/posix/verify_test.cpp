// The verification's sample and its compare rules, against stand-in compilers
// whose "campaign.exe" prints chosen lines.

#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/bytes.h"
#include "qv-lift/coverage.h"
#include "tarnwick/pipeline/verify.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
namespace lift = qv::lift;
using qv::test::write_file;

constexpr uint32_t kRet = 0xD65F03C0;
constexpr uint32_t kGarbage = 0xFFFFFFFF;  // unsupported: the interpreter stops on it
// The immediate sits from bit 5 upwards, so 3 gives 0xD2800060. It has 16 bits, and the indexes
// used here stay below 300. Each function that runs thus leaves its own number in x0.
uint32_t movz_x0(uint32_t imm) { return 0xD2800000 | imm << 5; }
// The target is the next word, the function's own ret, so the call stays inside the text but still
// marks the function as one that calls.
uint32_t bl_next() { return 0x94000001; }  // bl .+4

// 300 two-word functions: every odd one calls, every seventh even one (20 of
// the first 140) starts with a word the interpreter cannot run.
struct Functions {
  std::vector<lift::ScannedFunction> all;
  std::vector<uint64_t> runnable;  // call-free ones that run, in order
};

// Of the 150 even functions, those with i = 6, 20, 34 and so on get the bad word. Twenty-one would
// fit the pattern, but the counter stops at 20, which leaves 130 that run. The hundredth of them
// is i = 232 at 0x740, after 17 failing ones have been passed over.
Functions three_hundred_functions() {
  qv::Bytes text(300 * 8);
  Functions f;
  size_t failing = 0;
  for (uint32_t i = 0; i < 300; ++i) {
    uint32_t first = movz_x0(i);
    if (i % 2 == 1) {
      first = bl_next();
    } else if ((i / 2) % 7 == 3 && failing < 20) {
      first = kGarbage;
      ++failing;
    } else {
      // Two words of four bytes each make a function, so its entry is 8 * i.
      f.runnable.push_back(8 * i);
    }
    qv::store_le<uint32_t>(text.data() + 8 * i, first);
    qv::store_le<uint32_t>(text.data() + 8 * i + 4, kRet);
  }
  // Scanning waits until the whole text is written, because scan_module is given all of it and not
  // one function's bytes.
  for (uint32_t i = 0; i < 300; ++i) {
    auto fn = lift::scan_module(text, {}, 8 * i, 4096, {});
    EXPECT_TRUE(fn);
    f.all.push_back(std::move(*fn));
  }
  return f;
}

TEST(VerificationSample, FirstHundredThatRunLeavingFailuresOut) {
  const Functions f = three_hundred_functions();
  // With more than a hundred to choose from, it is the sample's limit that ends it and not a lack
  // of functions.
  ASSERT_GT(f.runnable.size(), 100u);
  const auto sample = verification_sample(f.all);
  ASSERT_TRUE(sample) << sample.error().text();
  ASSERT_EQ(sample->entries.size(), 100u);
  ASSERT_EQ(sample->pieces.size(), 100u);
  ASSERT_EQ(sample->lines.size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    // Order counts as well as membership: the sample takes functions as they come and skips those
    // that call or that the interpreter cannot finish.
    EXPECT_EQ(sample->entries[i], f.runnable[i]) << i;
    EXPECT_EQ(sample->pieces[i].entry, f.runnable[i]) << i;
    EXPECT_TRUE(sample->lines[i].starts_with(fmt::format("fn=0x{:x} halted=0 pc=", f.runnable[i]))) << sample->lines[i];
  }
}

// A function cut at its branch targets is sampled once with all its pieces, and its line is
// the whole function's; a function that calls is compared through its pieces that do not,
// and still counts once.
TEST(VerificationSample, AFunctionWithItsPiecesCountsOnce) {
  const uint32_t words[] = {0xb4000060,   // cbz x0, 0xc (not taken)
                            0x91000421,   // add x1, x1, #1
                            0xb5000041,   // cbnz x1, 0x10 (taken)
                            0x91000842,   // 0xc: add x2, x2, #2
                            0x91000c63,   // 0x10: add x3, x3, #3
                            kRet,
                            0xa9bf7bfd,   // 0x18: stp x29, x30, [sp, #-16]!
                            0x94000004,   // bl 0x2c
                            0xa8c17bfd,   // 0x20: ldp x29, x30, [sp], #16
                            kRet,
                            0xd503201f,   // nop
                            kRet};        // 0x2c
  qv::Bytes text(sizeof words);
  for (size_t i = 0; i < std::size(words); ++i) qv::store_le<uint32_t>(text.data() + 4 * i, words[i]);
  const auto report = lift::coverage_report(text, {}, lift::c_lift_options("app", 100, 0));
  // The functions start at 0x0, 0x18 and 0x2c, the last one reached by the bl at 0x1c (four words
  // on). Their pieces are 0x0, 0xc and 0x10, then 0x18 and 0x20, then 0x2c. The nop at 0x28
  // belongs to none of them.
  ASSERT_EQ(report.lifted_functions, 3u);
  ASSERT_EQ(report.pieces, 6u);
  const auto sample = verification_sample(report.functions);
  ASSERT_TRUE(sample) << sample.error().text();
  // The second function is listed under its own entry 0x18, although the piece at 0x18 holds the
  // call and is not run.
  EXPECT_EQ(sample->entries, (std::vector<uint64_t>{0x0, 0x18, 0x2c}));
  std::vector<uint64_t> pieces;
  for (const auto& p : sample->pieces) pieces.push_back(p.entry);
  EXPECT_EQ(pieces, (std::vector<uint64_t>{0x0, 0xc, 0x10, 0x20, 0x2c}));
  ASSERT_EQ(sample->lines.size(), 3u);
  // Each number is the index in entries of the function that the line at that place belongs to. A
  // function counts as identical only if none of its lines differs.
  EXPECT_EQ(sample->line_function, (std::vector<size_t>{0, 1, 2}));
  // The calling function's lone piece runs as a function of its own in the program.
  EXPECT_TRUE(sample->pieces[3].starts_function);
  // The line carries the entry of the piece that ran, 0x20, not that of its function.
  EXPECT_TRUE(sample->lines[1].starts_with("fn=0x20 ")) << sample->lines[1];
  EXPECT_TRUE(sample->lines[0].starts_with("fn=0x0 halted=0 pc=13c0 ")) << sample->lines[0];
  // The add at 0x10 puts 3 on top of 1060, which shows the run went on from the first piece into a
  // later one of the same function.
  EXPECT_NE(sample->lines[0].find(" x3=1063 "), std::string::npos) << sample->lines[0];
}

// A task context and a C folder in a temporary directory, with shell scripts for both the compiler
// and the program it "builds". dir is declared first because c_folder is made from it.
struct StandIn {
  qv::test::TempDir dir;
  TaskCtx ctx;
  fs::path c_folder = dir / "lift";

  StandIn() {
    fs::create_directories(c_folder);
    ctx.state = std::make_shared<SharedTaskState>();
    ctx.log = std::make_shared<TaskLog>();
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.progress = std::make_shared<std::atomic<uint64_t>>(0);
  }
  // A compiler that "builds" a program running `body` (shell), or fails with `error`.
  CompilerCommand compiler(std::string_view body, std::optional<std::string_view> error = std::nullopt) {
    write_file(dir / "program.sh", fmt::format("#!/bin/sh\n{}\n", body));
    std::string cc = "#!/bin/sh\n";
    // Leaves no program behind: the text goes to standard error, from where the verification
    // copies it to the task's lines. It stands in single quotes in the script, so it must not
    // contain one.
    if (error) {
      cc += fmt::format("echo '{}' >&2\nexit 1\n", *error);
    } else {
      // Walks the arguments and keeps the one after -o. The output is not the last argument, since
      // -lm follows it outside Windows: "-o campaign.exe -lm" still gives campaign.exe.
      cc += "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n";
      // The verification starts the result directly, so the copy has to be executable.
      cc += fmt::format("cp '{}' \"$out\" && chmod +x \"$out\"\n", (dir / "program.sh").string());
    }
    write_file(dir / "cc.sh", cc);
    // The script is handed to sh as an argument and needs no execute permission of its own; the
    // build's options follow it and arrive as $1 and on.
    return {"/bin/sh", (dir / "cc.sh").string()};
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.lines;
  }
};

std::string joined(const std::vector<std::string>& lines, std::string_view end) {
  std::string out;
  for (const auto& l : lines) out += l + std::string(end);
  return out;
}

TEST(VerifyLiftedCode, CompareRulesOverStandInPrograms) {
  const Functions f = three_hundred_functions();
  const auto sample = verification_sample(f.all);
  ASSERT_TRUE(sample);
  const std::vector<std::string>& want = sample->lines;

  std::vector<std::string> x5 = want;
  // " x5=" is four characters long, so at + 4 is the first digit of the value, and the extra "f"
  // changes that register and nothing else.
  const size_t at = x5[10].find(" x5=");
  x5[10].insert(at + 4, "f");
  std::vector<std::string> faults;
  for (const auto& l : want) {
    faults.push_back(l);
    // A line without "fn=" in front is dropped before ranks are counted, so 200 printed lines
    // still compare as 100.
    faults.push_back("guest-memory-faults=1");
  }
  std::vector<std::string> gap = want;
  gap.erase(gap.begin() + 40);

  struct Case {
    std::string_view name;
    std::string output;
    int exit_code;
    size_t identical;
  };
  // The exit code takes no part in the result: a program that ends with 139 is still credited with
  // the 97 lines it printed, and the three ranks it never reached count as different.
  const Case cases[] = {
      {"every line", joined(want, "\n"), 0, 100},
      {"Windows line ends, exit 3", joined(want, "\r\n"), 3, 100},
      {"the last three missing (a crash)", joined({want.begin(), want.end() - 3}, "\n"), 139, 97},
      {"x5 differs in one line", joined(x5, "\n"), 0, 99},
      {"fault lines between", joined(faults, "\n"), 0, 100},
      {"one missing in the middle: the rest compare out of rank", joined(gap, "\n"), 0, 40},
  };
  for (const Case& c : cases) {
    StandIn s;
    write_file(s.dir / "out.txt", c.output);
    // The lines go through a file and cat, so they need no quoting in the script.
    const auto compiler = s.compiler(fmt::format("cat '{}'\nexit {}", (s.dir / "out.txt").string(), c.exit_code));
    const auto counts = verify_lifted_code(s.ctx, compiler, f.all, s.c_folder);
    ASSERT_TRUE(counts) << c.name << ": " << counts.error().text();
    EXPECT_EQ(*counts, (VerificationCounts{c.identical, 100})) << c.name;
    EXPECT_TRUE(fs::exists(s.c_folder / "campaign.c")) << c.name;
    EXPECT_TRUE(fs::exists(s.c_folder / "campaign.exe")) << c.name;
  }
}

// An empty sample is not an error: the harness is still written, compiled and run, and the count
// comes out as zero of zero.
TEST(VerifyLiftedCode, NothingToCompareGivesZeroOfZero) {
  StandIn s;
  const auto counts = verify_lifted_code(s.ctx, s.compiler("exit 0"), VerificationSample{}, s.c_folder);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(*counts, (VerificationCounts{0, 0}));
  // The harness alone, with no function line in it.
  EXPECT_EQ(qv::test::read_file_text(s.c_folder / "campaign.c").find("qv_report(&cpu, 0x"), std::string::npos);
}

TEST(VerifyLiftedCode, AProgramThatDoesNotEndIsStoppedAndWhatItPrintedCounts) {
  const Functions f = three_hundred_functions();
  const auto sample = verification_sample(f.all);
  ASSERT_TRUE(sample);
  StandIn s;
  write_file(s.dir / "out.txt", joined({sample->lines.begin(), sample->lines.begin() + 60}, "\n"));
  // exec puts sleep in the shell's own process, so the very process that was started is the one
  // still running at the limit. The 60 lines are printed before that and were collected as they
  // arrived; ranks 60 to 99 stay unmatched.
  const auto compiler = s.compiler(fmt::format("cat '{}'\nexec sleep 600", (s.dir / "out.txt").string()));
  const auto counts = verify_lifted_code(s.ctx, compiler, f.all, s.c_folder, std::chrono::seconds(1));
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(*counts, (VerificationCounts{60, 100}));
  const auto lines = s.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "the verification program was stopped after 1 s; comparing what it printed");
}

TEST(VerifyLiftedCode, BuildFailuresEndTheVerification) {
  const Functions f = three_hundred_functions();
  {
    StandIn s;
    // The compiler's own words go to the task's lines, while the error returned is a fixed
    // sentence.
    const auto counts = verify_lifted_code(s.ctx, s.compiler("exit 0", "campaign.c:1:1: error: no such type"), f.all,
                                           s.c_folder);
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().text(), "the verification program did not compile");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"campaign.c:1:1: error: no such type"}));
  }
  {
    StandIn s;
    // A compiler that cannot be started gives no output to note; the error from starting it is
    // passed on and has to name the path.
    const auto counts = verify_lifted_code(s.ctx, {(s.dir / "no-such-cc").string()}, f.all, s.c_folder);
    ASSERT_FALSE(counts);
    EXPECT_NE(counts.error().text().find("no-such-cc"), std::string::npos) << counts.error().text();
  }
}

}  // namespace
