// One file tree served as a romfs folder and as a .nup package: a guest
// program asks every entry-type, directory and file question of both, and
// every answer must be the same bytes. The listing order is python3's sort of
// the UTF-8 names, and a DirectoryEntry is exact to the byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tests/support/guest/guest_run.h"
#include "tests/support/nup_writer.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

namespace stdfs = std::filesystem;

// Gives the guest program that puts the questions, the two handlers that log its answers, and the
// test that runs it once per form of the tree. Every guest answer becomes a text line in the host
// log, so comparing the forms means comparing two line lists. The first number of an "answer" line
// tells the question: 1 entry type, 2 to 4 directories, 5 to 8 files. The guest's file reads at 2,
// 9, 10 and 11 surround the end of the ten-byte x.bin, and refilling the buffer with 0xEE shows
// which bytes read_file left alone.
constexpr std::string_view kSameTreeSource = R"(
typedef unsigned long u64;
extern int mount_rom(const char*, void*, u64) __asm__("_ZN2nn2fs8MountRomEPKcPvm");
extern int entry_type(unsigned*, const char*) __asm__("_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc");
extern int open_file(u64*, const char*, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern int file_size(long*, u64) __asm__("_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE");
extern int read_file(u64*, u64, long, void*, u64) __asm__("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm");
extern int read_exact(u64, long, void*, u64) __asm__("_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm");
extern int close_file(u64) __asm__("_ZN2nn2fs9CloseFileENS0_10FileHandleE");
extern int open_dir(u64*, const char*, int) __asm__("_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci");
extern int count_dir(long*, u64) __asm__("_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE");
extern int read_dir(long*, void*, u64, long) __asm__("_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl");
extern int close_dir(u64) __asm__("_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE");
extern void host_answer(long what, long a, long b, long c);
extern void host_bytes(const void* bytes, long n);

static const char* const paths[] = {"rom:/", "rom:/a.bin", "rom:/data", "rom:/data/sub/y", "rom:/missing",
                                    "rom:/data/x.bin/below", "rom:/data/", "rom:/\xc3\xa9.txt"};
static const char* const dirs[] = {"rom:/", "rom:/data", "rom:/data/sub", "rom:/missing"};
static const char* const files[] = {"rom:/a.bin", "rom:/B.txt", "rom:/data/x.bin", "rom:/data/sub/y",
                                    "rom:/\xc3\xa9.txt", "rom:/empty", "rom:/data", "rom:/nothing"};
static unsigned char entries[2 * 0x310];
static unsigned char buffer[64];

long nnMain(void) {
  if (mount_rom("rom", 0, 0)) return 1;
  for (int i = 0; i < (int)(sizeof paths / sizeof *paths); ++i) {
    unsigned type = 77;
    int rc = entry_type(&type, paths[i]);
    host_answer(1, i, rc, type);
  }
  for (int i = 0; i < (int)(sizeof dirs / sizeof *dirs); ++i)
    for (int mode = 1; mode <= 3; ++mode) {
      u64 dir = 0;
      long count = -1, n = -1;
      int rc = open_dir(&dir, dirs[i], mode);
      host_answer(2, i, mode, rc);
      if (rc) continue;
      count_dir(&count, dir);
      host_answer(3, i, mode, count);
      do {
        read_dir(&n, entries, dir, 2);
        host_answer(4, i, mode, n);
        host_bytes(entries, n * 0x310);
      } while (n > 0);
      close_dir(dir);
    }
  for (int i = 0; i < (int)(sizeof files / sizeof *files); ++i) {
    u64 file = 0, got = 99;
    long size = -1;
    int rc = open_file(&file, files[i], 1);
    host_answer(5, i, rc, 0);
    if (rc) continue;
    file_size(&size, file);
    host_answer(6, i, size, 0);
    static const long offsets[] = {0, 2, 9, 10, 11};
    for (int k = 0; k < 5; ++k) {
      for (int b = 0; b < 64; ++b) buffer[b] = 0xEE;
      rc = read_file(&got, file, offsets[k], buffer, 4);
      host_answer(7, i, rc, (long)got);
      host_bytes(buffer, 8);
      rc = read_exact(file, offsets[k], buffer, 3);
      host_answer(8, i, k, rc);
    }
    close_file(file);
  }
  return 0;
}
)";

// Serves host_answer. The first two numbers are logged in decimal and the last two in hex, so a
// two-entry batch of directory 0 in mode 3 reads "answer 4 0 0x3 0x2". The test searches for that
// exact prefix, so a change of format here must be made there too.
void answer(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("answer {} {} {:#x} {:#x}", interp.cpu.x[0], interp.cpu.x[1],
                                             interp.cpu.x[2], interp.cpu.x[3]));
  r = HleResult::Ok{0};
}

// Serves host_bytes: x0 is the guest address and x1 the length. A length of zero still logs a
// line, the bare "bytes " that follows the last, empty batch of a listing.
void bytes(HleResult& r, lift::Interpreter& interp) {
  const uint8_t* p = interp.machine.memory.data() + interp.cpu.x[0];
  std::string hex = "bytes ";
  // Two digits per byte put byte k of the dump at character 6 + 2k of the line.
  for (uint64_t i = 0; i < interp.cpu.x[1]; ++i) hex += fmt::format("{:02x}", p[i]);
  host(interp).host_log.push_back(std::move(hex));
  r = HleResult::Ok{0};
}

struct TreeFile {
  const char* path;
  std::string data;
};

// The root names start with bytes 0x42, 0x5a, 0x5f, 0x61 and up to 0xc3, so ignoring case or
// comparing bytes as signed would change their order. The folders data and data/sub exist only
// through the paths of their files.
const std::vector<TreeFile> kTree = {
    {"a.bin", "abc"},       {"B.txt", "BB"},         {"data/x.bin", "0123456789"}, {"data/sub/y", "y"},
    {"\xc3\xa9.txt", "eacu"}, {"empty", ""},          {"Zed", "z"},                 {"_under", "_"},
};

// Runs the guest on one form of the tree and returns its answers in call order. An ASSERT macro
// cannot be used in a function that returns a value, so each failure is an EXPECT followed by an
// empty list. A failed mount also gives an empty list, since the guest then returns before its
// first answer.
std::vector<std::string> run_answers(const testing::GuestProgram& program, const stdfs::path& romfs) {
  auto options = program.options("nnMain");
  EXPECT_TRUE(options) << options.error().text();
  if (!options) return {};
  options->step_budget = 5'000'000;
  options->romfs_path = romfs;
  auto report = program.run(*options);
  EXPECT_TRUE(report) << report.error().text();
  if (!report) return {};
  EXPECT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  std::vector<std::string> out;
  // The host log is shared with the rest of the run, so only the lines of the two handlers above
  // are kept.
  for (const auto& line : report->host_log)
    if (line.starts_with("answer ") || line.starts_with("bytes ")) out.push_back(line);
  return out;
}

// The names of one ReadDirectory batch ("bytes " line) in order.
std::vector<std::string> batch_names(const std::string& line) {
  std::vector<std::string> names;
  const std::string hex = line.substr(6);
  // One entry is 0x310 bytes, or 1568 digits. A full batch has 3136 digits and gives two names;
  // the last batch of an odd listing has 1568 and gives one.
  for (size_t at = 0; at + 2 * 0x310 <= hex.size(); at += 2 * 0x310) {
    std::string name;
    // Steps by whole bytes, because "00" can also straddle two of them, as in 50 05. A name that
    // fills its field has no zero byte, so the 0x300 bound ends it.
    for (size_t k = at; k < at + 2 * 0x300 && hex.compare(k, 2, "00") != 0; k += 2)
      name += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    names.push_back(name);
  }
  return names;
}

TEST(FsSameTreeGuest, FolderAndPackageAnswerAlike) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto program = testing::GuestProgram::load("fs-same-tree", kSameTreeSource);
  ASSERT_TRUE(program) << program.error().text();
  // The guest only declares these two functions, so both must be served before the first run.
  program->serve("host_answer", answer, "logs an answer");
  program->serve("host_bytes", bytes, "logs guest bytes");

  qv::test::TempDir dir;
  qv::test::NupEntryContents package;
  // Flips after each file: a.bin is stored, B.txt compressed, data/x.bin stored and so on.
  bool zstd = false;
  for (const auto& f : kTree) {
    qv::test::write_file(dir / "romfs" / f.path, f.data);
    package.romfs.push_back({f.path, Bytes(f.data.begin(), f.data.end()), zstd});
    zstd = !zstd;  // stored and compressed files alike
  }
  // The package lies beside the romfs folder, not in it, or the folder's listing would gain an
  // entry.
  qv::test::write_nup({package}).save(dir / "game.nup");

  const auto from_folder = run_answers(*program, dir / "romfs");
  const auto from_package = run_answers(*program, dir / "game.nup");
  // Two runs that both failed would give equal empty lists and pass the comparison below.
  ASSERT_FALSE(from_folder.empty());
  EXPECT_EQ(from_folder, from_package);

  // The root's files and folders, two per batch, against python3's sort of the UTF-8 names.
  std::vector<std::string> root;
  // Each "answer 4" line is followed by its dump, so lines are taken in pairs. The prefix picks
  // directory 0, the root, in mode 3; its seven entries come as batches of 2, 2, 2 and 1.
  for (size_t i = 0; i + 1 < from_folder.size(); ++i)
    if (from_folder[i].starts_with("answer 4 0 0x3 ") && from_folder[i + 1] != "bytes ")
      for (auto& n : batch_names(from_folder[i + 1])) root.push_back(n);
  std::string names_arg;
  // The script splits on white space, so no name in the root may contain any.
  for (const auto& n : root) names_arg += n + "\n";
  qv::test::write_file(dir / "names.txt", names_arg);
  const std::string command = fmt::format(
      "python3 -c \"import sys; n=open(sys.argv[1],'rb').read().decode().split(); print('/'.join(sorted(n)))\" '{}'",
      (dir / "names.txt").string());
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Zero-filled and read one byte short of its size, so the text always ends in a zero.
  char out[4096] = {};
  const size_t got = fread(out, 1, sizeof out - 1, pipe);
  pclose(pipe);
  ASSERT_GT(got, 0u) << "python3 missing";
  EXPECT_EQ(fmt::format("{}\n", fmt::join(root, "/")), std::string(out));
  // Sorting alone cannot notice a lost name, since a shorter list can still be in order; this
  // fixes the exact contents.
  EXPECT_EQ(root, (std::vector<std::string>{"B.txt", "Zed", "_under", "a.bin", "data", "empty", "\xc3\xa9.txt"}));

  // The first entry of the root, byte for byte: the name, zero padding, the type at 0x304
  // (1, a file) and the size at 0x308, little-endian.
  const auto first = std::ranges::find_if(from_folder, [](const auto& l) { return l.starts_with("answer 4 0 0x3 "); });
  ASSERT_NE(first, from_folder.end());
  // Offsets double in the hex text: the type at 0x304 starts at digit 1544. Only the low byte of
  // type and size is replaced, and the size is 2 for "BB".
  std::string record(2 * 0x310, '0');
  const std::string name_hex = "422e747874";  // "B.txt"
  record.replace(0, name_hex.size(), name_hex);
  record.replace(2 * 0x304, 2, "01");
  record.replace(2 * 0x308, 2, "02");
  EXPECT_EQ(std::next(first)->substr(6, 2 * 0x310), record);
}

}  // namespace
}  // namespace qv::boot
