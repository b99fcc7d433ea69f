#include "qv-platform/shared_library.h"

#include <dlfcn.h>

namespace qv::platform {

Result<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  // RTLD_LOCAL: two libraries exporting the same table names never see each other's.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail("loading {}: {}", path.string(), why ? why : "unknown error");
  }
  SharedLibrary library;
  library.handle_ = handle;
  return library;
}

Result<SharedLibrary> SharedLibrary::open_system(const std::string& name) {
  // A bare name: the dynamic linker's search path, never the current folder.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail("{}", why ? why : "dlopen failed");
  }
  SharedLibrary library;
  library.handle_ = handle;
  return library;
}

void* SharedLibrary::symbol(const std::string& name) const { return handle_ ? dlsym(handle_, name.c_str()) : nullptr; }

void SharedLibrary::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace qv::platform
