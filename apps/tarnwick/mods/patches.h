#pragma once
// ExeFS code patches of the installed mods: finding and reading the patch
// files (IPS, IPS32, pchtxt), the overlaps between them and the fingerprint
// of the effective set, and writing them into main with an audit.
//
//   Records            PatchFormat, PatchWrite, PatchRecord, PatchOverlap, PatchSet
//   Loading            load_exefs_patches, build_id_matches, check_write_overlaps, collect_files
//   Conflicts          find_patch_overlaps, invalid_patch_records, patch_problems_text,
//                      patches_applicable, patches_fingerprint
//   Application        read_main_build_id, apply_code_patches, build_audit, write_audit

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/error.h"

namespace tarnwick {

using qv::sha256_hex;

// --- Records ------------------------------------------------------------------

enum class PatchFormat : uint8_t { IPS, IPS32, Pchtxt };
// "IPS", "IPS32", "pchtxt": the texts of the fingerprint and the audit.
std::string_view format_name(PatchFormat format);

// One run of bytes for main's file as it lies in the ExeFS (header included).
struct PatchWrite {
  qv::Bytes bytes;      // never empty
  uint64_t offset = 0;  // never below 0x100

  bool operator==(const PatchWrite&) const = default;
};

// One patch file of one mod; valid when `error` is absent.
struct PatchRecord {
  std::string name;             // the mod's name
  std::string file;             // relative to its exefs folder, "/" separated
  std::string module = "main";  // main, sdk, subsdk0-2 or rtld
  std::string sha256;           // of the file's bytes; empty when not read
  std::vector<PatchWrite> writes;
  std::optional<std::string> build_id;  // upper case, 32 or 40 digits
  std::optional<std::string> error;
  PatchFormat format = PatchFormat::IPS;
};

// A range of main that two valid records both write.
struct PatchOverlap {
  std::string first;   // "{mod} / {file}" of the earlier record
  std::string second;  // the same of the later one
  uint64_t start = 0;
  uint64_t end = 0;     // exclusive
  bool differs = false;  // the two write different bytes there: a conflict

  bool operator==(const PatchOverlap&) const = default;
};

struct PatchSet {
  std::optional<uint64_t> main_size;  // as the caller found it
  std::vector<PatchRecord> records;   // valid and invalid, sorted
  std::vector<PatchOverlap> overlaps;
  std::optional<std::string> main_build_id;  // read_main_build_id's text
};

// --- Loading ------------------------------------------------------------------

// Every patch file of every enabled mod, read and checked. Never fails: each
// problem sits on its record.
PatchSet load_exefs_patches(const std::filesystem::path& mods_folder, const std::optional<std::string>& main_build_id,
                            std::optional<uint64_t> main_size);
// What load_exefs_patches makes of one patch file of this name holding
// `bytes` (the file itself not read): its module, build ID, format, writes or
// error, set on `record`, whose format is the extension's.
void read_patch_record(PatchRecord& record, std::string_view file_name, qv::ByteSpan bytes,
                       const std::optional<std::string>& main_build_id, std::optional<uint64_t> main_size);
// A trimmed, upper-cased candidate of 32 or 40 hex digits that begins main's ID.
bool build_id_matches(std::string_view candidate, std::string_view main_build_id);
// Fails on the first two ranges of one patch that share a byte.
qv::Result<void> check_write_overlaps(std::span<const PatchWrite> writes);
// Appends every file below `folder` as (path relative to `base` with "/",
// full path). Folder links are followed, each folder entered once; fails
// when the walk meets its bounds (what it found stays appended). With `mod`,
// links are followed while they stay inside that mod folder (walk_mod_tree).
qv::Result<void> collect_files(const std::filesystem::path& folder, const std::filesystem::path& base,
                   std::vector<std::pair<std::string, std::filesystem::path>>& out,
                   const std::filesystem::path& mod = {});

// --- Conflicts ------------------------------------------------------------------

// At most kMaxPatchOverlaps overlaps, those that start first; when more
// overlap, one more that differs (if any does) so the set stays refused.
inline constexpr size_t kMaxPatchOverlaps = 1000;
std::vector<PatchOverlap> find_patch_overlaps(std::span<const PatchRecord> records);
std::vector<const PatchRecord*> invalid_patch_records(std::span<const PatchRecord> records);
// Invalid records, then conflicts, one line each; empty when there is neither.
std::string patch_problems_text(const PatchSet& set);
// No invalid record and no overlap with different bytes.
bool patches_applicable(const PatchSet& set);
// SHA-256 of the effective patches on this build of main, 64 lower-case digits.
std::string patches_fingerprint(const PatchSet& set);

// --- Application and audit ------------------------------------------------------

// Main's build ID from its NSO header: the first 20 bytes of the module ID as
// 40 upper-case hex digits; none when the file is not an NSO or cannot be read.
std::optional<std::string> read_main_build_id(const std::filesystem::path& main);

struct PatchApplication {
  std::string fingerprint;
  std::string original_sha256;
  std::string patched_sha256;
  uint64_t write_count = 0;
};

struct AuditPatch {
  std::string module;
  std::string name;
  std::string file;
  std::string format;
  std::optional<std::string> build_id;
  std::string sha256;
  std::vector<std::string> ranges;  // "0x{}-0x{}" per write
  std::string status;               // "applied" or "disabled or empty"

  bool operator==(const AuditPatch&) const = default;
};

// patch-audit.json and patch-state.json; the field order is the key order.
struct Audit {
  std::string fingerprint;
  std::optional<std::string> build_id;
  std::string original_sha256;
  std::string patched_sha256;
  std::vector<AuditPatch> patches;
  std::vector<std::string> conflicts;
  uint64_t applied_at = 0;  // seconds since 1970, UTC

  bool operator==(const Audit&) const = default;
};

// Writes the valid patches into `main` (through patched.tmp, renamed over it,
// only when the bytes change) and the audit into {data}/play/patch-audit.json.
qv::Result<PatchApplication> apply_code_patches(const PatchSet& set, const std::filesystem::path& main);
Audit build_audit(const PatchSet& set, std::string original_sha256, std::string patched_sha256);
// The pretty JSON form, no line break at the end.
std::string write_audit(const Audit& audit);

// Patch file sizes above this are refused.
inline constexpr uint64_t kMaxPatchFileSize = 16u * 1024 * 1024;
// An IPS or IPS32 patch writing more than this in all is refused before its
// runs are expanded: no more than a patch file of the largest size could
// hold byte by byte.
inline constexpr uint64_t kMaxPatchWrittenBytes = kMaxPatchFileSize;
// A patch set's totals: far above what real patch mods bring (a few files,
// kilobytes of writes), while a mod of hundreds of files that each expand to
// the per-file cap is refused file by file, with its reason, before it holds
// gigabytes. A refused file makes the set not applicable.
inline constexpr size_t kMaxPatchFilesPerMod = 128;
inline constexpr size_t kMaxPatchFiles = 512;
inline constexpr uint64_t kMaxPatchSetWrittenBytesPerMod = 32u << 20;
inline constexpr uint64_t kMaxPatchSetWrittenBytes = 64u << 20;

}  // namespace tarnwick
