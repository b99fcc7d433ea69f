#pragma once
// One C case table run two ways: as guest code through the real registry
// (freestanding, no builtins, so every C-library call is an import the
// handlers serve) and as a native program built with a host C library
// (musl-gcc, or gcc for glibc). Both report through host_record(long) and
// host_line(const char*), one line each, so the two outputs compare line by line.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/hle/host_state.h"
#include "qv-core/files.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_run.h"

namespace qv::boot::testing {

inline constexpr std::string_view kOracleDeclarations = R"(
typedef unsigned long size_t;
void host_record(long value);
void host_line(const char *text);
)";

inline constexpr std::string_view kOracleGuestEntry = R"(
__attribute__((section(".text.qv_entry"))) void nnMain(void) { run_cases(); }
)";

inline constexpr std::string_view kOracleNativeMain = R"(
int printf(const char *, ...);
void host_record(long value) { printf("%ld\n", value); }
void host_line(const char *text) { printf("%s\n", text); }
int main(void) { run_cases(); return 0; }
)";

inline void oracle_line(HleResult& r, lift::Interpreter& interp) {
  auto text = lift::read_guest_cstr(interp.machine.memory, interp.cpu.x[0], 0x100000);
  if (!text) {
    r = HleResult::Err{text.error().text()};
    return;
  }
  host(interp).host_log.push_back(*text);
  r = HleResult::Ok{0};
}

// The guest's lines, with the RomFS of `romfs` (a folder or a package) when given.
inline Result<std::vector<std::string>> oracle_guest_lines(std::string_view label, std::string_view cases,
                                                           std::optional<std::filesystem::path> romfs = {}) {
  const std::string source = fmt::format("{}{}{}", kOracleDeclarations, cases, kOracleGuestEntry);
  auto program = QV_TRY(GuestProgram::load(label, source, {.cflags = {"-fno-builtin"}}));
  program.serve("host_record", log_value, "logs the value");
  program.serve("host_line", oracle_line, "logs the text");
  RunOptions options = module_entry_options();
  options.step_budget = 200'000'000;
  options.romfs_path = std::move(romfs);
  auto report = QV_TRY(program.run(options));
  if (!entry_returned(report)) return fail("guest run stopped: {}", stop_reason_text(report.stop));
  std::vector<std::string> lines;
  // The run driver's own lines ("fs: ...") are not the program's.
  for (auto& line : report.host_log)
    if (!line.starts_with("fs: ")) lines.push_back(std::move(line));
  return lines;
}

// The native program's lines, built with `compiler` (musl-gcc or gcc).
inline Result<std::vector<std::string>> oracle_native_lines(std::string_view label, std::string_view cases,
                                                            const std::string& compiler) {
  static int counter = 0;
  const auto dir = std::filesystem::path(QV_BINARY_DIR) / "qv-boot-guest" /
                   fmt::format("{}-{}.{}.{}", label, compiler, ::getpid(), counter++);
  std::filesystem::create_directories(dir);
  const auto c_file = dir / "cases.c";
  QV_TRY(write_file_atomic(c_file, fmt::format("{}{}{}", kOracleDeclarations, cases, kOracleNativeMain)));
  const auto program = dir / "cases";
  auto built = detail::run_tool({compiler, "-O2", "-fno-builtin", "-w", c_file.string(), "-o", program.string(), "-lm"});
  auto out = built ? detail::run_tool({program.string()}) : Result<std::string>(std::unexpected(built.error()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!out) return std::unexpected(out.error());
  return split_lines(*out);
}

}  // namespace qv::boot::testing
