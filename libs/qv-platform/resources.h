#pragma once
// The resources of an executable file: read from the file loaded as data
// (never run), and replaced in one all-or-nothing update. Windows keeps them
// in the PE file itself; elsewhere a table file beside the executable stands
// in for that section ("<exe>.resources"), so the same logic runs and is
// tested on every system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::platform {

inline constexpr uint16_t kResourceIcon = 3;        // RT_ICON
inline constexpr uint16_t kResourceGroupIcon = 14;  // RT_GROUP_ICON

// An integer id, or a name as the module reports it (UTF-16).
using ResourceName = std::variant<uint16_t, std::u16string>;

struct ResourceEntry {
  ResourceName name;
  uint16_t language = 0;
  bool operator==(const ResourceEntry&) const = default;
};

class ResourceModule {
 public:
  // Loads the executable for its resources only; the error is the system's
  // reason with its number.
  static Result<ResourceModule> open(const std::filesystem::path& exe);

  ResourceModule(ResourceModule&& other) noexcept;
  ResourceModule& operator=(ResourceModule&& other) noexcept;
  ResourceModule(const ResourceModule&) = delete;
  ResourceModule& operator=(const ResourceModule&) = delete;
  ~ResourceModule();

  // Every (name, language) of one type, in the module's enumeration order.
  std::vector<ResourceEntry> list(uint16_t type) const;
  // The bytes of one resource; none when it is absent.
  std::optional<Bytes> find(uint16_t type, const ResourceEntry& entry) const;

 private:
  ResourceModule() = default;
  void close();
  void* handle_ = nullptr;  // HMODULE; the loaded table here
};

// Changes to an executable's resources, written only by commit; the others stay.
class ResourceUpdate {
 public:
  static Result<ResourceUpdate> begin(const std::filesystem::path& exe);

  ResourceUpdate(ResourceUpdate&& other) noexcept;
  ResourceUpdate& operator=(ResourceUpdate&&) = delete;
  ResourceUpdate(const ResourceUpdate&) = delete;
  ResourceUpdate& operator=(const ResourceUpdate&) = delete;
  ~ResourceUpdate();  // discards what was not committed

  // Each change is queued; a failing one is ignored, as the commit decides.
  void remove(uint16_t type, const ResourceEntry& entry);
  void add(uint16_t type, const ResourceEntry& entry, ByteSpan bytes);
  // Writes every queued change at once; on failure the file stays as it was.
  Result<void> commit();

 private:
  ResourceUpdate() = default;
  std::filesystem::path exe_;
  void* handle_ = nullptr;  // the update handle; the table being edited here
};

// Tells the desktop shell that file associations changed, so cached icons refresh.
void notify_associations_changed();

// Where the stand-in keeps an executable's table (not on Windows).
std::filesystem::path resource_table_path(const std::filesystem::path& exe);

}  // namespace qv::platform
