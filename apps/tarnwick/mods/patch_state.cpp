#include "tarnwick/mods/patch_state.h"

#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/mods/audit_record.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A state is a few kilobytes per patch; a file past this is not one of ours.
constexpr uint64_t kMaxStateSize = 64u << 20;

bool would_change_main(const PatchSet& set) {
  for (const PatchRecord& r : set.records)
    if (!r.error && !r.writes.empty()) return true;
  return false;
}

}  // namespace

std::optional<fs::path> patch_state_path() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "play" / "patch-state.json";
}

qv::Result<void> record_patch_state(const PatchSet& set, const PatchApplication& application) {
  const auto path = patch_state_path();
  if (!path) return qv::fail("APPDATA is not set");
  const std::string text = write_audit(build_audit(set, application.original_sha256, application.patched_sha256));
  // Whole or not at all: a torn state would read as none, and a state left
  // from an earlier build would pass this one's patches as current.
  if (auto written = qv::write_file_atomic(*path, text); !written) {
    std::error_code ec;
    fs::remove(*path, ec);
    return qv::fail("writing {}: {}", path->string(), written.error().message());
  }
  return {};
}

std::optional<Audit> read_patch_state(std::string_view text) {
  if (!qv::utf8_valid(text)) return std::nullopt;
  auto value = qv::json::parse(text);
  if (!value) return std::nullopt;
  Audit audit;
  if (!read_audit_record(*value, audit)) return std::nullopt;
  return audit;
}

bool patches_changed_since_build(const PatchSet& set) {
  std::optional<Audit> state;
  if (const auto path = patch_state_path())
    if (auto text = qv::read_small_text_file(*path, kMaxStateSize)) state = read_patch_state(*text);
  if (!state) return would_change_main(set);
  if (patches_fingerprint(set) != state->fingerprint) return true;
  return state->build_id != set.main_build_id;
}

}  // namespace tarnwick
