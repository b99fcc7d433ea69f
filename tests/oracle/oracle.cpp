/*
 * Checks the interpreter against an emulated AArch64 run of the same cases. run_oracle builds or
 * reuses the runner program, hands it a file of encoded cases and parses its text into one outcome
 * per case. On the other side interpreter_for or reset_to puts a case into an interpreter,
 * outcome_of reads the state back after it has run, and compare_outcomes lists the differences.
 * The case file, the output lines and the digest are agreed with runner.c, so a change to one of
 * them has to be made on both sides.
 */
#include "tests/oracle/oracle.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"

namespace qv::oracle {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCompiler = "aarch64-linux-gnu-gcc";
constexpr const char* kEmulator = "qemu-aarch64";

// A single quote inside the text closes the quoting, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool on_path(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

fs::path cache_dir() { return fs::path(QV_ORACLE_CACHE_DIR); }

// Runs a shell command, returning its standard output; a non-zero exit is an error.
Result<std::string> capture(const std::string& command, int* exit_code = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return fail("cannot start {}", command);
  std::string out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  // A command ended by a signal has no exit status of its own and counts as 128.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  // A caller that passes exit_code gets the output even after a non-zero exit and judges the code
  // itself; run_oracle needs this to read the runner's fault line.
  if (exit_code) *exit_code = code;
  else if (code != 0) return fail("{} exited with {}", command, code);
  return out;
}

// Appends the bytes as they lie in memory, so the file is little-endian only because the host is.
template <typename T>
void put(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The order is the one the runner's main reads in. A case without words or data takes 800 bytes
// after the 8 bytes of magic and count: 35 values of 8 bytes, 32 vectors of 16, and two 4-byte
// lengths.
std::string encode_cases(std::span<const OracleCase> cases) {
  std::string out = "QVOR";
  put(out, static_cast<uint32_t>(cases.size()));
  for (const auto& c : cases) {
    const auto& s = c.start;
    for (uint64_t x : s.x) put(out, x);
    put(out, s.sp);
    put(out, s.nzcv << 28);  // the runner's NZCV register layout
    put(out, s.fpcr);
    put(out, s.fpsr);
    for (const auto& v : s.v) put(out, v);
    put(out, static_cast<uint32_t>(c.words.size()));
    for (uint32_t w : c.words) put(out, w);
    put(out, static_cast<uint32_t>(c.data.size()));
    out.append(reinterpret_cast<const char*>(c.data.data()), c.data.size());
  }
  return out;
}

// The 100 fields are x0..x30 (31), sp, nzcv, fpcr and fpsr (4), the vector halves (64) and the
// digest (1). The index check catches a lost or repeated line.
Result<OracleOutcome> parse_case_line(std::string_view line, size_t index) {
  std::vector<uint64_t> fields;
  size_t pos = 0;
  // Gives an empty view at the end of the line, which ends the field loop.
  auto next = [&]() -> std::string_view {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
  };
  if (next() != "case" || next() != std::to_string(index)) return fail("oracle output line {} is not case {}", index, index);
  for (std::string_view f = next(); !f.empty(); f = next()) {
    uint64_t v = 0;
    // Expects the runner's lower-case digits without a prefix: "1f" gives 1 * 16 + 15 = 31.
    for (char ch : f) v = v * 16 + static_cast<uint64_t>(ch <= '9' ? ch - '0' : ch - 'a' + 10);
    fields.push_back(v);
  }
  if (fields.size() != 100) return fail("oracle output for case {} has {} fields, not 100", index, fields.size());
  OracleOutcome o;
  auto& s = o.state;
  std::copy(fields.begin(), fields.begin() + 31, s.x.begin());
  s.sp = fields[31];
  // Undoes the shift in encode_cases: 0x60000000 becomes 6, Z and C set.
  s.nzcv = fields[32] >> 28;
  s.fpcr = fields[33];
  s.fpsr = fields[34];
  // v0 sits in fields 35 and 36, v31 in 97 and 98, which leaves 99 for the digest.
  for (size_t i = 0; i < 32; ++i) s.v[i] = {fields[35 + 2 * i], fields[36 + 2 * i]};
  o.data_digest = fields[99];
  return o;
}

}  // namespace

bool oracle_available() {
  static const bool available = on_path(kCompiler) && on_path(kEmulator);
  return available;
}

Result<fs::path> runner_program() {
  static std::mutex mutex;
  // The temporary name below differs between processes but not between threads, so threads take
  // turns.
  std::lock_guard lock(mutex);
  const fs::path source = fs::path(QV_ORACLE_RUNNER_SOURCE);
  std::string text = QV_TRY(read_text_file(source));
  const std::string flags = fmt::format(
      "-static -O2 -Wall -Wextra -Werror -DQV_ORACLE_DATA_BASE={:#x} -DQV_ORACLE_DATA_BYTES={:#x} "
      "-DQV_ORACLE_CODE_BASE={:#x} -DQV_ORACLE_WORDS_AT={:#x}",
      kDataBase, kDataBytes, kCodeBase, kWordsAt);
  // The flags go into the hash too, so a changed address or size gives a new program name instead
  // of reusing a runner built for the old layout.
  text += flags;
  const std::string hash = sha256_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).substr(0, 16);
  const fs::path program = cache_dir() / ("runner-" + hash);
  std::error_code ec;
  if (fs::exists(program, ec)) return program;
  fs::create_directories(cache_dir(), ec);
  // Several test programs may build at once: each writes its own name, then renames.
  const fs::path temp = cache_dir() / fmt::format("runner-{}.{}.tmp", hash, getpid());
  // Taking the code here keeps the compiler's messages, which 2>&1 puts into the log.
  int code = 0;
  std::string log = QV_TRY(capture(
      fmt::format("{} {} -o {} {} 2>&1", kCompiler, flags, shell_quote(temp.string()), shell_quote(source.string())), &code));
  if (code != 0) return fail("building the oracle runner failed:\n{}", log);
  // Both names are in one directory, so the program appears whole under its final name, and a
  // second process merely replaces it with its own build.
  fs::rename(temp, program, ec);
  if (ec) return fail(Error::os(ec.value()).context("cannot place the oracle runner at {}", program.string()));
  return program;
}

Result<std::vector<OracleOutcome>> run_oracle(std::span<const OracleCase> cases) {
  fs::path program = QV_TRY(runner_program());
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep files of parallel runs apart.
  const fs::path input = cache_dir() / fmt::format("cases-{}-{}.bin", getpid(), counter++);
  {
    // The block's end closes the stream, so the bytes are written out before the runner opens the
    // file.
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    std::string bytes = encode_cases(cases);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return fail("cannot write {}", input.string());
  }
  int code = 0;
  auto output = capture(fmt::format("{} {} {}", kEmulator, shell_quote(program.string()), shell_quote(input.string())), &code);
  std::error_code ec;
  // Removed before the result is looked at, so a failed run leaves no case file behind either.
  fs::remove(input, ec);
  if (!output) return std::unexpected(output.error());

  // Parsed before the exit code is judged: a faulting case also makes the runner exit with a
  // non-zero code, and its fault line says more.
  auto outcomes = parse_outcome_lines(*output, cases.size());
  if (!outcomes) return std::unexpected(outcomes.error());
  if (code != 0) return fail("oracle runner exited with {} after {} of {} cases", code, outcomes->size(), cases.size());
  return outcomes;
}

Result<std::vector<OracleOutcome>> parse_outcome_lines(std::string_view output, size_t expected) {
  std::vector<OracleOutcome> outcomes;
  std::string_view rest = output;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline is still taken, and ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with("fault ")) return fail("oracle case faulted (case, signal, instruction): {}", line.substr(6));
    outcomes.push_back(QV_TRY(parse_case_line(line, outcomes.size())));
  }
  if (outcomes.size() != expected) return fail("oracle output holds {} of {} cases", outcomes.size(), expected);
  return outcomes;
}

// Must give the same value as area_digest in the runner. Bytes after the last full word are left
// out; the data area has none, being 0x4000 / 8 = 2048 words. An empty area gives the start value.
uint64_t data_digest(std::span<const uint8_t> area) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i + 8 <= area.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, area.data() + i, 8);
    h ^= w;
    h *= 0x100000001b3ull;
  }
  return h;
}

Result<lift::Interpreter> interpreter_for(const OracleCase& c) {
  auto interp = QV_TRY(lift::Interpreter::create(kDataBase + kDataBytes));
  QV_TRY(reset_to(interp, c));
  return interp;
}

Result<void> reset_to(lift::Interpreter& interp, const OracleCase& c) {
  const auto& s = c.start;
  interp.cpu.x = s.x;
  interp.cpu.sp = s.sp;
  interp.cpu.nzcv = static_cast<uint32_t>(s.nzcv);
  interp.cpu.v = s.v;
  interp.cpu.fpcr = s.fpcr;
  interp.cpu.fpsr = s.fpsr;
  if (c.data.size() > kDataBytes) return fail("oracle case data of {} bytes exceeds the data area", c.data.size());
  if (interp.machine.memory.size() < kDataBase + kDataBytes) return fail("the interpreter's memory does not reach the data area");
  // An earlier case may have stored anywhere in the data area, and the digest covers all of it, so
  // it is cleared before the case's bytes go in.
  std::memset(interp.machine.memory.data() + kDataBase, 0, kDataBytes);
  QV_TRY(lift::write_guest_bytes(interp.machine.memory, kDataBase, c.data));
  for (size_t i = 0; i < c.words.size(); ++i) QV_TRY(lift::write_guest(interp, kWordsAt + 4 * i, c.words[i], 4));
  return {};
}

OracleOutcome outcome_of(const lift::Interpreter& interp) {
  OracleOutcome o;
  auto& s = o.state;
  s.x = interp.cpu.x;
  s.sp = interp.cpu.sp;
  s.nzcv = interp.cpu.nzcv;
  s.v = interp.cpu.v;
  s.fpcr = interp.cpu.fpcr;
  s.fpsr = interp.cpu.fpsr;
  o.data_digest = data_digest(interp.machine.memory.bytes().subspan(kDataBase, kDataBytes));
  return o;
}

std::string compare_outcomes(const OracleOutcome& oracle, const OracleOutcome& interp) {
  std::string out;
  auto check = [&](std::string_view name, uint64_t a, uint64_t b) {
    if (a != b) out += fmt::format("{}: oracle {:#x}, interpreter {:#x}\n", name, a, b);
  };
  const auto& a = oracle.state;
  const auto& b = interp.state;
  for (size_t i = 0; i < 31; ++i) check(fmt::format("x{}", i), a.x[i], b.x[i]);
  check("sp", a.sp, b.sp);
  check("nzcv", a.nzcv, b.nzcv);
  // The halves are checked apart, so a report shows which 64 bits of a vector differ.
  for (size_t i = 0; i < 32; ++i) {
    check(fmt::format("v{}.lo", i), a.v[i][0], b.v[i][0]);
    check(fmt::format("v{}.hi", i), a.v[i][1], b.v[i][1]);
  }
  check("fpcr", a.fpcr, b.fpcr);
  check("data digest", oracle.data_digest, interp.data_digest);
  return out;
}

}  // namespace qv::oracle
