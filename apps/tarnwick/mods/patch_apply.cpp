// Writing the valid patches into main and the audit of what was written.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/large_buffer.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/mods/audit_record.h"
#include "tarnwick/mods/patches.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace json = qv::json;

namespace {

// Applies a validated set of code patches to the main executable and keeps a JSON record of the
// outcome. apply_code_patches loads main into one buffer, hashes it, copies every write in, hashes
// again and swaps the file on disk only if a byte changed. build_audit then turns the same
// PatchSet and both digests into an Audit, which write_audit renders through the field tables
// below. Because all patching happens in memory, a range that does not fit ends the run before
// main is touched.
constexpr json::Field<AuditPatch> kAuditPatchFields[] = {
    json::field<&AuditPatch::module>("module"),
    json::field<&AuditPatch::name>("name"),
    json::field<&AuditPatch::file>("file"),
    json::field<&AuditPatch::format>("format"),
    json::optional_field<&AuditPatch::build_id>("build_id"),
    json::field<&AuditPatch::sha256>("sha256"),
    json::field<&AuditPatch::ranges>("ranges"),
    json::field<&AuditPatch::status>("status"),
};
constexpr json::Record<AuditPatch> kAuditPatchRecord{"AuditPatch", kAuditPatchFields, true};

constexpr json::Field<Audit> kAuditFields[] = {
    json::field<&Audit::fingerprint>("fingerprint"),
    json::optional_field<&Audit::build_id>("build_id"),
    json::field<&Audit::original_sha256>("original_sha256"),
    json::field<&Audit::patched_sha256>("patched_sha256"),
    json::field<&Audit::patches>("patches"),
    json::field<&Audit::conflicts>("conflicts"),
    json::field<&Audit::applied_at>("applied_at"),
};
constexpr json::Record<Audit> kAuditRecord{"Audit", kAuditFields, true};

// The id spans bytes 64 to 83 (0x40 + 20 = 84), inside the 96 read. A change to the offset or
// length must keep that sum within kNsoHeadRead, or the loop in read_main_build_id runs past
// `head`.
constexpr uint64_t kNsoBuildIdOffset = 0x40;
constexpr size_t kBuildIdBytes = 20;
constexpr size_t kNsoHeadRead = 96;

}  // namespace

qv::Result<void> read(const json::Value& v, AuditPatch& out) { return json::read_record(v, kAuditPatchRecord, out); }
void write(json::Writer& w, const AuditPatch& p) { json::write_record(w, kAuditPatchRecord, p); }
void dump(json::Dumper& d, const AuditPatch& p) { json::dump_record(d, kAuditPatchRecord, p); }
qv::Result<void> read_audit_record(const json::Value& v, Audit& out) { return json::read_record(v, kAuditRecord, out); }

// Gives the id as 40 upper-case hex digits, two per byte with leading zeros kept. None when the
// file cannot be opened or read, or does not start with the NSO0 magic.
std::optional<std::string> read_main_build_id(const fs::path& main) {
  auto file = qv::File::open(main);
  if (!file) return std::nullopt;
  uint8_t head[kNsoHeadRead];
  if (!file->read_into(0, head)) return std::nullopt;
  if (std::memcmp(head, "NSO0", 4) != 0) return std::nullopt;
  std::string id;
  for (size_t i = 0; i < kBuildIdBytes; ++i) id += fmt::format("{:02X}", head[kNsoBuildIdOffset + i]);
  return id;
}

// The digests are passed in because this reads no file; they must belong to the run that applied
// this same `set`.
Audit build_audit(const PatchSet& set, std::string original_sha256, std::string patched_sha256) {
  Audit audit;
  audit.fingerprint = patches_fingerprint(set);
  audit.build_id = set.main_build_id;
  audit.original_sha256 = std::move(original_sha256);
  audit.patched_sha256 = std::move(patched_sha256);
  for (const PatchRecord& r : set.records) {
    // A record with an error is left out entirely, while one without writes is still listed, with
    // no ranges and its own status.
    if (r.error) continue;
    AuditPatch p{r.module, r.name, r.file, std::string(format_name(r.format)), r.build_id, r.sha256, {},
                 r.writes.empty() ? "disabled or empty" : "applied"};
    for (const PatchWrite& w : r.writes) {
      // The end is exclusive: 4 bytes at 0x100 give "0x100-0x104". A sum that wraps is shown as
      // UINT64_MAX, so the text never has an end below its start.
      const uint64_t end = w.offset + w.bytes.size();
      p.ranges.push_back(fmt::format("0x{:X}-0x{:X}", w.offset, end < w.offset ? UINT64_MAX : end));
    }
    audit.patches.push_back(std::move(p));
  }
  for (const PatchOverlap& o : set.overlaps)
    audit.conflicts.push_back(fmt::format("{} + {} at 0x{:X}-0x{:X}: {}", o.first, o.second, o.start, o.end,
                                          o.differs ? "different bytes" : "identical bytes"));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned field would turn into a
  // huge time; it is stored as 0.
  audit.applied_at = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
  return audit;
}

std::string write_audit(const Audit& audit) {
  json::Writer w(json::Layout::indented);
  json::write_record(w, kAuditRecord, audit);
  return w.text();
}

qv::Result<PatchApplication> apply_code_patches(const PatchSet& set, const fs::path& main) {
  if (!patches_applicable(set))
    return qv::fail("the active code patches cannot be applied:\n{}", patch_problems_text(set));
  // Main is tens of MiB: a buffer left unfilled until the read fills it.
  qv::LargeBytes bytes;
  // Run on the spot so that QV_TRY returns from the lambda, and either failure gets main's path
  // added below.
  auto read = [&]() -> qv::Result<void> {
    const qv::File file = QV_TRY(qv::File::open(main));
    bytes.resize(file.size());
    return file.read_into(0, bytes);
  }();
  if (!read) return qv::fail("reading {}: {}", main.string(), read.error().message());

  PatchApplication result;
  result.original_sha256 = sha256_hex(bytes);
  // The writes go into the one buffer: the digest of the original is taken,
  // and a write that repeats the bytes already there changes nothing.
  bool changed = false;
  // Records go in set order, so where two writes overlap the later one's bytes remain.
  for (const PatchRecord& r : set.records) {
    for (const PatchWrite& w : r.writes) {
      uint64_t end = 0;
      // Checked before the length: offset 0xFFFFFFFFFFFFFFFE with 4 bytes would wrap to 2, pass
      // the next test and write far outside the buffer.
      if (__builtin_add_overflow(w.offset, w.bytes.size(), &end)) return qv::fail("{} / {}: the range overflows", r.name, r.file);
      if (end > bytes.size())
        return qv::fail("{} / {}: 0x{:X}-0x{:X} is past the end of {}", r.name, r.file, w.offset, end, main.string());
      uint8_t* at = bytes.data() + w.offset;
      // Compared before the copy, which would destroy the evidence. Once set the flag stays set,
      // even if a later write restores the old bytes; that costs only a second hash and a rewrite.
      if (!changed && std::memcmp(at, w.bytes.data(), w.bytes.size()) != 0) changed = true;
      std::memcpy(at, w.bytes.data(), w.bytes.size());
    }
    result.write_count += r.writes.size();
  }
  result.patched_sha256 = changed ? sha256_hex(bytes) : result.original_sha256;

  if (changed) {
    // In main's own folder, so that the rename stays on one file system.
    const fs::path temp = main.parent_path() / "patched.tmp";
    auto write_temp = [&]() -> qv::Result<void> {
      // Whatever stands under the name, a link included, goes: the new file is
      // created exclusively and never written through something else.
      std::error_code ec;
      fs::remove(temp, ec);
      auto tree = QV_TRY(qv::OutputTree::open_existing(main.parent_path().empty() ? fs::path(".") : main.parent_path()));
      auto file = QV_TRY(tree.create_file("patched.tmp"));
      QV_TRY(file.write_all(bytes));
      return file.commit();
    };
    if (auto written = write_temp(); !written) return qv::fail("writing {}: {}", temp.string(), written.error().message());
    std::error_code ec;
    fs::rename(temp, main, ec);
    if (ec) return qv::fail("replacing {}: {}", main.string(), ec.message());
  }

  result.fingerprint = patches_fingerprint(set);
  // Runs even when nothing changed. Main is already in its final state here, so a failed audit is
  // only printed and the result still returned.
  if (auto data = data_dir()) {
    const fs::path audit_path = *data / "play" / "patch-audit.json";
    const std::string text = write_audit(build_audit(set, result.original_sha256, result.patched_sha256));
    std::error_code made;
    fs::create_directories(audit_path.parent_path(), made);
    if (auto written = qv::write_file_atomic(audit_path, text); !written)
      std::fprintf(stderr, "writing %s: %s\n", audit_path.string().c_str(), written.error().message().c_str());
  }
  return result;
}

}  // namespace tarnwick
