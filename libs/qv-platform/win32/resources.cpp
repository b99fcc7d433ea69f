/*
 * Reads and rewrites the resources inside an executable. Reading maps the file as data, lists
 * entries through two nested system enumerations (names, then the languages of each name) and
 * copies an entry's bytes out. Rewriting is a transaction: begin opens it, remove and add queue
 * changes, and commit writes them to the file, while destroying an uncommitted update discards
 * them. Both classes hold one raw handle, where null means closed, moved from or committed.
 */
#include "qv-platform/resources.h"

#include "qv-platform/win32/win32_util.h"

#include <shlobj.h>

namespace qv::platform {

namespace {

HMODULE as_module(void* h) { return static_cast<HMODULE>(h); }

// MAKEINTRESOURCE for an id; the name's own text otherwise (kept alive by `entry`).
LPCWSTR resource_name(const ResourceEntry& entry) {
  // The id travels in the pointer value itself, so no string stands behind it.
  if (const auto* id = std::get_if<uint16_t>(&entry.name)) return MAKEINTRESOURCEW(*id);
  return reinterpret_cast<LPCWSTR>(std::get<std::u16string>(entry.name).c_str());
}

// The inverse of resource_name. A pointer value that fits in 16 bits is an id (value 5 means id 5)
// and must not be read as text. A real string is copied, since the enumeration's buffer is not
// ours to keep.
ResourceName name_of(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(name));
  return std::u16string(reinterpret_cast<const char16_t*>(name));
}

// Passed through the callbacks' LONG_PTR parameter. It lives on the caller's stack, which is
// enough because the enumerations finish before they return.
struct Listing {
  HMODULE module;
  std::vector<ResourceEntry>* out;
  ResourceName name;
};

BOOL CALLBACK on_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  auto* listing = reinterpret_cast<Listing*>(param);
  // One entry per pair of name and language: a name present in two languages is listed twice.
  listing->out->push_back({listing->name, language});
  return TRUE;
}

BOOL CALLBACK on_name(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
  auto* listing = reinterpret_cast<Listing*>(param);
  // A fresh Listing for each name, appending to the same vector as the outer one.
  Listing languages{module, listing->out, name_of(name)};
  EnumResourceLanguagesW(module, type, name, on_language, reinterpret_cast<LONG_PTR>(&languages));
  return TRUE;
}

}  // namespace

std::filesystem::path resource_table_path(const std::filesystem::path& exe) { return exe; }

Result<ResourceModule> ResourceModule::open(const std::filesystem::path& exe) {
  // These flags map the file for resource access only: its code is not run and its imports are not
  // loaded.
  HMODULE module =
      LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return fail(win32::last_error());
  ResourceModule out;
  out.handle_ = module;
  return out;
}

// The source is left null, so only one object frees the module.
ResourceModule::ResourceModule(ResourceModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
ResourceModule& ResourceModule::operator=(ResourceModule&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
ResourceModule::~ResourceModule() { close(); }
void ResourceModule::close() {
  if (handle_) FreeLibrary(as_module(std::exchange(handle_, nullptr)));
}

std::vector<ResourceEntry> ResourceModule::list(uint16_t type) const {
  std::vector<ResourceEntry> out;
  if (!handle_) return out;
  // The zero name is a placeholder; on_name builds its own Listing with the real name.
  Listing listing{as_module(handle_), &out, uint16_t{0}};
  EnumResourceNamesW(as_module(handle_), MAKEINTRESOURCEW(type), on_name, reinterpret_cast<LONG_PTR>(&listing));
  return out;
}

std::optional<Bytes> ResourceModule::find(uint16_t type, const ResourceEntry& entry) const {
  if (!handle_) return std::nullopt;
  HRSRC found = FindResourceExW(as_module(handle_), MAKEINTRESOURCEW(type), resource_name(entry), entry.language);
  if (!found) return std::nullopt;
  HGLOBAL loaded = LoadResource(as_module(handle_), found);
  const DWORD size = SizeofResource(as_module(handle_), found);
  const auto* data = loaded ? static_cast<const uint8_t*>(LockResource(loaded)) : nullptr;
  // An empty resource is a valid find and gives empty Bytes; only missing data for a non-zero size
  // counts as not found.
  if (!data && size != 0) return std::nullopt;
  // Copied, so the result outlives the module.
  return Bytes(data, data + size);
}

Result<ResourceUpdate> ResourceUpdate::begin(const std::filesystem::path& exe) {
  // FALSE keeps the resources already in the file; entries go only through remove.
  HANDLE handle = BeginUpdateResourceW(exe.c_str(), FALSE);
  if (!handle) return fail(win32::last_error());
  ResourceUpdate out;
  out.exe_ = exe;
  out.handle_ = handle;
  return out;
}

ResourceUpdate::ResourceUpdate(ResourceUpdate&& other) noexcept
    : exe_(std::move(other.exe_)), handle_(std::exchange(other.handle_, nullptr)) {}
ResourceUpdate::~ResourceUpdate() {
  // TRUE discards the queued changes and leaves the file as it was.
  if (handle_) EndUpdateResourceW(std::exchange(handle_, nullptr), TRUE);
}

void ResourceUpdate::remove(uint16_t type, const ResourceEntry& entry) {
  // Null data of size 0 is how the system is told to delete an entry.
  if (handle_) UpdateResourceW(handle_, MAKEINTRESOURCEW(type), resource_name(entry), entry.language, nullptr, 0);
}

void ResourceUpdate::add(uint16_t type, const ResourceEntry& entry, ByteSpan bytes) {
  if (handle_)
    UpdateResourceW(handle_, MAKEINTRESOURCEW(type), resource_name(entry), entry.language,
                    const_cast<uint8_t*>(bytes.data()), static_cast<DWORD>(bytes.size()));
}

Result<void> ResourceUpdate::commit() {
  if (!handle_) return fail("the resource update was already committed");
  // The handle is cleared whatever the outcome, as the system call ends the update. After a
  // failure a new begin is needed, and the destructor does not end it twice.
  const BOOL ok = EndUpdateResourceW(std::exchange(handle_, nullptr), FALSE);
  if (!ok) return fail(win32::last_error());
  return {};
}

void notify_associations_changed() { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

}  // namespace qv::platform
