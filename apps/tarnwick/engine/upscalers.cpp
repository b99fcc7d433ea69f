/*
 * Finds the upscaler DLL sets the game can use, and fills gaps by copying files from folders where
 * a user is likely to have unpacked them. A search goes through the roots in order, then their
 * container folders, then named subfolders, and takes the first hit for a whole set. Adoption
 * works file by file instead: it looks for each absent DLL, copies it with a check, and afterwards
 * runs the normal search, so its report tells which sets are complete and not merely what was
 * copied.
 */
#include "tarnwick/engine/upscalers.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "qv-platform/folder_listing.h"
#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;
using qv::platform::EntryKind;

namespace {

using Names = std::vector<std::string>;

// FSR comes as either of two sets; one of them whole is enough.
const Names kFsrFirstForm = {"amd_fidelityfx_loader_vk.dll", "amd_fidelityfx_upscaler_vk.dll"};
const Names kFsrSecondForm = {"amd_fidelityfx_vk.dll"};
const Names kFsrSubfolders = {"fsr", "fsr3"};
const Names kStreamline = {"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll", "nvngx_dlss.dll"};
// Kept out of the Streamline set, so DLSS is found without them; has_dlss_frame_gen tests for them
// separately.
const Names kFrameGenExtras = {"sl.dlss_g.dll", "sl.reflex.dll", "sl.pcl.dll", "nvngx_dlssg.dll",
                               "NvLowLatencyVk.dll"};
const Names kXess = {"libxess.dll"};

struct AdoptKind {
  const char* target;
  const Names* files;
};
// The files of both FSR forms in one list, because adoption copies single files and does not
// choose a form.
const Names kFsrAll = {"amd_fidelityfx_loader_vk.dll", "amd_fidelityfx_upscaler_vk.dll", "amd_fidelityfx_vk.dll"};
// Two rows share the streamline folder, so that the frame generation files land beside the DLLs
// they are looked for with.
const AdoptKind kAdoptKinds[] = {
    {"fsr", &kFsrAll},
    {"streamline", &kStreamline},
    {"streamline", &kFrameGenExtras},
    {"xess", &kXess},
};

// Folder names a vendor download is usually unpacked under.
constexpr std::array<std::string_view, 10> kHintWords = {"upscal", "fsr",   "fidelity", "streamline", "dlss",
                                                         "xess",   "intel", "nvidia",   "amd",        "sdk"};

// root/upscalers, then root/upscaler, root by root, where they are folders.
std::vector<fs::path> existing_containers(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots)
    for (const char* parent : {"upscalers", "upscaler"}) {
      fs::path c = root / parent;
      std::error_code ec;
      if (fs::is_directory(c, ec)) out.push_back(std::move(c));
    }
  return out;
}

// Order is priority: with containers A and B and subfolders fsr and fsr3, the search tries A/fsr,
// A/fsr3, B/fsr and B/fsr3 in turn.
std::optional<fs::path> find_in_containers(const std::vector<fs::path>& containers, const Names& subfolders,
                                           const Names& files) {
  for (const auto& c : containers)
    for (const auto& sub : subfolders)
      if (auto hit = find_folder_with_files(c / sub, files, 3)) return hit;
  return std::nullopt;
}

// A regular file, not a link or a junction, not a folder.
bool plain_file(const fs::path& folder, const fs::path& name) {
  auto open = qv::platform::OpenFolder::open(folder);
  return open && open->regular_file_size(name).has_value();
}

std::vector<qv::platform::FolderEntry> entries_of(const fs::path& folder) {
  // A folder that cannot be listed looks empty, so one unreadable folder does not stop a search.
  auto listed = qv::platform::list_folder(folder, qv::platform::ListSizes::Skip);
  return listed ? std::move(*listed) : std::vector<qv::platform::FolderEntry>{};
}

// The subfolders of `folder` (links and junctions left out) in listing order.
std::vector<fs::path> subfolders_of(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : entries_of(folder))
    if (e.kind == EntryKind::Folder) out.push_back(folder / e.name);
  return out;
}

// The search list of adoption: the launcher's and the engine's folders, then
// Downloads and Desktop of each profile variable, then their subfolders.
std::vector<fs::path> adoption_search_list() {
  std::vector<fs::path> top;
  if (auto exe = exe_dir()) top.push_back(*exe);
  if (auto engine = locate_engine()) top.push_back(*engine);
  for (const char* var : {"USERPROFILE", "HOME"})
    if (auto home = qv::platform::env_text(var)) {
      top.push_back(fs::path(*home) / "Downloads");
      top.push_back(fs::path(*home) / "Desktop");
    }
  // Starting from a copy puts the top folders ahead of their subfolders, and walking `top` instead
  // of the growing list keeps the search list to one level below them.
  std::vector<fs::path> all = top;
  for (const auto& folder : top)
    for (auto& sub : subfolders_of(folder)) all.push_back(std::move(sub));
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::optional<fs::path> find_source(const std::vector<fs::path>& search, const std::string& file) {
  // The whole list is first tried for the file lying directly in a folder, before any tree is
  // entered.
  for (const auto& folder : search)
    if (plain_file(folder, file)) return folder / file;
  for (const auto& folder : search)
    for (const auto& e : entries_of(folder)) {
      if (e.kind != EntryKind::Folder) continue;
      const std::string name = qv::ascii_lowercase(path_display(e.name));
      // Only folders with a telling name are searched in depth, so a full Downloads folder is not
      // walked whole. Streamline-SDK, for example, is lowered to streamline-sdk and matches.
      const bool hinted = std::any_of(kHintWords.begin(), kHintWords.end(),
                                      [&](std::string_view w) { return name.find(w) != std::string::npos; });
      if (!hinted) continue;
      // Depth 4 covers the folder itself and three levels below it.
      if (auto hit = find_dll_in_tree(folder / e.name, file, 4)) return hit;
    }
  return std::nullopt;
}

// Copies `source` to a temporary beside `target`, checks the copy against the
// bytes read from the source, and renames it to `target` only while nothing
// stands there: an existing file is never replaced, and no half-written copy
// ever carries a DLL's name.
qv::Result<void> copy_checked(const fs::path& source, const fs::path& target) {
  qv::File in = QV_TRY(qv::File::open(source));
  const fs::path temp = qv::temporary_path(target);
  qv::CreatedFile out = QV_TRY(qv::create_exclusive(temp));
  // Closing comes before removing, because Windows as a rule refuses to delete a file that is
  // still open.
  auto fail_and_remove = [&](qv::Error e) -> qv::Result<void> {
    (void)out.close();
    std::error_code ec;
    fs::remove(temp, ec);
    return qv::fail(std::move(e));
  };
  qv::Sha256Hasher hasher;
  // No larger than the file needs, yet never empty: a zero-length buffer would read nothing and
  // look like the end of the file. A source of 10 bytes gets a buffer of 10, and the read after it
  // returns 0.
  std::vector<uint8_t> buffer(std::min<uint64_t>(qv::kCopyBufferSize, std::max<uint64_t>(in.size(), 1)));
  for (uint64_t offset = 0;;) {
    auto got = in.read_some(offset, buffer);
    if (!got) return fail_and_remove(std::move(got).error());
    if (*got == 0) break;
    const std::span<const uint8_t> piece(buffer.data(), *got);
    hasher.update(piece);
    if (auto w = out.write_all(piece); !w) return fail_and_remove(std::move(w).error());
    offset += *got;
  }
  const qv::Sha256 want = hasher.finish();
  // The copy is flushed before it is read back. `want` comes from the very bytes that were
  // written, not from a second read of the source.
  if (auto s = out.sync(); !s) return fail_and_remove(std::move(s).error());
  auto copied = qv::sha256_file(temp);
  if (!copied) return fail_and_remove(std::move(copied).error());
  if (*copied != want) return fail_and_remove(qv::Error::format("the copy of {} differs from it", path_display(source)));
  if (auto r = out.rename_no_replace(target); !r) return fail_and_remove(std::move(r).error());
  return out.close();
}

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

}  // namespace

std::optional<fs::path> upscalers_dir() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "play" / "upscalers";
}

std::vector<fs::path> upscaler_roots() {
  std::vector<fs::path> roots;
  auto add = [&](fs::path p) {
    // Paths are compared as written, so a folder reached by two spellings stays in twice. The
    // first mention fixes its place in the order.
    if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(std::move(p));
  };
  if (auto data = data_dir()) add(*data / "play");
  if (auto engine = locate_engine()) {
    add(*engine);
    add(built_game_exe_path(*engine).parent_path());
  }
  if (auto exe = exe_dir()) add(*exe);
  return roots;
}

std::optional<fs::path> find_dll_set(const std::vector<fs::path>& roots, const std::vector<std::string>& subfolders,
                                     const std::vector<std::string>& files) {
  return find_in_containers(existing_containers(roots), subfolders, files);
}

UpscalerDlls find_upscaler_dlls() {
  // The containers are looked up once for the four searches: most roots have none.
  const auto containers = existing_containers(upscaler_roots());
  UpscalerDlls dlls;
  dlls.fsr = find_in_containers(containers, kFsrSubfolders, kFsrFirstForm);
  // Tried only after the first form was found in no container, so a two-DLL set in a later root
  // wins over the single DLL in an earlier one.
  if (!dlls.fsr) dlls.fsr = find_in_containers(containers, kFsrSubfolders, kFsrSecondForm);
  dlls.streamline = find_in_containers(containers, {"streamline"}, kStreamline);
  dlls.xess = find_in_containers(containers, {"xess"}, kXess);
  return dlls;
}

std::optional<fs::path> fsr_dll_path(const std::optional<fs::path>& fsr) {
  if (!fsr) return std::nullopt;
  // The same preference as in the search: the loader wins where a folder holds both forms.
  for (const char* name : {"amd_fidelityfx_loader_vk.dll", "amd_fidelityfx_vk.dll"})
    if (plain_file(*fsr, name)) return *fsr / name;
  return std::nullopt;
}

bool has_dlss_frame_gen(const UpscalerDlls& dlls) {
  if (!dlls.streamline) return false;
  // Opened once for all five names, which have to lie in the very folder where the Streamline set
  // was found.
  auto folder = qv::platform::OpenFolder::open(*dlls.streamline);
  if (!folder) return false;
  return std::all_of(kFrameGenExtras.begin(), kFrameGenExtras.end(),
                     [&](const std::string& f) { return folder->regular_file_size(f).has_value(); });
}

void open_upscalers_folder(const fs::path& folder) {
  // Parent folders are made along the way. A failed creation is ignored, and opening the folder is
  // attempted regardless.
  for (const char* sub : {"fsr", "streamline", "xess"}) {
    std::error_code ec;
    fs::create_directories(folder / sub, ec);
  }
  open_folder_or_say(folder);
}

// Files of a level are looked at before its subfolders are entered. Each level lowers the depth by
// one and 0 ends the search, so a depth of 1 means this folder alone.
std::optional<fs::path> find_dll_in_tree(const fs::path& folder, std::string_view name, unsigned depth) {
  if (depth == 0) return std::nullopt;
  auto listed = qv::platform::list_folder(folder, qv::platform::ListSizes::Skip);
  if (!listed) return std::nullopt;
  std::vector<fs::path> folders;
  for (const auto& e : *listed) {
    // The returned path keeps the spelling on disk. Adoption names its copy after its own list, so
    // LibXeSS.DLL arrives as libxess.dll.
    if (e.kind == EntryKind::File && qv::equal_ignoring_ascii_case(path_display(e.name), name)) return folder / e.name;
    if (e.kind == EntryKind::Folder) folders.push_back(folder / e.name);
  }
  // Sorted so that the hit among several subfolders does not depend on the listing order.
  std::sort(folders.begin(), folders.end());
  for (const auto& f : folders)
    if (auto hit = find_dll_in_tree(f, name, depth - 1)) return hit;
  return std::nullopt;
}

qv::Result<std::string> adopt_upscalers() {
  const auto dest = upscalers_dir();
  if (!dest) return qv::fail("APPDATA is not set");
  const auto search = adoption_search_list();

  size_t copied = 0;
  std::optional<fs::path> copied_from;
  for (const auto& kind : kAdoptKinds) {
    const fs::path target_dir = *dest / kind.target;
    for (const auto& file : *kind.files) {
      const fs::path target = target_dir / file;
      std::error_code ec;
      // A link is examined itself and not followed, so even one that leads nowhere counts as
      // present and is left alone.
      if (fs::exists(fs::symlink_status(target, ec))) continue;  // adoption never overwrites
      const auto source = find_source(search, file);
      if (!source) continue;
      // Made only once a source is known, so a run that finds nothing leaves no empty folders
      // behind.
      fs::create_directories(target_dir, ec);
      if (ec || !fs::is_directory(target_dir, ec)) continue;
      // A failed copy drops only this file: it is not counted, and the loop goes on with the next.
      if (!copy_checked(*source, target)) continue;
      ++copied;
      // Keeps the folder of the first copied file, even when later ones come from elsewhere. It is
      // set whenever `copied` is above 0, which the report relies on.
      if (!copied_from) copied_from = source->parent_path();
    }
  }

  const UpscalerDlls dlls = find_upscaler_dlls();
  std::vector<std::string> found, missing;
  if (dlls.fsr) {
    found.emplace_back("FSR 3.1");
    if (plain_file(*dlls.fsr, "amd_fidelityfx_vk.dll")) found.emplace_back("FSR 3 frame generation");
  } else {
    missing.emplace_back("AMD's FidelityFX DLLs");
  }
  if (dlls.streamline) {
    found.emplace_back("DLSS");
    if (has_dlss_frame_gen(dlls)) found.emplace_back("DLSS Frame Generation");
  } else {
    missing.emplace_back("NVIDIA's Streamline DLLs");
  }
  // XeSS is named when found but never listed as missing.
  if (dlls.xess) found.emplace_back("XeSS");

  std::string report = copied > 0 ? fmt::format("{} upscaler file(s) copied from {} into {}", copied,
                                                path_display(*copied_from), path_display(*dest))
                                  : std::string("No new upscaler files were found");
  // `missing` can hold only the FSR and Streamline entries. When `found` is empty it holds both,
  // so the last branch has something to name.
  if (!found.empty() && !missing.empty())
    report += fmt::format("; found: {}; missing: {}", joined(found), joined(missing));
  else if (!found.empty())
    report += fmt::format("; ready: {}", joined(found));
  else
    report += fmt::format("; still missing: {}", joined(missing));
  return report;
}

std::string upscaler_label(std::string_view mode) {
  struct Row {
    std::string_view value, label;
  };
  static constexpr Row kRows[] = {
      {"fsr1", "FSR 1.0"}, {"spatial", "FSR 1.0"}, {"nis", "NVIDIA Image Scaling"}, {"fsr3", "FSR 3.1"},
      {"dlss", "DLSS"},    {"dlaa", "DLAA"},       {"xess", "XeSS"},
  };
  // Values are compared exactly, with case; a mode not in the table, the empty one included, reads
  // as Off.
  for (const auto& r : kRows)
    if (r.value == mode) return std::string(r.label);
  return "Off";
}

}  // namespace tarnwick
