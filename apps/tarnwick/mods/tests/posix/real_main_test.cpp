// A real main: the fixture object relinked with a SHA-1 build ID, its
// segments put in an NSO, patched with a RET at fixture_entry by an IPS that
// python3 writes, and every figure checked with the system's own tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-format/nso.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/mods/patches.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;

// One loadable segment of the ELF: where it lies in the file, where it is mapped, how many bytes
// the file holds for it, and its flags joined together, such as RE for code.
struct Load {
  uint64_t offset, vaddr, filesz;
  std::string flags;
};

std::vector<Load> program_loads(const fs::path& elf) {
  std::vector<Load> loads;
  std::istringstream in(command_output(fmt::format("llvm-readelf-14 -l '{}'", elf.string())));
  for (std::string line; std::getline(in, line);) {
    // The columns are split on white space, in the order in which llvm-readelf prints them.
    // Headings and other segment types fall out at the LOAD check.
    std::istringstream words(line);
    std::string type, off, vaddr, paddr, filesz, memsz;
    words >> type >> off >> vaddr >> paddr >> filesz >> memsz;
    if (type != "LOAD") continue;
    std::string flags, word;
    // The flags are printed with gaps, as in "R E 0x1000". Joining the words that do not begin
    // with 0x gives RE and drops the alignment.
    while (words >> word)
      if (!word.starts_with("0x")) flags += word;
    loads.push_back({std::stoull(off, nullptr, 16), std::stoull(vaddr, nullptr, 16), std::stoull(filesz, nullptr, 16), flags});
  }
  return loads;
}

// The tool's build ID is brought to upper case here, the form that the code under test reports.
// The cast is needed because toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string sha256sum(const fs::path& p) { return command_output(fmt::format("sha256sum '{}'", p.string())).substr(0, 64); }

class RealMain : public ::testing::Test {
 protected:
  // The fixture is made in stages: link the object, read the build ID and entry address with the
  // system's tools, pack the segments into an NSO, then work out where the entry lies in that
  // file.
  void SetUp() override {
    const fs::path object = fs::path(QV_BINARY_DIR) / "fixtures" / "fixture.o";
    ASSERT_TRUE(fs::exists(object)) << object;
    elf_ = env_.root() / "fixture.elf";
    // Separate code keeps the executable bytes in a segment of their own, which the flag test
    // below relies on. A SHA-1 build ID has 20 bytes, the 40 digits cut out further down.
    ASSERT_EQ(command_output(fmt::format("ld.lld-14 -shared -nostdlib -Bsymbolic -z separate-code -z max-page-size=4096 "
                                         "-e fixture_entry --build-id=sha1 '{}' -o '{}' && echo linked",
                                         object.string(), elf_.string())),
              "linked\n");
    const std::string notes = command_output(fmt::format("llvm-readelf-14 -n '{}'", elf_.string()));
    const size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << notes;
    build_id_ = notes.substr(at + 10, 40);
    std::istringstream symbols(command_output(fmt::format("llvm-readelf-14 -s '{}'", elf_.string())));
    for (std::string line; std::getline(symbols, line);) {
      // The space before the name keeps out symbols that merely end in fixture_entry. If more than
      // one row matches, the last one counts, and an entry_ still at 0 afterwards means that none
      // did.
      if (!line.ends_with(" fixture_entry")) continue;
      std::istringstream words(line);
      std::string num, value;
      words >> num >> value;
      entry_ = std::stoull(value, nullptr, 16);
    }
    ASSERT_NE(entry_, 0u);

    const qv::Bytes image = qv::read_file(elf_).value();
    // Copies just what the file holds, so memory that a segment has beyond its file size is not
    // included.
    auto bytes_of = [&](const Load& l) { return qv::Bytes(image.begin() + l.offset, image.begin() + l.offset + l.filesz); };
    qv::test::NsoContents nso;
    nso.module_name = "fixture";
    for (const Load& l : program_loads(elf_)) {
      if (l.flags == "RE") {
        nso.text = {bytes_of(l), false, static_cast<uint32_t>(l.vaddr)};
        text_ = l;
      } else if (l.flags == "R") {
        nso.rodata = {bytes_of(l), false, static_cast<uint32_t>(l.vaddr)};
      } else {
        if (nso.data.bytes.empty()) nso.data.memory_offset = static_cast<uint32_t>(l.vaddr);
        // All remaining segments become one data segment. The resize fills the gap with zeros up
        // to the next address: with 0x100 bytes loaded at 0x3000 and another segment at 0x4000,
        // the data grows to 0x1000 bytes before the second is appended. This needs ascending
        // addresses, since otherwise the resize would cut bytes off.
        nso.data.bytes.resize(l.vaddr - nso.data.memory_offset);
        const qv::Bytes b = bytes_of(l);
        nso.data.bytes.insert(nso.data.bytes.end(), b.begin(), b.end());
      }
    }
    ASSERT_FALSE(nso.text.bytes.empty());
    for (size_t i = 0; i < 20; ++i) nso.module_id[i] = static_cast<uint8_t>(std::stoul(build_id_.substr(2 * i, 2), nullptr, 16));
    qv::Bytes main = qv::test::write_nso(nso);
    // The segment digests a real module carries, which patching leaves as they are.
    const qv::test::NsoSegmentContents* segs[] = {&nso.text, &nso.rodata, &nso.data};
    // Three 32-byte digests at 0xA0, 0xC0 and 0xE0, in the order text, rodata, data. The last ends
    // at 0x100, the end of the header.
    for (size_t i = 0; i < 3; ++i) {
      const qv::Sha256 d = qv::sha256_digest(segs[i]->bytes);
      std::copy(d.begin(), d.end(), main.begin() + 0xA0 + 0x20 * i);
    }
    engine_ = env_.root() / "engine";
    main_ = engine_ / "game" / "dump" / "exefs" / "main";
    qv::test::write_file(main_, main);
    // An untouched copy from which the independent applier starts, since the code under test
    // patches main in place.
    fs::copy_file(main_, env_.root() / "main.orig");
    const auto file = qv::format::NsoFile::parse(main).value();
    // Turns the entry's address into an offset in the file, which is what an IPS record uses. With
    // text mapped at 0x1000 and stored at 0x200, an entry at 0x1010 would lie at 0x210.
    entry_in_main_ = file.text().file_offset + (entry_ - file.text().memory_offset);
    mods_ = env_.per_user() / "play" / "mods";
    fs::create_directories(mods_);
  }

  // An IPS of one record, written by python3's struct.
  void write_ips(const fs::path& path, uint64_t offset, std::string_view hex) {
    fs::create_directories(path.parent_path());
    // The offset is packed as four big-endian bytes and loses the first, so 0x1234 becomes 00 12
    // 34. Offsets must therefore stay below 0x1000000. The length takes two bytes.
    ASSERT_EQ(command_output(fmt::format(
                  "python3 -c \"import struct,sys; d=bytes.fromhex('{}'); "
                  "open(sys.argv[1],'wb').write(b'PATCH'+struct.pack('>I',{})[1:]+struct.pack('>H',len(d))+d+b'EOF')\" "
                  "'{}' && echo ok",
                  hex, offset, path.string())),
              "ok\n");
  }

  test::LauncherEnv env_;
  fs::path elf_, engine_, main_, mods_;
  std::string build_id_;
  uint64_t entry_ = 0, entry_in_main_ = 0;
  Load text_{};
};

TEST_F(RealMain, BuildIdsAsTheLinkerWroteThem) {
  EXPECT_EQ(read_main_build_id(main_), upper(build_id_));
  // A SHA-1 may happen to end in zeros. The ID taken from the engine folder comes without them,
  // one digit at a time, so an ending of A0 becomes A, while the one read from main keeps all 40
  // digits.
  std::string trimmed = upper(build_id_);
  while (trimmed.ends_with('0')) trimmed.pop_back();
  EXPECT_EQ(built_main_build_id(engine_), trimmed);
}

TEST_F(RealMain, RetAtTheEntryMatchesAnIndependentApplier) {
  const fs::path ips = mods_ / "RetMod" / "exefs" / (upper(build_id_) + ".ips");
  write_ips(ips, entry_in_main_, "c0035fd6");
  const std::string before = sha256sum(main_);

  const PatchSet set = load_exefs_patches(mods_, read_main_build_id(main_), fs::file_size(main_));
  ASSERT_EQ(set.records.size(), 1u);
  ASSERT_FALSE(set.records[0].error) << *set.records[0].error;
  ASSERT_TRUE(patches_applicable(set));
  const auto applied = apply_code_patches(set, main_);
  ASSERT_TRUE(applied) << applied.error().message();

  const fs::path expected = env_.root() / "expected";
  // A second, separate implementation. It starts after the five letters of PATCH and moves on by 5
  // + n for each record. With one record of four bytes, EOF stands at 5 + 5 + 4 = 14. It does not
  // handle runs, which these files do not use.
  const std::string applier =
      "import struct,sys\n"
      "p=open(sys.argv[1],'rb').read(); m=bytearray(open(sys.argv[2],'rb').read()); i=5\n"
      "while p[i:i+3]!=b'EOF':\n"
      "  o=int.from_bytes(p[i:i+3],'big'); n=struct.unpack('>H',p[i+3:i+5])[0]; m[o:o+n]=p[i+5:i+5+n]; i+=5+n\n"
      "open(sys.argv[3],'wb').write(m)\n";
  qv::test::write_file(env_.root() / "apply_ips.py", applier);
  EXPECT_EQ(command_output(fmt::format("python3 '{}' '{}' '{}' '{}' && cmp '{}' '{}' && echo same",
                                       (env_.root() / "apply_ips.py").string(), ips.string(),
                                       (env_.root() / "main.orig").string(), expected.string(), expected.string(),
                                       main_.string())),
            "same\n");
  EXPECT_EQ(applied->original_sha256, before);
  EXPECT_EQ(applied->patched_sha256, sha256sum(main_));
  EXPECT_EQ(applied->write_count, 1u);
  // The first 256 bytes are the header with its segment digests. They must stay equal although the
  // text they describe has changed.
  EXPECT_EQ(command_output(fmt::format("cmp -n 256 '{}' '{}' && echo header kept", (env_.root() / "main.orig").string(),
                                       main_.string())),
            "header kept\n");
  EXPECT_FALSE(fs::exists(main_.parent_path() / "patched.tmp"));

  // The four bytes at the entry, put back in the ELF, disassemble as ret.
  const qv::Bytes patched = qv::read_file(main_).value();
  qv::Bytes image = qv::read_file(elf_).value();
  // The same instruction has a different offset in each file: entry_in_main_ in the NSO, and in
  // the ELF the text segment's offset plus the entry's distance from its start.
  std::copy_n(patched.begin() + entry_in_main_, 4, image.begin() + text_.offset + (entry_ - text_.vaddr));
  qv::test::write_file(env_.root() / "patched.elf", image);
  // The range is four bytes long, one AArch64 instruction, so the listing shows the patched one
  // and not its neighbours.
  const std::string listing = command_output(fmt::format("llvm-objdump-14 -d --start-address={:#x} --stop-address={:#x} '{}'",
                                                         entry_, entry_ + 4, (env_.root() / "patched.elf").string()));
  EXPECT_TRUE(std::regex_search(listing, std::regex(fmt::format("{:x}: c0 03 5f d6\\s+ret\\n", entry_)))) << listing;
}

TEST_F(RealMain, FailuresLeaveMainAsItWas) {
  const std::string before = sha256sum(main_);
  const std::string id = upper(build_id_);
  const uint64_t size = fs::file_size(main_);

  // Four bytes that start two before the end, so the write would stop at size + 2.
  write_ips(mods_ / "Past" / "exefs" / (id + ".ips"), size - 2, "c0035fd6");
  const PatchSet past = load_exefs_patches(mods_, read_main_build_id(main_), size);
  EXPECT_EQ(past.records.at(0).error, fmt::format("a record at 0x{:X}-0x{:X} is past the end of main ({} bytes)", size - 2,
                                                  size + 2, size));
  // A set that contains a refused record is turned down as a whole, before main is changed.
  EXPECT_TRUE(apply_code_patches(past, main_).error().message().starts_with("the active code patches cannot be applied:\n"));
  EXPECT_EQ(sha256sum(main_), before);

  // Unbounded by a size, the same write fails at application.
  const PatchSet unbounded = load_exefs_patches(mods_, read_main_build_id(main_), std::nullopt);
  EXPECT_EQ(apply_code_patches(unbounded, main_).error().message(),
            fmt::format("Past / {}.ips: 0x{:X}-0x{:X} is past the end of {}", id, size - 2, size + 2, main_.string()));
  EXPECT_EQ(sha256sum(main_), before);
  // Without this the next load would pick up the oversized patch as well, and applying would fail
  // for the wrong reason.
  fs::remove_all(mods_ / "Past");

  // patched.tmp cannot be made: a folder with something in it stands there.
  write_ips(mods_ / "Ret" / "exefs" / (id + ".ips"), entry_in_main_, "c0035fd6");
  // The file inside matters: an empty folder could be removed with a plain remove, a filled one
  // cannot.
  qv::test::write_file(main_.parent_path() / "patched.tmp" / "keep", "x");
  const PatchSet ret = load_exefs_patches(mods_, read_main_build_id(main_), size);
  const auto blocked = apply_code_patches(ret, main_);
  ASSERT_FALSE(blocked);
  // Just the beginning is compared, because the rest is the reason for the failed write.
  EXPECT_TRUE(blocked.error().message().starts_with("writing " + (main_.parent_path() / "patched.tmp").string() + ": "))
      << blocked.error().message();
  EXPECT_EQ(sha256sum(main_), before);
  fs::remove_all(main_.parent_path() / "patched.tmp");

  // A link standing as patched.tmp is removed, never written through.
  const fs::path victim = env_.root() / "victim";
  qv::test::write_file(victim, "not to be touched");
  fs::create_symlink(victim, main_.parent_path() / "patched.tmp");
  // The set loaded before the blocked attempt is used again. It still fits, because that attempt
  // left main unchanged.
  ASSERT_TRUE(apply_code_patches(ret, main_));
  EXPECT_EQ(qv::test::read_file_text(victim), "not to be touched");
  // symlink_status looks at the link itself. A plain exists would follow it to the victim and so
  // report on the wrong file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(main_.parent_path() / "patched.tmp")));
  // This time the digest must differ, which shows that the patch really was applied and the
  // earlier equal digests were not just a patch without effect.
  EXPECT_NE(sha256sum(main_), before);
}

}  // namespace
}  // namespace tarnwick
