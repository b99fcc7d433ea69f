// libFuzzer target: one input is laid out as an extracted ExeFS folder, which
// is then listed, its main.npdm read and each listed module decoded.
//
// Input: records of one name byte (an index into kNames; bit 7 makes the
// entry a folder instead of a file), a u16 length and that many bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <utility>

#include "tests/support/fuzz_io.h"
#include "qv-format/exefs.h"
#include "qv-format/nso.h"
#include "tests/support/nso_writer.h"

namespace {

// The position in this list is the name byte of a record, so reordering or resizing it changes
// what saved inputs and the indexes in the seeds mean.
constexpr std::array<const char*, 12> kNames = {"main",    "main.npdm", "rtld",   "sdk",        "subsdk0", "subsdk1",
                                                "subsdk9", "subsdk10",  "extra", "other.npdm", "notes.txt", "Main"};

qv::Bytes record(uint8_t name, const qv::Bytes& data) {
  // The length goes low byte first, as the target reads it: 300 bytes give 0x2C, 0x01. The two
  // bytes can state at most 65535.
  qv::Bytes r = {name, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

qv::Bytes module(const std::string& name, bool lz4) {
  qv::test::NsoContents contents;
  contents.module_name = name;
  contents.text = {qv::fuzz::text_bytes("code code code code"), lz4, 0};
  contents.rodata = {qv::fuzz::text_bytes("ro"), lz4, 0x1000};
  // Data stays uncompressed even when lz4 is asked for, so such a module mixes two codecs.
  contents.data = {qv::Bytes(16, 1), false, 0x2000};
  return qv::test::write_nso(contents);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  qv::Bytes folder;
  // These are main, rtld, sdk, subsdk0 and subsdk9, stored in an order that differs from load
  // order.
  for (auto [index, lz4] : {std::pair{0, true}, {2, false}, {3, true}, {4, false}, {6, true}}) {
    const auto r = record(static_cast<uint8_t>(index), module(kNames[index], lz4));
    folder.insert(folder.end(), r.begin(), r.end());
  }
  const auto npdm = record(1, qv::test::write_npdm("Application", 1));
  folder.insert(folder.end(), npdm.begin(), npdm.end());
  qv::fuzz::write_bytes(dir / "exefs.bin", folder);
  const auto text = record(10, qv::fuzz::text_bytes("not a module"));
  qv::fuzz::write_bytes(dir / "text_only.bin", text);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path root = qv::fuzz::scratch_path("exefs");
  std::error_code ec;
  // Emptied for each input, so that entries of an earlier one don't affect the result.
  fs::remove_all(root, ec);
  fs::create_directories(root);
  for (size_t p = 0; p + 3 <= size;) {
    const uint8_t name = data[p];
    // A length beyond the input is cut to what is left: with 10 bytes and p at 0, a stated 500
    // becomes 7.
    const size_t length = std::min<size_t>(data[p + 1] | size_t{data[p + 2]} << 8, size - p - 3);
    // 0x8C gives 12 after the mask and 0 after the modulo, so it asks for a folder called main.
    const fs::path path = root / kNames[(name & 0x7F) % kNames.size()];
    if (name & 0x80) fs::create_directories(path, ec);
    else if (!fs::is_directory(path, ec)) qv::fuzz::write_bytes(path, {data + p + 3, length});
    p += 3 + length;
  }
  auto dir = qv::format::read_exefs_dir(root);
  if (!dir) return 0;
  (void)qv::format::read_exefs_npdm(*dir);
  for (const auto& m : dir->modules) {
    // The listing parsed only the start of the file; decoding segments needs the whole.
    auto bytes = qv::read_file(m.path);
    if (!bytes) continue;
    auto nso = qv::format::NsoFile::parse(*bytes);
    if (!nso) continue;
    for (auto s : {qv::format::NsoSegment::Text, qv::format::NsoSegment::Rodata, qv::format::NsoSegment::Data})
      (void)nso->segment(s);
  }
  return 0;
}
