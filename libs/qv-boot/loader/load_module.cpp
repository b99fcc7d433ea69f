// Loading a module: its segments from files or memory, built into an image
// and linked.
#include "qv-boot/loader/imports.h"
#include "qv-boot/loader/module_image.h"

namespace qv::boot {
namespace {

namespace fs = std::filesystem;

// "reading {path}" over the system's own text of why.
Error reading_error(const Error& cause, const fs::path& path) {
  return Error(cause.message(), cause.kind(), cause.os_code()).context("reading {}", path.string());
}

// A segment file's bytes; an optional one that does not exist reads as empty.
Result<Bytes> read_segment_file(const fs::path& path, bool required) {
  if (!required) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return Bytes{};
  }
  auto file = File::open(path);
  if (!file) return fail(reading_error(file.error(), path));
  auto bytes = file->read_exact_at(0, file->size());
  if (!bytes) return fail(reading_error(bytes.error(), path));
  return std::move(*bytes);
}

void link_into(ModuleImage& image) {
  image.link = link_module(image);
  image.bss_start = image.link.bss_start;
  image.bss_end = image.link.bss_end;
}

}  // namespace

Result<ModuleImage> image_from_segments(std::string_view name, Bytes text, Bytes rodata, Bytes data) {
  if (text.size() % 4 != 0) return fail("text segment length {} is not a multiple of 4", text.size());
  ModuleImage image = new_module_image(name, std::move(text), std::move(rodata), std::move(data));
  link_into(image);
  return image;
}

Result<ModuleImage> load_module_dir(const fs::path& folder) {
  // "dir/" has an empty last component: the folder's own name is the one before it.
  fs::path named = folder.has_filename() ? folder : folder.parent_path();
  fs::path last = named.filename();
  std::string name = "module";
  if (!last.empty() && last != "." && last != "..") {
    auto utf8 = last.u8string();
    name.assign(utf8.begin(), utf8.end());
  }
  Bytes text = QV_TRY(read_segment_file(folder / "text.bin", true));
  Bytes rodata = QV_TRY(read_segment_file(folder / "rodata.bin", false));
  Bytes data = QV_TRY(read_segment_file(folder / "data.bin", false));
  if (text.size() % 4 != 0) return fail("text segment length {} is not a multiple of 4 words", text.size());
  ModuleImage image = new_module_image(name, std::move(text), std::move(rodata), std::move(data));
  link_into(image);
  return image;
}

}  // namespace qv::boot
