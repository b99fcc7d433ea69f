#pragma once
// One small game written as every kind of game data the folder check takes,
// and the outside views the tests compare with: python3 for times and texts,
// diff -r for trees, stat for what a second run must leave alone.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/tasks/outputs.h"
#include "tests/support/nso_writer.h"
#include "tests/support/nup_writer.h"
#include "tests/support/nx_writer.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/command_output.h"

namespace tarnwick::test {

namespace fs = std::filesystem;
using qv::test::NamedBytes;

inline constexpr uint64_t kGameId = 0x0100ABCD00010000;

// The system's python3 (a version manager's shim in front of it costs seconds a call).
inline std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

struct SampleGame {
  std::vector<NamedBytes> exefs, romfs, addon_romfs;
  qv::Bytes nacp;
};

inline SampleGame sample_game() {
  qv::test::NsoContents nso;
  nso.module_name = "harrowmere";
  nso.text = {qv::test::byte_noise(0x3000, 11), true, 0};
  nso.rodata = {qv::test::byte_noise(0x1000, 12), true, 0x3000};
  nso.data = {qv::test::byte_noise(0x800, 13), false, 0x4000};
  SampleGame g;
  g.exefs = {{"main", qv::test::write_nso(nso)}, {"main.npdm", qv::test::write_npdm("harrowmere", 0)},
             {"rtld", qv::test::byte_noise(0x1000, 14)}};
  g.romfs = {{"Data/Sound/x.bin", qv::test::byte_noise(20000, 15)},
             {"Data/a.txt", qv::test::bytes_of("hello")},
             {"movie.bin", qv::test::byte_noise(70000, 16)}};
  g.addon_romfs = {{"Pack/extra.bin", qv::test::byte_noise(3000, 17)}};
  g.nacp = qv::test::byte_noise(0x4000, 18);
  return g;
}

// program, control and one add-on NCA of the game.
inline std::vector<NamedBytes> game_ncas(const SampleGame& g, bool addon = true) {
  std::vector<NamedBytes> ncas = {{"0123456789abcdef0123456789abcdef.nca", qv::test::program_nca(g.exefs, g.romfs, kGameId)},
                                  {"fedcba9876543210fedcba9876543210.nca", qv::test::control_nca(g.nacp, kGameId)}};
  if (addon)
    ncas.push_back({"00112233445566778899aabbccddeeff.nca", qv::test::data_nca(g.addon_romfs, kGameId + 0x1001)});
  return ncas;
}

// Writes files below `root`: the tree the unpack should have made.
inline void write_tree(const fs::path& root, const std::vector<NamedBytes>& files) {
  for (const auto& f : files) qv::test::write_file(root / f.name, f.data);
}

// Standard output of a shell command.
inline std::string shell_output(const std::string& command) { return qv::test::command_output(command); }

// What `diff -r` says of two trees ("" when they are equal), names in `skip` left out.
inline std::string tree_diff(const fs::path& expected, const fs::path& actual, const std::vector<std::string>& skip = {}) {
  std::string excludes;
  for (const auto& s : skip) excludes += fmt::format(" -x '{}'", s);
  return shell_output(fmt::format("diff -r{} '{}' '{}' 2>&1", excludes, expected.string(), actual.string()));
}

// python3's view of the package time the identity uses.
inline std::string python_time_ns(const fs::path& p) {
  std::string t = shell_output(
      fmt::format("{} -c 'import os,sys; print(os.stat(sys.argv[1]).st_mtime_ns // 100 * 100)' '{}'", python3(),
                  p.string()));
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// Every entry below `root` with its inode and modification time: a run that
// writes nothing leaves this unchanged.
struct Stamp {
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
inline std::map<std::string, Stamp> stamps(const fs::path& root) {
  std::map<std::string, Stamp> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[fs::relative(e.path(), root).string()] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// Sets every file below `root` to an old time, so that a rewrite shows
// whatever the clock's grain and however soon it comes.
inline void age_files(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(24 * 365));
}

inline void touch(const fs::path& p, const std::string& when) {
  ASSERT_EQ(std::system(fmt::format("touch -d '{}' '{}'", when, p.string()).c_str()), 0);
}

}  // namespace tarnwick::test

namespace tarnwick {
inline void PrintTo(const GameCheck& c, std::ostream* os) {
  *os << "{" << c.label << " | " << c.detail << " | " << static_cast<int>(c.status) << "}";
}
}  // namespace tarnwick
