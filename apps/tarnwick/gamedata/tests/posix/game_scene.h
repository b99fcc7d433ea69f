#pragma once
// A small extracted game for the check tests: an ExeFS of LZ4 modules and
// main.npdm, a RomFS folder, add-on packs, control.nacp and a decoded main,
// plus a manifest of the ExeFS's digests as `sha256sum` computes them.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/command_output.h"

namespace tarnwick::test {

namespace fs = std::filesystem;
using qv::Bytes;

inline constexpr uint64_t kProgramId = 0x0100F00D00010000;
inline constexpr std::string_view kProgramIdText = "0100F00D00010000";
inline constexpr std::string_view kBuildId = "0123456789abcdef0123456789abcdef01234567";
inline constexpr uint32_t kTextSize = 0x300, kRodataSize = 0x120, kDataSize = 0x40;

// The digest as the coreutils program prints it: a reference our code did not compute.
inline std::string sha256sum(const fs::path& file) {
#if defined(_WIN32)
  const std::string bytes = qv::test::read_file_text(file);
  return qv::sha256_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
#else
  return qv::test::command_output(fmt::format("sha256sum '{}'", file.string())).substr(0, 64);
#endif
}

inline Bytes module_file(std::string name, bool lz4_text, bool lz4_rodata, bool lz4_data) {
  qv::test::NsoContents c;
  c.module_name = std::move(name);
  c.text = {Bytes(kTextSize, 0x11), lz4_text, 0};
  c.rodata = {Bytes(kRodataSize, 0x22), lz4_rodata, 0x1000};
  c.data = {Bytes(kDataSize, 0x33), lz4_data, 0x2000};
  c.bss_size = 0x100;
  return qv::test::write_nso(c);
}

// A control.nacp of the size the reader wants: name at 0, display version at 0x3060.
inline Bytes control_nacp(std::string_view name, std::string_view display_version) {
  Bytes out(0x4000, 0);
  std::copy(name.begin(), name.end(), out.begin());
  std::copy(display_version.begin(), display_version.end(), out.begin() + 0x3060);
  return out;
}

// A manifest text in the object form; `digests` maps file names to digests.
inline std::string manifest_text(const std::map<std::string, std::string>& digests,
                                 std::string_view build = kBuildId) {
  std::vector<std::string> entries;
  for (const auto& [name, digest] : digests) entries.push_back(fmt::format("\"{}\": \"{}\"", name, digest));
  return fmt::format(
      "{{\r\n  \"title\": \"Brasswind: Harrowmere\",\r\n  \"program_id\": \"{}\",\r\n  \"version\": \"update 3\",\r\n"
      "  \"main_build_id\": \"{}\",\r\n  \"sha256\": {{{}}}\r\n}}\r\n",
      kProgramIdText, build, fmt::join(entries, ", "));
}

// game/exefs (main, sdk, subsdk0, rtld, main.npdm), game/romfs (Fs.bin.zst and
// a folder), game/dlc with one pack, game/data/control/control.nacp, and a
// decoded main in `decoded` whose sizes match main's header.
struct GameScene {
  explicit GameScene(const fs::path& root) : root(root) {
    qv::test::write_file(exefs() / "main", module_file("Harrowmere", true, true, false));
    for (const char* name : {"sdk", "subsdk0", "rtld"}) qv::test::write_file(exefs() / name, module_file(name, true, false, true));
    qv::test::write_file(exefs() / "main.npdm", qv::test::write_npdm("Harrowmere", 2));
    qv::test::write_file(romfs() / "Fs.bin.zst", std::string_view("index"));
    fs::create_directories(romfs() / "Data");
    fs::create_directories(dlc() / "0100F00D00011001" / "romfs");
    qv::test::write_file(nacp(), control_nacp("Brasswind: Harrowmere", "1.0.3"));
    write_decoded(kTextSize, kRodataSize, kDataSize);
  }
  fs::path game() const { return root / "game"; }
  fs::path exefs() const { return game() / "exefs"; }
  fs::path romfs() const { return game() / "romfs"; }
  fs::path dlc() const { return game() / "dlc"; }
  fs::path nacp() const { return game() / "data" / "control" / "control.nacp"; }
  fs::path decoded() const { return root / "decoded"; }
  void write_decoded(uint64_t text, uint64_t rodata, uint64_t data) const {
    qv::test::write_file(decoded() / "text.bin", Bytes(text, 0));
    qv::test::write_file(decoded() / "rodata.bin", Bytes(rodata, 0));
    qv::test::write_file(decoded() / "data.bin", Bytes(data, 0));
  }
  // Digests of every ExeFS file, by sha256sum.
  std::map<std::string, std::string> digests() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(exefs())) out[e.path().filename().string()] = sha256sum(e.path());
    return out;
  }

  fs::path root;
};

}  // namespace tarnwick::test
