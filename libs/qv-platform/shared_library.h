#pragma once
// A shared library (a .so on Linux, a DLL on Windows) loaded into this process
// for the symbols it exports, unloaded when the last owner lets it go.

#include <filesystem>
#include <string>
#include <string_view>

#include "qv-core/error.h"

namespace qv::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  // Loads the library at `path` with every symbol bound now; the error names the path.
  static Result<SharedLibrary> open(const std::filesystem::path& path);
  // Loads a component of the system (the Vulkan loader) by file name from the
  // system's own library folders only; the error is the system's reason.
  static Result<SharedLibrary> open_system(const std::string& name);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  explicit operator bool() const { return handle_ != nullptr; }
  // The address of the exported symbol `name`; none when the library does not export it.
  void* symbol(const std::string& name) const;

 private:
  void close();
  void* handle_ = nullptr;
};

}  // namespace qv::platform
