// Bodies still to come.
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/mods/patches.h"
#include "tarnwick/mods/pchtxt.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::string write_info(const Info&) { return {}; }
// An empty optional reports that nothing was read, which differs from an Info whose fields are
// empty.
std::optional<Info> read_info(std::string_view) { return std::nullopt; }
std::optional<fs::path> mods_folder() { return std::nullopt; }
std::vector<InstalledMod> list_installed_mods(const fs::path&) { return {}; }
qv::Result<fs::path> set_mod_enabled(const InstalledMod&, bool) { return qv::fail("not yet"); }
std::string safe_folder_name(std::string_view) { return "mod"; }
// Appends nothing, so whatever the caller's vector already holds stays; list_relative_files and
// collect_files leave theirs alike.
void find_named_folders(const fs::path&, std::string_view, int, std::vector<fs::path>&) {}
bool folder_has_extension(const fs::path&, std::span<const std::string_view>) { return false; }
bool find_patch_files(const fs::path&) { return false; }
void list_relative_files(const fs::path&, const fs::path&, std::vector<std::string>&) {}

// The returned view refers to a string literal, so it stays valid for the whole run and can be
// kept without a copy.
std::string_view format_name(PatchFormat f) {
  switch (f) {
    case PatchFormat::IPS: return "IPS";
    case PatchFormat::IPS32: return "IPS32";
    case PatchFormat::Pchtxt: return "pchtxt";
  }
  // Reached only by a value outside the cases above, such as a cast integer; without it control
  // would run off the end of a value-returning function, which is undefined.
  return "IPS";
}
// Carries over the two facts about main that the caller passes in. The folder is not read, and
// members not set here keep the defaults of PatchSet.
PatchSet load_exefs_patches(const fs::path&, const std::optional<std::string>& id, std::optional<uint64_t> size) {
  PatchSet s;
  s.main_size = size;
  s.main_build_id = id;
  return s;
}
bool build_id_matches(std::string_view, std::string_view) { return false; }
// An empty Result<void> is success, so a QV_TRY around this call carries on.
qv::Result<void> check_write_overlaps(std::span<const PatchWrite>) { return {}; }
void collect_files(const fs::path&, const fs::path&, std::vector<std::pair<std::string, fs::path>>&) {}
std::vector<PatchOverlap> find_patch_overlaps(std::span<const PatchRecord>) { return {}; }
std::vector<const PatchRecord*> invalid_patch_records(std::span<const PatchRecord>) { return {}; }
std::string patch_problems_text(const PatchSet&) { return {}; }
bool patches_applicable(const PatchSet&) { return true; }
std::string patches_fingerprint(const PatchSet&) { return {}; }
std::optional<std::string> read_main_build_id(const fs::path&) { return std::nullopt; }
qv::Result<PatchApplication> apply_code_patches(const PatchSet&, const fs::path&) { return qv::fail("not yet"); }
Audit build_audit(const PatchSet&, std::string, std::string) { return {}; }
std::string write_audit(const Audit&) { return {}; }

qv::Result<PchtxtPatch> parse_pchtxt(std::string_view, const std::optional<std::string>&, std::optional<uint64_t>) {
  return qv::fail("not yet");
}
qv::Result<uint8_t> parse_hex_byte(std::string_view) { return qv::fail("not yet"); }
std::string line_error(size_t, std::string_view) { return {}; }

std::optional<fs::path> patch_state_path() { return std::nullopt; }
qv::Result<void> record_patch_state(const PatchSet&, const PatchApplication&) { return qv::fail("not yet"); }
bool patches_changed_since_build(const PatchSet&) { return false; }
std::optional<Audit> read_patch_state(std::string_view) { return std::nullopt; }

qv::Result<SitesFile> parse_sites(std::string_view, std::string_view) { return qv::fail("not yet"); }
std::vector<SitePair> site_addresses(std::string_view) { return {}; }
std::string crlf_to_lf(std::string_view t) { return std::string(t); }
std::optional<std::string> built_main_build_id(const fs::path&) { return std::nullopt; }
bool nsobid_matches(std::string_view, std::string_view) { return false; }
qv::Result<std::vector<HookSite>> collect_mod_sites(const fs::path&, std::string_view) { return qv::fail("not yet"); }
// Only joins names: nothing is created or looked up, so the file may be absent. An engine folder e
// gives e/recomp/games/ravk/main.sites. The tests place their base list through this function,
// which keeps both on one location.
fs::path base_sites_path(const fs::path& engine) { return engine / "recomp" / "games" / "ravk" / "main.sites"; }
qv::Result<std::string> merge_hook_sites(const fs::path&, std::span<const HookSite>) { return qv::fail("not yet"); }
qv::Result<CollectedSites> collect_hook_sites(const fs::path&, const fs::path&) { return qv::fail("not yet"); }
// The empty optional is a third answer beside true and false, so test for it first: an optional
// holding false is itself true in a condition.
std::optional<bool> built_game_lacks_sites(const fs::path&, const fs::path&) { return std::nullopt; }
std::optional<std::string> hook_sites_problem(const fs::path&, const fs::path&) { return std::nullopt; }

}  // namespace tarnwick
