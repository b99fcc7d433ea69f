#include "qv-format/package_file.h"

#include <cstring>

namespace qv::format {

Result<File> open_package(const std::filesystem::path& package) {
  auto file = File::open(package);
  if (!file) return fail(Error(file.error().message(), file.error().kind(), file.error().os_code()));
  return file;
}

bool file_starts_with(const std::filesystem::path& path, std::string_view magic) {
  auto file = File::open(path);
  if (!file || file->size() < magic.size()) return false;
  auto head = file->read_exact_at(0, magic.size());
  return head && std::memcmp(head->data(), magic.data(), magic.size()) == 0;
}

Error os_error(const std::error_code& ec) { return Error::os(ec.value()); }

}  // namespace qv::format
