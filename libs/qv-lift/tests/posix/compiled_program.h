#pragma once
// Test inputs from real compiler output: a C program under tests/programs is compiled with the
// AArch64 cross gcc or with clang, assembled keeping its local labels, linked with its text at a
// page-aligned address and cut into text and read-only data with objcopy. What the compiler
// itself knows (function symbols, jump-table labels and their targets) is read back from readelf
// and from the compiler's assembly, never from the code under test. Builds are cached in the
// build folder, keyed by the source text and the commands.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-lift/code_text.h"

namespace qv::lift::testing {

namespace fs = std::filesystem;

enum class Compiler { Gcc, Clang };

inline const char* compiler_name(Compiler c) { return c == Compiler::Gcc ? "gcc" : "clang"; }

// The text's link address; page-aligned so that ADRP gives the same page offsets as in the
// text-offset address space.
inline constexpr uint64_t kTextAddress = 0x10000;

struct CompilerTable {
  uint64_t table = 0;             // text offset of the table's label
  std::set<uint64_t> targets;     // text offsets of the labels its entries name
};

struct CompiledProgram {
  std::string name;
  Bytes text;
  Bytes rodata;
  uint64_t rodata_base = 0;                      // text offset of .rodata
  std::map<std::string, uint64_t> functions;     // FUNC symbols at their text offsets
  std::vector<CompilerTable> tables;
  std::set<uint64_t> br_addresses;               // every BR in objdump -d of .text

  std::vector<Segment> segments() const {
    if (rodata.empty()) return {};
    return {Segment{rodata_base, rodata}};
  }
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline bool tools_available() {
  return std::system("command -v aarch64-linux-gnu-gcc >/dev/null 2>&1 && command -v clang-14 >/dev/null 2>&1 && "
                     "command -v aarch64-linux-gnu-as >/dev/null 2>&1") == 0;
}

inline Result<void> run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) return fail("{} failed with status {}", command, status);
  return {};
}

inline std::string compile_command(Compiler c) {
  const std::string flags = "-O2 -ffreestanding -fno-asynchronous-unwind-tables -fno-stack-protector -S";
  if (c == Compiler::Gcc) return "aarch64-linux-gnu-gcc " + flags;
  return "clang-14 --target=aarch64-linux-gnu -fno-addrsig " + flags;
}

// Compiles into a fresh folder beside the cache entry and renames it into place.
inline Result<fs::path> build_cached(const fs::path& source, Compiler c) {
  const std::string text = QV_TRY(read_text_file(source));
  const std::string ld = fmt::format("aarch64-linux-gnu-ld -Ttext={:#x} -e {:#x}", kTextAddress, kTextAddress);
  const std::string key_text = compile_command(c) + "\n" + ld + "\n" + text;
  const std::string key = sha256_hex({reinterpret_cast<const uint8_t*>(key_text.data()), key_text.size()});
  const fs::path root = fs::path(QV_BINARY_DIR) / "qv-lift-programs";
  const fs::path dir = root / fmt::format("{}-{}-{}", source.stem().string(), compiler_name(c), key.substr(0, 16));
  if (fs::exists(dir / "done")) return dir;

  static std::atomic<unsigned> counter{0};
  const fs::path work = root / fmt::format("tmp-{}-{}", ::getpid(), counter++);
  fs::remove_all(work);
  fs::create_directories(work);
  const auto q = [&](const char* name) { return shell_quote((work / name).string()); };
  QV_TRY(run(fmt::format("{} {} -o {}", compile_command(c), shell_quote(source.string()), q("prog.s"))));
  QV_TRY(run(fmt::format("aarch64-linux-gnu-as -L {} -o {}", q("prog.s"), q("prog.o"))));
  QV_TRY(run(fmt::format("{} {} -o {}", ld, q("prog.o"), q("prog.elf"))));
  QV_TRY(run(fmt::format("aarch64-linux-gnu-objcopy -O binary --only-section=.text {} {}", q("prog.elf"), q("text.bin"))));
  QV_TRY(run(fmt::format("aarch64-linux-gnu-objcopy -O binary --only-section=.rodata {} {}", q("prog.elf"), q("rodata.bin"))));
  QV_TRY(run(fmt::format("aarch64-linux-gnu-readelf -SW {} > {}", q("prog.elf"), q("sections.txt"))));
  QV_TRY(run(fmt::format("aarch64-linux-gnu-readelf -sW {} > {}", q("prog.elf"), q("symbols.txt"))));
  QV_TRY(run(fmt::format("aarch64-linux-gnu-objdump -d -j .text {} > {}", q("prog.elf"), q("disasm.txt"))));
  std::ofstream(work / "done") << key << "\n";
  std::error_code ec;
  fs::rename(work, dir, ec);  // another test process may have won the race: its copy is the same
  if (ec) fs::remove_all(work);
  return dir;
}

inline Result<CompiledProgram> compiled_program(const std::string& name, Compiler c) {
  const fs::path source = fs::path(QV_SOURCE_DIR) / "libs/qv-lift/tests/programs" / (name + ".c");
  const fs::path dir = QV_TRY(build_cached(source, c));
  CompiledProgram p;
  p.name = fmt::format("{}-{}", name, compiler_name(c));
  p.text = QV_TRY(read_file(dir / "text.bin"));
  p.rodata = QV_TRY(read_file(dir / "rodata.bin"));

  // "  [ 2] .rodata  PROGBITS  0000000000010150 010150 00000c 00 A 0 0 1"
  const std::string sections = QV_TRY(read_text_file(dir / "sections.txt"));
  std::map<std::string, uint64_t> section_address;
  {
    std::istringstream in(sections);
    std::string line;
    const std::regex row(R"(\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s)");
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, row)) section_address[m[1]] = std::stoull(m[2], nullptr, 16);
  }
  if (section_address[".text"] != kTextAddress) return fail("{}: .text is not at {:#x}", p.name, kTextAddress);
  if (section_address.contains(".rodata")) p.rodata_base = section_address[".rodata"] - kTextAddress;

  // "    37: 0000000000010030   288 FUNC    GLOBAL DEFAULT    1 sw1"
  const std::string symbols = QV_TRY(read_text_file(dir / "symbols.txt"));
  std::map<std::string, uint64_t> labels;
  {
    std::istringstream in(symbols);
    std::string line;
    const std::regex row(R"(^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+(\S+)\s+\S+\s+\S+\s+\S+\s+(\S+)$)");
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, row)) continue;
      const uint64_t value = std::stoull(m[1], nullptr, 16);
      if (value < kTextAddress) continue;
      labels[m[3]] = value - kTextAddress;
      if (m[2] == "FUNC") p.functions[m[3]] = value - kTextAddress;
    }
  }

  // A table is a label followed by entries "(.Ltarget - .Lbase) / 4" or "(.Ltarget-.Lbase)>>2".
  const std::string assembly = QV_TRY(read_text_file(dir / "prog.s"));
  {
    std::istringstream in(assembly);
    std::string line, label;
    const std::regex label_row(R"(^(\.L[A-Za-z0-9_.$]+):)");
    const std::regex entry_row(R"(^\s*\.(byte|2byte|hword|short|4byte|word|long)\s+\(\s*(\.L[A-Za-z0-9_.$]+)\s*-)");
    std::smatch m;
    CompilerTable* current = nullptr;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, label_row)) {
        label = m[1];
        current = nullptr;
      } else if (std::regex_search(line, m, entry_row)) {
        if (!current) {
          if (!labels.contains(label)) return fail("{}: table label {} has no symbol", p.name, label);
          p.tables.push_back({labels[label], {}});
          current = &p.tables.back();
        }
        if (!labels.contains(m[2])) return fail("{}: target label {} has no symbol", p.name, std::string(m[2]));
        current->targets.insert(labels[m[2]]);
      }
    }
  }

  const std::string disasm = QV_TRY(read_text_file(dir / "disasm.txt"));
  {
    std::istringstream in(disasm);
    std::string line;
    const std::regex br_row(R"(^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+br\s)");
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, br_row)) p.br_addresses.insert(std::stoull(m[1], nullptr, 16) - kTextAddress);
  }
  return p;
}

}  // namespace qv::lift::testing
