// The pipeline task over both fixture modules with gcc and with clang-14: the
// loadable segments of each module as the decoded files, an ExeFS main made
// with write_nso, every step run for real. What it leaves is checked with
// readelf, and a few sampled functions are read a third time under
// qemu-aarch64 from the same start state.

#include <filesystem>
#include <iostream>
#include <regex>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/pipeline/tests/pipeline_run.h"
#include "qv-boot/loader/module_image.h"
#include "qv-core/bytes.h"
#include "qv-lift/coverage.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/verification_state.h"
#include "qv-platform/process.h"
#include "tarnwick/pipeline/verify.h"
#include "tests/oracle/oracle.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;
namespace lift = qv::lift;

struct Segments {
  qv::Bytes text, rodata, data;
  uint64_t text_address = 0;
  std::vector<uint64_t> function_symbols;  // FUNC symbols of .symtab inside the text, as text offsets
};

// The PT_LOAD segments of an ELF64 module: the executable one is the text, the
// read-only one the rodata, the writable ones (their memory image from the
// first to the end of the last one's file bytes) the data.
Segments loadable_segments(const fs::path& elf) {
  const std::string file = qv::test::read_file_text(elf);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  const auto u16 = [&](size_t at) { return qv::load_le<uint16_t>(bytes + at); };
  const auto u32 = [&](size_t at) { return qv::load_le<uint32_t>(bytes + at); };
  const auto u64 = [&](size_t at) { return qv::load_le<uint64_t>(bytes + at); };
  Segments s;
  std::vector<std::pair<uint64_t, std::string_view>> writable;
  for (size_t i = 0; i < u16(0x38); ++i) {
    const size_t ph = u64(0x20) + i * u16(0x36);
    if (u32(ph) != 1) continue;  // PT_LOAD
    const uint32_t flags = u32(ph + 4);
    const std::string_view contents(file.data() + u64(ph + 8), u64(ph + 32));
    const qv::Bytes copy(contents.begin(), contents.end());
    if (flags & 1) {
      s.text = copy;
      s.text_address = u64(ph + 16);
    } else if (flags & 2) writable.emplace_back(u64(ph + 16), contents);
    else s.rodata = copy;
  }
  // The static symbol table, where the module kept its section headers.
  for (size_t i = 0; i < u16(0x3C); ++i) {
    const size_t sh = u64(0x28) + i * u16(0x3A);
    if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
    for (uint64_t at = u64(sh + 0x18); at + 24 <= u64(sh + 0x18) + u64(sh + 0x20); at += 24) {
      const uint64_t value = u64(at + 8);
      if ((bytes[at + 4] & 0xF) == 2 && value >= s.text_address && value - s.text_address < s.text.size())
        s.function_symbols.push_back(value - s.text_address);
    }
  }
  if (!writable.empty()) {
    const uint64_t base = writable.front().first;
    s.data.resize(writable.back().first + writable.back().second.size() - base);
    for (const auto& [at, contents] : writable) std::copy(contents.begin(), contents.end(), s.data.begin() + (at - base));
  }
  return s;
}

std::string output_of(std::vector<std::string> argv) {
  auto done = qv::platform::run({.argv = std::move(argv)});
  return done ? done->text(qv::platform::Stream::Stdout) : done.error().text();
}

// Defined FUNC symbols named after lifted functions in one object.
size_t defined_function_symbols(const fs::path& object) {
  const std::string table = output_of({"readelf", "-sW", object.string()});
  static const std::regex row(R"(FUNC\s+GLOBAL\s+DEFAULT\s+\d+\s+qv_fn_[0-9a-f]+\n)");
  return std::distance(std::sregex_iterator(table.begin(), table.end(), row), std::sregex_iterator());
}

// The third reading: straight-line, memory-free sampled functions under qemu-aarch64, from
// the verification start state, against the interpreter's registers after the same function.
size_t compare_with_qemu(std::span<const lift::ScannedFunction> functions, std::string_view where) {
  auto sample = verification_sample(functions);
  EXPECT_TRUE(sample);
  std::vector<qv::oracle::OracleCase> cases;
  std::vector<lift::CpuState> interpreted;
  for (const lift::ScannedFunction& fn : sample->pieces) {
    if (cases.size() >= 8) break;
    if (fn.blocks.size() != 1 || fn.touches_memory) continue;
    const auto& ins = fn.blocks[0].instructions;
    if (ins.size() < 2 || ins.back().instruction.kind != lift::Kind::Ret) continue;
    // ADR and ADRP read pc, which differs where qemu places the words.
    const bool pc_relative = std::any_of(ins.begin(), ins.end(),
                                         [](const lift::ScannedInstruction& si) { return si.instruction.kind == lift::Kind::Adr; });
    if (pc_relative) continue;
    auto interp = lift::verification_start_state();
    EXPECT_TRUE(interp);
    qv::oracle::OracleCase c;
    for (unsigned i = 0; i < 31; ++i) c.start.x[i] = interp->cpu.x[i];
    for (unsigned i = 0; i < 32; ++i) c.start.v[i] = interp->cpu.v[i];
    c.start.sp = interp->cpu.sp;
    for (size_t k = 0; k + 1 < ins.size(); ++k) c.words.push_back(ins[k].word);  // the RET only moves pc
    EXPECT_TRUE(std::holds_alternative<lift::LeftText>(interp->run_function(lift::FunctionView::of(fn), 5000)));
    cases.push_back(std::move(c));
    interpreted.push_back(interp->cpu);
  }
  auto outcomes = qv::oracle::run_oracle(cases);
  EXPECT_TRUE(outcomes) << outcomes.error().text();
  if (!outcomes) return 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& q = (*outcomes)[i].state;
    const lift::CpuState& mine = interpreted[i];
    const std::string what = fmt::format("{} sampled function {}", where, i);
    EXPECT_EQ(q.x, mine.x) << what;
    EXPECT_EQ(q.sp, mine.sp) << what;
    EXPECT_EQ(q.nzcv, mine.nzcv) << what;
    EXPECT_EQ(q.v, mine.v) << what;
  }
  return cases.size();
}

TEST(PipelineFixtures, EveryStepWithGccAndClang) {
  if (!qv::oracle::oracle_available()) GTEST_SKIP() << "the AArch64 cross compiler or qemu-aarch64 is missing";
  for (std::string_view module : {"fixture_relr", "fixture_rela"}) {
    const Segments seg = loadable_segments(fs::path(QV_BINARY_DIR) / "fixtures" / module);
    ASSERT_FALSE(seg.text.empty()) << module;
    for (std::string_view cc : {"gcc", "clang-14"}) {
      const std::string where = fmt::format("{} with {}", module, cc);
      PipelineRun run;
      run.module(seg.text, seg.rodata, seg.data, std::string(module));
      run.job.find_compiler = [cc] { return CompilerCommand{std::string(cc)}; };
      auto s = run.run();
      ASSERT_FALSE(s->state.error) << where << ": " << *s->state.error;
      const auto texts = step_texts(*s);
      std::cout << where << ":\n";
      for (const auto& t : texts) std::cout << "  " << t << "\n";
      EXPECT_EQ(step_states(*s), std::vector<StepState>(9, StepState::Done)) << where;
      EXPECT_EQ(texts[0], fmt::format("`{}`: text {} bytes, rodata {}, data {}", module, seg.text.size(),
                                      seg.rodata.size(), seg.data.size()));

      const auto& summary = std::get<PipelineSummary>(*s->state.output);
      ASSERT_TRUE(summary.verification) << where;
      EXPECT_EQ(summary.verification->first, summary.verification->second) << where;
      EXPECT_GE(summary.verification->second, 1u) << where;
      EXPECT_EQ(summary.native_build, true) << where;
      EXPECT_EQ(summary.c_folder, run.c_folder()) << where;
      EXPECT_EQ(texts[7], fmt::format("{0} of {0} functions identical to the reference interpreter",
                                      summary.verification->second));

      // Every shard is a relocatable object with one defined symbol per lifted piece.
      size_t shards = 0, symbols = 0;
      for (const auto& entry : fs::directory_iterator(run.c_folder())) {
        const fs::path p = entry.path();
        if (!p.filename().string().starts_with("app_lift_") || p.extension() != ".c") continue;
        ++shards;
        const fs::path object = fs::path(p).replace_extension(".o");
        ASSERT_TRUE(fs::exists(object)) << object;
        EXPECT_NE(output_of({"readelf", "-h", object.string()}).find("REL (Relocatable file)"), std::string::npos)
            << object;
        const size_t defined = defined_function_symbols(object);
        std::smatch count;
        const std::string c = qv::test::read_file_text(p);
        ASSERT_TRUE(std::regex_search(c, count, std::regex(R"(_function_count = (\d+)u;)"))) << p;
        EXPECT_EQ(defined, std::stoul(count[1])) << object;
        symbols += defined;
      }
      EXPECT_GT(shards, 1u) << where;
      // One C function per piece; the functions they are cut from are fewer.
      EXPECT_EQ(symbols, summary.lift_report->pieces) << where;
      EXPECT_LT(summary.lift_report->lifted_functions, summary.lift_report->pieces) << where;
      EXPECT_TRUE(texts[6].starts_with(fmt::format("{} native objects built on ", shards))) << texts[6];
      for (std::string_view name : {"qv_aarch64.h", "qv_dispatch.h", "qv_cc_probe.c", "qv_cc_probe.o",
                                    "qv_header_probe.c", "qv_header_probe.o", "campaign.c", "campaign.exe"})
        EXPECT_TRUE(fs::exists(run.c_folder() / name)) << where << ": " << name;

      if (cc == "gcc" && !seg.function_symbols.empty()) {
        // The lifter finds few functions in a module that calls none of its own: the third
        // reading takes its sample from the functions the symbol table names, scanned the
        // same way.
        auto image = qv::boot::load_module_dir(run.decoded);
        ASSERT_TRUE(image) << image.error().text();
        const lift::Segment data[] = {{image->rodata_base, image->rodata}, {image->data_base, image->data}};
        const auto entries = lift::function_entry_set(image->text);
        std::vector<lift::ScannedFunction> named;
        for (uint64_t offset : seg.function_symbols)
          if (auto fn = lift::scan_module(image->text, data, offset, 4096, entries)) named.push_back(std::move(*fn));
        std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.entry < b.entry; });
        EXPECT_GE(compare_with_qemu(named, where), 8u) << where;
      }
    }
  }
}

}  // namespace
