// Executables here carry no resource section the launcher could edit, so a
// table file beside the executable stands in for it: the same entries, the
// same all-or-nothing commit (one atomic replace of the table).
//
// Table: "QVRES1\0\0", a u32 entry count, then per entry u16 type, u16
// language, u8 name kind (0 an id, 1 a name), the u16 id or a u16 length and
// that many UTF-16 units, a u32 size and the bytes; little-endian throughout.

#include "qv-platform/resources.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "qv-core/files.h"

namespace qv::platform {

namespace {

constexpr std::string_view kMagic{"QVRES1\0\0", 8};
constexpr uint64_t kTableLimit = 64u << 20;

struct Row {
  uint16_t type = 0;
  ResourceEntry entry;
  Bytes bytes;
};
using Table = std::vector<Row>;

class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}
  bool take(void* out, size_t n) {
    if (data_.size() - at_ < n) return false;
    std::memcpy(out, data_.data() + at_, n);
    at_ += n;
    return true;
  }
  template <typename T>
  bool value(T& out) {
    uint8_t raw[sizeof(T)];
    if (!take(raw, sizeof(T))) return false;
    out = 0;
    for (size_t i = 0; i < sizeof(T); ++i) out = static_cast<T>(out | (T(raw[i]) << (8 * i)));
    return true;
  }
  bool done() const { return at_ == data_.size(); }

 private:
  ByteSpan data_;
  size_t at_ = 0;
};

template <typename T>
void put(Bytes& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Result<Table> read_table(const std::filesystem::path& exe) {
  const auto path = resource_table_path(exe);
  auto data = read_small_file(path, kTableLimit);
  if (!data) {
    if (data.error().os_code() == ENOENT) return Table{};
    return fail(std::move(data.error()));
  }
  Reader r(*data);
  char magic[8];
  uint32_t count = 0;
  if (!r.take(magic, 8) || std::string_view(magic, 8) != kMagic || !r.value(count))
    return fail("{} is not a resource table", path.string());
  Table table;
  for (uint32_t i = 0; i < count; ++i) {
    Row row;
    uint8_t kind = 0;
    uint32_t size = 0;
    bool ok = r.value(row.type) && r.value(row.entry.language) && r.value(kind);
    if (ok && kind == 0) {
      uint16_t id = 0;
      ok = r.value(id);
      row.entry.name = id;
    } else if (ok && kind == 1) {
      uint16_t length = 0;
      std::u16string name;
      ok = r.value(length);
      for (uint16_t k = 0; ok && k < length; ++k) {
        uint16_t unit = 0;
        ok = r.value(unit);
        name.push_back(static_cast<char16_t>(unit));
      }
      row.entry.name = std::move(name);
    } else {
      ok = false;
    }
    ok = ok && r.value(size);
    if (ok) {
      row.bytes.resize(size > kTableLimit ? 0 : size);
      ok = size <= kTableLimit && r.take(row.bytes.data(), size);
    }
    if (!ok) return fail("{} is damaged at entry {}", path.string(), i);
    table.push_back(std::move(row));
  }
  if (!r.done()) return fail("{} has bytes after its last entry", path.string());
  return table;
}

Bytes table_bytes(const Table& table) {
  Bytes out(kMagic.begin(), kMagic.end());
  put<uint32_t>(out, static_cast<uint32_t>(table.size()));
  for (const Row& row : table) {
    put<uint16_t>(out, row.type);
    put<uint16_t>(out, row.entry.language);
    if (const auto* id = std::get_if<uint16_t>(&row.entry.name)) {
      out.push_back(0);
      put<uint16_t>(out, *id);
    } else {
      const auto& name = std::get<std::u16string>(row.entry.name);
      out.push_back(1);
      put<uint16_t>(out, static_cast<uint16_t>(name.size()));
      for (char16_t unit : name) put<uint16_t>(out, static_cast<uint16_t>(unit));
    }
    put<uint32_t>(out, static_cast<uint32_t>(row.bytes.size()));
    out.insert(out.end(), row.bytes.begin(), row.bytes.end());
  }
  return out;
}

// Only a regular file is an executable to read resources of, as LoadLibraryEx
// refuses a folder.
Result<void> check_executable(const std::filesystem::path& exe) {
  auto file = File::open(exe);
  if (!file) return fail(std::move(file.error()));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) return fail(Error::os(EISDIR));
  return {};
}

}  // namespace

std::filesystem::path resource_table_path(const std::filesystem::path& exe) {
  auto path = exe;
  path += ".resources";
  return path;
}

Result<ResourceModule> ResourceModule::open(const std::filesystem::path& exe) {
  QV_TRY(check_executable(exe));
  auto table = QV_TRY(read_table(exe));
  ResourceModule module;
  module.handle_ = new Table(std::move(table));
  return module;
}

ResourceModule::ResourceModule(ResourceModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
ResourceModule& ResourceModule::operator=(ResourceModule&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
ResourceModule::~ResourceModule() { close(); }
void ResourceModule::close() { delete static_cast<Table*>(std::exchange(handle_, nullptr)); }

std::vector<ResourceEntry> ResourceModule::list(uint16_t type) const {
  std::vector<ResourceEntry> out;
  if (!handle_) return out;
  for (const Row& row : *static_cast<const Table*>(handle_))
    if (row.type == type) out.push_back(row.entry);
  return out;
}

std::optional<Bytes> ResourceModule::find(uint16_t type, const ResourceEntry& entry) const {
  if (!handle_) return std::nullopt;
  for (const Row& row : *static_cast<const Table*>(handle_))
    if (row.type == type && row.entry == entry) return row.bytes;
  return std::nullopt;
}

Result<ResourceUpdate> ResourceUpdate::begin(const std::filesystem::path& exe) {
  QV_TRY(check_executable(exe));
  auto table = QV_TRY(read_table(exe));
  ResourceUpdate update;
  update.exe_ = exe;
  update.handle_ = new Table(std::move(table));
  return update;
}

ResourceUpdate::ResourceUpdate(ResourceUpdate&& other) noexcept
    : exe_(std::move(other.exe_)), handle_(std::exchange(other.handle_, nullptr)) {}
ResourceUpdate::~ResourceUpdate() { delete static_cast<Table*>(std::exchange(handle_, nullptr)); }

void ResourceUpdate::remove(uint16_t type, const ResourceEntry& entry) {
  if (!handle_) return;
  std::erase_if(*static_cast<Table*>(handle_),
                [&](const Row& row) { return row.type == type && row.entry == entry; });
}

void ResourceUpdate::add(uint16_t type, const ResourceEntry& entry, ByteSpan bytes) {
  if (!handle_) return;
  auto& table = *static_cast<Table*>(handle_);
  for (Row& row : table)
    if (row.type == type && row.entry == entry) {  // as UpdateResource: the new data replaces the old
      row.bytes.assign(bytes.begin(), bytes.end());
      return;
    }
  table.push_back({type, entry, Bytes(bytes.begin(), bytes.end())});
}

Result<void> ResourceUpdate::commit() {
  if (!handle_) return fail("the resource update was already committed");
  const Bytes bytes = table_bytes(*static_cast<const Table*>(handle_));
  QV_TRY(write_file_atomic(resource_table_path(exe_), bytes));
  delete static_cast<Table*>(std::exchange(handle_, nullptr));
  return {};
}

void notify_associations_changed() {}  // no shell icon cache to refresh here

}  // namespace qv::platform
