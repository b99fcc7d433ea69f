// libFuzzer target: one input is a patch file, its first byte choosing how it
// is named (an IPS or IPS32 file named after main's build ID, or a pchtxt
// file) and whether main's size is known. A record the checks accept must
// write only within main past its header, never twice to one byte, at most
// the written-bytes bound in all; a write outside that aborts (a finding).
// QV_FUZZ_SEEDS=DIR writes a few patches (literal and run records, a pchtxt
// with its build ID) into DIR first.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/mods/patches.h"
#include "tests/support/fuzz_io.h"

namespace {

constexpr std::string_view kMainId = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr uint64_t kMainSize = 0x40000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  // Choice byte, then the file: literal records and runs, with and without main's size.
  auto bytes_of = [](std::initializer_list<int> b) { return std::string(b.begin(), b.end()); };
  const std::pair<const char*, std::string> seeds[] = {
      {"ips", bytes_of({0, 'P', 'A', 'T', 'C', 'H', 0, 1, 0, 0, 2, 0xAA, 0xBB, 0, 2, 0, 0, 0, 0, 0x10, 0xCC, 'E', 'O', 'F'})},
      {"ips32", bytes_of({1, 'I', 'P', 'S', '3', '2', 0, 0, 1, 0, 0, 1, 0xAA, 0, 0, 2, 0, 0, 0, 0, 8, 1, 'E', 'E', 'O',
                          'F'})},
      {"pchtxt", "\x02@nsobid-" + std::string(kMainId) + "\n@flag offset_shift 0x100\n@enabled\n00000010 AABBCCDD\n"
                 "@disabled\n00000020 1122\n@stop\n"},
      {"runs", bytes_of({4, 'P', 'A', 'T', 'C', 'H', 0, 2, 0, 0, 0, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 1, 'E', 'O',
                         'F'})},
  };
  for (const auto& [name, bytes] : seeds) qv::fuzz::write_bytes(dir / name, qv::fuzz::text_bytes(bytes));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const qv::ByteSpan bytes(data + 1, size - 1);
  static const tarnwick::PatchFormat kFormats[] = {tarnwick::PatchFormat::IPS, tarnwick::PatchFormat::IPS32,
                                                   tarnwick::PatchFormat::Pchtxt};
  const tarnwick::PatchFormat format = kFormats[choice % 3];
  const std::string name = format == tarnwick::PatchFormat::Pchtxt ? std::string("main.pchtxt")
                           : format == tarnwick::PatchFormat::IPS  ? std::string(kMainId) + ".ips"
                                                                   : std::string(kMainId) + ".ips32";
  const std::optional<uint64_t> main_size = (choice & 4) ? std::nullopt : std::optional<uint64_t>(kMainSize);
  tarnwick::PatchRecord record;
  record.format = format;
  tarnwick::read_patch_record(record, name, bytes, std::string(kMainId), main_size);
  if (record.error) {
    if (!record.writes.empty()) std::abort();
    return 0;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t written = 0;
  for (const tarnwick::PatchWrite& w : record.writes) {
    if (w.bytes.empty() || w.offset < 0x100) std::abort();
    if (main_size && w.offset + w.bytes.size() > *main_size) std::abort();
    written += w.bytes.size();
    ranges.emplace_back(w.offset, w.offset + w.bytes.size());
  }
  if (format != tarnwick::PatchFormat::Pchtxt && written > tarnwick::kMaxPatchWrittenBytes) std::abort();
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) std::abort();
  return 0;
}
