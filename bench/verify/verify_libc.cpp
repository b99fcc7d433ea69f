// The verification pair over the cross toolchain's C library: every function entry of its .text
// is scanned, lifted into verification programs of SHARD functions each, compiled natively with
// gcc and run; each printed line is compared with Interpreter::run_function from
// verification_start_state (200,000 steps). A manual check, minutes long, not a ctest case.
//
//   verify_libc [WORK_DIR] [GCC_FLAGS]     (defaults: a temporary folder, -O1)
//
// Prints the counts (compared, equal, skipped by reason) and every differing line pair.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench/aarch64_libc.h"
#include "qv-core/files.h"
#include "qv-lift/coverage.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/emit.h"
#include "qv-lift/harness.h"
#include "qv-lift/runtime_header.h"
#include "qv-lift/scan.h"
#include "qv-lift/verification_state.h"

namespace {

using namespace qv;
using namespace qv::lift;
namespace fs = std::filesystem;

constexpr size_t kShard = 150;
// Enough for the string and number loops over the start state's lengths; a function still
// running then spins or waits on memory the start state never changes.
constexpr uint64_t kStepBudget = 200'000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "verify_libc: %s\n", why.c_str());
  std::exit(1);
}

void put(const fs::path& path, std::string_view text) {
  if (auto r = write_file_atomic(path, text); !r) die(r.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qv-verify-libc";
  const std::string flags = argc > 2 ? argv[2] : "-O1";
  fs::create_directories(work);
  auto lib = qv::bench::load_aarch64_libc();
  if (!lib) die(lib.error().text());
  // Text at its address modulo a page, so ADRP pages match; rodata at its distance from the text.
  const uint64_t lead = lib->text.address % 4096;
  Bytes text(lead + lib->text.size, 0);
  std::copy_n(lib->file.begin() + static_cast<ptrdiff_t>(lib->text.offset), lib->text.size,
              text.begin() + static_cast<ptrdiff_t>(lead));
  const std::vector<Segment> segments{{lib->rodata.address - (lib->text.address - lead),
                                       ByteSpan(lib->file).subspan(lib->rodata.offset, lib->rodata.size)}};
  const auto entries = function_entry_set(text);
  std::vector<ScannedFunction> functions;
  for (uint64_t e : entries)
    if (auto fn = scan_module(text, segments, e, 4096, entries)) functions.push_back(std::move(*fn));
  put(work / "qv_aarch64.h", runtime_header_text());
  put(work / "qv_dispatch.h", dispatch_header_text());
  fmt::print("{} function entries, {} scanned; shards of {} compiled with gcc {}\n", entries.size(),
             functions.size(), kShard, flags);

  size_t compared = 0, equal = 0, faulted = 0;
  std::map<std::string, size_t> skipped;
  const char* from_shard = std::getenv("QV_FIRST_SHARD");
  for (size_t first = from_shard ? kShard * std::strtoull(from_shard, nullptr, 10) : 0; first < functions.size();
       first += kShard) {
    const std::span shard(functions.data() + first, std::min(kShard, functions.size() - first));
    const auto program = emit_test_harness("libc", shard);
    if (!program) die(program.error().text());
    const std::string stem = fmt::format("shard{:03}", first / kShard);
    put(work / (stem + ".c"), *program);
    // A function that never ends stops on both sides: the program gets twice the interpreter's
    // budget, as it charges each straight run of code on entry.
    const std::string build =
        fmt::format("cd '{}' && gcc {} -DQV_HARNESS_BUDGET={} -w -o {} {}.c -lm && {{ timeout 120 ./{} > {}.out; true; }}",
                    work.string(), flags, 2 * kStepBudget, stem, stem, stem, stem);
    const int status = std::system(build.c_str());
    if (status != 0) die(fmt::format("{} failed with status {}", build, status));
    std::ifstream in(work / (stem + ".out"));
    std::map<uint64_t, std::string> lines;
    std::set<uint64_t> faults;
    uint64_t last = 0;
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("guest-memory-faults=")) {
        faults.insert(last);
        continue;
      }
      last = std::stoull(l.substr(5, l.find(' ') - 5), nullptr, 16);
      lines[last] = l;
    }
    for (const ScannedFunction& fn : shard) {
      auto interp = verification_start_state();
      if (!interp) die(interp.error().text());
      const auto outcome = interp->run_function(FunctionView::of(fn), kStepBudget);
      if (!lines.contains(fn.entry)) {
        ++skipped["the program did not finish within 120 s"];
        continue;
      }
      // At a trap both readings stop on the same instruction: the program reports a supervisor
      // call as done (pc past it) and halts at what it cannot run, where the interpreter stays.
      if (const auto* svc = std::get_if<SupervisorCall>(&outcome)) {
        interp->cpu.pc = svc->pc + 4;
      } else if (std::holds_alternative<Unsupported>(outcome) || std::holds_alternative<UnmodelledRegister>(outcome)) {
        interp->execution.halted = true;
      } else if (!std::holds_alternative<LeftText>(outcome)) {
        // A faulting access reads 0 in the program but ends the run here; a budget ends each
        // reading at a different step.
        const std::string reason = std::holds_alternative<BudgetExhausted>(outcome) ? "step budget"
                                   : faults.contains(fn.entry)                        ? "guest-memory fault"
                                                                                      : describe(outcome);
        ++skipped[reason];
        fmt::print("{:#x}: not compared ({}): {}\n", fn.entry, reason, describe(outcome));
        continue;
      }
      if (faults.contains(fn.entry)) {
        ++faulted;
        fmt::print("{:#x}: the program counted guest-memory faults, the interpreter none\n", fn.entry);
        continue;
      }
      ++compared;
      const std::string mine = verification_line(fn.entry, *interp);
      if (mine == lines[fn.entry]) {
        ++equal;
      } else {
        fmt::print("{:#x} differs\n  program:     {}\n  interpreter: {}\n", fn.entry, lines[fn.entry], mine);
      }
    }
    std::fflush(stdout);
  }
  fmt::print("compared {}, equal {}, differing {}; faults on the program's side only {}\n", compared, equal,
             compared - equal, faulted);
  for (const auto& [reason, n] : skipped) fmt::print("  not compared ({}): {}\n", reason, n);
  return compared == equal && faulted == 0 ? 0 : 1;
}
