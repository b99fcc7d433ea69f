// The guest side of bench/loops/run.sh: runs one function of an AArch64 program's text in the
// interpreter, or writes it out as lifted C for the native driver (lifted_main.c).
//
//   guest_loop_tool run TEXT.bin TEXT_ADDRESS FUNCTION_ADDRESS [X0 X1 X2 X3]
//     scans the function, builds its decoded text and steps it with run_text until it returns;
//     prints steps, wall and thread CPU seconds and x0.
//   guest_loop_tool lift TEXT.bin TEXT_ADDRESS FUNCTION_ADDRESS DIR
//     writes DIR/qv_aarch64.h, DIR/qv_dispatch.h, DIR/module.c and DIR/entry.h.
//
// The text is placed at its own address, so PC-relative code needs no relocation. Guest memory
// is 8 MiB of zeros; sp starts at its top, and the function returns to an address outside the
// text.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/loops/loop_tool.h"
#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/emit.h"
#include "qv-lift/interpreter.h"
#include "qv-lift/runtime_header.h"
#include "qv-lift/scan.h"

namespace qv::bench {
extern const char* const kToolName = "guest_loop_tool";
}  // namespace qv::bench

namespace {

using qv::bench::die;
using qv::bench::number;
using qv::bench::thread_seconds;

using namespace qv;
using namespace qv::lift;

constexpr uint64_t kMemoryBytes = 8u << 20;
constexpr uint64_t kReturnAddress = 0xFFFFFFFFFFFFFFFCull;

struct Program {
  Bytes text;  // zeros below the text's address, then the text
  ScannedFunction function;
};

Program load(const char* path, uint64_t text_address, uint64_t function_address) {
  auto bytes = read_file(path);
  if (!bytes) die(bytes.error().text());
  Program p;
  p.text.assign(text_address, 0);
  p.text.insert(p.text.end(), bytes->begin(), bytes->end());
  auto fn = scan_module(p.text, {}, function_address, 1u << 20, {});
  if (!fn) die(fmt::format("no function at {:#x}", function_address));
  p.function = std::move(*fn);
  return p;
}

int step_through(Program& p, std::span<char*> args) {
  // Decoding is part of the measured run: the decoded text is built from the scan here.
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_seconds();
  const DecodedText text = DecodedText::build(p.function);
  auto interp = Interpreter::create(kMemoryBytes);
  if (!interp) die(interp.error().text());
  for (size_t i = 0; i < args.size() && i < 4; ++i) interp->cpu.x[i] = number(args[i]);
  interp->cpu.x[30] = kReturnAddress;
  interp->cpu.sp = kMemoryBytes - 0x100;
  const auto outcome = interp->run_text(text, UINT64_MAX);
  const double cpu = thread_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const auto* left = std::get_if<LeftText>(&outcome);
  if (!left) die(describe(outcome));
  if (left->pc != kReturnAddress) die(fmt::format("left the function at {:#x} for {:#x}", left->from, left->pc));
  fmt::print("steps={} seconds={:.6f} cpu_seconds={:.6f} x0={:#x}\n", interp->execution.steps, wall, cpu,
             interp->cpu.x[0]);
  return 0;
}

int write_lifted(const Program& p, const std::filesystem::path& dir) {
  auto module = emit_c_module("loop", std::span(&p.function, 1));
  if (!module) die(module.error().text());
  std::filesystem::create_directories(dir);
  const auto put = [&](const char* name, std::string_view text) {
    if (auto r = write_file_atomic(dir / name, text); !r) die(r.error().text());
  };
  put("qv_aarch64.h", runtime_header_text());
  put("qv_dispatch.h", dispatch_header_text());
  put("module.c", *module);
  put("entry.h", fmt::format("#define QV_LOOP_FUNCTION {}\n", function_name(p.function.entry)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) die("usage: guest_loop_tool run|lift TEXT.bin TEXT_ADDRESS FUNCTION_ADDRESS [X0..X3 | DIR]");
  const std::string mode = argv[1];
  Program p = load(argv[2], number(argv[3]), number(argv[4]));
  if (mode == "run") return step_through(p, std::span(argv + 5, argv + argc));
  if (mode == "lift" && argc == 6) return write_lifted(p, argv[5]);
  die("usage: guest_loop_tool run|lift TEXT.bin TEXT_ADDRESS FUNCTION_ADDRESS [X0..X3 | DIR]");
}
