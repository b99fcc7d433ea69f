#pragma once
// Vendor upscaler DLLs: where the engine expects them ({data}/play/upscalers
// with fsr, streamline and xess), how a complete set is found, and adoption of
// the files from where a download is usually left. Everything reads the disk
// afresh; no DLL is ever loaded.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"

namespace tarnwick {

struct UpscalerDlls {
  std::optional<std::filesystem::path> fsr;         // a complete FidelityFX set
  std::optional<std::filesystem::path> streamline;  // a complete Streamline/DLSS set
  std::optional<std::filesystem::path> xess;        // a complete XeSS set
  bool operator==(const UpscalerDlls&) const = default;
};

// {data}/play/upscalers; none without a data folder. Creates nothing.
std::optional<std::filesystem::path> upscalers_dir();

// The search roots in order, repeats dropped: {data}/play, the engine folder,
// the built game's folder, the launcher's folder.
std::vector<std::filesystem::path> upscaler_roots();
UpscalerDlls find_upscaler_dlls();
// The first folder at or three levels below root/upscalers/<sub>, then
// root/upscaler/<sub>, root by root, that holds every one of `files`.
std::optional<std::filesystem::path> find_dll_set(const std::vector<std::filesystem::path>& roots,
                                                  const std::vector<std::string>& subfolders,
                                                  const std::vector<std::string>& files);
// The DLL the engine loads for FSR: the loader, else the single-file form.
std::optional<std::filesystem::path> fsr_dll_path(const std::optional<std::filesystem::path>& fsr);
bool has_dlss_frame_gen(const UpscalerDlls& dlls);

// Creates fsr, streamline and xess in `folder` and shows it in the file
// manager; every failure is ignored.
void open_upscalers_folder(const std::filesystem::path& folder);

// The first file named `name` (ASCII case ignored) in `folder` or below,
// `depth` levels listed in all; links never entered.
std::optional<std::filesystem::path> find_file_in_tree(const std::filesystem::path& folder, std::string_view name,
                                                       unsigned depth);

// Copies the DLLs found beside the launcher, in the engine folder, Downloads
// and Desktop into the upscalers folder, never replacing a file; the report
// line, or "APPDATA is not set".
qv::Result<std::string> adopt_upscalers();

// The launcher's upscaling setting text for an `upscale.mode` value.
std::string upscaler_label(std::string_view mode);

}  // namespace tarnwick
