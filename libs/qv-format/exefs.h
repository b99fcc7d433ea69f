#pragma once
// Extracted ExeFS folders: the module files listed in load order, and main.npdm.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-format/npdm.h"

namespace qv::format {

struct ExefsModule {
  std::string file_name;
  std::filesystem::path path;
  std::string module_name;
  std::string module_id;
  std::vector<std::string> codecs;  // "none", "lz4", "rude": each distinct one in first-use order
  std::array<std::string, 3> segment_codecs;  // text, rodata, data: "none", "lz4" or "rude" each
  uint64_t file_size = 0;
  uint32_t text_size = 0, rodata_size = 0, data_size = 0, bss_size = 0;
  uint32_t flags = 0;
};

struct ExefsDir {
  std::filesystem::path path;
  std::vector<ExefsModule> modules;  // in module order
  bool has_npdm = false;
};

Result<ExefsDir> read_exefs_dir(const std::filesystem::path& dir);
// The folder's main.npdm, or nullopt when there is none.
Result<std::optional<Npdm>> read_exefs_npdm(const ExefsDir& dir);

// Load order: main, subsdk*, others, rtld, sdk; equal ranks by name bytes.
int module_order_key(std::string_view file_name);
bool compare_module_order(std::string_view a, std::string_view b);

}  // namespace qv::format
