#include "qv-platform/shared_library.h"

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

Result<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  // By full path: what the library needs is looked for beside it and in the system folders, never in
  // the current folder.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  HMODULE module = LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) return fail(win32::last_error().context("loading {}", wide_to_utf8(path.native())));
  SharedLibrary library;
  library.handle_ = module;
  return library;
}

Result<SharedLibrary> SharedLibrary::open_system(const std::string& name) {
  HMODULE module = LoadLibraryExW(utf8_to_wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return fail("LoadLibraryExW failed");
  SharedLibrary library;
  library.handle_ = module;
  return library;
}

void* SharedLibrary::symbol(const std::string& name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
}

void SharedLibrary::close() {
  if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace qv::platform
