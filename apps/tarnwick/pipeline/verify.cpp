#include "tarnwick/pipeline/verify.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/harness.h"
#include "qv-lift/verification_state.h"
#include "qv-platform/process.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace lift = qv::lift;

namespace {

constexpr std::string_view kLinePrefix = "fn=";

bool is_candidate(const lift::ScannedFunction& fn) { return fn.complete && !fn.has_calls; }

std::string without_carriage_returns(std::string_view line) {
  std::string out = qv::utf8_lossy(line);
  std::erase(out, '\r');
  return out;
}

// The program's standard output as it arrives: only its state lines, and no
// more of them than can be compared, however much a runaway program prints.
struct NativeLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  size_t keep = 0;
};

qv::Result<void> build_program(const TaskCtx& ctx, const CompilerCommand& compiler, const fs::path& c_folder,
                               const fs::path& source, const fs::path& program) {
  qv::platform::ProcessOptions options;
  options.argv = compiler;
  for (std::string_view arg : {"-std=c99", "-O1", "-w", "-I"}) options.argv.emplace_back(arg);
  options.argv.push_back(c_folder.string());
  options.argv.push_back(source.string());
  options.argv.push_back("-o");
  options.argv.push_back(program.string());
#ifndef _WIN32
  // The lifted floating-point code calls sqrt, fma and friends, which glibc keeps in libm.
  options.argv.push_back("-lm");
#endif
  const qv::platform::Completed built = QV_TRY(qv::platform::run(std::move(options)));
  if (built.status.success()) return {};
  task_note(*ctx.state, *ctx.log, qv::utf8_lossy(built.text(qv::platform::Stream::Stderr)));
  return qv::fail("the verification program did not compile");
}

qv::Result<std::vector<std::string>> run_program(const TaskCtx& ctx, const fs::path& program, size_t keep,
                                                 std::chrono::milliseconds run_limit) {
  auto collected = std::make_shared<NativeLines>();
  collected->keep = keep;
  qv::platform::ProcessOptions options;
  options.argv = {program.string()};
  options.queue_lines = false;
  options.on_line = [collected](const qv::platform::OutputLine& line) {
    if (line.stream != qv::platform::Stream::Stdout) return;
    std::string text = without_carriage_returns(line.text);
    if (!text.starts_with(kLinePrefix)) return;
    std::lock_guard lock(collected->mutex);
    if (collected->lines.size() < collected->keep) collected->lines.push_back(std::move(text));
  };
  qv::platform::Process process = QV_TRY(qv::platform::Process::start(std::move(options)));
  if (!process.wait_for(run_limit)) {
    process.stop();
    task_note(*ctx.state, *ctx.log,
              fmt::format("the verification program was stopped after {} s; comparing what it printed",
                          std::chrono::duration_cast<std::chrono::seconds>(run_limit).count()));
  }
  process.wait();
  std::lock_guard lock(collected->mutex);
  return std::move(collected->lines);
}

}  // namespace

qv::Result<VerificationSample> verification_sample(std::span<const lift::ScannedFunction> pieces) {
  VerificationSample sample;
  // The function the runs below belong to; a function that calls comes as one run per piece.
  uint64_t function_entry = 0;
  bool counted = false;
  // Compares `run` when the interpreter takes it to its end; `alone` makes a piece a function
  // of its own in the program, as it runs here.
  const auto add_run = [&](std::span<const lift::ScannedFunction> run, bool alone) -> qv::Result<bool> {
    const lift::FunctionView view = lift::run_view(run);
    lift::Interpreter interp = QV_TRY(lift::verification_start_state());
    const lift::RunOutcome outcome = interp.run_function(view, kVerificationSteps);
    // A run the interpreter cannot take to its end is left out on both sides.
    if (!std::holds_alternative<lift::LeftText>(outcome)) return false;
    if (!counted) {
      sample.entries.push_back(function_entry);
      counted = true;
    }
    sample.lines.push_back(lift::verification_line(view.entry, interp));
    sample.line_function.push_back(sample.entries.size() - 1);
    const size_t first = sample.pieces.size();
    sample.pieces.insert(sample.pieces.end(), run.begin(), run.end());
    if (alone) sample.pieces[first].starts_function = true;
    return true;
  };
  for (const auto run : lift::harness_runs(pieces)) {
    if (run.front().starts_function) {
      if (sample.entries.size() >= kVerificationSample) break;
      function_entry = run.front().entry;
      counted = false;
    }
    if (std::all_of(run.begin(), run.end(), is_candidate) && QV_TRY(add_run(run, !run.front().starts_function)))
      continue;
    // A function the interpreter cannot run whole (it waits, traps or runs on) is compared piece by piece.
    if (run.size() == 1) continue;
    for (size_t i = 0; i < run.size(); ++i)
      if (is_candidate(run[i])) QV_TRY(add_run(run.subspan(i, 1), true));
  }
  return sample;
}

namespace {

// Whether each interpreter line has its equal at the same rank of the program's "fn=" lines.
std::vector<bool> matching_lines(std::span<const std::string> native_output,
                                 std::span<const std::string> interpreter_lines) {
  std::vector<bool> same(interpreter_lines.size(), false);
  size_t rank = 0;
  for (const std::string& raw : native_output) {
    if (rank >= interpreter_lines.size()) break;
    const std::string line = without_carriage_returns(raw);
    if (!line.starts_with(kLinePrefix)) continue;
    same[rank] = line == interpreter_lines[rank];
    ++rank;
  }
  return same;
}

}  // namespace

VerificationCounts compare_state_lines(std::span<const std::string> native_output,
                                       std::span<const std::string> interpreter_lines) {
  const std::vector<bool> same = matching_lines(native_output, interpreter_lines);
  return {size_t(std::count(same.begin(), same.end(), true)), interpreter_lines.size()};
}

VerificationCounts compare_sample_lines(std::span<const std::string> native_output, const VerificationSample& sample) {
  const std::vector<bool> same = matching_lines(native_output, sample.lines);
  std::vector<bool> function_same(sample.entries.size(), true);
  for (size_t i = 0; i < same.size() && i < sample.line_function.size(); ++i)
    if (!same[i]) function_same[sample.line_function[i]] = false;
  return {size_t(std::count(function_same.begin(), function_same.end(), true)), sample.entries.size()};
}

qv::Result<VerificationCounts> verify_lifted_code(const TaskCtx& ctx, const CompilerCommand& compiler,
                                                  const VerificationSample& sample, const fs::path& c_folder,
                                                  std::chrono::milliseconds run_limit) {
  const std::string program_text = QV_TRY(lift::emit_test_harness("app", sample.pieces));
  const fs::path source = c_folder / "campaign.c";
  // The name is the Windows one on every system: the C folder reads the same everywhere.
  const fs::path program = c_folder / "campaign.exe";
  QV_TRY(qv::write_file_atomic(source, std::string_view(program_text)));
  QV_TRY(build_program(ctx, compiler, c_folder, source, program));
  const std::vector<std::string> native = QV_TRY(run_program(ctx, fs::absolute(program), sample.lines.size(), run_limit));
  return compare_sample_lines(native, sample);
}

qv::Result<VerificationCounts> verify_lifted_code(const TaskCtx& ctx, const CompilerCommand& compiler,
                                                  std::span<const lift::ScannedFunction> pieces,
                                                  const fs::path& c_folder, std::chrono::milliseconds run_limit) {
  const VerificationSample sample = QV_TRY(verification_sample(pieces));
  return verify_lifted_code(ctx, compiler, sample, c_folder, run_limit);
}

}  // namespace tarnwick
