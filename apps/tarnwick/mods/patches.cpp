// Finding and reading the ExeFS patch files of the enabled mods: the record of
// each file, the file name rules and the IPS and IPS32 bodies (pchtxt.cpp
// reads the text form).

#include "tarnwick/mods/patches.h"

#include <algorithm>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/mods/mod_files.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/mods/pchtxt.h"
#include "tarnwick/mods/words.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Offsets count from the start of the file, header included. A record starting at 0xFF is refused
// even when most of its bytes would land behind the header.
constexpr uint64_t kNsoHeaderEnd = 0x100;

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// 32 or 40 hex digits: the two lengths a build ID is named by.
bool is_build_id_text(std::string_view s) {
  return (s.size() == 32 || s.size() == 40) && std::ranges::all_of(s, is_hex_digit);
}

// The extension decides whether a file is a patch at all: none makes load_exefs_patches pass over
// it without a record. Between IPS and IPS32 the answer is provisional, since read_patch_record
// replaces it with what the body's header says.
std::optional<PatchFormat> format_of_extension(std::string_view name) {
  const auto ext = file_extension(name);
  if (!ext) return std::nullopt;
  const std::string lower = qv::ascii_lowercase(*ext);
  if (lower == "ips") return PatchFormat::IPS;
  if (lower == "ips32") return PatchFormat::IPS32;
  if (lower == "pchtxt") return PatchFormat::Pchtxt;
  return std::nullopt;
}

// Cuts at the last dot only, so "a.b.ips" gives "a.b"; a name without a dot is returned whole.
std::string_view stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// PatchWrite has no length member, so check_write_overlaps turns its writes into these. IpsRecord
// has both members and goes through the same template directly, before its bytes exist.
struct WriteRange {
  uint64_t offset = 0, length = 0;
};

// Fails on the first two ranges that share a byte.
template <typename Range>
qv::Result<void> check_range_overlaps(std::span<const Range> in) {
  // The defaulted comparison goes by member order, so `start` must stay declared first for the
  // sort below to order ranges by where they begin.
  struct Span {
    uint64_t start, end;
    auto operator<=>(const Span&) const = default;
  };
  std::vector<Span> ranges;
  ranges.reserve(in.size());
  for (const Range& r : in) {
    const uint64_t end = r.offset + r.length;
    // A sum that wraps is pinned to the maximum, so the range still reaches over everything after
    // it. An offset of UINT64_MAX - 1 with length 4 would otherwise end at 2 and seem to touch
    // nothing.
    ranges.push_back({r.offset, end < r.offset ? UINT64_MAX : end});
  }
  std::ranges::sort(ranges);
  // Comparing neighbours is enough: if a range reaches into a later one, it also reaches into the
  // one right after it, which starts no later. Ends are exclusive, so 0x100-0x110 followed by
  // 0x110-0x120 passes.
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].start < ranges[i - 1].end)
      return qv::fail("records at 0x{:X} and 0x{:X} overlap inside one patch", ranges[i - 1].start, ranges[i].start);
  return {};
}
// Template deduction does not turn a vector into a span, so callers holding a vector need this
// overload; the explicit span selects the one above.
template <typename Range>
qv::Result<void> check_range_overlaps(const std::vector<Range>& in) {
  return check_range_overlaps(std::span<const Range>(in));
}

struct IpsBody {
  std::vector<PatchWrite> writes;
  PatchFormat format;
};

// Big-endian: the bytes 12 34 56 give 0x123456. Nothing is checked here, so the caller must have
// made sure that `width` bytes remain at `at`.
uint64_t read_be(qv::ByteSpan bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

// One record as the file holds it: where it writes, how much, and either its
// bytes in the file or the one value of a run.
struct IpsRecord {
  uint64_t offset = 0, length = 0;
  size_t data = 0;  // where the bytes start in the file; the run's value for a run record
  bool run = false;
};

// Every record is checked (header, end of main, the cap on what the whole
// patch writes, overlaps) before a single run is expanded: a run takes 8 bytes
// of file and up to 65,535 in memory.
qv::Result<IpsBody> parse_ips(qv::ByteSpan bytes, std::optional<uint64_t> main_size) {
  // The subtraction is unsigned, so `at` must never be past the end. The loop keeps to that by
  // checking what is left before each step forward.
  auto starts_with = [&](size_t at, std::string_view text) {
    return bytes.size() - at >= text.size() && std::equal(text.begin(), text.end(), bytes.begin() + at);
  };
  if (bytes.size() < 5 || (!starts_with(0, "PATCH") && !starts_with(0, "IPS32")))
    return qv::fail("not an IPS or IPS32 file (no PATCH or IPS32 header)");
  const bool ips32 = starts_with(0, "IPS32");
  // The end marker is as wide as an offset because it stands where the next record's offset would.
  // An IPS offset of 0x454F46 spells "EOF" and is therefore read as the end; whatever follows the
  // marker is ignored.
  const size_t width = ips32 ? 4 : 3;
  const std::string_view end_marker = ips32 ? "EEOF" : "EOF";
  std::vector<IpsRecord> records;
  uint64_t written = 0;
  size_t at = 5;
  for (;;) {
    const size_t left = bytes.size() - at;
    // Running out of bytes is not accepted as an end, so a file cut off exactly between two
    // records is refused too.
    if (left < width) return qv::fail("the file ends before its EOF marker");
    if (starts_with(at, end_marker)) break;
    IpsRecord record;
    record.offset = read_be(bytes, at, width);
    at += width;
    if (bytes.size() - at < 2) return qv::fail("a record is missing its two-byte length");
    const uint64_t size = read_be(bytes, at, 2);
    at += 2;
    // A size of zero announces a run: two bytes of run length, then one value. In an IPS file, 00
    // 01 00, 00 00, 00 08, FF writes eight bytes of FF at 0x100.
    if (size > 0) {
      if (bytes.size() - at < size)
        return qv::fail("a record at 0x{:X} says {} bytes, but the file ends first", record.offset, size);
      record.length = size;
      record.data = at;
      at += size;
    } else {
      if (bytes.size() - at < 3) return qv::fail("an RLE record is missing its run length or value");
      record.length = read_be(bytes, at, 2);
      if (record.length == 0) return qv::fail("an RLE record has a zero run length");
      record.data = bytes[at + 2];
      record.run = true;
      at += 3;
    }
    if (record.offset < kNsoHeaderEnd)
      return qv::fail("a record at 0x{:X} writes into the NSO header; offsets start at 0x100", record.offset);
    const uint64_t end = record.offset + record.length;  // at most 2^32 + 2^16: no overflow
    // The end is exclusive, so a record may finish exactly at main's size. Without a known size
    // this test is skipped and the other limits still hold.
    if (main_size && end > *main_size)
      return qv::fail("a record at 0x{:X}-0x{:X} is past the end of main ({} bytes)", record.offset, end, *main_size);
    written += record.length;
    // Runs count at their expanded length. 256 runs of 65,535 bytes make 16,776,960 and fit under
    // 16,777,216; the 257th is refused, though such an IPS file has only about 2 KB.
    if (written > kMaxPatchWrittenBytes)
      return qv::fail("the patch writes more than {} bytes in all; patches writing over 16 MiB are refused",
                      kMaxPatchWrittenBytes);
    records.push_back(record);
  }
  if (records.empty()) return qv::fail("the patch contains no records");
  // Only ranges are compared, so two records of one file may not share a byte even if they agree
  // on it. Between different patches find_patch_overlaps is milder and marks whether the bytes
  // differ.
  QV_TRY(check_range_overlaps(records));
  IpsBody body{{}, ips32 ? PatchFormat::IPS32 : PatchFormat::IPS};
  body.writes.reserve(records.size());
  for (const IpsRecord& r : records) {
    PatchWrite write{{}, r.offset};
    if (r.run)
      write.bytes.assign(r.length, static_cast<uint8_t>(r.data));
    else
      write.bytes.assign(bytes.begin() + r.data, bytes.begin() + r.data + r.length);
    body.writes.push_back(std::move(write));
  }
  return body;
}

// The file's bytes through the mod's opener, never more than the cap taken:
// a file that grows after its size was taken is still never read whole.
qv::Result<qv::Bytes> read_patch_file(const fs::path& mod, const fs::path& path, PatchRecord& record) {
  auto file = open_mod_file(mod, path);
  if (!file) return qv::fail(qv::Error(file.error().message()));
  auto bytes = read_bounded(*file, kMaxPatchFileSize);
  if (!bytes) {
    if (bytes.error().kind() == qv::ErrorKind::TooLarge)
      return qv::fail("{}; patches over 16 MiB are refused", bytes.error().message());
    return qv::fail(qv::Error(bytes.error().message()));
  }
  // Set before the body is parsed, so a record that fails later still carries the digest of what
  // was read.
  record.sha256 = sha256_hex(*bytes);
  return bytes;
}

// Only the last part of the path is handed on, so a module name or build ID in a folder's name has
// no effect. A failed read ends on the record like a failed parse, and loading goes on.
void fill_record(PatchRecord& record, const fs::path& mod, const fs::path& path,
                 const std::optional<std::string>& main_build_id, std::optional<uint64_t> main_size) {
  auto bytes = read_patch_file(mod, path, record);
  if (!bytes) {
    record.error = bytes.error().message();
    return;
  }
  read_patch_record(record, qv::utf8_lossy(path.filename().string()), *bytes, main_build_id, main_size);
}

}  // namespace

// Each failure sets `error` and returns before `writes` is assigned, so starting from a fresh
// record, one with an error has no writes. load_exefs_patches relies on this when it adds up
// totals.
void read_patch_record(PatchRecord& record, std::string_view name, qv::ByteSpan bytes,
                       const std::optional<std::string>& main_build_id, std::optional<uint64_t> main_size) {
  auto fail = [&](std::string text) { record.error = std::move(text); };
  const std::string_view stem = stem_of(name);
  static constexpr std::string_view kOtherModules[] = {"sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"};
  // Tested before the format, so a pchtxt named after one of these modules is refused as well.
  for (std::string_view module : kOtherModules) {
    if (!qv::equal_ignoring_ascii_case(stem, module)) continue;
    record.module = std::string(module);
    return fail(fmt::format("patches for {} are not supported: only main is written uncompressed before the lifter",
                            module));
  }

  // Past the module test, the name of a pchtxt is not looked at: its build ID comes from the text,
  // and the rules below apply to IPS and IPS32 alone.
  if (record.format == PatchFormat::Pchtxt) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto parsed = parse_pchtxt(text, main_build_id, main_size);
    if (!parsed) return fail(parsed.error().message());
    record.writes = std::move(parsed->writes);
    record.build_id = std::move(parsed->build_id);
    return;
  }

  if (qv::equal_ignoring_ascii_case(stem, "main"))
    return fail("an IPS file must be named after main's build ID; a generic main.ips is not verifiable");
  const std::string named = qv::ascii_uppercase(qv::trim_whitespace(stem));
  if (!is_build_id_text(named)) return fail("the file name does not identify main's build ID or a known module");
  // Without main's ID there is nothing to hold the name against, so an IPS file is refused rather
  // than applied unverified.
  if (!main_build_id) return fail("main's build ID is not available");
  if (!build_id_matches(named, *main_build_id))
    return fail(fmt::format("the file name names build {}, but this main is {}", named, *main_build_id));
  // Kept before the body is read, so a damaged file still shows which build it was meant for.
  record.build_id = named;
  auto body = parse_ips(bytes, main_size);
  if (!body) return fail(body.error().message());
  record.writes = std::move(body->writes);
  // The header wins over the extension: a file named .ips that begins with IPS32 is recorded as
  // IPS32, and the fingerprint uses that name.
  record.format = body->format;
}

// These texts go into patches_fingerprint. Changing one makes recorded states with such patches
// look out of date to patches_changed_since_build.
std::string_view format_name(PatchFormat format) {
  switch (format) {
    case PatchFormat::IPS: return "IPS";
    case PatchFormat::IPS32: return "IPS32";
    case PatchFormat::Pchtxt: return "pchtxt";
  }
  return "IPS";
}

// A prefix match, so a 32-digit name fits a 40-digit ID that begins with it, but not the reverse.
// The length test on the candidate matters: every ID would start with an empty one.
bool build_id_matches(std::string_view candidate, std::string_view main_build_id) {
  const std::string want = qv::ascii_uppercase(qv::trim_whitespace(candidate));
  const std::string have = qv::ascii_uppercase(qv::trim_whitespace(main_build_id));
  return is_build_id_text(want) && have.starts_with(want);
}

qv::Result<void> check_write_overlaps(std::span<const PatchWrite> writes) {
  std::vector<WriteRange> ranges;
  ranges.reserve(writes.size());
  for (const PatchWrite& w : writes) ranges.push_back({w.offset, w.bytes.size()});
  return check_range_overlaps(ranges);
}

qv::Result<void> collect_files(const fs::path& folder, const fs::path& base,
                               std::vector<std::pair<std::string, fs::path>>& out, const fs::path& mod) {
  return walk_mod_tree(folder, [&](const qv::WalkEntry& e) {
    if (e.type == fs::file_type::directory) return qv::WalkStep::Continue;
    // This text is for sorting, messages and the fingerprint. It may have lost characters in the
    // conversion, so the untouched path is stored beside it for opening the file.
    std::string relative = qv::utf8_lossy(e.path.lexically_relative(base).generic_string());
    std::ranges::replace(relative, '\\', '/');
    out.emplace_back(std::move(relative), e.path);
    return qv::WalkStep::Continue;
  }, nullptr, mod);
}

PatchSet load_exefs_patches(const fs::path& mods_folder, const std::optional<std::string>& main_build_id,
                            std::optional<uint64_t> main_size) {
  PatchSet set;
  set.main_size = main_size;
  set.main_build_id = main_build_id;
  size_t total_files = 0;
  uint64_t total_written = 0;
  for (const InstalledMod& mod : list_installed_mods(mods_folder)) {
    // A linked mod folder brings nothing: what it holds lies outside the mods.
    if (!mod.enabled || mod.folder_is_link) continue;
    std::vector<fs::path> exefs;
    find_named_folders(mod.path, "exefs", 3, exefs);
    std::ranges::stable_sort(exefs);
    std::vector<std::pair<std::string, fs::path>> files;
    for (const fs::path& folder : exefs) {
      // A tree too large to walk is a problem of the mod, not a smaller set of patches.
      if (auto walked = collect_files(folder, folder, files, mod.path); !walked && walked.error().kind() == qv::ErrorKind::TooLarge) {
        // A record without writes, there to carry the error: it alone makes patches_applicable
        // false. Files found before the walk stopped are still read below.
        PatchRecord record;
        record.name = mod.name;
        record.file = mod_relative_text(mod.path, folder);
        record.error = walked.error().message();
        set.records.push_back(std::move(record));
      }
    }
    // Two exefs folders of one mod can hold the same relative name; the stable sort leaves those
    // in folder order. The order also decides which files the limits below turn away.
    std::ranges::stable_sort(files, [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t mod_files = 0;
    uint64_t mod_written = 0;
    for (const auto& [relative, path] : files) {
      const auto format = format_of_extension(qv::utf8_lossy(path.filename().string()));
      if (!format) continue;
      PatchRecord record;
      record.name = mod.name;
      record.file = relative;
      record.format = *format;
      // The totals are bounded as well as each file: many small files that
      // each expand to the per-file cap would otherwise hold gigabytes.
      if (++mod_files > kMaxPatchFilesPerMod) {
        // The 129th patch file of a mod ends up here. The overall count is raised only in the next
        // condition, so files refused here use up none of the 512 shared by the mods.
        record.error = fmt::format("the mod has more than {} patch files; this one is not read", kMaxPatchFilesPerMod);
      } else if (++total_files > kMaxPatchFiles) {
        record.error = fmt::format("the mods have more than {} patch files together; this one is not read", kMaxPatchFiles);
      } else {
        fill_record(record, mod.path, path, main_build_id, main_size);
        uint64_t written = 0;
        for (const PatchWrite& w : record.writes) written += w.bytes.size();
        // Only accepted files are added to the totals. With files writing 12, 12, 12 and 4 MiB,
        // the third is refused at 36 of 32 MiB, and the fourth still fits at 28. A file that
        // failed to parse adds zero, so its own error is not replaced here.
        if (mod_written + written > kMaxPatchSetWrittenBytesPerMod) {
          record.error = fmt::format("the mod's patch files write more than {} bytes together", kMaxPatchSetWrittenBytesPerMod);
        } else if (total_written + written > kMaxPatchSetWrittenBytes) {
          record.error = fmt::format("the mods' patch files write more than {} bytes together", kMaxPatchSetWrittenBytes);
        } else {
          mod_written += written;
          total_written += written;
        }
        if (record.error) record.writes = {};
      }
      set.records.push_back(std::move(record));
    }
  }
  // Lower-cased names are computed once and sorted with their indexes. The comparison looks up
  // `file` through the index, so the records must stay in place until the sort is done and are
  // moved only afterwards.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(set.records.size());
  for (size_t i = 0; i < set.records.size(); ++i) keys.emplace_back(qv::utf8_lower(set.records[i].name), i);
  std::ranges::stable_sort(keys, [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return set.records[a.second].file < set.records[b.second].file;
  });
  std::vector<PatchRecord> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.push_back(std::move(set.records[key.second]));
  set.records = std::move(sorted);
  // Must follow the sort: which record of an overlap is `first` depends on its position in the
  // list.
  set.overlaps = find_patch_overlaps(set.records);
  return set;
}

}  // namespace tarnwick
