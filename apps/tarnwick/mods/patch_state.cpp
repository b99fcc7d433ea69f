#include "tarnwick/mods/patch_state.h"

#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/mods/audit_record.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A state is a few kilobytes per patch; a file past this is not one of ours.
constexpr uint64_t kMaxStateSize = 64u << 20;

// A fingerprint line and a path; anything longer is not ours.
constexpr uint64_t kMaxOwnerSize = 64 * 1024;

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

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

fs::path engine_build_owner_path(const fs::path& engine) { return engine_path(engine, "work\\build\\built-for.txt"); }

qv::Result<void> record_engine_build_owner(const fs::path& engine, const PatchSet& set, const fs::path& data_folder) {
  const fs::path path = engine_build_owner_path(engine);
  const std::string text = patches_fingerprint(set) + "\n" + data_folder.string();
  if (auto written = qv::write_file_atomic(path, text); !written)
    return qv::fail("writing {}: {}", path.string(), written.error().message());
  return {};
}

std::optional<fs::path> engine_built_for_another(const fs::path& engine, const fs::path& data_folder,
                                                 const PatchSet& set) {
  auto text = qv::read_small_text_file(engine_build_owner_path(engine), kMaxOwnerSize);
  if (!text) return std::nullopt;
  const size_t line_end = text->find('\n');
  if (line_end == std::string::npos || line_end + 1 == text->size()) return std::nullopt;
  const fs::path owner(text->substr(line_end + 1));
  // A folder that is gone is most likely this one before a move: the patch
  // state then says what changed.
  std::error_code ec;
  if (!fs::is_directory(owner, ec) || same_folder(owner, data_folder)) return std::nullopt;
  // The same patches on the same main, and this folder's last build agrees:
  // the game there is the one this folder would build.
  if (std::string_view(*text).substr(0, line_end) == patches_fingerprint(set) && !patches_changed_since_build(set))
    return std::nullopt;
  return owner;
}

}  // namespace tarnwick
