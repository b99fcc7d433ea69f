#pragma once
// Step 7 of the pipeline: a sample of lifted functions runs once in the
// interpreter and once as native code in the verification program, both from
// verification_start_state, and their register lines are compared.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "qv-core/error.h"
#include "qv-lift/scan.h"
#include "tarnwick/toolchain/compiler.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

inline constexpr size_t kVerificationSample = 100;      // functions compared at most
inline constexpr uint64_t kVerificationSteps = 5000;    // interpreter budget per function
// A verification program still running by then is stopped; what it printed is compared.
inline constexpr std::chrono::milliseconds kVerificationRunLimit = std::chrono::seconds(60);

struct VerificationCounts {
  size_t identical = 0;
  size_t compared = 0;  // the interpreter's lines
  bool operator==(const VerificationCounts&) const = default;
};

// The interpreter side: functions (a piece that starts one and the pieces after
// it that do not) in order, each complete and call-free in every piece, that
// leave their pieces within the budget; at most kVerificationSample of them,
// with their state lines.
// A function that calls is compared piece by piece (its pieces that do not
// call); it counts once, identical when every compared piece is.
struct VerificationSample {
  std::vector<qv::lift::ScannedFunction> pieces;  // of the sampled functions, in order
  std::vector<uint64_t> entries;                  // one per sampled function
  std::vector<std::string> lines;                 // one per compared run: a whole function or one piece
  std::vector<size_t> line_function;              // for each line, its function's index in entries
};
qv::Result<VerificationSample> verification_sample(std::span<const qv::lift::ScannedFunction> pieces);

// Counts the program's "fn=" lines (carriage returns removed) that equal the
// interpreter's line of the same rank.
VerificationCounts compare_state_lines(std::span<const std::string> native_output,
                                       std::span<const std::string> interpreter_lines);
// The same counted in functions: a function is identical when all its lines are.
VerificationCounts compare_sample_lines(std::span<const std::string> native_output, const VerificationSample& sample);

// Writes campaign.c, builds campaign.exe with the compiler and runs it.
qv::Result<VerificationCounts> verify_lifted_code(const TaskCtx& ctx, const CompilerCommand& compiler,
                                                  const VerificationSample& sample,
                                                  const std::filesystem::path& c_folder,
                                                  std::chrono::milliseconds run_limit = kVerificationRunLimit);
// The same over verification_sample(pieces).
qv::Result<VerificationCounts> verify_lifted_code(const TaskCtx& ctx, const CompilerCommand& compiler,
                                                  std::span<const qv::lift::ScannedFunction> pieces,
                                                  const std::filesystem::path& c_folder,
                                                  std::chrono::milliseconds run_limit = kVerificationRunLimit);

}  // namespace tarnwick
